// The conversation screen (ThreadScreen, embedded, 1280x820, offscreen) over
// the real stores in a temporary home, loaded as the start-up loads them,
// with two chats stored: one of 100 messages and one of 10,000 (plain text
// of one to three lines, emoji-only messages, replies quoting an earlier
// message; half of them own).
// - BM_OpenThread/<messages>/<cold>: from the screen's construction to the
//   end of the first paint of its history list. At 10,000 it reports
//   "ratio_vs_100", its time over that of the 100-message chat in the same
//   run with the same allocator (the opening cost should follow the rows in
//   view, not the history).
// - BM_ScrollThread/10000/<cold>: the 10,000-message chat scrolled 48 px a
//   frame from its end to its top (older rows paging in as the top comes
//   near) and back down to the end. Each frame is timed from the scroll,
//   through the events it causes, to the end of a paint of the history's
//   viewport; it reports the frame time at the 50th and 99th percentile and
//   the longest, and of the frames in which older rows paged in, how many
//   and the longest ("paging_frames", "paging_max_ms"). "rss_first_mib" is
//   the resident memory at the first frame, "rss_after_mib" that after the
//   whole scroll, each read once the freed memory has been handed back to
//   the OS; "rss_ratio" is after / first.
// Each runs with a warm allocator (what earlier work freed is kept and
// reused) and a cold one (last argument 1: the freed memory is handed back
// to the OS before each iteration, so it faults its pages in afresh).
#include "bench_support.h"
#include "core/async/async.h"
#include "core/json/json_codec.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_platform_storage.h"
#include "core/security/local_data_protection.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "main/bootstrap_sequence.h"
#include "main/screen_factory.h"
#include "models/chat_message.h"
#include "platform/process_memory.h"
#include "screens/conversation/message_history_model.h"
#include "screens/conversation/message_history_view.h"
#include "screens/conversation/thread_screen.h"
#include "screens/conversation/thread_screen_params.h"
#include "state/chat_store.h"
#include "state/message_store.h"

#include <QApplication>
#include <QDateTime>
#include <QHash>
#include <QScrollBar>
#include <QVBoxLayout>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kSmall = 100;
constexpr int kLarge = 10000;
constexpr int kScrollStep = 48;
// A bound on the frames of one scroll, far above what the history needs.
constexpr int kMaxFrames = 400000;

AppContext *g_context = nullptr;
// Opening time per iteration of the 100-message chat, by allocator.
QHash<bool, double> g_openSmall;

QString chatOf(int messages)
{
    return QStringLiteral("chat-%1").arg(messages);
}

const QStringList kEmoji = {QStringLiteral("\U0001F600"), QStringLiteral("\U0001F389\U0001F389"),
                            QStringLiteral("\U0001F44D\U0001F3FD"), QStringLiteral("\u2764\uFE0F\U0001F525\U0001F60A")};

QString bodyOf(int i)
{
    if (i % 11 == 3)
        return kEmoji.at((i / 11) % kEmoji.size());
    const QString line = QStringLiteral("Message %1 of the conversation, a line of ordinary words here").arg(i);
    switch (i % 3) {
    case 0:
        return line;
    case 1:
        return line + QStringLiteral(" and some more of them, enough to take the bubble to a second line");
    default:
        return line + QLatin1Char('\n') + line + QStringLiteral(", then a third line\nthat ends here");
    }
}

void addChat(Json &list, int count, qint64 start)
{
    const QString chat = chatOf(count);
    for (int i = 0; i < count; ++i) {
        const bool own = i % 2 == 1;
        ChatMessage::Fields f;
        f.chatId = chat;
        f.id = QStringLiteral("%1-m%2").arg(chat).arg(i);
        f.senderId = own ? QStringLiteral("local") : QStringLiteral("peer-%1").arg(i % 3);
        f.body = bodyOf(i);
        f.createdAt = Timestamp::fromMillis(start + qint64(i) * 60000, true);
        if (own)
            f.submittedAt = f.createdAt.addMillis(300);
        else
            f.protocolMessageId = QStringLiteral("%1-p%2").arg(chat).arg(i);
        if (i % 5 == 4) {
            const int quoted = i - 3;
            f.replyTo = MessageReplyPreview(QStringLiteral("%1-m%2").arg(chat).arg(quoted),
                                            quoted % 2 == 1 ? QStringLiteral("local") : QStringLiteral("peer-1"),
                                            QStringLiteral("text"), bodyOf(quoted).left(80));
        }
        list.push_back(ChatMessage(f).toJson());
    }
}

QString historyText()
{
    const qint64 start = QDateTime(QDate(2025, 1, 1), QTime(8, 0), Qt::UTC).toMSecsSinceEpoch();
    Json list = Json::array();
    addChat(list, kSmall, start);
    addChat(list, kLarge, start);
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
    for (const int count : {kSmall, kLarge}) {
        if (!co_await context.chatStore().upsertChatFromInvite(NormalizedId(chatOf(count)),
                                                               QStringLiteral("Conversation of %1").arg(count),
                                                               std::nullopt))
            qFatal("A chat was not stored.");
    }
}

// The screen as the workspace pane embeds it.
struct OpenScreen
{
    std::unique_ptr<QWidget> host;
    ThreadScreen *screen = nullptr;

    MessageHistoryView &view() const { return screen->historyView(); }
};

// Opens the chat and returns once its history has painted its first frame.
OpenScreen openThread(int messages)
{
    OpenScreen open;
    open.host = std::make_unique<QWidget>();
    open.host->resize(1280, 820);
    auto *column = new QVBoxLayout(open.host.get());
    column->setContentsMargins(0, 0, 0, 0);
    ThreadScreenParams params;
    params.chatId = chatOf(messages);
    params.title = QStringLiteral("Conversation");
    params.embedded = true;
    QWidget *made = ScreenFactory(*g_context).threadScreen(params);
    open.screen = qobject_cast<ThreadScreen *>(made);
    if (!open.screen)
        qFatal("The factory made no conversation screen.");
    column->addWidget(made);
    BenchSupport::PaintWatch watch(open.view().viewport());
    open.host->show();
    while (!watch.painted)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return open;
}

void closeThread(OpenScreen &open)
{
    open.host.reset();
    QCoreApplication::processEvents();
}

// With a cold allocator: what earlier work freed goes back to the OS first.
void settleAllocator(bool cold)
{
    if (cold)
        ProcessMemory::returnFreedMemory();
}

void BM_OpenThread(benchmark::State &state)
{
    const int messages = int(state.range(0));
    const bool cold = state.range(1) != 0;
    double total = 0;
    for (auto _ : state) {
        settleAllocator(cold);
        const auto start = SteadyClock::now();
        OpenScreen open = openThread(messages);
        const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
        total += seconds;
        state.SetIterationTime(seconds);
        state.PauseTiming();
        closeThread(open);
        state.ResumeTiming();
    }
    const double perIteration = total / double(state.iterations());
    if (messages == kSmall)
        g_openSmall.insert(cold, perIteration);
    else if (g_openSmall.value(cold) > 0)
        state.counters["ratio_vs_100"] = perIteration / g_openSmall.value(cold);
    state.counters["cold"] = double(cold);
}

// One frame: the scroll, the events it causes (older rows paging in), and a
// paint of the viewport; its time in seconds.
double scrollFrame(MessageHistoryView &view, int value)
{
    const auto start = SteadyClock::now();
    view.verticalScrollBar()->setValue(value);
    QCoreApplication::processEvents();
    view.viewport()->repaint();
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

void BM_ScrollThread(benchmark::State &state)
{
    const int messages = int(state.range(0));
    const bool cold = state.range(1) != 0;
    std::vector<double> frames;
    // The frames in which older rows paged in, and the longest of them.
    int pagingFrames = 0;
    double pagingMax = 0;
    double rssFirst = 0;
    double rssAfter = 0;
    int rows = 0;
    for (auto _ : state) {
        settleAllocator(cold);
        state.PauseTiming();
        OpenScreen open = openThread(messages);
        ProcessMemory::returnFreedMemory();
        rssFirst = BenchSupport::memoryOf().rssMiB;
        state.ResumeTiming();
        MessageHistoryView &view = open.view();
        MessageHistoryModel &model = view.historyModel();
        QScrollBar *bar = view.verticalScrollBar();
        double sweep = 0;
        // Up to the top, until no older rows are left to page in.
        while (int(frames.size()) < kMaxFrames && (bar->value() > bar->minimum() || model.canFetchOlder())) {
            const int before = bar->value();
            const bool couldFetch = model.canFetchOlder();
            const int rowsBefore = model.rowCount();
            frames.push_back(scrollFrame(view, std::max(bar->minimum(), before - kScrollStep)));
            sweep += frames.back();
            if (model.rowCount() != rowsBefore) {
                ++pagingFrames;
                pagingMax = std::max(pagingMax, frames.back());
            }
            // Nothing moved and nothing paged in: the view does not page at
            // its top.
            if (bar->value() == before && before == bar->minimum() && model.canFetchOlder() == couldFetch)
                break;
        }
        rows = model.rowCount();
        // And down to the end again.
        while (int(frames.size()) < kMaxFrames && bar->value() < bar->maximum()) {
            frames.push_back(scrollFrame(view, std::min(bar->maximum(), bar->value() + kScrollStep)));
            sweep += frames.back();
        }
        state.SetIterationTime(sweep);
        state.PauseTiming();
        ProcessMemory::returnFreedMemory();
        rssAfter = BenchSupport::memoryOf().rssMiB;
        closeThread(open);
        state.ResumeTiming();
    }
    std::sort(frames.begin(), frames.end());
    const auto at = [&frames](double q) {
        return frames.empty() ? 0.0 : frames.at(std::min(frames.size() - 1, size_t(q * double(frames.size()))));
    };
    state.counters["frames"] = double(frames.size());
    state.counters["rows"] = double(rows);
    state.counters["p50_ms"] = 1000.0 * at(0.50);
    state.counters["p99_ms"] = 1000.0 * at(0.99);
    state.counters["max_ms"] = 1000.0 * at(1.0);
    state.counters["paging_frames"] = double(pagingFrames);
    state.counters["paging_max_ms"] = 1000.0 * pagingMax;
    state.counters["rss_first_mib"] = rssFirst;
    state.counters["rss_after_mib"] = rssAfter;
    state.counters["rss_ratio"] = rssFirst > 0 ? rssAfter / rssFirst : 0;
    state.counters["cold"] = double(cold);
}

BENCHMARK(BM_OpenThread)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10)->Args({kSmall, 0});
BENCHMARK(BM_OpenThread)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10)->Args({kLarge, 0});
BENCHMARK(BM_OpenThread)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10)->Args({kSmall, 1});
BENCHMARK(BM_OpenThread)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10)->Args({kLarge, 1});
BENCHMARK(BM_ScrollThread)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Args({kLarge, 0});
BENCHMARK(BM_ScrollThread)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Args({kLarge, 1});

void setUp()
{
    g_context = new AppContext;
    Async::waitFor(prepare(*g_context));
    if (g_context->messageStore().getMessagesForChat(chatOf(kLarge)).size() != kLarge)
        qFatal("The message store did not load the history.");
    // What any first screen pays once (fonts, style, glyph caches) is paid
    // here, not by whichever case runs first.
    for (const int count : {kSmall, kLarge}) {
        OpenScreen open = openThread(count);
        closeThread(open);
    }
}

void tearDown()
{
    QCoreApplication::processEvents();
    delete g_context;
    g_context = nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    ProcessMemory::configureAllocator();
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
