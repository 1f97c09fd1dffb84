#include "support/stand_in_harness.h"
#include "support/test_support.h"
#include "support/two_profiles.h"

#include "core/async/async.h"
#include "core/channels/binary_messenger.h"
#include "core/oskel/desktop_oskel_helper_client.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "core/oskel/oskel_store.h"
#include "core/oskel/outbox_service.h"
#include "core/oskel/typing_indicator_service.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_platform_storage.h"
#include "features/identity/identity_store.h"
#include "linux/device_key_vault.h"
#include "linux/host_state_directory.h"
#include "linux/linux_host_shell.h"
#include "linux/relay_auth_key_store.h"
#include "main/app_context.h"
#include "main/bootstrap_sequence.h"
#include "relay_auth_key_channel.h"
#include "shell_channel.h"
#include "state/message_store.h"
#include "state/typing_indicators_store.h"

#include <QApplication>
#include <QPointer>
#include <QScopeGuard>
#include <QtTest>

#include <csignal>
#include <memory>

// Destroys a context of the application while a send, a mailbox pass and a
// typing announcement are in flight against the stand-ins, a hundred times,
// each at another moment: no crash, no hang, no preference written once the
// context has closed, and the helper process ends with the context.
namespace {

using TestSupport::DevtoolHome;

constexpr int kRounds = 100;

// The host's side of the two channels, as the host program registers them.
struct HostChannels
{
    explicit HostChannels(BinaryMessenger &target)
        : messenger(target), keyStore(std::make_shared<RelayAuthKeyStore>([] {
              const auto directory = HostStateDirectory::ensure();
              return directory ? DeviceKeyVault::choose(*directory) : nullptr;
          }())),
          keyChannel(keyStore, messenger), shellChannel(shell, messenger)
    {
    }
    BinaryMessenger &messenger;
    std::shared_ptr<RelayAuthKeyStore> keyStore;
    LinuxHostShell shell;
    RelayAuthKeyChannel keyChannel;
    ShellChannel shellChannel;
};

// The profile's preferences file, counting the writes that reach it after
// the context watched has closed (or gone).
class WatchedPreferences : public PreferencesBackingStore
{
public:
    WatchedPreferences(std::shared_ptr<PreferencesBackingStore> inner, QPointer<AppContext> context)
        : m_inner(std::move(inner)), m_context(std::move(context))
    {
    }
    int writesAfterClose = 0;
    int writes = 0;

    QCoro::Task<std::map<QString, PreferenceValue>> getAll() override { return m_inner->getAll(); }
    QCoro::Task<std::map<QString, StoredPreferenceValue>> getAllStored() override { return m_inner->getAllStored(); }
    QCoro::Task<bool> setValue(QString memberName, PreferenceValue value) override
    {
        count();
        return m_inner->setValue(std::move(memberName), std::move(value));
    }
    QCoro::Task<bool> setUtf8(QString memberName, QByteArray utf8) override
    {
        count();
        return m_inner->setUtf8(std::move(memberName), std::move(utf8));
    }
    QCoro::Task<bool> remove(QString memberName) override
    {
        count();
        return m_inner->remove(std::move(memberName));
    }
    QCoro::Task<bool> clear() override
    {
        count();
        return m_inner->clear();
    }
    bool holdsValuesInMemory() const override { return m_inner->holdsValuesInMemory(); }
    std::optional<StoredPreferenceValue> heldValue(const QString &memberName) const override
    {
        return m_inner->heldValue(memberName);
    }

private:
    void count()
    {
        ++writes;
        if (!m_context || m_context->isClosed())
            ++writesAfterClose;
    }

    std::shared_ptr<PreferencesBackingStore> m_inner;
    QPointer<AppContext> m_context;
};

bool processAlive(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

// Starts `context` as the program does, over preferences that count the
// writes made after its close.
std::shared_ptr<WatchedPreferences> startWatched(AppContext &context)
{
    OskelPlatformStorage &storage = context.platformStorage();
    TestSupport::await(storage.initialize());
    auto preferences = std::make_shared<WatchedPreferences>(storage.preferencesStore(), &context);
    context.preferences().install(preferences);
    TestSupport::await(context.preferences().reload());
    TestSupport::await(BootstrapSequence::bootstrapApp(BootstrapSequence::standardSteps(context)));
    return preferences;
}

} // namespace

class TestContextShutdownEndToEnd : public QObject
{
    Q_OBJECT

    TestSupport::StandInHarness m_harness;

    // This program takes the profile's home (its data, state and runtime
    // folders), as the application started in it would.
    static void enter(const DevtoolHome &home)
    {
        for (const QString &name :
             {QStringLiteral("XDG_DATA_HOME"), QStringLiteral("XDG_STATE_HOME"), QStringLiteral("XDG_RUNTIME_DIR")})
            qputenv(name.toUtf8().constData(), home.env().value(name).toUtf8());
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

private slots:
    void initTestCase()
    {
        STAND_IN_PREPARE(m_harness);
    }
    void init()
    {
        STAND_IN_VERIFY(m_harness.startRelay());
    }
    void cleanup()
    {
        m_harness.stopRelay();
    }

    void destroyingTheContextMidTrafficIsSafe()
    {
        TestSupport::TwoProfiles profiles;
        QVERIFY(profiles.registerBoth(TestSupport::TwoProfiles::Seed::NamedWithoutAppLock));
        QVERIFY(profiles.approveEachOther());
        const QString chat = profiles.chatAtAlice;
        enter(profiles.alice);

        int sendsUnderWay = 0;
        int passesUnderWay = 0;
        int typingUnderWay = 0;
        for (int round = 0; round < kRounds; ++round) {
            // The host's messenger and channels outlive the context, as in
            // the program.
            BinaryMessenger messenger;
            HostChannels host(messenger);
            auto context = std::make_unique<AppContext>(nullptr, messenger);
            const std::shared_ptr<WatchedPreferences> preferences = startWatched(*context);
            if (round == 0)
                TestSupport::await(context->typingIndicatorsStore().setEnabled(true));

            // A send.
            OutboxService &outbox = context->outboxService();
            TestSupport::await(outbox.start());
            const ChatMessagePtr message = TestSupport::await(context->messageStore().addMessage(
                chat, context->identityStore().identity().userId, QStringLiteral("round %1").arg(round)));
            QVERIFY(message);
            Async::startLogged(outbox.enqueueChatMessage(message, false), QStringLiteral("Test"), QStringLiteral("send"));
            // A mailbox pass.
            auto passEnded = std::make_shared<bool>(false);
            Async::startLogged(
                [](OskelMailboxSyncService &mailbox, std::shared_ptr<bool> ended) -> QCoro::Task<void> {
                    co_await mailbox.syncOnce(Timestamp::nowUtc().addMillis(30000), 3);
                    *ended = true;
                }(context->oskelMailboxSyncService(), passEnded),
                QStringLiteral("Test"), QStringLiteral("pass"));
            // A typing announcement, once the chat is open and typing known
            // to be offered.
            TypingIndicatorService &typing = context->typingIndicatorService();
            typing.setProbeForTests([]() -> QCoro::Task<bool> { co_return true; });
            typing.init();
            typing.setActiveChat(chat);
            QTRY_VERIFY_WITH_TIMEOUT(typing.isReady(), 10000);
            typing.updateLocalTyping(chat, true);

            // Each round closes at another moment of that traffic: while the
            // helper starts, while it encrypts, while the relay answers, or
            // once some of it has ended.
            // Most rounds close within the first second, where the traffic
            // is; every fifth one later, once some of it may have ended.
            QTest::qWait(round % 5 == 4 ? 1000 + (round * 211) % 2000 : (round * 97) % 1000);
            sendsUnderWay += outbox.activeOperationsForTests() > 0 ? 1 : 0;
            passesUnderWay += *passEnded ? 0 : 1;
            typingUnderWay += typing.isDispatching() ? 1 : 0;
            const qint64 helper = context->desktopOskelHelperClient().processIdForTests();
            context.reset();

            QCOMPARE(preferences->writesAfterClose, 0);
            QVERIFY2(!processAlive(helper), qPrintable(QStringLiteral("helper %1 outlived round %2").arg(helper).arg(round)));
            // Nothing of the closed context wakes up later either.
            QTest::qWait(20);
            QCOMPARE(preferences->writesAfterClose, 0);
        }
        // The traffic was often still under way when the contexts went.
        qInfo("under way at the close: sends %d, passes %d, typing %d of %d", sendsUnderWay, passesUnderWay,
              typingUnderWay, kRounds);
        QVERIFY(sendsUnderWay + passesUnderWay + typingUnderWay > kRounds / 2);
    }

    void closingEndsARegistrationTheRelayHasNotAnswered()
    {
        // The relay stops answering while the registration is on its way:
        // closing aborts the request, the registration ends as cancelled
        // and nothing is written after the close.
        TestSupport::TwoProfiles profiles;
        QVERIFY(profiles.registerBoth(TestSupport::TwoProfiles::Seed::NamedWithoutAppLock));
        enter(profiles.alice);
        BinaryMessenger messenger;
        HostChannels host(messenger);
        auto context = std::make_unique<AppContext>(nullptr, messenger);
        const std::shared_ptr<WatchedPreferences> preferences = startWatched(*context);

        const qint64 relay = m_harness.relayProcessId();
        QVERIFY(relay > 0);
        ::kill(pid_t(relay), SIGSTOP);
        const auto resume = qScopeGuard([relay] { ::kill(pid_t(relay), SIGCONT); });
        auto outcome = std::make_shared<QString>();
        Async::startLogged(
            [](OskelStore *store, std::shared_ptr<QString> outcome) -> QCoro::Task<void> {
                try {
                    co_await store->bootstrap();
                    *outcome = QStringLiteral("ended");
                } catch (const CancelledError &) {
                    *outcome = QStringLiteral("cancelled");
                }
            }(&context->oskelStore(), outcome),
            QStringLiteral("Test"), QStringLiteral("registration"));
        QTest::qWait(500);
        QVERIFY(outcome->isEmpty());

        // The request's own deadlines are 15 s and more: the close does not
        // wait for them.
        auto closed = std::make_shared<bool>(false);
        Async::startLogged(
            [](AppContext *context, std::shared_ptr<bool> closed) -> QCoro::Task<void> {
                co_await context->close();
                *closed = true;
            }(context.get(), closed),
            QStringLiteral("Test"), QStringLiteral("close"));
        QTRY_VERIFY_WITH_TIMEOUT(*closed, 10000);
        QCOMPARE(*outcome, QStringLiteral("cancelled"));
        context.reset();
        QTest::qWait(20);
        QCOMPARE(preferences->writesAfterClose, 0);
    }
};

int main(int argc, char **argv)
{
    TestSupport::StandInHarness::enterNamespace(argc, argv);
    qputenv("QTEST_FUNCTION_TIMEOUT", "880000");
    QApplication app(argc, argv);
    // The storage root the devtool's runs (and the application) use.
    QCoreApplication::setOrganizationName(QString());
    QCoreApplication::setApplicationName(QStringLiteral("the_oskel"));
    TestContextShutdownEndToEnd test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_context_shutdown_end_to_end.moc"
