// The outbox over the real preferences file and secure store in a temporary
// home, with a transport that answers `sent` at once (the outbound
// transport is not measured here):
// - a burst of 100 own text messages enqueued at once until every one is
//   submitted, with 0 and 10,000 stored messages; beside it, measured in
//   the same iterations, the baseline of what the queue's own writes cannot
//   avoid: two synced rewrites of the preferences file per message (the
//   entry's upsert and its removal each rewrite the one file that also
//   holds the sealed history); "ratio" = burst / baseline;
// - one queue upsert with 1,000 entries queued, beside one synced rewrite
//   of the preferences file.
#include "bench_support.h"
#include "core/async/async.h"
#include "core/oskel/oskel_message_transport.h"
#include "core/oskel/outbox_service.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_non_roaming_preferences_store.h"
#include "core/recovery/oskel_platform_storage.h"
#include "core/security/local_data_protection.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "state/message_store.h"
#include "state/outbox_queue.h"
#include "state/undo_send_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <memory>
#include <sodium.h>
#include <vector>

namespace {

using BenchSupport::Side;

class SentTransport : public OskelMessageTransport
{
public:
    bool supportsMessage(const ChatMessage &) const override { return true; }
    QCoro::Task<OskelMessageTransportResult> sendChatMessage(ChatMessagePtr) override
    {
        co_return OskelMessageTransportResult::sent;
    }
    QCoro::Task<OskelMessageTransportResult> sendRelayAction(RelayMessage, bool) override
    {
        co_return OskelMessageTransportResult::sent;
    }
    void clearForDataMutation() override { }
};

std::unique_ptr<AppContext> g_context;
SentTransport g_transport;
std::unique_ptr<OutboxService> g_outbox;

AppContext &context()
{
    return *g_context;
}

QString preferencesFile()
{
    auto store = std::dynamic_pointer_cast<OskelNonRoamingPreferencesStore>(context().platformStorage().preferencesStore());
    return store ? store->filePath() : QString();
}

// A fresh context over the home's storage root, `history` messages stored
// and loaded, an empty queue, and an outbox of its own, started.
void prepare(int history)
{
    if (g_outbox) {
        // The previous run's saves end before its context goes.
        Async::waitFor(g_outbox->stopAndDrain());
        Async::waitFor(g_context->messageStore().reloadFromDisk());
    }
    g_outbox.reset();
    g_context.reset();
    g_context = std::make_unique<AppContext>();
    OskelPlatformStorage &storage = context().platformStorage();
    Async::waitFor(storage.initialize());
    Preferences &prefs = context().preferences();
    if (!prefs.isInstalled())
        prefs.install(storage.preferencesStore());
    Async::waitFor(prefs.reload());
    if (!BenchSupport::storeHistory(prefs, context().localDataProtection(), history))
        qFatal("The history was not stored.");
    if (!Async::waitFor(context().localDataProtection().writePreference(prefs, OutboxQueue::preferenceKey(), QStringLiteral("[]"))))
        qFatal("The queue was not stored.");
    Async::waitFor(context().identityStore().init());
    Async::waitFor(context().undoSendStore().init());
    Async::waitFor(context().messageStore().init());
    g_outbox = std::make_unique<OutboxService>(context().messageStore(), context().outboxQueue(), context().undoSendStore(),
                                               context().identityStore(), g_transport, OutboxService::HelperProcess{},
                                               context().mediaStorage(), context().voiceNoteStorage(),
                                               context().profilePhotoSyncService());
    Async::waitFor(g_outbox->start());
}

// Runs the loop until the outbox has nothing running.
void settle()
{
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    } while (g_outbox->activeOperationsForTests() > 0 || g_outbox->inFlightForTests() > 0);
}

QCoro::Task<void> enqueueAll(std::vector<ChatMessagePtr> messages)
{
    std::vector<QCoro::Task<void>> started;
    for (const ChatMessagePtr &message : messages)
        started.push_back(g_outbox->enqueueChatMessage(message, false));
    for (QCoro::Task<void> &task : started)
        co_await std::move(task);
}

void BM_SendBurst(benchmark::State &state)
{
    constexpr int kBurst = 100;
    prepare(int(state.range(0)));
    const QString self = context().identityStore().identity().userId;
    QTemporaryDir baselineDir(QDir(context().platformStorage().supportDirectory()).filePath(QStringLiteral("baseline-XXXXXX")));
    Side burst;
    Side baseline;
    qint64 fileBytes = 0;
    for (auto _ : state) {
        std::vector<ChatMessagePtr> messages;
        for (int i = 0; i < kBurst; ++i) {
            messages.push_back(Async::waitFor(context().messageStore().addMessage(
                QStringLiteral("chat-%1").arg(i % 20), self, QStringLiteral("Burst message number %1 of the benchmark.").arg(i))));
        }
        settle();
        fileBytes = QFileInfo(preferencesFile()).size();
        state.SetIterationTime(burst.run([&] {
            Async::waitFor(enqueueAll(messages));
            settle();
        }));
        for (const ChatMessagePtr &message : messages) {
            const ChatMessagePtr current = context().messageStore().getMessage(message->chatId(), message->id());
            if (!current || !current->submittedAt())
                state.SkipWithError("a message was not submitted");
        }
        const QByteArray bytes(fileBytes, 'x');
        baseline.run([&] {
            for (int i = 0; i < 2 * kBurst; ++i)
                BenchSupport::writeSyncedAndRename(baselineDir.path(), QStringLiteral("baseline.json"), bytes);
        });
    }
    state.counters["history"] = double(state.range(0));
    state.counters["file_kib"] = double(fileBytes) / 1024.0;
    state.counters["per_message_ms"] = benchmark::Counter(burst.wall * 1e3 / kBurst, benchmark::Counter::kAvgIterations);
    state.counters["baseline_per_message_ms"] = benchmark::Counter(baseline.wall * 1e3 / kBurst, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = baseline.wall > 0 ? burst.wall / baseline.wall : 0.0;
    state.counters["loop_cpu_per_message_ms"] = benchmark::Counter(burst.cpu * 1e3 / kBurst, benchmark::Counter::kAvgIterations);
    g_outbox->stop();
}

void BM_QueueUpsert(benchmark::State &state)
{
    prepare(0);
    g_outbox->stop();
    QList<OutboxEntry> entries;
    for (int i = 0; i < state.range(0); ++i) {
        OutboxEntry entry{QStringLiteral("chat-%1").arg(i % 20), QStringLiteral("message-%1").arg(i)};
        entry.queuedAt = Timestamp::now();
        entries.append(entry);
    }
    Preferences &prefs = context().preferences();
    if (!Async::waitFor(context().localDataProtection().writePreference(prefs, OutboxQueue::preferenceKey(), OutboxQueue::encode(entries))))
        qFatal("The queue was not stored.");
    QTemporaryDir baselineDir(QDir(context().platformStorage().supportDirectory()).filePath(QStringLiteral("baseline-XXXXXX")));
    const QByteArray bytes(QFileInfo(preferencesFile()).size(), 'x');
    Side upsert;
    Side baseline;
    int round = 0;
    for (auto _ : state) {
        OutboxEntry entry = entries.at(round++ % entries.size());
        entry.retryCount = round;
        state.SetIterationTime(upsert.run([&] { Async::waitFor(context().outboxQueue().upsert(entry)); }));
        baseline.run([&] { BenchSupport::writeSyncedAndRename(baselineDir.path(), QStringLiteral("baseline.json"), bytes); });
    }
    if (Async::waitFor(context().outboxQueue().loadAll()).size() != state.range(0))
        state.SkipWithError("wrong entry count");
    state.counters["entries"] = double(state.range(0));
    state.counters["file_kib"] = double(bytes.size()) / 1024.0;
    state.counters["baseline_ms"] = benchmark::Counter(baseline.wall * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = baseline.wall > 0 ? upsert.wall / baseline.wall : 0.0;
}

BENCHMARK(BM_SendBurst)->Arg(0)->Arg(10000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueUpsert)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    BenchSupport::TemporaryHome home;
    return BenchSupport::runBenchmarks(
        argc, argv,
        [] {
            if (sodium_init() < 0)
                qFatal("libsodium did not start.");
        },
        [] {
            g_outbox.reset();
            g_context.reset();
        });
}
