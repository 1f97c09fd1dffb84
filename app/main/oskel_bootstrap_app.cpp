/*
 * Shows a splash while the start-up steps run, then puts the root widget in its place or turns the
 * splash into an error card. Every run goes from start() into watch(), which awaits the sequence
 * and ends in showRoot() or showFailed(). A retry raises the generation number, and the outcome of
 * an older run is dropped. The coroutines that may outlive the view are static and reach it
 * through a QPointer, which they test after waiting. Once the root is in place, a posted event
 * starts the helper.
 */
#include "main/oskel_bootstrap_app.h"

#include "core/async/async.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/oskel/desktop_oskel_helper_client.h"
#include "core/preferences/preferences.h"
#include "core/security/local_data_protection.h"
#include "core/security/local_key_lost_error.h"
#include "main/app_context.h"
#include "main/ardentors_marsk_app.h"
#include "widgets/oskel_splash_screen.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLocale>
#include <QStackedLayout>
#include <coroutine>

namespace {

const QString kTag = QStringLiteral("Startup");

// Posted at low priority once the root is in place: it is handled after the
// root's first paint, which is posted at the same priority before it.
QEvent::Type rootShownEvent()
{
    // Registered once and kept, so the event that showRoot() posts and the test in customEvent()
    // compare the same number.
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

// Resumes the awaiting coroutine from the event loop, after the events
// queued so far.
struct NextTurn
{
    // Not being ready forces the suspension; otherwise the coroutine would run on without a trip
    // through the event loop.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept { }
};

// Wraps the shared future in a task for withDeadline(). The future is taken by value, so the
// coroutine frame keeps it for the whole wait.
QCoro::Task<void> awaitFuture(SharedFuture<void> future)
{
    co_await future;
}

QPalette standardDarkPalette()
{
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(0x12, 0x12, 0x12));
    palette.setColor(QPalette::WindowText, Qt::white);
    palette.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    palette.setColor(QPalette::Text, Qt::white);
    palette.setColor(QPalette::Button, QColor(0x2c, 0x2c, 0x2c));
    palette.setColor(QPalette::ButtonText, Qt::white);
    palette.setColor(QPalette::Highlight, QColor(0x90, 0xca, 0xf9));
    palette.setColor(QPalette::HighlightedText, Qt::black);
    return palette;
}

} // namespace

OskelBootstrapApp::OskelBootstrapApp(AppContext &context, StepsFactory steps, RootFactory root, QWidget *parent)
    : QWidget(parent)
    , m_context(context)
    , m_steps(steps ? std::move(steps) : StepsFactory([&context] { return BootstrapSequence::standardSteps(context); }))
    , m_rootFactory(root ? std::move(root) : RootFactory([&context] { return new ArdentorsMarskApp(context); }))
    , m_layout(new QStackedLayout(this))
    , m_splash(new OskelSplashScreen(QString::fromLatin1(BootstrapSequence::kSplashStatusText)))
{
    setObjectName(QStringLiteral("OskelBootstrapApp"));
    setPalette(standardDarkPalette());
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->addWidget(m_splash);
    // The lambda looks up the member when the signal comes, so a paint completes the completer of
    // the current run and not the one that existed when the connection was made.
    connect(m_splash, &OskelSplashScreen::painted, this, [this] { m_splashPainted.complete(); });
    // Comes last because start() calls the steps factory and changes the splash, so both must be
    // set by then.
    start();
}

OskelBootstrapApp::EngineStart &OskelBootstrapApp::engineStart()
{
    static EngineStart start;
    return start;
}

OskelBootstrapApp::~OskelBootstrapApp()
{
    // Ends a wait that the deadline already gave up on.
    m_splashPainted.complete();
    m_scope->cancel();
}

QCoro::Task<void> OskelBootstrapApp::close()
{
    m_scope->cancel();
    // Held by the coroutine itself: the view may go while the root closes, and the last wait must
    // not read a member of it.
    const std::shared_ptr<TaskScope> scope = m_scope;
    // The root goes with this view; its work ends before the context closes.
    if (auto *root = qobject_cast<ArdentorsMarskApp *>(m_root.data()))
        co_await root->close();
    co_await scope->closed();
}

void OskelBootstrapApp::start(bool startingOver)
{
    // Releases an earlier run that still waits for its paint before its completer is replaced. The
    // new one is in place before showRunning() changes the splash, so the paint that follows
    // counts for this run.
    m_splashPainted.complete();
    m_splashPainted = Completer<void>();
    showRunning();
    const SharedFuture<void> painted = m_splashPainted.future();
    QPointer<OskelBootstrapApp> self(this);
    std::vector<BootstrapStep> steps = m_steps();
    if (startingOver) {
        BootstrapStep setAside;
        setAside.name = QStringLiteral("start over");
        setAside.run = [context = QPointer<AppContext>(&m_context)] { return setAsideLostKeys(context); };
        steps.insert(steps.begin(), std::move(setAside));
    }
    // The number ties the run to its outcome. If run 1 is still going when a retry starts run 2,
    // watch() later finds 1 against 2 and leaves the view alone.
    m_scope->start(watch(this, ++m_generation,
                         BootstrapSequence::runBootstrapSequence(
                             std::move(steps), [self, painted] { return splashOnScreen(self, painted); }, m_scope)),
                   QStringLiteral("bootstrap"));
}

QCoro::Task<void> OskelBootstrapApp::setAsideLostKeys(QPointer<AppContext> context)
{
    // The step runs after a wait, so the context may be gone by then; the run then ends as
    // cancelled.
    if (!context)
        throw CancelledError();
    const int kept = co_await context->localDataProtection().setAsideLostKeys(context->preferences());
    OskelLog::debug(OskelLog::Area::Main, kTag, QStringLiteral("Started over values=") + QString::number(kept),
                    QStringLiteral("key_lost"));
}

QCoro::Task<void> OskelBootstrapApp::splashOnScreen(QPointer<OskelBootstrapApp> view, SharedFuture<void> painted)
{
    // Whatever is queued now (showing the window, laying it out) goes first.
    co_await NextTurn();
    // A view that is not shown has nothing to paint; the steps go on at once.
    if (!view || !view->isVisible())
        co_return;
    // Only the timeout is swallowed, so a splash that does not paint delays the steps but does not
    // fail the start-up.
    try {
        // Resumed from the event loop after the painted frame was flushed.
        co_await Async::withDeadline(awaitFuture(painted), kSplashPaintWaitMillis);
    } catch (const TimeoutError &) {
        OskelLog::debug(OskelLog::Area::Main, kTag, QStringLiteral("Splash not painted yet, starting anyway"), QStringLiteral("splash"));
    }
}

void OskelBootstrapApp::retryBootstrap()
{
    // After success m_splash is null, and another run would call through it in showRunning(). A
    // retry while a run is going is let through and replaces that run.
    if (m_phase == Phase::Succeeded)
        return;
    start();
}

void OskelBootstrapApp::startOver()
{
    if (!startOverOffered())
        return;
    start(true);
}

QCoro::Task<void> OskelBootstrapApp::watch(QPointer<OskelBootstrapApp> view, quint64 generation, QCoro::Task<void> sequence)
{
    // Kept outside the try block so that a failure too passes the check for a replaced run before
    // anything is shown.
    std::exception_ptr failure;
    try {
        co_await std::move(sequence);
    } catch (...) {
        failure = std::current_exception();
    }
    // A view that is gone, or a run that a retry replaced, shows nothing.
    if (!view || view->m_generation != generation)
        co_return;
    if (!failure) {
        view->showRoot();
        co_return;
    }
    bool localKeyLost = false;
    // Rethrown just to learn the type: a lost local key adds the offer to start over, every other
    // failure gives the plain card.
    try {
        std::rethrow_exception(failure);
    } catch (const LocalKeyLostError &) {
        localKeyLost = true;
    } catch (...) {
    }
    view->showFailed(describeError(failure).text, localKeyLost);
}

void OskelBootstrapApp::showRunning()
{
    // The fields change before the signal goes out, so a slot that asks phase(), errorText() or
    // startOverOffered() reads the new state.
    m_phase = Phase::Running;
    m_errorText.clear();
    m_localKeyLost = false;
    m_splash->setInputs(QString::fromLatin1(BootstrapSequence::kSplashStatusText), std::nullopt, {});
    Q_EMIT phaseChanged(m_phase);
}

void OskelBootstrapApp::showFailed(const QString &text, bool localKeyLost)
{
    m_phase = Phase::Failed;
    // Keeps the description of the failure even for a lost key, where the card shows the fixed
    // message instead.
    m_errorText = text;
    m_localKeyLost = localKeyLost;
    const QString status = QString::fromLatin1(BootstrapSequence::kSplashStatusText);
    if (localKeyLost) {
        m_splash->setInputs(status, QString::fromLatin1(kLocalKeyLostText), [this] { retryBootstrap(); },
                            [this] { startOver(); });
    } else {
        m_splash->setInputs(status, text, [this] { retryBootstrap(); });
    }
    Q_EMIT phaseChanged(m_phase);
}

void OskelBootstrapApp::showRoot()
{
    m_phase = Phase::Succeeded;
    m_root = m_rootFactory();
    // The root becomes the current page before the splash is taken out, so the layout has a page
    // to show throughout.
    m_layout->addWidget(m_root);
    m_layout->setCurrentWidget(m_root);
    m_layout->removeWidget(m_splash);
    m_splash->deleteLater();
    // From here on splash() returns null, and retryBootstrap() relies on the phase to keep clear
    // of it.
    m_splash = nullptr;
    m_root->setFocus();
    QCoreApplication::postEvent(this, new QEvent(rootShownEvent()), Qt::LowEventPriority);
    Q_EMIT phaseChanged(m_phase);
}

void OskelBootstrapApp::customEvent(QEvent *event)
{
    // Other custom events go to the base class; the work below belongs to the event posted by
    // showRoot().
    if (event->type() != rootShownEvent())
        return QWidget::customEvent(event);
    OskelLog::debug(OskelLog::Area::Main, kTag, QStringLiteral("Root shown"), QStringLiteral("startup"));
    // The helper process is the context's; this view's wait on its start
    // ends with the view.
    if (const EngineStart start = engineStart())
        m_scope->start(m_scope->interruptible(start()), QStringLiteral("engine_start"));
    else
        m_scope->start(m_scope->interruptible(m_context.desktopOskelHelperClient().start()), QStringLiteral("engine_start"));
}
