// The chat list screen (MyChatsScreen, 1280x820, offscreen) over the real
// stores in a temporary home, loaded as the start-up loads them, with 50,000
// stored messages (100 for each of 500 chat ids). The chat store holds 50
// chats first and 500 later in the same run (a tenth archived, every
// fiftieth pinned), so each figure is taken at both sizes over the same
// history:
// - BM_ChatListRebuild: one incoming message added to the message store,
//   timed from the store's publication of the new list to the end of the
//   screen's rebuild of the list pane (the filter section, archive reveal
//   and empty state from the model's summary; the model has brought the
//   chat's row up to date as the store announced the message). The store's
//   own save, which follows the publication off the event loop, is not
//   timed.
// - BM_ChatListModelMessage: the same message as the chat list's item model
//   takes it: from the store's announcement of the inserted message to the
//   end of the model's handling of it (that chat's row brought up to date).
// The baseline of BM_ChatListRebuild, measured in the same run and taking
// turns with it, is the derivation alone (ChatListFilter::derive over the
// same stores, with the screen's title and preview hooks): the filtering
// figure the rebuild stands beside. "baseline_ms" is its time and "ratio" is
// rebuild / baseline over the same iterations; "rebuild_only_ms" is the
// screen's rebuild called directly, without a store change or the event
// loop. At 500 chats each reports "vs_50", its time over its time at 50
// chats in this run. "cold_ms" is the first iteration (a fresh allocator
// state for the sizes it meets), "warm_ms" the mean of the others.
#include "bench_support.h"
#include "main/screen_factory.h"
#include "screens/chat_list/chat_list_services.h"
#include "core/async/async.h"
#include "core/chat/chat_list_filter.h"
#include "core/json/json_codec.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_platform_storage.h"
#include "core/security/local_data_protection.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "main/bootstrap_sequence.h"
#include "models/chat_message.h"
#include "screens/chat_list/chat_list_model.h"
#include "screens/chat_list/chat_list_summaries.h"
#include "screens/chat_list/chat_list_view.h"
#include "screens/chat_list/my_chats_screen.h"
#include "state/chat_draft_store.h"
#include "state/chat_store.h"
#include "state/message_store.h"

#include <QApplication>
#include <QDateTime>
#include <QHash>
#include <QScrollBar>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace {

using BenchSupport::Side;
using SteadyClock = std::chrono::steady_clock;

constexpr int kChats = 500;
constexpr int kFewChats = 50;
constexpr int kMessagesPerChat = 100;

AppContext *g_context = nullptr;
MyChatsScreen *g_screen = nullptr;
int g_chatsStored = 0;
// Wall time per iteration at 50 chats, by benchmark, for "vs_50".
QHash<QString, double> g_atFifty;
// Messages added in this run: ids stay unique across repetitions (a
// repeated id is a duplicate, stored once and never published, and the
// wait for its rebuild would never end).
int g_added = 0;

QString chatId(int i)
{
    return QStringLiteral("chat-%1").arg(i);
}

// 50,000 messages in the message store's stored form, 100 per chat, half
// of them own.
QString historyText()
{
    const qint64 start = QDateTime(QDate(2025, 1, 1), QTime(8, 0), Qt::UTC).toMSecsSinceEpoch();
    Json list = Json::array();
    for (int m = 0; m < kMessagesPerChat; ++m) {
        for (int i = 0; i < kChats; ++i) {
            const bool own = m % 2 == 1;
            ChatMessage::Fields f;
            f.chatId = chatId(i);
            f.id = QStringLiteral("m-%1-%2").arg(i).arg(m);
            f.senderId = own ? QStringLiteral("local") : QStringLiteral("sender-%1").arg(i % 40);
            f.body = QStringLiteral("Message %1 of the conversation, a line of ordinary words here").arg(m);
            f.createdAt = Timestamp::fromMillis(start + qint64(m) * 60000 + qint64(i) * 10, true);
            if (own)
                f.submittedAt = f.createdAt.addMillis(300);
            else
                f.protocolMessageId = QStringLiteral("p-%1-%2").arg(i).arg(m);
            list.push_back(ChatMessage(f).toJson());
        }
    }
    return JsonCodec::encodeToString(list);
}

QCoro::Task<void> prepare(AppContext &context)
{
    OskelPlatformStorage &storage = context.platformStorage();
    co_await storage.initialize();
    Preferences &prefs = context.preferences();
    if (!prefs.isInstalled())
        prefs.install(storage.preferencesStore());
    co_await prefs.reload();
    if (!co_await context.localDataProtection().writePreference(prefs, QStringLiteral("am_messages_v1"), historyText()))
        qFatal("The history was not stored.");
    co_await BootstrapSequence::bootstrapApp(BootstrapSequence::standardSteps(context));
    co_await context.identityStore().updateUsernameCustom(QStringLiteral("Bench User"));
}

// Chats up to `count` in the chat store (newest first, so the first chats
// made come last).
QCoro::Task<void> storeChats(AppContext &context, int count)
{
    ChatStore &chats = context.chatStore();
    for (int i = count - 1; i >= g_chatsStored; --i) {
        const QString id = chatId(i);
        if (!co_await chats.upsertChatFromInvite(NormalizedId(id), QStringLiteral("Conversation about topic %1").arg(i), std::nullopt))
            qFatal("A chat was not stored.");
        if (i % 10 == 9)
            co_await chats.setArchived(NormalizedId(id), true);
        if (i % 50 == 0)
            co_await chats.setPinned(NormalizedId(id), true);
    }
    g_chatsStored = std::max(g_chatsStored, count);
}

// The chat store grown to `count` chats (benchmarks run 50 before 500).
void openScreen()
{
    g_screen = new MyChatsScreen(ScreenFactory(*g_context).chatListServices());
    g_screen->resize(1280, 820);
    g_screen->show();
    QCoreApplication::processEvents();
}

// The chat store grown to `count` chats (benchmarks run 50 before 500), with
// the screen made afresh over it rather than following every step.
void ensureChats(int count)
{
    if (count < g_chatsStored)
        qFatal("The chat store only grows: run the 50-chat benchmarks first.");
    if (count == g_chatsStored)
        return;
    delete g_screen;
    g_screen = nullptr;
    Async::waitFor(storeChats(*g_context, count));
    openScreen();
}

void reportSizes(benchmark::State &state, const QString &name, double perIteration, double cold, double warm)
{
    const int chats = int(state.range(0));
    if (chats == kFewChats)
        g_atFifty.insert(name, perIteration);
    else if (g_atFifty.value(name) > 0)
        state.counters["vs_50"] = perIteration / g_atFifty.value(name);
    state.counters["cold_ms"] = 1000.0 * cold;
    state.counters["warm_ms"] = 1000.0 * warm;
}

void setUp()
{
    g_context = new AppContext;
    Async::waitFor(prepare(*g_context));
    if (g_context->messageStore().messages().size() != kChats * kMessagesPerChat)
        qFatal("The message store did not load the history.");
    g_chatsStored = 0;
    openScreen();
}

void tearDown()
{
    delete g_screen;
    g_screen = nullptr;
    QCoreApplication::processEvents();
    delete g_context;
    g_context = nullptr;
}

qsizetype baseline(AppContext &context)
{
    ChatListFilter filter(context.chatStore(), context.chatCategoryStore(), context.contactsStore(), context.chatUnreadStore(),
                          context.messageStore(), context.identityStore());
    ChatListFilter::Snapshot snap = filter.snapshot();
    const QString localUserId = context.identityStore().publicId();
    snap.displayTitle = [&context](const ChatThread &chat) { return ChatListSummaries::displayTitle(context.contactsStore(), chat); };
    snap.previewLine = [&context, localUserId](const ChatThread &chat) {
        return ChatListSummaries::previewForChat(context.chatDraftStore(), context.messageStore(), localUserId, chat);
    };
    return ChatListFilter::derive(snap, g_screen->filterState()).visible.size();
}

void BM_ChatListRebuild(benchmark::State &state)
{
    ensureChats(int(state.range(0)));
    AppContext &context = *g_context;
    MessageStore &messages = context.messageStore();
    std::optional<SteadyClock::time_point> published;
    std::optional<SteadyClock::time_point> rebuilt;
    const int listener = messages.messagesNotifier().addListener(g_screen, [&] {
        if (!published)
            published = SteadyClock::now();
    });
    const auto connection = QObject::connect(g_screen, &MyChatsScreen::listRebuilt, g_screen, [&] {
        if (published && !rebuilt)
            rebuilt = SteadyClock::now();
    });
    Side measured;
    Side base;
    Side direct;
    double cold = 0;
    int n = 0;
    const Timestamp start = Timestamp::fromMillis(QDateTime(QDate(2026, 1, 1), QTime(8, 0), Qt::UTC).toMSecsSinceEpoch(), true);
    for (auto _ : state) {
        published.reset();
        rebuilt.reset();
        const QString id = QStringLiteral("bench-%1").arg(++g_added);
        const QString chat = chatId((n * 7) % int(state.range(0)));
        ++n;
        const double cpuStart = BenchSupport::threadCpuSeconds();
        Async::waitFor(messages.addIncomingMessage(chat, QStringLiteral("sender-1"), QStringLiteral("A new message"),
                                                   start.addMillis(qint64(n) * 1000), id, id));
        while (!rebuilt)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const double seconds = std::chrono::duration<double>(*rebuilt - *published).count();
        measured.wall += seconds;
        measured.cpu += BenchSupport::threadCpuSeconds() - cpuStart;
        if (n == 1)
            cold = seconds;
        base.run([&] { benchmark::DoNotOptimize(baseline(context)); });
        direct.run([&] { g_screen->deriveNow(); });
        QCoreApplication::processEvents();
        state.SetIterationTime(seconds);
    }
    QObject::disconnect(connection);
    messages.messagesNotifier().removeListener(listener);
    state.counters["shown"] = double(g_screen->visibleChatIds().size());
    state.counters["baseline_ms"] = 1000.0 * base.wall / double(state.iterations());
    state.counters["ratio"] = measured.wall / base.wall;
    state.counters["rebuild_only_ms"] = 1000.0 * direct.wall / double(state.iterations());
    const double iterations = double(state.iterations());
    reportSizes(state, QStringLiteral("rebuild"), measured.wall / iterations, cold,
                iterations > 1 ? (measured.wall - cold) / (iterations - 1) : cold);
}

void BM_ChatListModelMessage(benchmark::State &state)
{
    ensureChats(int(state.range(0)));
    AppContext &context = *g_context;
    MessageStore &messages = context.messageStore();
    // Connected around the model's own connection, so they run just before
    // and just after it.
    std::optional<SteadyClock::time_point> announced;
    std::optional<SteadyClock::time_point> handled;
    const auto before = QObject::connect(&messages, &MessageStore::messageInserted, g_screen, [&] {
        announced = SteadyClock::now();
    });
    ChatListModel model(ScreenFactory(context).chatListServices());
    const auto after = QObject::connect(&messages, &MessageStore::messageInserted, g_screen, [&] {
        handled = SteadyClock::now();
    });
    double total = 0;
    double cold = 0;
    int n = 0;
    const Timestamp start = Timestamp::fromMillis(QDateTime(QDate(2026, 2, 1), QTime(8, 0), Qt::UTC).toMSecsSinceEpoch(), true);
    for (auto _ : state) {
        announced.reset();
        handled.reset();
        const QString id = QStringLiteral("model-%1").arg(++g_added);
        const QString chat = chatId((n * 7) % int(state.range(0)));
        ++n;
        Async::waitFor(messages.addIncomingMessage(chat, QStringLiteral("sender-1"), QStringLiteral("A new message"),
                                                   start.addMillis(qint64(n) * 1000), id, id));
        if (!announced || !handled)
            qFatal("The message was not announced.");
        const double seconds = std::chrono::duration<double>(*handled - *announced).count();
        total += seconds;
        if (n == 1)
            cold = seconds;
        state.SetIterationTime(seconds);
        QCoreApplication::processEvents();
    }
    QObject::disconnect(before);
    QObject::disconnect(after);
    state.counters["rows"] = double(model.rowCount());
    const double iterations = double(state.iterations());
    reportSizes(state, QStringLiteral("model"), total / iterations, cold,
                iterations > 1 ? (total - cold) / (iterations - 1) : cold);
}

// Scrolling the list: the 500-chat list (every row the model has) scrolled
// 24 px at a time, down to its end and back up, each step timed from the
// scroll to the end of a paint of the whole list area (every row in view
// painted by the delegate). Reports the frame time at the 50th and 99th
// percentile and the longest.
void BM_ChatListScroll(benchmark::State &state)
{
    ensureChats(int(state.range(0)));
    ChatListView *view = g_screen->listView();
    if (!view)
        qFatal("The chat list is not shown.");
    QCoreApplication::processEvents();
    QScrollBar *bar = view->verticalScrollBar();
    std::vector<double> frames;
    int direction = 1;
    for (auto _ : state) {
        int next = bar->value() + direction * 24;
        if (next > bar->maximum() || next < bar->minimum()) {
            direction = -direction;
            next = bar->value() + direction * 24;
        }
        const auto start = SteadyClock::now();
        bar->setValue(next);
        view->viewport()->repaint();
        const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
        frames.push_back(seconds);
        state.SetIterationTime(seconds);
    }
    std::sort(frames.begin(), frames.end());
    const auto at = [&frames](double q) { return frames.at(std::min(frames.size() - 1, size_t(q * double(frames.size())))); };
    state.counters["rows"] = double(view->model()->rowCount());
    state.counters["range_px"] = double(bar->maximum());
    state.counters["p50_ms"] = 1000.0 * at(0.50);
    state.counters["p99_ms"] = 1000.0 * at(0.99);
    state.counters["max_ms"] = 1000.0 * frames.back();
}

// 50 chats first, then the store grows to 500.
BENCHMARK(BM_ChatListRebuild)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Arg(kFewChats);
BENCHMARK(BM_ChatListModelMessage)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50)->Arg(kFewChats);
BENCHMARK(BM_ChatListRebuild)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Arg(kChats);
BENCHMARK(BM_ChatListModelMessage)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50)->Arg(kChats);
BENCHMARK(BM_ChatListScroll)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(600)->Arg(kChats);

} // namespace

int main(int argc, char **argv)
{
    BenchSupport::TemporaryHome home;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    setUp();
    benchmark::RunSpecifiedBenchmarks();
    tearDown();
    benchmark::Shutdown();
    return 0;
}
