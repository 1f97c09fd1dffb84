#include "support/chat_list_fixture.h"
#include "main/screen_factory.h"
#include "screens/chat_list/chat_list_services.h"
#include "core/chat/conversation_connection_state.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "screens/chat_list/my_chats_screen.h"
#include "support/mailbox_fakes.h"
#include "support/ui_frame_fixture.h"
#include "widgets/conversation_connection_banner.h"
#include "support/widget_test_support.h"

#include <QtTest>

using TestSupport::await;

namespace {

using F = ChatListFixture;

const OskelAddress kLocal{QStringLiteral("me"), 1};
const QString kMailbox = QStringLiteral("mbx-me-1");

} // namespace

// Without a reachable relay the device is not registered: registration is
// tried again after gaps that double up to 120 s (on the process clock), and
// the chat list shows the connection state until the relay answers.
class TstChatListConnection : public QObject
{
    Q_OBJECT

    std::optional<ChatListFixture> m_fixture;
    std::optional<UiTest::Frame> m_frame;
    bool m_reachable = false;
    // The clock's time at each registration attempt.
    QList<qint64> m_attempts;

    OskelMailboxSyncService &sync() { return F::context().oskelMailboxSyncService(); }
    qint64 now() const { return m_fixture->clock.now().millis(); }

    // A registration that succeeds only while the relay is reachable, each
    // attempt recorded.
    class Registration : public OskelMailboxRegistration
    {
    public:
        explicit Registration(TstChatListConnection &test) : m_test(test) {}
        QCoro::Task<bool> ensureReady() override
        {
            m_test.m_attempts.append(m_test.now());
            co_return m_test.m_reachable;
        }
        std::optional<OskelAddress> localAddress() const override
        {
            return m_test.m_reachable ? std::optional<OskelAddress>(kLocal) : std::nullopt;
        }
        QString mailboxId() const override { return m_test.m_reachable ? kMailbox : QString(); }

    private:
        TstChatListConnection &m_test;
    };

    // An empty mailbox behind the registration.
    void install()
    {
        sync().setRelay(std::make_shared<ScriptedMailboxRelay>());
        sync().setRegistration(std::make_shared<Registration>(*this));
        OskelMailboxSyncService::Timing timing = OskelMailboxSyncService::Timing::system();
        timing.randomUnit = [] { return 0.0; };
        sync().setTiming(timing);
    }

    MyChatsScreen *open()
    {
        await(F::context().identityStore().updateUsernameCustom(QStringLiteral("Mira")));
        auto *screen = new MyChatsScreen(ScreenFactory(F::context()).chatListServices());
        m_frame->navigator->push(Route{QStringLiteral("/chats"), [screen] { return screen; }});
        TestSupport::drainEvents();
        return screen;
    }

    // Moves the clock on a second at a time until the next attempt (or
    // until polling stops); false when none came within `limitMs`.
    bool untilNextAttempt(qint64 limitMs = 200000)
    {
        const qsizetype before = m_attempts.size();
        for (qint64 waited = 0; waited < limitMs; waited += 1000) {
            if (!sync().hasPendingPollTimer())
                return false;
            m_fixture->clock.advance(1000);
            TestSupport::drainEvents();
            // A pass that a fired timer started ends with the next timer (or
            // with polling stopped) before the clock moves on.
            if (!QTest::qWaitFor([this] { return sync().hasPendingPollTimer() || sync().isInterrupted() || sync().isHalted(); },
                                 5000))
                return false;
            if (m_attempts.size() > before)
                return true;
        }
        return false;
    }

    static QList<qint64> gaps(const QList<qint64> &times)
    {
        QList<qint64> out;
        for (qsizetype i = 1; i < times.size(); ++i)
            out.append(times.at(i) - times.at(i - 1));
        return out;
    }

private slots:
    void init()
    {
        m_fixture.emplace();
        m_frame.emplace(QSize(1280, 800));
        m_reachable = false;
        m_attempts.clear();
        install();
    }
    void cleanup()
    {
        sync().pause();
        m_frame.reset();
        m_fixture.reset();
    }

    void backsOffToTwoMinutesAndSaysSo()
    {
        MyChatsScreen *screen = open();
        auto *banner = screen->findChild<ConversationConnectionBanner *>();
        QVERIFY(banner);
        QVERIFY(!banner->isVisible());

        await(sync().init());
        QCOMPARE(m_attempts.size(), 1);
        QVERIFY(banner->isVisible());
        QCOMPARE(banner->text(), QStringLiteral("Reconnecting\u2026"));
        while (untilNextAttempt()) {
        }
        QCOMPARE(gaps(m_attempts), (QList<qint64>{2000, 4000, 8000, 16000, 32000, 64000, 120000, 120000}));
        // Then automatic tries stop, and the list says so.
        QVERIFY(sync().isInterrupted());
        QVERIFY(banner->isVisible());
        QCOMPARE(banner->text(), QStringLiteral("Connection interrupted"));

        // The relay is back: "Refresh messages" gets through and the banner
        // makes way for the list.
        m_reachable = true;
        QVERIFY(WidgetTest::tap(banner, QStringLiteral("conversation-connection-refresh")));
        QTRY_VERIFY(!banner->isVisible());
        QCOMPARE(F::context().conversationConnectionState().phase().value(), ConversationConnectionPhase::connected);
        QCOMPARE(banner->text(), QString());
        // The banner goes as soon as the phase turns; the refresh it started
        // ends when its pass returns.
        QTRY_VERIFY(!banner->isRefreshing());
    }

    // A relay that comes back between tries: the next try gets through, the
    // banner goes and polling returns to its 2 s pace.
    void recoversOnTheNextTry()
    {
        MyChatsScreen *screen = open();
        auto *banner = screen->findChild<ConversationConnectionBanner *>();
        await(sync().init());
        QVERIFY(untilNextAttempt());
        QVERIFY(untilNextAttempt());
        QVERIFY(banner->isVisible());
        m_reachable = true;
        QVERIFY(untilNextAttempt());
        QVERIFY(!banner->isVisible());
        QCOMPARE(F::context().conversationConnectionState().phase().value(), ConversationConnectionPhase::connected);
        QVERIFY(untilNextAttempt());
        QCOMPARE(gaps(m_attempts), (QList<qint64>{2000, 4000, 8000, 2000}));
    }
};

QTEST_MAIN(TstChatListConnection)
#include "tst_chat_list_connection.moc"
