// The message store's load and save with 1,000 / 10,000 / 50,000 stored
// messages, over the real preferences file and secure store in a temporary
// home. Every save seals and writes the whole history.

#include "core/async/async.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_platform_storage.h"
#include "core/security/local_data_protection.h"
#include "state/message_store.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace {

QString historyOf(int count)
{
    const qint64 start = Q_INT64_C(1700000000000);
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
        const bool own = i % 2 == 0;
        ChatMessage::Fields f;
        f.id = QStringLiteral("%1_chat-%2").arg(start + i).arg(i % 20);
        f.chatId = QStringLiteral("chat-%1").arg(i % 20);
        f.senderId = own ? QStringLiteral("local") : QStringLiteral("peer-%1").arg(i % 20);
        f.body = QStringLiteral("Message number %1, a line of ordinary length for a chat.").arg(i);
        f.createdAt = Timestamp::fromMillis(start + i * 1000, true);
        if (own) {
            f.submittedAt = f.createdAt.addMillis(300);
            f.deliveredAt = f.createdAt.addMillis(900);
        } else {
            f.protocolMessageId = QStringLiteral("p-%1").arg(i);
        }
        list.push_back(ChatMessage(f).toJson());
    }
    return JsonCodec::encodeToString(list);
}

// Stores `count` messages sealed and loads them once.
void prepare(int count)
{
    MessageStore::resetForTests();
    // Replaces the previous size's history (it opens, so it may be replaced).
    Async::waitFor(LocalDataProtection::writePreference(Preferences::instance(), QStringLiteral("am_messages_v1"),
                                                        historyOf(count)));
}

void BM_Load(benchmark::State &state)
{
    prepare(int(state.range(0)));
    for (auto _ : state) {
        MessageStore::resetForTests();
        Async::waitFor(MessageStore::init());
    }
    if (MessageStore::messages().size() != state.range(0))
        state.SkipWithError("wrong message count");
    state.counters["messages"] = double(state.range(0));
}

void BM_AddOneMessage(benchmark::State &state)
{
    prepare(int(state.range(0)));
    Async::waitFor(MessageStore::init());
    // The first save after a load encodes every message once; measure the
    // steady state after it.
    Async::waitFor(MessageStore::addMessage(QStringLiteral("chat-1"), QStringLiteral("local"), QStringLiteral("First.")));
    for (auto _ : state) {
        auto added = Async::waitFor(MessageStore::addMessage(QStringLiteral("chat-1"), QStringLiteral("local"),
                                                             QStringLiteral("One more message.")));
        benchmark::DoNotOptimize(added);
    }
    state.counters["messages"] = double(state.range(0));
}

BENCHMARK(BM_Load)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddOneMessage)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/cache")).toUtf8());
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    QCoreApplication app(argc, argv);
    Async::waitFor(OskelPlatformStorage::initialize());

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
