// Send throughput of the outbox over the real preferences file and secure
// store in a temporary home (key-file backend), undo-send off:
//
// - BM_SendBurstTransport/<history>: a burst of 100 own text messages
//   enqueued at once until every one is submitted, through the real
//   outbound transport to the relay and helper stand-ins, with 0 and 10,000
//   stored messages. The benchmark's own application context is the sender:
//   a profile registered with the relay (through the devtool, in the same
//   home) that has approved the receiver, a second devtool profile. The
//   relay stand-in runs over TLS under the compiled-in relay host in a
//   network namespace of the benchmark's own, with a certificate authority
//   made for the run (TestSupport::StandInHarness); the context starts the
//   helper stand-in as the application does. Measured in the same
//   iterations: the raw transport cost, 100 more messages sent at once
//   straight through the outbound transport without the queue; and the
//   baseline of what the queue's own writes cannot avoid, two synced
//   rewrites of the preferences file per message (the entry's upsert and
//   its removal each rewrite the one file that also holds the sealed
//   history). "ratio" = burst / (raw transport + baseline writes). The CPU
//   time the helper and the relay processes spent during the burst is read
//   from /proc.
// - BM_SendBurstFakeTransport/<history>: the same burst through a transport
//   that answers `sent` at once: the queue's and the marks' own cost;
//   "ratio" = burst / baseline writes.
// - BM_QueueUpsert/1000: one queue upsert with 1,000 entries queued, beside
//   one synced rewrite of the preferences file.
//
// The sends through the stand-ins need root and unshare; without them the
// program says so, leaves those cases out and runs the others.
#include "bench_support.h"
#include "core/async/async.h"
#include "core/oskel/oskel_message_transport.h"
#include "core/oskel/oskel_outbound_transport_service.h"
#include "core/oskel/outbox_service.h"
#include "core/recovery/oskel_platform_storage.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_non_roaming_preferences_store.h"
#include "core/security/local_data_protection.h"
#include "devtool_host.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "main/bootstrap_sequence.h"
#include "oskel_config.h"
#include "state/message_store.h"
#include "state/outbox_queue.h"
#include "state/undo_send_store.h"
#include "support/stand_in_harness.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <sodium.h>
#include <unistd.h>
#include <vector>

namespace {

using BenchSupport::Side;

constexpr int kBurst = 100;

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

BenchSupport::TemporaryHome *g_home = nullptr;
std::unique_ptr<AppContext> g_context;
// The host's key channel on the context's messenger, for the sends through
// the stand-ins (relay requests are signed with the device key).
std::unique_ptr<Devtool::HostChannels> g_host;
SentTransport g_sentTransport;
// The fake-transport cases' own outbox (the context's stays stopped).
std::unique_ptr<OutboxService> g_fakeOutbox;
// The outbox being measured: the fake one, or the context's own.
OutboxService *g_outbox = nullptr;

// The stand-ins, and the sender's chat with the receiver.
std::unique_ptr<TestSupport::StandInHarness> g_harness;
std::unique_ptr<TestSupport::DevtoolHome> g_receiver;
QString g_chatId;
QString g_receiverMailbox;
// The raw sends' messages made so far (their ids stay unique).
int g_unstoredCount = 0;

AppContext &context()
{
    return *g_context;
}

QString preferencesFile()
{
    auto store = std::dynamic_pointer_cast<OskelNonRoamingPreferencesStore>(context().platformStorage().preferencesStore());
    return store ? store->filePath() : QString();
}

// Ends the previous case's context: its outbox stopped and drained, its
// saves ended, the host channels gone before it.
void dropContext()
{
    if (g_context) {
        if (g_fakeOutbox)
            Async::waitFor(g_fakeOutbox->stopAndDrain());
        if (context().outboxService().isRunning())
            Async::waitFor(context().outboxService().stopAndDrain());
        Async::waitFor(context().messageStore().reloadFromDisk());
    }
    g_outbox = nullptr;
    g_fakeOutbox.reset();
    g_host.reset();
    g_context.reset();
}

// A fresh context over the home's storage root, its preferences read, with
// `history` messages stored and an empty queue.
void openStorage(int history)
{
    dropContext();
    g_context = std::make_unique<AppContext>();
    BenchSupport::openStorageWithHistory(context(), history);
    if (!Async::waitFor(context().localDataProtection().writePreference(context().preferences(), OutboxQueue::preferenceKey(), QStringLiteral("[]"))))
        qFatal("The queue was not stored.");
}

// The fake-transport cases: the stores the outbox needs, loaded, and an
// outbox of its own over the fake transport, started.
void prepareFake(int history)
{
    openStorage(history);
    Async::waitFor(context().identityStore().init());
    Async::waitFor(context().undoSendStore().init());
    Async::waitFor(context().messageStore().init());
    g_fakeOutbox = std::make_unique<OutboxService>(context().messageStore(), context().outboxQueue(), context().undoSendStore(),
                                                   context().identityStore(), g_sentTransport, OutboxService::HelperProcess{},
                                                   context().mediaStorage(), context().voiceNoteStorage(),
                                                   context().profilePhotoSyncService());
    g_outbox = g_fakeOutbox.get();
    Async::waitFor(g_outbox->start());
}

// The stand-in cases: the host's channels registered and the application's
// whole start-up run over the registered profile, then its own outbox
// (over the outbound transport) started.
void prepareTransport(int history)
{
    openStorage(history);
    g_host = std::make_unique<Devtool::HostChannels>(&context().binaryMessenger());
    Async::waitFor(BootstrapSequence::bootstrapApp(BootstrapSequence::standardSteps(context())));
    g_outbox = &context().outboxService();
    Async::waitFor(g_outbox->start());
}

// Runs the loop until the outbox has nothing running, sleeping in the
// event dispatcher between events (a short timer wakes it).
void settle()
{
    QTimer tick;
    tick.start(2);
    while (g_outbox->activeOperationsForTests() > 0 || g_outbox->inFlightForTests() > 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

QCoro::Task<void> enqueueAll(std::vector<ChatMessagePtr> messages)
{
    std::vector<QCoro::Task<void>> started;
    for (const ChatMessagePtr &message : messages)
        started.push_back(g_outbox->enqueueChatMessage(message, false));
    for (QCoro::Task<void> &task : started)
        co_await std::move(task);
}

QCoro::Task<std::vector<OskelMessageTransportResult>> sendAllDirectly(std::vector<ChatMessagePtr> messages)
{
    OskelOutboundTransportService &transport = context().oskelOutboundTransportService();
    std::vector<QCoro::Task<OskelMessageTransportResult>> started;
    for (const ChatMessagePtr &message : messages)
        started.push_back(transport.sendChatMessage(message));
    std::vector<OskelMessageTransportResult> results;
    for (QCoro::Task<OskelMessageTransportResult> &task : started)
        results.push_back(co_await std::move(task));
    co_return results;
}

// `count` own text messages added to the message store as the conversation
// adds them, in `chatId` or spread over 20 chats.
std::vector<ChatMessagePtr> addMessages(int count, const QString &chatId, const QString &label)
{
    const QString self = context().identityStore().identity().userId;
    std::vector<ChatMessagePtr> messages;
    for (int i = 0; i < count; ++i) {
        const QString chat = chatId.isEmpty() ? QStringLiteral("chat-%1").arg(i % 20) : chatId;
        messages.push_back(Async::waitFor(context().messageStore().addMessage(
            chat, self, QStringLiteral("%1 message number %2 of the benchmark.").arg(label).arg(i))));
    }
    return messages;
}

// `count` own text messages in the sender's chat that the message store
// does not hold: the raw sends leave the history as it is.
std::vector<ChatMessagePtr> unstoredMessages(int count, const QString &label)
{
    const QString self = context().identityStore().identity().userId;
    std::vector<ChatMessagePtr> messages;
    for (int i = 0; i < count; ++i) {
        ChatMessage::Fields fields;
        fields.createdAt = Timestamp::now();
        fields.id = QStringLiteral("%1_bench-%2").arg(fields.createdAt.millis()).arg(++g_unstoredCount);
        fields.chatId = g_chatId;
        fields.senderId = self;
        fields.body = QStringLiteral("%1 message number %2 of the benchmark.").arg(label).arg(i);
        messages.push_back(std::make_shared<const ChatMessage>(fields));
    }
    return messages;
}

// The first message of `messages` that was not submitted, with its stored
// send error; empty when all were.
QString unsubmitted(const std::vector<ChatMessagePtr> &messages)
{
    for (const ChatMessagePtr &message : messages) {
        const ChatMessagePtr current = context().messageStore().getMessage(message->chatId(), message->id());
        if (!current)
            return QStringLiteral("a message is gone");
        if (!current->submittedAt())
            return QStringLiteral("a message was not submitted: ") + current->lastSendError().value_or(QStringLiteral("no error"));
    }
    return QString();
}

void skip(benchmark::State &state, const QString &why)
{
    state.SkipWithError(why.toStdString().c_str());
}

// CPU seconds (user and system) of the stand-in processes below this one.
struct StandInCpu
{
    double relay = 0;
    double helper = 0;
};

StandInCpu standInCpu()
{
    StandInCpu cpu;
    const double ticks = double(sysconf(_SC_CLK_TCK));
    QList<qint64> pending = BenchSupport::childrenOf(QCoreApplication::applicationPid());
    while (!pending.isEmpty()) {
        const qint64 pid = pending.takeFirst();
        pending.append(BenchSupport::childrenOf(pid));
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray command = cmdline.readAll();
        // "pid (command) state ppid ... utime stime ...": fields 14 and 15.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13)
            continue;
        const double seconds = (fields.at(11).toDouble() + fields.at(12).toDouble()) / ticks;
        if (command.contains("oskel-relay"))
            cpu.relay += seconds;
        else if (command.contains("helper"))
            cpu.helper += seconds;
    }
    return cpu;
}

double perMessageMs(double seconds)
{
    return seconds * 1e3 / kBurst;
}

// Empties the receiver's relay mailbox (outside the timed parts): the relay
// stand-in rewrites its whole state, mailboxes included, on every request,
// so a mailbox that kept every run's envelopes would make each later send
// cost it more. The failure, or "".
QString emptyReceiverMailbox()
{
    const QString mailbox = QStringLiteral("/v1/mailboxes/") + g_receiverMailbox;
    for (;;) {
        const auto [status, page] = TestSupport::relayRequest(*g_receiver, QStringLiteral("GET"), mailbox + QStringLiteral("?limit=500"));
        if (status != 200 || !page["envelopes"].is_array())
            return QStringLiteral("the receiver's mailbox could not be read: ") + QString::fromUtf8(JsonCodec::encode(page));
        if (page["envelopes"].empty())
            return QString();
        Json ids = Json::array();
        for (const Json &envelope : page["envelopes"])
            ids.push_back(envelope["envelopeId"]);
        const auto [acked, answer] =
            TestSupport::relayRequest(*g_receiver, QStringLiteral("POST"), mailbox + QStringLiteral("/ack"), Json{{"envelopeIds", ids}});
        if (acked != 200)
            return QStringLiteral("the receiver's mailbox could not be emptied: ") + QString::fromUtf8(JsonCodec::encode(answer));
    }
}

QCoro::Task<std::vector<OskelMessageTransportResult>> sendOneByOne(std::vector<ChatMessagePtr> messages)
{
    OskelOutboundTransportService &transport = context().oskelOutboundTransportService();
    std::vector<OskelMessageTransportResult> results;
    for (const ChatMessagePtr &message : messages)
        results.push_back(co_await transport.sendChatMessage(message));
    co_return results;
}

QString notSent(const std::vector<OskelMessageTransportResult> &results)
{
    for (const OskelMessageTransportResult result : results) {
        if (result != OskelMessageTransportResult::sent)
            return QStringLiteral("a direct send gave ") + oskelMessageTransportResultName(result);
    }
    return QString();
}

void BM_SendBurstTransport(benchmark::State &state)
{
    prepareTransport(int(state.range(0)));
    // Unmeasured: the helper's start, the relay session, the directory and
    // the peer's session, through the outbox and straight.
    const std::vector<ChatMessagePtr> first = addMessages(1, g_chatId, QStringLiteral("Warm-up"));
    Async::waitFor(enqueueAll(first));
    settle();
    if (const QString failure = unsubmitted(first); !failure.isEmpty())
        return skip(state, failure);
    if (const QString failure = notSent(Async::waitFor(sendAllDirectly(unstoredMessages(1, QStringLiteral("Warm-up")))));
        !failure.isEmpty())
        return skip(state, failure);
    if (const QString failure = emptyReceiverMailbox(); !failure.isEmpty())
        return skip(state, failure);

    QTemporaryDir baselineDir(QDir(context().platformStorage().supportDirectory()).filePath(QStringLiteral("baseline-XXXXXX")));
    Side burst;
    Side direct;
    Side oneByOne;
    Side writes;
    StandInCpu burstCpu;
    StandInCpu directCpu;
    qint64 fileBytes = 0;
    const auto addCpu = [](StandInCpu &sum, const StandInCpu &before, const StandInCpu &after) {
        sum.relay += after.relay - before.relay;
        sum.helper += after.helper - before.helper;
    };
    for (auto _ : state) {
        const std::vector<ChatMessagePtr> messages = addMessages(kBurst, g_chatId, QStringLiteral("Burst"));
        settle();
        fileBytes = QFileInfo(preferencesFile()).size();
        StandInCpu before = standInCpu();
        state.SetIterationTime(burst.run([&] {
            Async::waitFor(enqueueAll(messages));
            settle();
        }));
        addCpu(burstCpu, before, standInCpu());
        if (const QString failure = unsubmitted(messages); !failure.isEmpty())
            return skip(state, failure);

        const std::vector<ChatMessagePtr> atOnce = unstoredMessages(kBurst, QStringLiteral("Direct"));
        std::vector<OskelMessageTransportResult> results;
        before = standInCpu();
        direct.run([&] { results = Async::waitFor(sendAllDirectly(atOnce)); });
        addCpu(directCpu, before, standInCpu());
        if (const QString failure = notSent(results); !failure.isEmpty())
            return skip(state, failure);

        const std::vector<ChatMessagePtr> single = unstoredMessages(kBurst, QStringLiteral("Single"));
        oneByOne.run([&] { results = Async::waitFor(sendOneByOne(single)); });
        if (const QString failure = notSent(results); !failure.isEmpty())
            return skip(state, failure);

        const QByteArray bytes(fileBytes, 'x');
        writes.run([&] {
            for (int i = 0; i < 2 * kBurst; ++i)
                BenchSupport::writeSyncedAndRename(baselineDir.path(), QStringLiteral("baseline.json"), bytes);
        });
        if (const QString failure = emptyReceiverMailbox(); !failure.isEmpty())
            return skip(state, failure);
    }
    const auto average = benchmark::Counter::kAvgIterations;
    state.counters["history"] = double(state.range(0));
    state.counters["file_kib"] = double(fileBytes) / 1024.0;
    state.counters["per_message_ms"] = benchmark::Counter(perMessageMs(burst.wall), average);
    state.counters["transport_per_message_ms"] = benchmark::Counter(perMessageMs(direct.wall), average);
    state.counters["one_by_one_per_message_ms"] = benchmark::Counter(perMessageMs(oneByOne.wall), average);
    state.counters["writes_per_message_ms"] = benchmark::Counter(perMessageMs(writes.wall), average);
    state.counters["ratio"] = direct.wall + writes.wall > 0 ? burst.wall / (direct.wall + writes.wall) : 0.0;
    state.counters["loop_cpu_per_message_ms"] = benchmark::Counter(perMessageMs(burst.cpu), average);
    state.counters["transport_loop_cpu_per_message_ms"] = benchmark::Counter(perMessageMs(direct.cpu), average);
    state.counters["helper_cpu_per_message_ms"] = benchmark::Counter(perMessageMs(burstCpu.helper), average);
    state.counters["relay_cpu_per_message_ms"] = benchmark::Counter(perMessageMs(burstCpu.relay), average);
    state.counters["transport_helper_cpu_per_message_ms"] = benchmark::Counter(perMessageMs(directCpu.helper), average);
    state.counters["transport_relay_cpu_per_message_ms"] = benchmark::Counter(perMessageMs(directCpu.relay), average);
    g_outbox->stop();
}

void BM_SendBurstFakeTransport(benchmark::State &state)
{
    prepareFake(int(state.range(0)));
    QTemporaryDir baselineDir(QDir(context().platformStorage().supportDirectory()).filePath(QStringLiteral("baseline-XXXXXX")));
    Side burst;
    Side baseline;
    qint64 fileBytes = 0;
    for (auto _ : state) {
        const std::vector<ChatMessagePtr> messages = addMessages(kBurst, QString(), QStringLiteral("Burst"));
        settle();
        fileBytes = QFileInfo(preferencesFile()).size();
        state.SetIterationTime(burst.run([&] {
            Async::waitFor(enqueueAll(messages));
            settle();
        }));
        if (const QString failure = unsubmitted(messages); !failure.isEmpty())
            return skip(state, failure);
        const QByteArray bytes(fileBytes, 'x');
        baseline.run([&] {
            for (int i = 0; i < 2 * kBurst; ++i)
                BenchSupport::writeSyncedAndRename(baselineDir.path(), QStringLiteral("baseline.json"), bytes);
        });
    }
    const auto average = benchmark::Counter::kAvgIterations;
    state.counters["history"] = double(state.range(0));
    state.counters["file_kib"] = double(fileBytes) / 1024.0;
    state.counters["per_message_ms"] = benchmark::Counter(perMessageMs(burst.wall), average);
    state.counters["writes_per_message_ms"] = benchmark::Counter(perMessageMs(baseline.wall), average);
    state.counters["ratio"] = baseline.wall > 0 ? burst.wall / baseline.wall : 0.0;
    state.counters["loop_cpu_per_message_ms"] = benchmark::Counter(perMessageMs(burst.cpu), average);

    // One text message sent alone, the queue idle before and after: how
    // often the queue was opened and the history sealed for it.
    const quint64 queueReads = context().outboxQueue().storageReads();
    const quint64 historyWrites = context().messageStore().historyWrites();
    const std::vector<ChatMessagePtr> single = addMessages(1, QString(), QStringLiteral("Single"));
    settle();
    const quint64 historyWritesBefore = context().messageStore().historyWrites();
    Async::waitFor(enqueueAll(single));
    settle();
    if (const QString failure = unsubmitted(single); !failure.isEmpty())
        return skip(state, failure);
    state.counters["queue_reads_per_send"] = double(context().outboxQueue().storageReads() - queueReads);
    state.counters["history_writes_per_send"] = double(context().messageStore().historyWrites() - historyWritesBefore);
    state.counters["history_writes_adding"] = double(historyWritesBefore - historyWrites);
    g_outbox->stop();
}

void BM_QueueUpsert(benchmark::State &state)
{
    prepareFake(0);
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

// The relay stand-in started, the sender (this program's home) and the
// receiver registered, and the receiver approved by the sender in a direct
// chat (g_chatId). The failure, or "".
QString startStandIns()
{
    g_harness = std::make_unique<TestSupport::StandInHarness>();
    if (const QString failure = g_harness->prepare(); !failure.isEmpty())
        return failure;
    if (const QString failure = g_harness->startRelay(); !failure.isEmpty())
        return failure;
    // The devtool runs over the same home as this program, after prepare()
    // has made them trust the run's certificate authority.
    const QProcessEnvironment sender = g_home->programEnvironment();
    const auto senderRun = [&](const QStringList &args) {
        const TestSupport::ProcessResult result = TestSupport::runDevtool(args, {}, sender);
        return std::make_pair(result.exitCode, JsonCodec::decode(result.out.trimmed()));
    };
    const auto [registered, self] = senderRun({QStringLiteral("register")});
    if (registered != 0)
        return QStringLiteral("the sender did not register: ") + QString::fromUtf8(JsonCodec::encode(self));
    g_receiver = std::make_unique<TestSupport::DevtoolHome>();
    const Json receiver = TestSupport::registerIn(*g_receiver);
    if (!receiver.is_object())
        return QStringLiteral("the receiver did not register");
    g_receiverMailbox = JsonCodec::toQString(receiver["mailboxId"]);
    const auto [approved, chat] =
        senderRun({QStringLiteral("contact-approve"), JsonCodec::toQString(receiver["userId"]), QStringLiteral("Receiver")});
    if (approved != 0 || !chat["devices"].is_array() || chat["devices"].size() != 1)
        return QStringLiteral("the sender did not approve the receiver: ") + QString::fromUtf8(JsonCodec::encode(chat));
    g_chatId = JsonCodec::toQString(chat["chatId"]);
    return QString();
}

void stopStandIns()
{
    if (g_harness)
        g_harness->stopRelay();
    g_harness.reset();
    g_receiver.reset();
}

} // namespace

int main(int argc, char **argv)
{
    // The stand-ins are found in the source tree (the helper's own
    // discovery finds it there too in a development build).
    if (qEnvironmentVariableIsEmpty("OSKEL_SOURCE_DIR"))
        qputenv("OSKEL_SOURCE_DIR", OSKEL_SOURCE_DIR);
    // Re-runs this program in a network namespace of its own when it can.
    TestSupport::StandInHarness::enterNamespace(argc, argv);
    BenchSupport::TemporaryHome home;
    g_home = &home;
    bool standInsFailed = false;
    const int code = BenchSupport::runBenchmarks(
        argc, argv,
        [&] {
            if (sodium_init() < 0)
                qFatal("libsodium did not start.");
            // The storage root is the application's, as the devtool's runs
            // over the same home find it.
            QCoreApplication::setOrganizationName(QString());
            QCoreApplication::setApplicationName(QStringLiteral("the_oskel"));
            if (!TestSupport::StandInHarness::insideNamespace()) {
                std::fprintf(stderr, "bench_outbox: the sends through the relay and helper stand-ins are left out: %s.\n",
                             TestSupport::StandInHarness::kSkipReason);
            } else if (const QString failure = startStandIns(); !failure.isEmpty()) {
                std::fprintf(stderr, "bench_outbox: the stand-ins did not start: %s\n", qPrintable(failure));
                standInsFailed = true;
                stopStandIns();
            } else {
                benchmark::RegisterBenchmark("BM_SendBurstTransport", BM_SendBurstTransport)
                    ->Arg(0)->Arg(10000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
            }
            benchmark::RegisterBenchmark("BM_SendBurstFakeTransport", BM_SendBurstFakeTransport)
                ->Arg(0)->Arg(10000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark("BM_QueueUpsert", BM_QueueUpsert)
                ->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);
        },
        [] {
            dropContext();
            stopStandIns();
        });
    g_home = nullptr;
    return standInsFailed ? 1 : code;
}
