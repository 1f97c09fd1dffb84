/*
 * Checks the conversation screen as a whole: the order of its steps when created, pointed at
 * another chat and removed, and what its header, banners, typing line and width show. Every test
 * seeds the context's stores, then calls open(), which builds a real ThreadScreen with a recording
 * capture protection, a switchable helper flag and an observer that writes each step into m_steps.
 * Steps that wait for a frame run when nextFrame() drains events around the hand-set clock.
 * Comparisons of order go through ordered(), which leaves out the protection steps because their
 * timing varies.
 */
#include "support/chat_list_fixture.h"

#include "core/async/completer.h"
#include "core/errors.h"
#include "core/oskel/typing_indicator_service.h"
#include "main/screen_factory.h"
#include "platform/app_lifecycle.h"
#include "platform/screen_capture_protection.h"
#include "screens/conversation/history_controller.h"
#include "screens/conversation/thread_body.h"
#include "screens/conversation/thread_header.h"
#include "screens/conversation/thread_screen.h"
#include "screens/conversation/transport_notice_banner.h"
#include "screens/conversation/thread_typing_line.h"
#include "state/security_store.h"
#include "widgets/contact_request_banner.h"
#include "widgets/kit/orientation_lock.h"
#include "widgets/undo_send_bar.h"

#include <QLabel>
#include <QPointer>
#include <QtTest>

using TestSupport::drainEvents;

namespace {

using F = ChatListFixture;

// Records each switch of the capture protection; fails as told, before the
// switch starts (thrown at the call) or while it runs.
class RecordingProtection : public ScreenCaptureProtection
{
public:
    // AtCall throws before any task exists, so the caller meets the exception at the call itself;
    // WhileRunning delivers it through the task when that is awaited. The screen has to cope with
    // both.
    enum class Failure { None, AtCall, WhileRunning };

    // Deliberately not a coroutine: with a co_await in its body, the AtCall exception would end up
    // inside the task. The switch is recorded before any failure, so refused ones count as well.
    QCoro::Task<void> setExcludedFromCapture(QWidget *window, bool excluded) override
    {
        switches.append(excluded);
        windows.append(window);
        if (failure == Failure::AtCall)
            throw StateError(QStringLiteral("refused"));
        // Takes the future at the time of the call. Emptying hold later neither releases nor loses
        // a switch that is already waiting.
        return run(failure == Failure::WhileRunning, hold ? std::optional<SharedFuture<void>>(hold->future()) : std::nullopt);
    }

    // While set, a switch waits for it to complete.
    std::optional<Completer<void>> hold;
    QList<bool> switches;
    // Guarded pointers, so an entry whose window has been deleted reads as null instead of
    // dangling.
    QList<QPointer<QWidget>> windows;
    Failure failure = Failure::None;

private:
    // Static and with parameters by value, so the suspended coroutine depends on nothing in the
    // object. The wait comes before the failure: a held switch that is to fail does so only after
    // it has been released.
    static QCoro::Task<void> run(bool fail, std::optional<SharedFuture<void>> held)
    {
        if (held)
            co_await *held;
        if (fail)
            throw CodedError(QStringLiteral("unsupported"), QStringLiteral("unsupported"));
        co_return;
    }
};

// The steps that happen by themselves after a frame or on the loop's next
// turn, apart from the ordered ones.
bool isProtectionStep(const QString &step)
{
    // Matches by prefix, so any step whose name begins this way is left out of the ordered
    // comparisons.
    return step.startsWith(QLatin1String("protection"));
}

} // namespace

// Each test gets a new fixture and a new protection from init(), so neither the stores nor the
// recorded switches carry over from one data row to the next.
class TstThreadScreen : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        m_fixture.emplace();
        m_steps.clear();
        // Replacing the object also clears its records, its failure mode and any hold that a test
        // left behind.
        m_protection.emplace();
        m_helperConfigured = true;
    }
    // The screen holds a plain pointer to the protection and uses the context, so it is deleted
    // while both still exist. The protection is not reset here; it lives until the next init()
    // replaces it.
    void cleanup()
    {
        delete m_screen;
        drainEvents();
        m_fixture.reset();
    }

    void creationSteps_data()
    {
        QTest::addColumn<std::optional<QString>>("query");
        QTest::addColumn<std::optional<QString>>("senderId");
        QTest::addColumn<bool>("dateRange");
        QTest::addColumn<bool>("opensSearch");
        QTest::newRow("no filters") << std::optional<QString>() << std::optional<QString>() << false << false;
        // Two spaces as the query and an empty sender are set but carry nothing to search for, so
        // they must behave like filters that are absent. The rows after this one show that each
        // filter is enough by itself.
        QTest::newRow("blank filters") << std::optional<QString>(QStringLiteral("  ")) << std::optional<QString>(QString()) << false << false;
        QTest::newRow("query") << std::optional<QString>(QStringLiteral("lunch")) << std::optional<QString>() << false << true;
        QTest::newRow("sender") << std::optional<QString>() << std::optional<QString>(QStringLiteral("ann")) << false << true;
        QTest::newRow("date range") << std::optional<QString>() << std::optional<QString>() << true << true;
    }
    void creationSteps()
    {
        QFETCH(std::optional<QString>, query);
        QFETCH(std::optional<QString>, senderId);
        QFETCH(bool, dateRange);
        QFETCH(bool, opensSearch);
        F::group(QStringLiteral("g1"), QStringLiteral("Team"));
        // The params from group() have no contact id, so the steps here are those of a group
        // conversation.
        ThreadScreenParams params = group(QStringLiteral("g1"));
        params.initialQuery = query;
        params.initialSenderId = senderId;
        if (dateRange)
            params.initialDateRange = ChatListFilterState::DateRange{QDate(2025, 3, 1), QDate(2025, 3, 7)};
        open(params);

        // Compared right after open(), with no events run in between, so all thirteen steps must
        // happen while the screen is being constructed. Moving one of them to a later turn of the
        // loop breaks this test.
        QStringList expected{
            QStringLiteral("observeLifecycle"),   QStringLiteral("observeDrafts"),     QStringLiteral("restoreTextDraft"),
            QStringLiteral("observeRemovedMedia"), QStringLiteral("observeScroll"),    QStringLiteral("captureUnreadAnchor"),
            QStringLiteral("trackChatOpen"),      QStringLiteral("observeReadReceipts"), QStringLiteral("observeScreenshots"),
            QStringLiteral("configurePlayers"),   QStringLiteral("ensureReady"),       QStringLiteral("schedulePoll"),
            QStringLiteral("setActiveChat"),
        };
        QCOMPARE(ordered(), expected);
        QVERIFY(F::context().chatUnreadStore().isChatOpen(NormalizedId(QStringLiteral("g1"))));
        QCOMPARE(F::context().typingIndicatorService().activeChatId(), std::optional<QString>(QStringLiteral("g1")));

        // After the first frame: the unforced read, the sweep, the search.
        m_screen->resize(420, 800);
        m_screen->show();
        nextFrame();
        // These are tied to the first frame because they depend on what the list shows, which is
        // not known before the layout.
        expected << QStringLiteral("markReadIfNearBottom") << QStringLiteral("readSweep");
        if (opensSearch)
            expected << QStringLiteral("openInitialSearch");
        // Only the beginning is compared, as further steps may follow. The check after it makes
        // sure that the search is not opened a second time, or at all when there are no filters.
        QCOMPARE(ordered().mid(0, expected.size()), expected);
        QVERIFY(!ordered().mid(expected.size()).contains(QStringLiteral("openInitialSearch")));
    }

    void repointSteps()
    {
        F::group(QStringLiteral("g1"), QStringLiteral("Team"));
        F::group(QStringLiteral("g2"), QStringLiteral("Other"));
        open(group(QStringLiteral("g1")));
        // Lets the first chat's frame steps pass before the record is cleared; otherwise they
        // would turn up among the steps of the switch.
        nextFrame();
        m_steps.clear();

        m_screen->setParams(group(QStringLiteral("g2"), QStringLiteral("Other")));
        // The order protects the draft: the old chat's text is saved before the composer is reset,
        // and the new chat's text is restored after that. Likewise the old poll is cancelled
        // before the new one is scheduled. All fourteen steps run inside setParams(), as no events
        // are processed before the comparison.
        const QStringList expected{
            QStringLiteral("leaveChat"),         QStringLiteral("setActiveChat"),   QStringLiteral("resetVoice"),
            QStringLiteral("saveDraftForChatChange"), QStringLiteral("resetComposer"), QStringLiteral("restoreTextDraft"),
            QStringLiteral("resetHistory"),      QStringLiteral("noteChatClosed"),  QStringLiteral("trackChatOpen"),
            QStringLiteral("cancelPoll"),        QStringLiteral("captureUnreadAnchor"), QStringLiteral("clearReceiptState"),
            QStringLiteral("resetPreviewCaches"), QStringLiteral("schedulePoll"),
        };
        QCOMPARE(ordered(), expected);
        ChatUnreadStore &unread = F::context().chatUnreadStore();
        // The two chats are checked as a pair: leaving the old one marked as open would keep
        // treating it as being read, although the screen now shows the other.
        QVERIFY(!unread.isChatOpen(NormalizedId(QStringLiteral("g1"))));
        QVERIFY(unread.isChatOpen(NormalizedId(QStringLiteral("g2"))));
        QCOMPARE(F::context().typingIndicatorService().activeChatId(), std::optional<QString>(QStringLiteral("g2")));
        QCOMPARE(m_screen->header().inputs().displayTitle, QStringLiteral("Other"));
        QCOMPARE(m_screen->body().undoSendBar()->chatId(), QStringLiteral("g2"));

        // After the next frame, the frame steps of the new chat.
        nextFrame();
        // The switch recorded fourteen steps, so these two are expected at positions 14 and 15,
        // directly after it.
        QCOMPARE(ordered().mid(expected.size(), 2), (QStringList{QStringLiteral("markReadIfNearBottom"), QStringLiteral("readSweep")}));
    }

    void repointAtTheSameChatKeepsItsState()
    {
        F::message(QStringLiteral("g1"), QStringLiteral("peer"), QStringLiteral("hello"));
        ThreadScreenParams params = group(QStringLiteral("g1"));
        params.title = QStringLiteral("Opened as");
        open(params);
        drainEvents();
        // The generations are noted so that a silent restart of the history would show as a
        // changed number, even if no step were reported.
        const HistoryController::State before = m_screen->historyController().state();
        m_steps.clear();

        // The other inputs are taken; nothing of the chat starts again.
        params.title = QStringLiteral("Renamed");
        // A query that would open the search at creation is only stored here. The empty step list
        // below proves that neither a search nor anything else was started.
        params.initialQuery = QStringLiteral("hello");
        m_screen->setParams(params);
        drainEvents();
        QVERIFY(m_steps.isEmpty());
        QCOMPARE(m_screen->params().initialQuery, std::optional<QString>(QStringLiteral("hello")));
        QCOMPARE(m_screen->header().inputs().displayTitle, QStringLiteral("Renamed"));
        QCOMPARE(m_screen->historyController().state().scrollGeneration, before.scrollGeneration);
        QCOMPARE(m_screen->historyController().state().historyGeneration, before.historyGeneration);
        QVERIFY(F::context().chatUnreadStore().isChatOpen(NormalizedId(QStringLiteral("g1"))));
    }

    void repointMidJumpDropsItsTimers()
    {
        F::group(QStringLiteral("g1"), QStringLiteral("Team"));
        F::group(QStringLiteral("g2"), QStringLiteral("Other"));
        // Thirty lines give the list some length, so that jumping to the first one is a real jump.
        for (int i = 0; i < 30; ++i)
            F::message(QStringLiteral("g1"), QStringLiteral("peer"), QStringLiteral("line %1").arg(i));
        F::message(QStringLiteral("g2"), QStringLiteral("peer"), QStringLiteral("elsewhere"));
        open(group(QStringLiteral("g1")));
        m_screen->resize(420, 800);
        m_screen->show();
        drainEvents();
        const QString first = F::context().messageStore().getMessagesForChat(QStringLiteral("g1")).first()->id();
        m_screen->historyController().jumpToMessage(first);

        // Follows the jump without running any events, so the switch meets it in the middle, with
        // its timers still pending.
        m_screen->setParams(group(QStringLiteral("g2")));
        const HistoryController::State repointed = m_screen->historyController().state();
        QCOMPARE(repointed.target, std::nullopt);
        QCOMPARE(repointed.highlighted, std::nullopt);
        QVERIFY(!repointed.jumpSettling);

        // The jump's highlight and settlement timers are gone: running the
        // clock past both changes nothing in the new chat.
        m_fixture->clock.advance(3500);
        drainEvents();
        const HistoryController::State later = m_screen->historyController().state();
        QCOMPARE(later.highlighted, std::nullopt);
        // Compared with the value right after the switch, not with zero, because switching may
        // itself raise the generation. What matters is that the old jump does not raise it
        // afterwards.
        QCOMPARE(later.scrollGeneration, repointed.scrollGeneration);
        QVERIFY(!later.jumpSettling);
    }

    void removalSteps()
    {
        F::group(QStringLiteral("g1"), QStringLiteral("Team"));
        // With screenshots not allowed, the screen must ask to be excluded from capture, which is
        // recorded below as a single true.
        F::context().securityStore().screenshotsAllowedNotifier().setValue(false);
        OrientationLock &orientation = F::context().orientationLock();
        const int depth = orientation.depth();
        open(group(QStringLiteral("g1")));
        m_screen->show();
        nextFrame();
        QCOMPARE(m_protection->switches, QList<bool>{true});
        // The screen adds one entry to the lock's stack while it exists. Comparing with the depth
        // noted before makes the test independent of entries that were already there.
        QCOMPARE(orientation.depth(), depth + 1);
        QCOMPARE(orientation.current(), (DeviceOrientations{DeviceOrientation::PortraitUp, DeviceOrientation::LandscapeLeft,
                                                            DeviceOrientation::LandscapeRight}));
        m_steps.clear();

        // The eight steps below are reported while the destructor runs. The observer writes into
        // this test object, which outlives the screen.
        delete m_screen;
        QCOMPARE(orientation.depth(), depth);
        const QStringList expected{
            QStringLiteral("leaveChat"),   QStringLiteral("unobserveLifecycle"), QStringLiteral("saveTextDraft"),
            QStringLiteral("stopListening"), QStringLiteral("cancelPoll"),       QStringLiteral("noteChatClosed"),
            QStringLiteral("releasePlayers"), QStringLiteral("cancelWork"),
        };
        QCOMPARE(ordered(), expected);
        QVERIFY(!F::context().chatUnreadStore().isChatOpen(NormalizedId(QStringLiteral("g1"))));
        QCOMPARE(F::context().typingIndicatorService().activeChatId(), std::nullopt);

        // Nothing reaches the gone screen, and the protection stays on.
        F::context().securityStore().screenshotsAllowedNotifier().setValue(true);
        F::context().appLifecycle().report(AppLifecycleState::Paused);
        drainEvents();
        QCOMPARE(ordered(), expected);
        QCOMPARE(m_protection->switches, QList<bool>{true});
    }

    void lifecycle()
    {
        F::group(QStringLiteral("g1"), QStringLiteral("Team"));
        open(group(QStringLiteral("g1")));
        drainEvents();
        m_steps.clear();
        AppLifecycle &lifecycle = F::context().appLifecycle();
        // Going to the background saves the draft at once, without waiting for a turn of the event
        // loop, since the app may not get another one.
        lifecycle.report(AppLifecycleState::Paused);
        QCOMPARE(ordered(), QStringList{QStringLiteral("saveTextDraft")});
        // Back in front, the conversation is the typing service's again.
        F::context().typingIndicatorService().setActiveChat(std::nullopt);
        m_steps.clear();
        lifecycle.report(AppLifecycleState::Resumed);
        QCOMPARE(ordered(), (QStringList{QStringLiteral("setActiveChat"), QStringLiteral("readSweep")}));
        QCOMPARE(F::context().typingIndicatorService().activeChatId(), std::optional<QString>(QStringLiteral("g1")));
        lifecycle.report(AppLifecycleState::Paused);
        lifecycle.report(AppLifecycleState::Resumed);
    }

    void screenshotProtection_data()
    {
        QTest::addColumn<int>("failure");
        QTest::newRow("switched") << int(RecordingProtection::Failure::None);
        QTest::newRow("refused at the call") << int(RecordingProtection::Failure::AtCall);
        QTest::newRow("failing while running") << int(RecordingProtection::Failure::WhileRunning);
    }
    void screenshotProtection()
    {
        QFETCH(int, failure);
        m_protection->failure = RecordingProtection::Failure(failure);
        F::group(QStringLiteral("g1"), QStringLiteral("Team"));
        ValueNotifier<bool> &allowed = F::context().securityStore().screenshotsAllowedNotifier();
        allowed.setValue(true);
        // The host has to outlive the screen's use of it: it is the window that the protection
        // should receive, not the screen widget inside it.
        auto *host = new QWidget;
        host->show();
        open(group(QStringLiteral("g1")));
        // Made on its own, the screen is switched once it is in its window.
        drainEvents();
        QVERIFY(m_protection->switches.isEmpty());
        // Changing the parent hides a widget in Qt, so show() has to follow for the screen to
        // appear in the host.
        m_screen->setParent(host);
        m_screen->show();
        drainEvents();
        // The flag is the opposite of the setting: screenshots allowed means excluded is false.
        // The first switch is made even though nothing has changed since the start.
        QCOMPARE(m_protection->switches, QList<bool>{false});
        QCOMPARE(m_protection->windows.last(), QPointer<QWidget>(host));

        // Each change switches it, failures or not.
        allowed.setValue(false);
        drainEvents();
        allowed.setValue(true);
        drainEvents();
        allowed.setValue(false);
        drainEvents();
        QCOMPARE(m_protection->switches, (QList<bool>{false, true, false, true}));
        // A failed protection must not lock the user out of the conversation.
        QVERIFY(m_screen->isEnabled());

        // Switches never overlap: changes while one runs end as the setting
        // is once it is done (a switch refused at the call never runs on).
        if (m_protection->failure != RecordingProtection::Failure::AtCall) {
            // The last switch was true. Allowing starts a false one, which is held; the setting
            // then goes off and on again while it runs. It ends where the running switch already
            // leads, so five entries stay five after the release. The next change adds the sixth.
            m_protection->hold.emplace();
            allowed.setValue(true);
            allowed.setValue(false);
            allowed.setValue(true);
            drainEvents();
            QCOMPARE(m_protection->switches, (QList<bool>{false, true, false, true, false}));
            // The completer is taken out of hold before it completes. Whatever starts as the
            // waiting switch resumes finds hold empty and is not held in turn.
            std::exchange(m_protection->hold, std::nullopt)->complete();
            drainEvents();
            QCOMPARE(m_protection->switches, (QList<bool>{false, true, false, true, false}));
            allowed.setValue(false);
            drainEvents();
            QCOMPARE(m_protection->switches, (QList<bool>{false, true, false, true, false, true}));
        }
        // Detached first, because deleting the host would delete its child as well. The screen is
        // left for cleanup(), which removes it in the usual order.
        m_screen->setParent(nullptr);
        delete host;
    }

    void banners_data()
    {
        QTest::addColumn<std::optional<QString>>("contactId");
        QTest::addColumn<bool>("helperConfigured");
        QTest::addColumn<bool>("request");
        QTest::addColumn<bool>("notice");
        QTest::newRow("direct, helper found") << std::optional<QString>(QStringLiteral("ann")) << true << true << false;
        // The spaces around the id are trimmed before it is judged, so " ann " is a direct
        // conversation, while an id of spaces alone is the same as none.
        QTest::newRow("direct, no helper") << std::optional<QString>(QStringLiteral(" ann ")) << false << true << true;
        QTest::newRow("group, no helper") << std::optional<QString>() << false << false << false;
        QTest::newRow("spaces-only contact, no helper") << std::optional<QString>(QStringLiteral("   ")) << false << false << false;
    }
    void banners()
    {
        QFETCH(std::optional<QString>, contactId);
        QFETCH(bool, helperConfigured);
        QFETCH(bool, request);
        QFETCH(bool, notice);
        m_helperConfigured = helperConfigured;
        F::group(QStringLiteral("g1"), QStringLiteral("Team"));
        // The chat is the group g1 in every row. What makes the screen a direct conversation is
        // the contact id in its params, not the kind of chat in the store.
        ThreadScreenParams params = group(QStringLiteral("g1"));
        params.contactId = contactId;
        open(params);
        QCOMPARE(m_screen->isDirectMessageThread(), request);
        QCOMPARE(m_screen->body().contactRequestBanner() != nullptr, request);
        // The screen is never shown here, so isVisible() would be false throughout. isVisibleTo()
        // asks whether the notice would appear if the screen did.
        QCOMPARE(m_screen->body().transportNotice()->isVisibleTo(m_screen), notice);
        QCOMPARE(m_screen->header().inputs().direct, request);
        QCOMPARE(m_screen->header().inputs().contactId, request ? QStringLiteral("ann") : QString());
        if (notice) {
            QWidget *notice = m_screen->body().transportNotice();
            // Accepts either a notice that is a label itself or one that contains a label, so the
            // test does not depend on how the widget is built.
            auto *label = qobject_cast<QLabel *>(notice) ? qobject_cast<QLabel *>(notice) : notice->findChild<QLabel *>();
            QVERIFY(label);
            QCOMPARE(label->text(), QStringLiteral("Direct Oskel messaging is not available on this desktop build yet. "
                                                   "Android and iPhone can exchange direct messages today."));
        }
    }

    void noticeFollowsTheHelperConfiguration()
    {
        const QString chat = F::direct(QStringLiteral("ann"), QStringLiteral("Ann"));
        m_helperConfigured = false;
        ThreadScreenParams params;
        params.chatId = chat;
        params.contactId = QStringLiteral("ann");
        open(params);
        QWidget *notice = m_screen->body().transportNotice();
        QVERIFY(notice->isVisibleTo(m_screen));
        // A guarded pointer turns null if the banner is deleted. A rebuilt banner would then fail
        // the comparison at the end, even if it happened to be allocated at the same address.
        QPointer<ContactRequestBanner> banner = m_screen->body().contactRequestBanner();

        // Found later, the notice goes at the next rebuild (a contact change).
        m_helperConfigured = true;
        TestSupport::await(F::context().contactsStore().addContact(NormalizedId(QStringLiteral("ben")), QStringLiteral("Ben")));
        QVERIFY(!notice->isVisibleTo(m_screen));
        m_helperConfigured = false;
        TestSupport::await(F::context().chatStore().upsertChatFromInvite(NormalizedId(QStringLiteral("g9")), QStringLiteral("Nine")));
        QVERIFY(notice->isVisibleTo(m_screen));
        // A rebuild keeps its widgets.
        QCOMPARE(m_screen->body().transportNotice(), notice);
        QCOMPARE(m_screen->body().contactRequestBanner(), banner.data());
    }

    void contentWidth_data()
    {
        QTest::addColumn<bool>("embedded");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("content");
        // Embedded, the limit applies from 840 on and caps the column at 920. At 839 and 840 both
        // rules give the full width, so these rows guard against a jump at the boundary; at 1200
        // the cap takes effect. A page of its own is never limited.
        QTest::newRow("embedded 839: full") << true << 839 << 839;
        QTest::newRow("embedded 840: limited") << true << 840 << 840;
        QTest::newRow("embedded 1200: 920") << true << 1200 << 920;
        QTest::newRow("page 1200: full") << false << 1200 << 1200;
    }
    void contentWidth()
    {
        QFETCH(bool, embedded);
        QFETCH(int, width);
        QFETCH(int, content);
        // The rule is checked first as a plain calculation and then in the laid-out screen, so a
        // failure tells whether the arithmetic or the layout is wrong.
        QCOMPARE(ThreadBody::contentWidth(width, embedded), content);

        F::group(QStringLiteral("g1"), QStringLiteral("Team"));
        ThreadScreenParams params = group(QStringLiteral("g1"));
        params.embedded = embedded;
        open(params);
        m_screen->resize(width, 700);
        m_screen->show();
        drainEvents();
        ThreadBody &body = m_screen->body();
        QCOMPARE(body.width(), width);
        const QRect column = body.content()->geometry();
        QCOMPARE(column.width(), content);
        // Centred, and the banners above keep the full width.
        QVERIFY(qAbs(column.left() - (width - column.right() - 1)) <= 1);
        // The backdrop fills the whole body, including the margins beside a limited column.
        QCOMPARE(body.backdrop()->geometry(), body.rect());
    }

    void namesFollowTheStores()
    {
        const QString chat = F::direct(QStringLiteral("ann"), QStringLiteral("Ann"), QStringLiteral("Work"));
        ThreadScreenParams params;
        params.chatId = chat;
        params.title = QStringLiteral("Opener");
        params.contactId = QStringLiteral("ann");
        open(params);
        // The contact's name wins over the title that the opener passed in.
        QCOMPARE(m_screen->header().inputs().displayTitle, QStringLiteral("Ann"));
        QCOMPARE(m_screen->header().inputs().categoryLabel, std::optional<QString>(QStringLiteral("Work")));
        QCOMPARE(m_screen->senderLabelForId(QStringLiteral(" ann ")), QStringLiteral("Ann"));
        // In a direct conversation an unknown sender gets the contact's name, whereas a blank id
        // becomes "Unknown" without that fallback.
        QCOMPARE(m_screen->senderLabelForId(QStringLiteral("stranger")), QStringLiteral("Ann"));
        QCOMPARE(m_screen->senderLabelForId(QStringLiteral("  ")), QStringLiteral("Unknown"));

        ThreadHeader *header = &m_screen->header();
        QVERIFY(TestSupport::await(F::context().contactsStore().setLocalDisplayName(NormalizedId(QStringLiteral("ann")), QStringLiteral("Annie"))));
        QCOMPARE(m_screen->header().inputs().displayTitle, QStringLiteral("Annie"));
        // The rename has to update the existing header. Anything that holds a reference to it
        // would break if it were replaced.
        QCOMPARE(&m_screen->header(), header);
    }

    void typingLineNamesSendersInIdOrder()
    {
        F::group(QStringLiteral("g1"), QStringLiteral("Team"));
        // Only u-zed is a contact. The other ids have no name in the stores and appear as they
        // are, which makes their order in the line easy to see.
        TestSupport::await(F::context().contactsStore().addContact(NormalizedId(QStringLiteral("u-zed")), QStringLiteral("Zed")));
        open(group(QStringLiteral("g1")));
        // Writes straight to the service's notifier, so no typing signals or their timeouts are
        // involved. Each setValue() replaces the map for all chats.
        ValueNotifier<TypingIndicatorState::TypingByChat> &typing =
            F::context().typingIndicatorService().state().typingByChat();
        QLabel *line = m_screen->body().typingLine();

        // A set has no order: the first two are the two lowest ids.
        typing.setValue({{QStringLiteral("g1"), {QStringLiteral("u-zed"), QStringLiteral("u-cat"), QStringLiteral("u-amy")}},
                         {QStringLiteral("g2"), {QStringLiteral("u-bob")}}});
        QCOMPARE(line->text(), QStringLiteral("u-amy, u-cat and others are typing\u2026"));
        typing.setValue({{QStringLiteral("g1"), {QStringLiteral("u-zed")}}});
        QCOMPARE(line->text(), QStringLiteral("Zed is typing\u2026"));
        QVERIFY(line->isVisibleTo(m_screen));
        // Nobody typing here: the line takes no room.
        typing.setValue({{QStringLiteral("g2"), {QStringLiteral("u-bob")}}});
        QVERIFY(!line->isVisibleTo(m_screen));
    }

private:
    // Leaves the contact id unset, which is what makes the screen treat the chat as a group;
    // banners() sets it afterwards for the direct rows.
    ThreadScreenParams group(const QString &chatId, const QString &title = QString()) const
    {
        ThreadScreenParams params;
        params.chatId = chatId;
        params.title = title;
        return params;
    }

    void open(const ThreadScreenParams &params)
    {
        ThreadScreenServices services = ScreenFactory(F::context()).threadScreenServices();
        // Passes a plain pointer into the optional, so m_protection must not be emplaced again
        // while the screen exists.
        services.captureProtection = &*m_protection;
        // Reads the flag on each call instead of copying it, so a test can change the answer while
        // the screen is open.
        services.helperConfigured = [this] { return m_helperConfigured; };
        services.stepObserver = [this](const QString &step) { m_steps.append(step); };
        m_screen = new ThreadScreen(services, params);
    }

    // Lets the first frame pass (the wait for it may run on the clock).
    void nextFrame()
    {
        // The first drain lets the screen begin its wait, advancing by 0 lets a wait on the clock
        // come due without moving the time, and the second drain runs the steps that follow it.
        drainEvents();
        m_fixture->clock.advance(0);
        drainEvents();
    }

    QStringList ordered() const
    {
        // Filters a copy, since removeIf() changes the list in place and m_steps has to stay
        // complete.
        QStringList steps = m_steps;
        steps.removeIf(isProtectionStep);
        return steps;
    }

    std::optional<ChatListFixture> m_fixture;
    std::optional<RecordingProtection> m_protection;
    // Becomes null when a test deletes the screen itself, as removalSteps() does, so the delete in
    // cleanup() is then harmless.
    QPointer<ThreadScreen> m_screen;
    QStringList m_steps;
    bool m_helperConfigured = true;
};

QTEST_MAIN(TstThreadScreen)
#include "tst_thread_screen.moc"
