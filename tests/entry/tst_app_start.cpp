#include "core/navigation/navigator.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_platform_storage.h"
#include "features/identity/identity_store.h"
#include "main/app_navigator_key.h"
#include "main/ardentors_marsk_app.h"
#include "main/oskel_bootstrap_app.h"
#include "main/oskel_main.h"
#include "state/oskel_data_lifecycle.h"
#include "state/push_runtime_store.h"
#include "support/fake_clock.h"
#include "support/test_support.h"
#include "widgets/oskel_splash_screen.h"

#include <QApplication>
#include <QMainWindow>
#include <QEventLoop>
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
    }

    void startsInWindow()
    {
        TestSupport::TempHome home;
        OskelPlatformStorage::resetForTests();
        Preferences::uninstallForTests();
        IdentityStore::resetForTests();
        FakeClock clock;

        QMainWindow window;
        window.setWindowTitle(QStringLiteral("The Oskel"));
        await(OskelMain::main(&window, {}));

        QCOMPARE(window.size(), QSize(1280, 820));
        QCOMPARE(window.minimumSize(), QSize(620, 560));
        QCOMPARE(window.windowTitle(), QStringLiteral("The Oskel"));
        const QRect screen = window.screen()->availableGeometry();
        QVERIFY(qAbs(window.frameGeometry().center().x() - screen.center().x()) <= 1 || window.width() > screen.width());
        QCOMPARE(OskelDataLifecycle::instance().navigatorKey(), &appNavigatorKey());
        QCOMPARE(PushRuntimeStore::firebaseReady(), false);
        QCOMPARE(PushRuntimeStore::firebaseStatus(), QStringLiteral("Not used on this platform"));
        auto *bootstrap = qobject_cast<OskelBootstrapApp *>(window.centralWidget());
        QVERIFY(bootstrap);
        drainEvents();
        QVERIFY(window.isVisible());

        clock.advance(1300);
        drainEvents();
        QCOMPARE(bootstrap->phase(), OskelBootstrapApp::Phase::Running);
        QVERIFY(bootstrap->splash()->statusPillShown());
        QCOMPARE(bootstrap->splash()->statusText(), QStringLiteral("Opening the oskel..."));
        save(&window, QStringLiteral("splash.png"));

        clock.advance(400);
        drainEvents();
        QCOMPARE(bootstrap->phase(), OskelBootstrapApp::Phase::Succeeded);
        auto *root = qobject_cast<ArdentorsMarskApp *>(bootstrap->root());
        QVERIFY(root);
        QCOMPARE(root->navigator()->currentPage()->objectName(), QStringLiteral("HomeScreen"));
        QCOMPARE(appNavigatorKey().navigator(), root->navigator());
        // The identity was made on this first start.
        QCOMPARE(IdentityStore::identity().userId.size(), 36);
        save(&window, QStringLiteral("root.png"));
    }

    // A start that fails before any view exists ends the process with 1 and
    // shows nothing in the window.
    void unsafeStorageEndsStart()
    {
        TestSupport::TempHome home;
        OskelPlatformStorage::resetForTests();
        Preferences::uninstallForTests();
        QFile blocker(QDir(qEnvironmentVariable("XDG_DATA_HOME")).filePath(QStringLiteral("the_oskel")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        QMainWindow window;
        OskelMain::start(&window, {});
        QEventLoop loop;
        QTimer::singleShot(10000, &loop, [&] { loop.exit(99); });
        QCOMPARE(loop.exec(), 1);
        QVERIFY(!window.centralWidget());
        QVERIFY(!window.isVisible());
        OskelPlatformStorage::resetForTests();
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
