#include "core/async/clock.h"
#include "core/messages/history_scroll_rules.h"
#include "core/normalized_id.h"
#include "main/screen_factory.h"
#include "screens/conversation/history_controller.h"
#include "screens/conversation/message_history_model.h"
#include "screens/conversation/message_history_view.h"
#include "screens/conversation/thread_screen_services.h"
#include "support/chat_list_fixture.h"

#include <QApplication>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSignalSpy>
#include <QWidget>
#include <QtTest>

using TestSupport::await;

namespace {

const QString kChat = QStringLiteral("c1");
const QString kPeer = QStringLiteral("peer-1");
const QString kGone = QStringLiteral("The original message is no longer on this device.");

// "i" an incoming message, "o" one of the user's own: "i i o i" gives
// m1 (in), m2 (in), m3 (own), m4 (in).
QList<ChatMessagePtr> messagesOf(const QString &pattern)
{
    QList<ChatMessagePtr> messages;
    const QStringList kinds = pattern.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString &kind : kinds) {
        const int n = int(messages.size()) + 1;
        messages << std::make_shared<const ChatMessage>(ChatMessage::Fields{
            .id = QStringLiteral("m%1").arg(n),
            .protocolMessageId = QStringLiteral("p%1").arg(n),
            .chatId = kChat,
            .senderId = kind == QLatin1String("o") ? QStringLiteral("local") : kPeer,
            .body = QStringLiteral("message %1").arg(n),
        });
    }
    return messages;
}

// The list the controller moves, as far as it can tell: its messages, how
// far it is from the end, and what was done to it (in order).
class FakeSurface final : public HistoryController::Surface
{
public:
    QWidget *list = nullptr;
    QString chat;
    QList<ChatMessagePtr> rows;
    std::optional<qreal> distance = 0.0;
    qreal height = 600;
    QStringList done;
    // Told of the chat's messages whenever it is shown, as the model tells.
    std::function<void(qsizetype, const QString &)> announce;

    QWidget *widget() const override { return list; }
    QString chatId() const override { return chat; }
    const QList<ChatMessagePtr> &messages() const override { return rows; }
    void showChat(const QString &chatId, const std::optional<QString> &centreOn) override
    {
        chat = chatId;
        done << QStringLiteral("show %1 at %2").arg(chatId, centreOn.value_or(QStringLiteral("end")));
        if (announce)
            announce(rows.size(), rows.isEmpty() ? QString() : rows.last()->id());
    }
    void setUnreadAnchor(const std::optional<QString> &id) override
    {
        done << QStringLiteral("anchor %1").arg(id.value_or(QStringLiteral("-")));
    }
    void setHighlighted(const std::optional<QString> &id) override
    {
        done << QStringLiteral("highlight %1").arg(id.value_or(QStringLiteral("-")));
    }
    std::optional<qreal> distanceToEnd() const override { return distance; }
    qreal viewportHeight() const override { return height; }
    void jumpToEnd() override
    {
        done << QStringLiteral("jump to end");
        if (distance)
            distance = 0.0;
    }
    QCoro::Task<void> animateToEnd(int milliseconds) override
    {
        done << QStringLiteral("animate %1").arg(milliseconds);
        co_await Clock::instance().sleep(milliseconds);
        done << QStringLiteral("animated");
    }
    void placeAt(const QString &id, qreal fraction) override
    {
        done << QStringLiteral("place %1 at %2").arg(id).arg(fraction);
    }

    // What was done since the last look.
    QStringList take() { return std::exchange(done, {}); }
};

// The controller over the screen's own history model and view, shown at
// 420x600 over the fixture's stores.
struct ScreenHistory
{
    explicit ScreenHistory(std::function<bool()> mayReportReads)
        : model(ScreenFactory(ChatListFixture::context()).threadScreenServices())
        , view(model)
        , controller(model, view, ChatListFixture::context().chatUnreadStore(),
                     ChatListFixture::context().identityStore(), std::move(mayReportReads))
    {
        view.resize(420, 600);
        view.show();
    }

    int rowTop(const QString &id) { return view.visualRect(model.index(model.rowOf(id))).top(); }
    int scrollValue() const { return view.verticalScrollBar()->value(); }

    MessageHistoryModel model;
    MessageHistoryView view;
    HistoryController controller;
};

// Messages m<from> .. m<from + count - 1> of the chat in the message store,
// every third one the user's own.
void storeMessages(int from, int count)
{
    MessageStore &store = ChatListFixture::context().messageStore();
    for (int n = from; n < from + count; ++n) {
        const QString id = QStringLiteral("m%1").arg(n);
        const Timestamp at = Timestamp::fromMillis(Q_INT64_C(1741338000000) + qint64(n) * 60000, true);
        if (n % 3 == 0) {
            MessageDraft draft;
            draft.id = id;
            await(store.addMessage(kChat, QStringLiteral("local"), QStringLiteral("mine %1").arg(n), draft));
        } else {
            await(store.addIncomingMessage(kChat, kPeer, QStringLiteral("message %1 of a long enough chat").arg(n),
                                           at, id, QString()));
        }
    }
}

} // namespace

class TstHistoryController : public QObject
{
    Q_OBJECT

    std::unique_ptr<ChatListFixture> m_fixture;
    FakeClock *m_clock = nullptr;
    std::unique_ptr<QWidget> m_list;
    FakeSurface *m_surface = nullptr;
    std::unique_ptr<HistoryController> m_controller;
    bool m_reportReads = true;

    ChatUnreadStore &unread() { return TestSupport::context().chatUnreadStore(); }

    void makeController(const QString &pattern)
    {
        auto surface = std::make_unique<FakeSurface>();
        surface->list = m_list.get();
        surface->rows = messagesOf(pattern);
        m_surface = surface.get();
        m_controller = std::make_unique<HistoryController>(std::move(surface), unread(),
                                                           TestSupport::context().identityStore(),
                                                           [this] { return m_reportReads; });
        m_surface->announce = [this](qsizetype count, const QString &lastId) {
            m_controller->handleStickyScroll(count, lastId);
        };
    }
    // The chat is opened with `count` incoming messages unread, read up to
    // `lastRead` before them when given.
    void setUnread(qint64 count, const std::optional<QString> &lastRead = std::nullopt)
    {
        await(unread().markChatReadThrough(NormalizedId(kChat),
                                           lastRead ? std::optional(NormalizedId(*lastRead)) : std::nullopt));
        for (qint64 i = 0; i < count; ++i)
            await(unread().recordIncomingMessage(NormalizedId(kChat), NormalizedId(QStringLiteral("e%1").arg(i)),
                                                 NormalizedId(QStringLiteral("x%1").arg(i)), NormalizedId(kPeer)));
        QCOMPARE(unread().unreadForChat(NormalizedId(kChat)), count);
    }
    // Opens the chat as the screen does when it is created.
    void open(const QString &pattern, qint64 unreadCount = 0)
    {
        makeController(pattern);
        setUnread(unreadCount);
        m_controller->captureUnreadAnchor(kChat);
    }
    // The next frame of the list is on screen.
    void nextFrame()
    {
        m_list->update();
        QCoreApplication::processEvents();
        elapse(0);
    }
    // Time passes on the clock, and what fell due has run.
    void elapse(qint64 milliseconds)
    {
        m_clock->advance(milliseconds);
        TestSupport::drainEvents();
    }
    qint64 unreadNow() { return unread().unreadForChat(NormalizedId(kChat)); }
    std::optional<QString> lastReadNow() { return unread().lastReadMessageIdForChat(NormalizedId(kChat)); }

private slots:
    void init()
    {
        m_fixture = std::make_unique<ChatListFixture>();
        m_clock = &m_fixture->clock;
        m_list = std::make_unique<QWidget>();
        m_list->resize(400, 600);
        m_list->show();
        m_reportReads = true;
    }
    void cleanup()
    {
        m_controller.reset();
        m_list.reset();
        TestSupport::drainEvents();
        m_fixture.reset();
        m_clock = nullptr;
    }

    void unreadAnchor_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<qint64>("unreadCount");
        QTest::addColumn<QString>("lastRead");
        QTest::addColumn<QString>("anchor");

        // "i i o i i o i": incoming m1 m2 m4 m5 m7.
        QTest::newRow("three unread: the third-last incoming") << "i i o i i o i" << qint64(3) << "" << "m4";
        QTest::newRow("more unread than incoming: the first incoming") << "o i o i i o i" << qint64(10) << "" << "m2";
        QTest::newRow("after the last read one") << "i i o i i o i" << qint64(1) << "m2" << "m4";
        QTest::newRow("last read by its protocol id") << "i i o i i o i" << qint64(1) << "p4" << "m5";
        QTest::newRow("last read is the newest incoming: counted") << "i i o i i o i" << qint64(2) << "m7" << "m5";
        QTest::newRow("last read unknown here: counted") << "i i o i i o i" << qint64(1) << "m99" << "m7";
        QTest::newRow("nothing unread") << "i i o i" << qint64(0) << "" << "";
        QTest::newRow("only own messages") << "o o o" << qint64(2) << "" << "";
    }
    void unreadAnchor()
    {
        QFETCH(QString, pattern);
        QFETCH(qint64, unreadCount);
        QFETCH(QString, lastRead);
        QFETCH(QString, anchor);
        makeController(pattern);
        setUnread(unreadCount, lastRead.isEmpty() ? std::nullopt : std::optional(lastRead));
        m_controller->captureUnreadAnchor(kChat);

        const auto &state = m_controller->state();
        QCOMPARE(state.unreadAnchor.value_or(QString()), anchor);
        if (anchor.isEmpty()) {
            // Opened at the end: no placement, and nothing to come back to.
            QVERIFY(!state.target);
            QCOMPARE(state.historyGeneration, quint64(0));
            QVERIFY(!m_controller->latestButtonShown());
            QCOMPARE(m_surface->take(), QStringList({"show c1 at end", "anchor -"}));
            return;
        }
        QCOMPARE(state.target, std::optional(anchor));
        QVERIFY(!state.anchoredAtEnd);
        QCOMPARE(state.historyGeneration, quint64(1));
        QVERIFY(state.sticky.initialised);
        QVERIFY(m_controller->latestButtonShown());
        QCOMPARE(m_surface->take(), QStringList({"show c1 at end", "anchor " + anchor, "show c1 at " + anchor,
                                                 "anchor " + anchor, "highlight -", "place " + anchor + " at 0.12"}));
        // Opened at the anchor, the history does not run to the end.
        nextFrame();
        elapse(1000);
        QVERIFY(!m_surface->done.contains("jump to end"));
        QVERIFY(!state.pendingScroll);
    }

    // The anchor stays where it was while the chat stays open, even once
    // the chat is read; another opening takes it afresh.
    void anchorTakenOncePerOpening()
    {
        open("i i o i i o i", 2);
        QCOMPARE(m_controller->state().unreadAnchor, std::optional<QString>("m5"));
        m_controller->markThreadReadIfNearBottom(true);
        TestSupport::drainEvents();
        QCOMPARE(unreadNow(), qint64(0));
        m_controller->captureUnreadAnchor(kChat);
        QCOMPARE(m_controller->state().unreadAnchor, std::optional<QString>("m5"));
        QCOMPARE(m_controller->state().historyGeneration, quint64(1));

        m_controller->resetForChatChange();
        QVERIFY(!m_controller->state().unreadAnchor);
        QVERIFY(!m_controller->state().target);
        m_controller->captureUnreadAnchor(kChat);
        QVERIFY(!m_controller->state().unreadAnchor);
    }

    // The chat may be in the list before its anchor is taken: the jump to
    // the end its first rows asked for gives way to the anchor.
    void anchorTakenAfterTheChatIsShown()
    {
        makeController("i i o i i o i");
        setUnread(2);
        m_surface->distance = 5000;
        m_surface->showChat(kChat, std::nullopt);
        QVERIFY(m_controller->state().pendingScroll);
        m_controller->captureUnreadAnchor(kChat);
        QVERIFY(!m_controller->state().pendingScroll);
        nextFrame();
        elapse(1000);
        QVERIFY(!m_surface->take().contains("jump to end"));
        QCOMPARE(unreadNow(), qint64(2));
        // A scroll asked for now is not held back by the dropped one.
        m_controller->scheduleScrollToBottom(true, false);
        nextFrame();
        QCOMPARE(m_surface->take(), QStringList({"jump to end"}));
    }

    void jumpHighlightsForThreeSeconds()
    {
        open("i i o i i o i");
        nextFrame();
        m_surface->take();
        QSignalSpy sweeps(m_controller.get(), &HistoryController::readSweepRequested);
        const auto &state = m_controller->state();
        const quint64 scrolls = state.scrollGeneration;

        // By the protocol id, as a reply quotes it.
        m_controller->jumpToMessage(QStringLiteral(" p2 "));
        QCOMPARE(state.target, std::optional<QString>("m2"));
        QCOMPARE(state.highlighted, std::optional<QString>("m2"));
        QVERIFY(!state.anchoredAtEnd);
        QVERIFY(state.jumpSettling);
        QCOMPARE(state.scrollGeneration, scrolls + 1);
        QCOMPARE(state.historyGeneration, quint64(1));
        QVERIFY(m_controller->latestButtonShown());
        QCOMPARE(m_surface->take(), QStringList({"show c1 at m2", "anchor -", "highlight m2", "place m2 at 0.12"}));
        QCOMPARE(sweeps.count(), 0);
        nextFrame();
        QVERIFY(!state.jumpSettling);
        QCOMPARE(sweeps.count(), 1);

        // A second jump within the 3 s moves the highlight and restarts them.
        elapse(2000);
        m_controller->jumpToMessage(QStringLiteral("m5"));
        nextFrame();
        m_surface->take();
        elapse(2999);
        QCOMPARE(state.highlighted, std::optional<QString>("m5"));
        QVERIFY(m_surface->take().isEmpty());
        elapse(1);
        QVERIFY(!state.highlighted);
        QCOMPARE(m_surface->take(), QStringList({"highlight -"}));
        // The target stays: only "Latest messages" brings the view back.
        QCOMPARE(state.target, std::optional<QString>("m5"));
        QVERIFY(m_controller->latestButtonShown());
    }

    void jumpToMissingMessage()
    {
        open("i i o i");
        nextFrame();
        m_surface->take();
        QSignalSpy snacks(m_controller.get(), &HistoryController::snackBar);
        const HistoryController::State before = m_controller->state();
        m_controller->jumpToMessage(QStringLiteral("gone"));
        QCOMPARE(snacks.count(), 1);
        QCOMPARE(snacks.at(0).at(0).toString(), kGone);
        const auto &after = m_controller->state();
        QCOMPARE(after.scrollGeneration, before.scrollGeneration);
        QCOMPARE(after.historyGeneration, before.historyGeneration);
        QVERIFY(!after.target && !after.highlighted && !after.jumpSettling);
        QVERIFY(m_surface->take().isEmpty());
    }

    // Between a jump and its first frame no read is reported, forced or
    // not; after it, the reader's reads count again.
    void noReadBeforeTheJumpsFrame()
    {
        open("i i o i i o i", 2);
        nextFrame();
        m_controller->jumpToMessage(QStringLiteral("m4"));
        m_controller->markThreadReadIfNearBottom(true);
        m_controller->handleScrollPositionChanged();
        TestSupport::drainEvents();
        QCOMPARE(unreadNow(), qint64(2));
        nextFrame();
        m_controller->markThreadReadIfNearBottom(true);
        TestSupport::drainEvents();
        QCOMPARE(unreadNow(), qint64(0));
        QCOMPARE(lastReadNow(), std::optional<QString>("m7"));
    }

    void markRead_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<bool>("mayReport");
        QTest::addColumn<bool>("force");
        QTest::addColumn<qreal>("distance");
        QTest::addColumn<bool>("read");
        QTest::addColumn<QString>("through");

        QTest::newRow("forced, far from the end") << "i o i o" << true << true << 5000.0 << true << "m3";
        QTest::newRow("nothing incoming: read without a message") << "o o" << true << true << 0.0 << true << "";
        QTest::newRow("the screen may not report") << "i o i o" << false << true << 0.0 << false << "";
        QTest::newRow("unforced, far from the end") << "i o i o" << true << false << 5000.0 << false << "";
        QTest::newRow("unforced, near the end") << "i o i o" << true << false << 96.0 << true << "m3";
    }
    void markRead()
    {
        QFETCH(QString, pattern);
        QFETCH(bool, mayReport);
        QFETCH(bool, force);
        QFETCH(qreal, distance);
        QFETCH(bool, read);
        QFETCH(QString, through);
        open(pattern, 3);
        nextFrame();
        m_reportReads = mayReport;
        m_surface->distance = distance;
        m_controller->markThreadReadIfNearBottom(force);
        TestSupport::drainEvents();
        QCOMPARE(unreadNow(), read ? qint64(0) : qint64(3));
        if (read)
            QCOMPARE(lastReadNow().value_or(QString()), through);
    }

    // The end is reached after the next frame; the chat is read, the rows
    // swept, and 260 ms later the end is looked at once more.
    void jumpToEndAndSettle()
    {
        open("i o i", 2);
        m_surface->take();
        QSignalSpy sweeps(m_controller.get(), &HistoryController::readSweepRequested);
        m_surface->distance = 5000;
        m_controller->scheduleScrollToBottom(true, false);
        QVERIFY(m_controller->state().pendingScroll);
        // A second request while one waits is dropped.
        m_controller->scheduleScrollToBottom(false, false);
        QVERIFY(m_surface->take().isEmpty());
        nextFrame();
        QVERIFY(!m_controller->state().pendingScroll);
        QCOMPARE(m_surface->take(), QStringList({"jump to end"}));
        TestSupport::drainEvents();
        QCOMPARE(unreadNow(), qint64(0));
        QCOMPARE(sweeps.count(), 1);

        // Rows laid out late moved the end.
        m_surface->distance = 300;
        elapse(259);
        QVERIFY(m_surface->take().isEmpty());
        elapse(1);
        QCOMPARE(m_surface->take(), QStringList({"jump to end"}));
        QCOMPARE(sweeps.count(), 2);
        elapse(5000);
        QVERIFY(m_surface->take().isEmpty());
    }

    // A scroll to the end that waits for its frame is dropped when the
    // history is placed anew, and when there is no position yet.
    void scrollToEndDropped()
    {
        open("i o i");
        m_surface->take();
        m_surface->distance = 5000;
        m_controller->scheduleScrollToBottom(true, false);
        m_controller->jumpToMessage(QStringLiteral("m1"));
        nextFrame();
        elapse(1000);
        QVERIFY(!m_surface->take().contains("jump to end"));
        QVERIFY(!m_controller->state().pendingScroll);

        m_surface->distance.reset();
        m_controller->scheduleScrollToBottom(true, false);
        nextFrame();
        elapse(1000);
        QVERIFY(!m_surface->take().contains("jump to end"));
    }

    void animatedScrollToEnd()
    {
        open("i o i", 2);
        nextFrame();
        m_surface->take();
        m_surface->distance = 5000;
        m_controller->scheduleScrollToBottom(false, false);
        nextFrame();
        QCOMPARE(m_surface->take(), QStringList({"animate 220"}));
        elapse(219);
        TestSupport::drainEvents();
        QCOMPARE(unreadNow(), qint64(2));
        elapse(1);
        TestSupport::drainEvents();
        QCOMPARE(m_surface->take(), QStringList({"animated"}));
        QCOMPARE(unreadNow(), qint64(0));
        elapse(260);
        QCOMPARE(m_surface->take(), QStringList({"jump to end"}));
    }

    void showLatestMessages()
    {
        open("i i o i i o i", 3);
        nextFrame();
        m_surface->take();
        const auto &state = m_controller->state();
        QVERIFY(m_controller->latestButtonShown());
        m_controller->showLatestMessages();
        QCOMPARE(state.target, std::optional<QString>("m7"));
        QVERIFY(state.anchoredAtEnd);
        QCOMPARE(state.historyGeneration, quint64(2));
        QVERIFY(!m_controller->latestButtonShown());
        // The divider stays where it was.
        QCOMPARE(m_surface->take(), QStringList({"show c1 at m7", "anchor m4", "highlight -", "place m7 at 1"}));
        nextFrame();
        QCOMPARE(m_surface->take(), QStringList({"jump to end"}));
        TestSupport::drainEvents();
        QCOMPARE(unreadNow(), qint64(0));
    }

    // Placed at the anchor or a jump target, the history leaves new
    // messages alone; at the end it follows them while the reader is near.
    void followNewMessages_data()
    {
        QTest::addColumn<QString>("placed");
        QTest::addColumn<qreal>("height");
        QTest::addColumn<qreal>("distance");
        QTest::addColumn<bool>("follows");

        QTest::newRow("at the end, within 220 px") << "end" << 400.0 << 220.0 << true;
        QTest::newRow("at the end, beyond 220 px") << "end" << 400.0 << 221.0 << false;
        QTest::newRow("at the end, within 35 % of the view") << "end" << 1000.0 << 350.0 << true;
        QTest::newRow("at the end, beyond 35 % of the view") << "end" << 1000.0 << 351.0 << false;
        QTest::newRow("after latest messages, near") << "latest" << 1000.0 << 10.0 << true;
        QTest::newRow("at a jump target, near") << "jump" << 1000.0 << 10.0 << false;
        QTest::newRow("at the unread anchor, at the end") << "anchor" << 1000.0 << 0.0 << false;
    }
    void followNewMessages()
    {
        QFETCH(QString, placed);
        QFETCH(qreal, height);
        QFETCH(qreal, distance);
        QFETCH(bool, follows);
        open("i o i", placed == QLatin1String("anchor") ? 1 : 0);
        m_surface->height = height;
        nextFrame();
        if (placed == QLatin1String("latest"))
            m_controller->showLatestMessages();
        if (placed == QLatin1String("jump"))
            m_controller->jumpToMessage(QStringLiteral("m2"));
        nextFrame();
        elapse(1000);
        m_surface->take();

        m_surface->distance = distance;
        m_surface->rows << messagesOf("i i i i").last();
        m_controller->handleStickyScroll(4, QStringLiteral("m4"));
        nextFrame();
        QCOMPARE(m_surface->take().contains("animate 220"), follows);
    }

    // The first messages of an empty chat take the view to the end at once.
    void firstMessagesJumpToEnd()
    {
        open("");
        nextFrame();
        m_surface->take();
        m_surface->rows = messagesOf("i i");
        m_surface->distance = 5000;
        m_controller->handleStickyScroll(2, QStringLiteral("m2"));
        nextFrame();
        QCOMPARE(m_surface->take(), QStringList({"jump to end"}));
    }

    // A chat change drops the jump's work under way.
    void chatChangeDropsScheduledWork()
    {
        open("i i o i");
        nextFrame();
        m_controller->jumpToMessage(QStringLiteral("m1"));
        m_surface->distance = 5000;
        m_controller->scheduleScrollSettlement(false);
        m_controller->resetForChatChange();
        const auto &state = m_controller->state();
        QVERIFY(!state.target && !state.highlighted && !state.jumpSettling && !state.pendingScroll);
        QCOMPARE(state.sticky, HistoryScrollRules::StickyRecord());
        m_surface->take();
        elapse(5000);
        QVERIFY(m_surface->take().isEmpty());
    }

    // Work under way ends quietly with the controller.
    void destroyedWhileWaiting()
    {
        open("i o i", 1);
        m_surface->distance = 5000;
        m_controller->showLatestMessages();
        m_controller->jumpToMessage(QStringLiteral("m1"));
        m_controller->scheduleScrollSettlement(false);
        m_controller.reset();
        nextFrame();
        elapse(5000);
        TestSupport::drainEvents();
        QCOMPARE(unreadNow(), qint64(1));
    }
    // Over the screen's list: the chat opens with its first unread row 12 %
    // down, stays there as messages arrive, and "Latest messages" takes it
    // to the end and reads the chat.
    void listOpensAtTheAnchor()
    {
        storeMessages(1, 40);
        ChatListFixture::unread(kChat, 20);
        ScreenHistory history([] { return true; });
        history.controller.captureUnreadAnchor(kChat);
        nextFrame();
        elapse(1000);
        // 27 incoming (all but every third): the twentieth from the end is m11.
        QCOMPARE(history.controller.state().unreadAnchor, std::optional<QString>("m11"));
        QVERIFY(qAbs(history.rowTop(QStringLiteral("m11")) - qRound(0.12 * history.view.viewportHeight())) <= 1);
        QVERIFY(history.view.distanceToEnd().value_or(0) > 0);
        QCOMPARE(unreadNow(), qint64(20));

        const int at = history.rowTop(QStringLiteral("m11"));
        storeMessages(41, 2);
        nextFrame();
        elapse(1000);
        QCOMPARE(history.rowTop(QStringLiteral("m11")), at);

        history.controller.showLatestMessages();
        nextFrame();
        elapse(1000);
        QCOMPARE(history.view.distanceToEnd(), std::optional<qreal>(0));
        QCOMPARE(unreadNow(), qint64(0));
        QCOMPARE(lastReadNow(), std::optional<QString>("m41"));
    }

    // Over the screen's list: at the end it follows new messages; scrolled
    // far up it stays; a jump puts its row 12 % down.
    void listFollowsTheEnd()
    {
        storeMessages(1, 40);
        ScreenHistory history([] { return true; });
        history.controller.captureUnreadAnchor(kChat);
        nextFrame();
        elapse(1000);
        QCOMPARE(history.view.distanceToEnd(), std::optional<qreal>(0));

        // The list eases to the end over 220 ms (with effects on, as on a
        // desktop).
        QApplication::setEffectEnabled(Qt::UI_General, true);
        const auto effectsOff = qScopeGuard([] { QApplication::setEffectEnabled(Qt::UI_General, false); });
        storeMessages(41, 1);
        nextFrame();
        QVERIFY(history.view.distanceToEnd().value_or(0) > 0);
        for (int t = 0; t < 260; t += 8)
            elapse(8);
        QCOMPARE(history.view.distanceToEnd(), std::optional<qreal>(0));

        history.view.verticalScrollBar()->setValue(0);
        const int top = history.scrollValue();
        storeMessages(42, 1);
        nextFrame();
        elapse(1000);
        QCOMPARE(history.scrollValue(), top);

        history.controller.jumpToMessage(QStringLiteral("m20"));
        nextFrame();
        QVERIFY(qAbs(history.rowTop(QStringLiteral("m20")) - qRound(0.12 * history.view.viewportHeight())) <= 1);
    }
};

QTEST_MAIN(TstHistoryController)
#include "tst_history_controller.moc"
