#include "core/channels/binary_messenger.h"
#include "core/channels/method_channel.h"
#include "core/ui/desktop_shell_service.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "state/chat_unread_store.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QCborMap>

using TestSupport::await;
using TestSupport::drainEvents;

// The badge feed over the real unread store: what the host's shell channel
// receives, and which failures of the host are ignored.
class TstDesktopShellService : public QObject
{
    Q_OBJECT

    std::shared_ptr<MemoryPreferencesStore> m_prefs;
    // "setUnreadCount <n>" per call the host received.
    QStringList m_calls;
    MethodResult m_answer = MethodResult::success();

    static AppContext &context() { return TestSupport::context(); }
    static ChatUnreadStore &unread() { return context().chatUnreadStore(); }
    static DesktopShellService &shell() { return context().desktopShellService(); }

    void installHost()
    {
        MethodChannel(DesktopShellService::channelName(), context().binaryMessenger()).setMethodCallHandler([this](const MethodCall &call) {
            m_calls << call.method + QStringLiteral(" ") + QString::number(call.arguments.toMap().value(QStringLiteral("count")).toInteger());
            return m_answer;
        });
    }
    void receive(const QString &chat, const QString &id)
    {
        QVERIFY(await(unread().recordIncomingMessage(NormalizedId(chat), NormalizedId(QStringLiteral("env-") + id), NormalizedId(id), NormalizedId(QStringLiteral("peer")))));
    }

private slots:
    void init()
    {
        m_prefs = MemoryPreferencesStore::install();
        TestSupport::resetContext();
        await(context().identityStore().init());
        await(unread().init());
        m_calls.clear();
        m_answer = MethodResult::success();
        installHost();
    }
    void cleanup()
    {
        drainEvents();
        TestSupport::resetContext();
        TestSupport::uninstallPreferences();
    }

    void mirrorsTotal()
    {
        await(shell().init());
        QCOMPARE(m_calls, QStringList{"setUnreadCount 0"});
        m_calls.clear();
        for (int i = 0; i < 3; ++i)
            receive(QStringLiteral("a"), QStringLiteral("a%1").arg(i));
        for (int i = 0; i < 2; ++i)
            receive(QStringLiteral("b"), QStringLiteral("b%1").arg(i));
        drainEvents();
        QCOMPARE(m_calls.last(), QStringLiteral("setUnreadCount 5"));
        QCOMPARE(m_calls.size(), 5);
        await(unread().markChatRead(NormalizedId(QStringLiteral("a"))));
        await(unread().markChatRead(NormalizedId(QStringLiteral("b"))));
        drainEvents();
        QCOMPARE(m_calls.mid(5), QStringList({"setUnreadCount 2", "setUnreadCount 0"}));
        // Marking a chat read that has nothing unread changes no count.
        await(unread().markChatRead(NormalizedId(QStringLiteral("a"))));
        drainEvents();
        QCOMPARE(m_calls.size(), 7);
    }

    void initDisposeCycle()
    {
        const int listeners = unread().unreadNotifier().listenerCount();
        await(shell().init());
        await(shell().init());
        QCOMPARE(m_calls.size(), 1);
        QCOMPARE(unread().unreadNotifier().listenerCount(), listeners + 1);

        shell().dispose();
        QVERIFY(!shell().isInitialized());
        QCOMPARE(unread().unreadNotifier().listenerCount(), listeners);
        receive(QStringLiteral("a"), QStringLiteral("m1"));
        drainEvents();
        QCOMPARE(m_calls.size(), 1);

        await(shell().init());
        QCOMPARE(m_calls.last(), QStringLiteral("setUnreadCount 1"));
        QCOMPARE(unread().unreadNotifier().listenerCount(), listeners + 1);
        receive(QStringLiteral("a"), QStringLiteral("m2"));
        drainEvents();
        QCOMPARE(m_calls.last(), QStringLiteral("setUnreadCount 2"));
        // A dispose without init, and a second one, do nothing.
        shell().dispose();
        shell().dispose();
        QCOMPARE(unread().unreadNotifier().listenerCount(), listeners);
    }

    void disposeBeforeInit()
    {
        const int listeners = unread().unreadNotifier().listenerCount();
        shell().dispose();
        QCOMPARE(unread().unreadNotifier().listenerCount(), listeners);
        QVERIFY(m_calls.isEmpty());
    }

    void hostFailuresIgnored_data()
    {
        QTest::addColumn<bool>("handler");
        QTest::newRow("no handler") << false;
        QTest::newRow("error answer") << true;
    }
    void hostFailuresIgnored()
    {
        QFETCH(bool, handler);
        if (handler)
            m_answer = MethodResult::error(QStringLiteral("badge_failed"), QStringLiteral("Could not draw the badge."));
        else
            context().binaryMessenger().setMessageHandler(DesktopShellService::channelName(), {});
        QCOMPARE(TestSupport::failureOf(shell().init()), QString());
        QCOMPARE(TestSupport::failureOf(shell().syncUnreadCount()), QString());
        receive(QStringLiteral("a"), QStringLiteral("m1"));
        drainEvents();
        QCOMPARE(m_calls.size(), handler ? 3 : 0);
    }

    void otherFailuresReachCaller()
    {
        // A reply that is no envelope at all is not one of the two.
        context().binaryMessenger().setMessageHandler(DesktopShellService::channelName(),
                                                      [](const QByteArray &) { return QByteArray("\xff\x01", 2); });
        QVERIFY(TestSupport::failureOf(shell().syncUnreadCount()).startsWith(QStringLiteral("FormatException")));
    }
};

QTEST_MAIN(TstDesktopShellService)
#include "tst_desktop_shell_service.moc"
