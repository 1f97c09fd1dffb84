// One keystroke in the conversation's search sheet over a chat of 10,000
// messages, over the real stores in a temporary home loaded as the start-up
// loads them. The conversation (ThreadScreen, 1280x820, offscreen) is a page
// of a frame with a modal layer, as in the application, and its search sheet
// is open.
// - BM_SearchKeystroke/<case>/<cold>: from the key (posted to the search
//   field) to the end of the first paint of the results list that follows.
//   Case 0 widens the search: "Message 1" and Backspace, so that nearly
//   every message is found (about 9,100 results, the newest first); case 1
//   narrows it: "Message 12" and "3" (a dozen results). Each iteration also
//   times MessageHistorySearch::find over the same 10,000 messages with the
//   same text, the least a search must do ("baseline_ms"), and reports the
//   keystroke over it ("ratio"). "max_stall_ms" is the longest the event
//   loop went without running a 1 ms timer from the key to that paint,
//   "max_stall_cpu_ms" the most CPU the loop's thread used within one such
//   gap (its own work, apart from waiting for a core on a loaded machine).
// Each runs with a warm allocator (what earlier work freed is kept and
// reused) and a cold one (last argument 1: the freed memory is handed back
// to the OS before each iteration, so it faults its pages in afresh).
#include "bench_support.h"
#include "core/async/async.h"
#include "core/json/json_codec.h"
#include "core/messages/message_history_search.h"
#include "core/navigation/navigator.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_platform_storage.h"
#include "core/security/local_data_protection.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "main/bootstrap_sequence.h"
#include "main/screen_factory.h"
#include "models/chat_message.h"
#include "platform/process_memory.h"
#include "screens/conversation/message_search.h"
#include "screens/conversation/message_search_sheet.h"
#include "screens/conversation/thread_screen.h"
#include "screens/conversation/thread_screen_params.h"
#include "state/chat_store.h"
#include "state/message_store.h"
#include "widgets/kit/desktop_overlay_card.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"

#include <QApplication>
#include <QDateTime>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kMessages = 10000;
const QString kChat = QStringLiteral("chat-search");

AppContext *g_context = nullptr;

struct Case
{
    QString before;
    int key;
    QString text;
    QString after;
};
const Case kCases[] = {
    {QStringLiteral("Message 1"), Qt::Key_Backspace, QString(), QStringLiteral("Message ")},
    {QStringLiteral("Message 12"), Qt::Key_3, QStringLiteral("3"), QStringLiteral("Message 123")},
};

QString bodyOf(int i)
{
    if (i % 11 == 3)
        return QStringLiteral("\U0001F600");
    const QString line = QStringLiteral("Message %1 of the conversation, a line of ordinary words here").arg(i);
    return i % 3 == 1 ? line + QStringLiteral(" and some more of them, enough to take a second line") : line;
}

QString historyText()
{
    const qint64 start = QDateTime(QDate(2025, 1, 1), QTime(8, 0), Qt::UTC).toMSecsSinceEpoch();
    Json list = Json::array();
    for (int i = 0; i < kMessages; ++i) {
        const bool own = i % 2 == 1;
        ChatMessage::Fields f;
        f.chatId = kChat;
        f.id = QStringLiteral("m%1").arg(i);
        f.senderId = own ? QStringLiteral("local") : QStringLiteral("peer-%1").arg(i % 3);
        f.body = bodyOf(i);
        f.createdAt = Timestamp::fromMillis(start + qint64(i) * 60000, true);
        if (own)
            f.submittedAt = f.createdAt.addMillis(300);
        else
            f.protocolMessageId = QStringLiteral("p%1").arg(i);
        list.push_back(ChatMessage(f).toJson());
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
    if (!co_await context.chatStore().upsertChatFromInvite(NormalizedId(kChat), QStringLiteral("Search"), std::nullopt))
        qFatal("The chat was not stored.");
}

// The longest time the event loop went without running a 1 ms timer, and
// the most CPU its thread used within one such gap (the loop's own work,
// apart from waiting for a core on a loaded machine).
class StallMeter
{
public:
    StallMeter()
    {
        m_last = SteadyClock::now();
        m_lastCpu = BenchSupport::threadCpuSeconds();
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const auto at = SteadyClock::now();
            const double cpu = BenchSupport::threadCpuSeconds();
            m_longest = std::max(m_longest, at - m_last);
            m_longestCpu = std::max(m_longestCpu, cpu - m_lastCpu);
            m_last = at;
            m_lastCpu = cpu;
            ++ticks;
        });
        m_timer.start(1);
    }
    double longestMs() const { return std::chrono::duration<double, std::milli>(m_longest).count(); }
    double longestCpuMs() const { return 1000.0 * m_longestCpu; }
    int ticks = 0;

private:
    QTimer m_timer;
    SteadyClock::time_point m_last;
    SteadyClock::duration m_longest{};
    double m_lastCpu = 0;
    double m_longestCpu = 0;
};

// A frame built as the application's: a navigator of pages under a modal
// layer; the conversation is its page and its search sheet is open.
struct Frame
{
    std::unique_ptr<QWidget> window;
    ThreadScreen *screen = nullptr;
    MessageSearchSheet *sheet = nullptr;

    Frame()
    {
        window = std::make_unique<QWidget>();
        window->resize(1280, 820);
        auto *navigator = new Navigator([](const QString &name) { return Route{name, [] { return new QWidget; }}; }, window.get());
        auto *layer = new ModalLayer(window.get());
        auto *presenter = new DesktopOverlayCardPresenter(window.get());
        auto *column = new QVBoxLayout(window.get());
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(navigator);
        ViewFrame::install(window.get(), navigator, layer, presenter);
        ThreadScreenParams params;
        params.chatId = kChat;
        params.title = QStringLiteral("Search");
        const ScreenFactory factory(*g_context);
        auto pushed = navigator->push(Route{QStringLiteral("/thread/") + kChat, [factory, params] { return factory.threadScreen(params); }});
        Q_UNUSED(pushed);
        window->show();
        layer->setGeometry(window->rect());
        for (int i = 0; i < 20 && !screen; ++i) {
            QCoreApplication::processEvents();
            screen = window->findChild<ThreadScreen *>();
        }
        if (!screen)
            qFatal("The conversation did not open.");
        Async::startLogged([](QCoro::Task<void> search) -> QCoro::Task<void> { co_await std::move(search); }(
                               screen->messageSearch().showMessageSearch()),
                           QStringLiteral("Bench"), QStringLiteral("search"));
        for (int i = 0; i < 200 && !sheet; ++i) {
            QCoreApplication::processEvents();
            sheet = window->findChild<MessageSearchSheet *>();
        }
        if (!sheet)
            qFatal("The search sheet did not open.");
        QCoreApplication::processEvents();
    }

    // The field set to `text` (not timed), its results painted.
    void settle(const QString &text) const
    {
        sheet->field()->setText(text);
        const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
        while (sheet->isSearching()) {
            if (SteadyClock::now() > deadline)
                qFatal("The search did not end.");
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        }
        QCoreApplication::processEvents();
        sheet->resultsView()->viewport()->repaint();
        QCoreApplication::processEvents();
    }
};

Frame *g_frame = nullptr;

// With a cold allocator: what earlier work freed goes back to the OS first.
void settleAllocator(bool cold)
{
    if (cold)
        ProcessMemory::returnFreedMemory();
}

void BM_SearchKeystroke(benchmark::State &state)
{
    const Case &c = kCases[state.range(0)];
    const bool cold = state.range(1) != 0;
    const QList<ChatMessagePtr> messages = g_context->messageStore().getMessagesForChat(kChat);
    MessageSearchSheet &sheet = *g_frame->sheet;
    BenchSupport::Side keystroke;
    BenchSupport::Side baseline;
    double maxStall = 0;
    double maxStallCpu = 0;
    qsizetype results = 0;
    qsizetype found = 0;
    for (auto _ : state) {
        state.PauseTiming();
        g_frame->settle(c.before);
        settleAllocator(cold);
        baseline.run([&] { found = MessageHistorySearch::find(messages, c.after).size(); });
        benchmark::DoNotOptimize(found);
        settleAllocator(cold);
        state.ResumeTiming();

        BenchSupport::PaintWatch watch(sheet.resultsView()->viewport());
        StallMeter stalls;
        const double seconds = keystroke.run([&] {
            QCoreApplication::postEvent(sheet.field(), new QKeyEvent(QEvent::KeyPress, c.key, Qt::NoModifier, c.text));
            QCoreApplication::postEvent(sheet.field(), new QKeyEvent(QEvent::KeyRelease, c.key, Qt::NoModifier, c.text));
            const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
            while (!watch.painted) {
                if (SteadyClock::now() > deadline)
                    qFatal("The results were not painted.");
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
            }
        });
        state.SetIterationTime(seconds);
        state.PauseTiming();
        // The gap the paint ended closes at the meter's next tick.
        const int ticks = stalls.ticks;
        while (stalls.ticks == ticks)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        maxStall = std::max(maxStall, stalls.longestMs());
        maxStallCpu = std::max(maxStallCpu, stalls.longestCpuMs());
        if (sheet.field()->text() != c.after)
            qFatal("The keystroke did not reach the search field.");
        results = sheet.results().size();
        state.ResumeTiming();
    }
    const double iterations = double(state.iterations());
    state.counters["results"] = double(results);
    state.counters["baseline_ms"] = 1000.0 * baseline.wall / iterations;
    state.counters["keystroke_ms"] = 1000.0 * keystroke.wall / iterations;
    state.counters["ratio"] = baseline.wall > 0 ? keystroke.wall / baseline.wall : 0;
    state.counters["max_stall_ms"] = maxStall;
    state.counters["max_stall_cpu_ms"] = maxStallCpu;
    state.counters["cold"] = double(cold);
}

BENCHMARK(BM_SearchKeystroke)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Args({0, 0});
BENCHMARK(BM_SearchKeystroke)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Args({1, 0});
BENCHMARK(BM_SearchKeystroke)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Args({0, 1});
BENCHMARK(BM_SearchKeystroke)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Args({1, 1});

void setUp()
{
    g_context = new AppContext;
    Async::waitFor(prepare(*g_context));
    if (g_context->messageStore().getMessagesForChat(kChat).size() != kMessages)
        qFatal("The message store did not load the history.");
    g_frame = new Frame;
    // What a first search pays once (fonts, glyph caches) is paid here.
    for (const Case &c : kCases) {
        g_frame->settle(c.before);
        g_frame->settle(c.after);
    }
}

void tearDown()
{
    delete g_frame;
    g_frame = nullptr;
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
