#include "core/async/completer.h"
#include "core/navigation/navigator.h"
#include "core/navigation/navigator_key.h"
#include "core/preferences/preferences.h"
#include "core/channels/binary_messenger.h"
#include "core/recovery/oskel_platform_storage.h"
#include "widgets/kit/orientation_lock.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "main/ardentors_marsk_app.h"
#include "main/oskel_bootstrap_app.h"
#include "main/oskel_main.h"
#include "screens/home/home_screen.h"
#include "screens/lock/pin_entry_screen.h"
#include "state/stand_ins/oskel_data_lifecycle.h"
#include "state/stand_ins/push_runtime_store.h"
#include "state/security_store.h"
#include "state/stand_ins/stand_in_calls.h"
#include "support/fake_clock.h"
#include "support/test_context.h"
#include "support/test_support.h"
#include "widgets/oskel_splash_screen.h"

#include <QApplication>
#include <QMainWindow>
#include <QEventLoop>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

using TestSupport::await;
using TestSupport::drainEvents;

// The whole start in a window as the host makes it, with the real start-up
// steps over a temporary storage root. Renders the splash, its error form and
// the root view to PNG (into $OSKEL_SCREENSHOT_DIR when set).
class TstAppStart : public QObject
{
    Q_OBJECT

private:
    QString m_shots;
    QTemporaryDir m_tmp;
    // The helper's starts asked for, with what the window showed then.
    QList<bool> m_engineStartsWithRoot;
    // Holds the helper's start while set.
    std::optional<Completer<void>> m_engineGate;
    QPointer<QMainWindow> m_window;

    static OskelBootstrapApp *bootstrapOf(QMainWindow &window)
    {
        return qobject_cast<OskelBootstrapApp *>(window.centralWidget());
    }

    // The host's road to the application; each start builds its own storage
    // root and context.
    BinaryMessenger m_messenger;

    // A fresh process's state over a fresh storage root.
    static void resetProcessState()
    {
        TestSupport::uninstallPreferences();
    }

    static QString preferencesFile()
    {
        return QDir(qEnvironmentVariable("XDG_DATA_HOME"))
            .filePath(QStringLiteral("the_oskel/oskel_non_roaming_support_v1/shared_preferences.json"));
    }

    void save(QWidget *widget, const QString &name)
    {
        const QImage image = widget->grab().toImage();
        QVERIFY(!image.isNull());
        QVERIFY(image.save(QDir(m_shots).filePath(name)));
    }

private slots:
    void initTestCase()
    {
        m_shots = qEnvironmentVariable("OSKEL_SCREENSHOT_DIR", m_tmp.path());
        QDir().mkpath(m_shots);
        QApplication::setEffectEnabled(Qt::UI_General, true);
        QCoreApplication::setApplicationName(QStringLiteral("the_oskel"));
        OskelBootstrapApp::engineStart() = [this]() -> QCoro::Task<void> {
            const OskelBootstrapApp *bootstrap = m_window ? bootstrapOf(*m_window) : nullptr;
            m_engineStartsWithRoot.append(bootstrap && bootstrap->root() && bootstrap->root()->isVisible());
            if (m_engineGate) {
                SharedFuture<void> held = m_engineGate->future();
                co_await held;
            }
        };
    }
    void init()
    {
        m_engineStartsWithRoot.clear();
        m_engineGate.reset();
    }

    // Closing, as the end of the loop does: the views' work ends first,
    // without waiting for the helper's start it gave to the context, then
    // the context closes; a lifecycle change that comes later starts nothing.
    void closingEndsTheViewsWorkFirst()
    {
        TestSupport::TempHome home;
        resetProcessState();
        FakeClock clock;
        QMainWindow window;
        m_window = &window;
        m_engineGate.emplace();
        await(OskelMain::main(&window, {}, m_messenger));
        auto *bootstrap = bootstrapOf(window);
        QVERIFY(bootstrap);
        AppContext &context = bootstrap->context();
        drainEvents();
        clock.advance(1700);
        QTRY_COMPARE(bootstrap->phase(), OskelBootstrapApp::Phase::Succeeded);
        QTRY_COMPARE(m_engineStartsWithRoot, QList<bool>{true});
        auto *root = qobject_cast<ArdentorsMarskApp *>(bootstrap->root());
        QVERIFY(root);

        await(bootstrap->close());
        await(context.close());
        QStringList calls;
        QObject listening;
        connect(&context.standInCalls(), &StandInCalls::called, &listening, [&calls](const QString &call) { calls << call; });
        root->didChangeAppLifecycleState(AppLifecycleState::Resumed);
        m_engineGate->complete();
        drainEvents();
        QVERIFY2(calls.isEmpty(), qPrintable(calls.join(QLatin1Char(','))));
    }

    void startsInWindow()
    {
        TestSupport::TempHome home;
        resetProcessState();
        FakeClock clock;

        QMainWindow window;
        m_window = &window;
        window.setWindowTitle(QStringLiteral("The Oskel"));
        await(OskelMain::main(&window, {}, m_messenger));

        QCOMPARE(window.size(), QSize(1280, 820));
        QCOMPARE(window.minimumSize(), QSize(620, 560));
        QCOMPARE(window.windowTitle(), QStringLiteral("The Oskel"));
        const QRect screen = window.screen()->availableGeometry();
        QVERIFY(qAbs(window.frameGeometry().center().x() - screen.center().x()) <= 1 || window.width() > screen.width());
        auto *bootstrap = bootstrapOf(window);
        QVERIFY(bootstrap);
        AppContext &context = bootstrap->context();
        // The steps run once the splash is on screen; the stand-ins of the
        // subsystems not built yet show which objects they reach.
        QStringList standIns;
        QObject listening; // goes before the list does; the window's end still calls
        connect(&context.standInCalls(), &StandInCalls::called, &listening,
                [&standIns](const QString &call) { standIns << call; });
        QCOMPARE(context.oskelDataLifecycle().navigatorKey(), &context.navigatorKey());
        QCOMPARE(context.pushRuntimeStore().firebaseReady(), false);
        QCOMPARE(context.pushRuntimeStore().firebaseStatus(), QStringLiteral("Not used on this platform"));
        drainEvents();
        QVERIFY(window.isVisible());

        clock.advance(1300);
        drainEvents();
        QCOMPARE(bootstrap->phase(), OskelBootstrapApp::Phase::Running);
        QVERIFY(bootstrap->splash()->statusPillShown());
        QCOMPARE(bootstrap->splash()->statusText(), QStringLiteral("Opening the oskel..."));
        save(&window, QStringLiteral("splash.png"));
        QVERIFY(m_engineStartsWithRoot.isEmpty());

        clock.advance(400);
        QTRY_COMPARE(bootstrap->phase(), OskelBootstrapApp::Phase::Succeeded);
        // The helper is started in the background once the root is shown.
        QTRY_COMPARE(m_engineStartsWithRoot, QList<bool>{true});
        auto *root = qobject_cast<ArdentorsMarskApp *>(bootstrap->root());
        QVERIFY(root);
        QCOMPARE(root->navigator()->currentPage()->objectName(), QStringLiteral("HomeScreen"));
        QCOMPARE(context.navigatorKey().navigator(), root->navigator());
        // The identity was made on this first start.
        QCOMPARE(context.identityStore().identity().userId.size(), 36);
        // The start-up's steps, then the root view's starts.
        const QStringList steps = {"ContactPhotoStore.init", "ChatAppearanceStore.init",
                                   "ContactAppearanceStore.init", "PushStore.init",
                                   // recovery of interrupted chat deletions, with the mailbox and the outbox stopped
                                   "OskelMailboxSyncService.suspendAndDrain",
                                   "OskelMailboxSyncService.releaseSyncSuspension",
                                   "NotificationHealth.init", "StickerStore.init",
                                   "CallPolicyStore.init",
                                   "OskelThemeStore.init", "DateTimeFormatStore.init", "TextScaleStore.init"};
        QCOMPARE(standIns.mid(0, steps.size()), steps);
        QCOMPARE(standIns.value(steps.size()), QStringLiteral("CallService.init"));
        QCOMPARE(context.orientationLock().stack().value(0), DeviceOrientations{DeviceOrientation::PortraitUp});
        save(&window, QStringLiteral("root.png"));

        // A fresh profile: the app lock is on and no PIN exists, so the home
        // screen asks for a new one; once it is confirmed, the welcome page.
        auto *homeScreen = qobject_cast<HomeScreen *>(root->navigator()->currentPage());
        QVERIFY(homeScreen);
        QTRY_COMPARE(homeScreen->view(), HomeScreen::View::PinEntry);
        QVERIFY(context.securityStore().lockedNotifier().value());
        PinEntryScreen *pin = homeScreen->pinEntryScreen();
        QVERIFY(pin->controller()->isSetup());
        QCOMPARE(pin->controller()->pinLength(), 6);
        save(&window, QStringLiteral("pin-setup.png"));
        for (int round = 0; round < 2; ++round) {
            for (const QChar digit : QStringLiteral("482916"))
                pin->findChild<QPushButton *>(QStringLiteral("pin-key-") + digit)->click();
        }
        QTRY_COMPARE(homeScreen->view(), HomeScreen::View::Welcome);
        QVERIFY(!context.securityStore().lockedNotifier().value());
        QVERIFY(Async::waitFor(context.securityStore().verifyPin(QStringLiteral("482916"))));
        QVERIFY(homeScreen->findChild<QPushButton *>(QStringLiteral("home-set-up-profile")));
        save(&window, QStringLiteral("welcome.png"));
        // Hidden now, as closing does: the unlocked application locks itself
        // while its window still stands.
        window.hide();
        drainEvents();
        QVERIFY(context.securityStore().lockedNotifier().value());
    }

    // An unreadable preferences file fails the start-up where the user sees
    // it and can retry, not before the window exists; once the file is
    // fixed, the retry reads it again and reaches the root.
    void unreadablePreferencesShowRetry_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not an object") << "file" << QByteArray("[]");
        QTest::newRow("not JSON") << "file" << QByteArray("\x01garbage{");
        QTest::newRow("empty") << "file" << QByteArray();
        QTest::newRow("a link") << "link" << QByteArray("{}");
    }
    void unreadablePreferencesShowRetry()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, content);
        TestSupport::TempHome home;
        resetProcessState();
        FakeClock clock;
        const QString file = preferencesFile();
        QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
        QFile bad(kind == QLatin1String("link") ? QDir(home.path()).filePath(QStringLiteral("elsewhere.json")) : file);
        QVERIFY(bad.open(QIODevice::WriteOnly));
        QCOMPARE(bad.write(content), content.size());
        bad.close();
        if (kind == QLatin1String("link"))
            QVERIFY(QFile::link(bad.fileName(), file));

        QMainWindow window;
        m_window = &window;
        await(OskelMain::main(&window, {}, m_messenger));
        auto *bootstrap = bootstrapOf(window);
        QVERIFY(bootstrap);
        clock.advance(1700);
        QTRY_COMPARE(bootstrap->phase(), OskelBootstrapApp::Phase::Failed);
        QVERIFY(window.isVisible());
        QVERIFY(bootstrap->splash()->errorCardShown());
        QVERIFY(bootstrap->splash()->retryButtonShown());
        QVERIFY(!bootstrap->splash()->errorMessageText().isEmpty());
        QCOMPARE(bootstrap->splash()->retryButton()->text(), QStringLiteral("Retry startup"));

        QVERIFY(QFile::remove(file));
        QFile fixed(file);
        QVERIFY(fixed.open(QIODevice::WriteOnly));
        fixed.write("{\"oskel.am_kept\":true}");
        fixed.close();
        bootstrap->splash()->retryButton()->click();
        QCOMPARE(bootstrap->phase(), OskelBootstrapApp::Phase::Running);
        clock.advance(1700);
        QTRY_COMPARE(bootstrap->phase(), OskelBootstrapApp::Phase::Succeeded);
        auto *root = qobject_cast<ArdentorsMarskApp *>(bootstrap->root());
        QVERIFY(root);
        QCOMPARE(root->navigator()->currentPage()->objectName(), QStringLiteral("HomeScreen"));
        QCOMPARE(bootstrap->context().preferences().getBool(QStringLiteral("am_kept")), std::optional<bool>(true));
        QTRY_COMPARE(m_engineStartsWithRoot, QList<bool>{true});
    }

    // A start that fails before any view exists ends the process with 1 and
    // shows nothing in the window.
    void unsafeStorageEndsStart()
    {
        TestSupport::TempHome home;
        TestSupport::uninstallPreferences();
        QFile blocker(QDir(qEnvironmentVariable("XDG_DATA_HOME")).filePath(QStringLiteral("the_oskel")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        QMainWindow window;
        OskelMain::start(&window, {}, m_messenger);
        QEventLoop loop;
        QTimer::singleShot(10000, &loop, [&] { loop.exit(99); });
        QCOMPARE(loop.exec(), 1);
        QVERIFY(!window.centralWidget());
        QVERIFY(!window.isVisible());
    }

    void errorFormRenders()
    {
        OskelSplashScreen splash(QStringLiteral("Opening the oskel..."),
                                 QStringLiteral("Bad state: Protected local key recovery is required."), [] {});
        splash.resize(1280, 820);
        splash.show();
        drainEvents();
        save(&splash, QStringLiteral("splash-error.png"));
        // The brand mark is faded behind the card; the corners stay black.
        const QImage image = splash.grab().toImage();
        QCOMPARE(image.pixelColor(2, 2), QColor(Qt::black));
    }
};

QTEST_MAIN(TstAppStart)
#include "tst_app_start.moc"
