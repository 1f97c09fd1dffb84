#include "main/oskel_main.h"

#include "core/async/async.h"
#include "core/errors.h"
#include "core/recovery/oskel_platform_storage.h"
#include "core/relay/relay_release_gate.h"
#include "core/relay/transport_flavour.h"
#include "main/app_context.h"
#include "main/bootstrap_sequence.h"
#include "main/oskel_bootstrap_app.h"
#include "platform/app_lifecycle_qt.h"
#include "state/stand_ins/oskel_data_lifecycle.h"
#include "state/stand_ins/push_runtime_store.h"

#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <cstdio>

namespace OskelMain {

namespace {

void reportFailure(QPointer<QMainWindow> window, const ErrorDescription &failure)
{
    const QString text = QStringLiteral("The Oskel could not start: ") + failure.text;
    fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    fflush(stderr);
    // Shown from the event loop, so a failure before the loop runs is seen
    // too; without a screen (the offscreen platform) stderr is all there is.
    QTimer::singleShot(0, qApp, [window, text] {
        if (QGuiApplication::platformName() != QStringLiteral("offscreen"))
            QMessageBox::critical(window, QStringLiteral("The Oskel"), text);
        QCoreApplication::exit(1);
    });
}

QCoro::Task<void> runMain(QPointer<QMainWindow> window, QStringList arguments, BinaryMessenger &messenger)
{
    try {
        co_await main(window, std::move(arguments), messenger);
    } catch (...) {
        reportFailure(window, describeError(std::current_exception()));
    }
}

} // namespace

void applyWindowOptions(QMainWindow *window)
{
    window->setMinimumSize(kMinimumWindowWidth, kMinimumWindowHeight);
    window->resize(kWindowWidth, kWindowHeight);
    QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (screen) {
        QRect frame(QPoint(), window->frameGeometry().size().expandedTo(window->size()));
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
}

QCoro::Task<void> main(QMainWindow *window, QStringList arguments, BinaryMessenger &messenger)
{
    Q_UNUSED(arguments);
    QPointer<QMainWindow> guard(window);
    // 1. The toolkit is bound: the host made the application object.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()) || !window)
        throw StateError(QStringLiteral("The user interface is not ready."));
    // 2. Nothing reads preferences, secure storage or files before this.
    auto storage = std::make_unique<OskelPlatformStorage>();
    co_await storage->initialize();
    if (!guard)
        co_return;
    // The stores and services; the application object owns them, so they
    // outlive the window and every view in it.
    auto *context = new AppContext(std::move(storage), messenger, QCoreApplication::instance());
    // When the window has closed and the loop ends, the background work ends
    // (the views' first, then the pipeline's, and the helper process with
    // it) while every object it uses is still there; the application object
    // destroys the context afterwards.
    auto bootstrap = std::make_shared<QPointer<OskelBootstrapApp>>();
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, context, [context, bootstrap] {
        try {
            if (*bootstrap)
                Async::waitFor((*bootstrap)->close());
            Async::waitFor(context->close());
        } catch (...) {
            // Closing never fails; nothing is left to tell.
        }
    });
    // 3.-5.
    context->oskelDataLifecycle().setNavigatorKey(&context->navigatorKey());
    context->relayReleaseGate().enforceForCurrentBuild();
    // The build flavour's network rules: a release build refuses test-only
    // hosts; a development build trusts the test authorities.
    TransportFlavour::applyAtStart();
    co_await BootstrapSequence::prepareFirebaseMessagingDoorbell(context->pushRuntimeStore());
    // 6.-8. The window's title stays the host's.
    applyWindowOptions(window);
    new QtAppLifecycleSource(window, context->appLifecycle(), window);
    QTimer::singleShot(0, window, [guard] {
        if (!guard)
            return;
        guard->show();
        guard->raise();
        guard->activateWindow();
    });
    // 9.
    *bootstrap = new OskelBootstrapApp(*context);
    window->setCentralWidget(*bootstrap);
    (*bootstrap)->setFocus();
}

void start(QMainWindow *window, QStringList arguments, BinaryMessenger &messenger)
{
    runMain(window, std::move(arguments), messenger);
}

} // namespace OskelMain
