#pragma once

#include "core/async/completer.h"
#include "core/async/task_scope.h"
#include "main/bootstrap_sequence.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>

class AppContext;
class OskelSplashScreen;
class QStackedLayout;

// The first view of the process: the splash while the start-up runs (at
// least 1,700 ms), the splash's error card with a retry when it fails, and
// the root application in its place once it succeeds.
//
// When the start-up fails because a local key of the stores is gone
// (LocalKeyLostError), the card says so in plain words and, besides the
// retry, offers to start over on this device: once confirmed, every value
// sealed under the lost key is set aside (kept, never deleted) and the whole
// start-up runs again, as on a fresh installation.
//
// The minimum splash time starts with the view; the steps start once the
// splash is on screen (when the view is shown), so the window never waits
// for the stores. Once the root has been shown, the Signal-protocol helper
// is started in the background so the first engine request need not wait
// for it.
class OskelBootstrapApp : public QWidget
{
    Q_OBJECT

public:
    enum class Phase { Running, Failed, Succeeded };
    using RootFactory = std::function<QWidget *()>;
    using StepsFactory = std::function<std::vector<BootstrapStep>()>;
    using EngineStart = std::function<QCoro::Task<void>()>;

    // How long the steps wait for a shown splash to paint before they start
    // anyway (a window that is never exposed, say).
    static constexpr qint64 kSplashPaintWaitMillis = 300;
    // The card's message when a local key is gone.
    static constexpr auto kLocalKeyLostText = "The local key that protects your data on this device is gone, so The "
                                              "Oskel cannot open that data any more.";

    // Started once the root has been shown; a failure is only logged. Empty
    // by default: the context's helper process is started; tests put their
    // own start here.
    static EngineStart &engineStart();

    // By default the standard steps and the application's root view, both
    // over `context`, which must outlive the view.
    explicit OskelBootstrapApp(AppContext &context, StepsFactory steps = {}, RootFactory root = {},
                               QWidget *parent = nullptr);
    ~OskelBootstrapApp() override;

    AppContext &context() const { return m_context; }
    Phase phase() const { return m_phase; }
    // The failure's text form while failed.
    QString errorText() const { return m_errorText; }
    // Whether the failed start-up offers to start over (a local key is gone).
    bool startOverOffered() const { return m_phase == Phase::Failed && m_localKeyLost; }
    OskelSplashScreen *splash() const { return m_splash; }
    QWidget *root() const { return m_root; }

    // Runs the whole start-up again from its first step, with a fresh minimum.
    void retryBootstrap();
    // While a start-up that failed over a lost local key shows: sets aside
    // what was sealed under it, then runs the whole start-up again.
    void startOver();
    // Ends the start-up's and the root's background work (at their next
    // guarded wait) and completes once none runs: before the context closes.
    QCoro::Task<void> close();

Q_SIGNALS:
    void phaseChanged(OskelBootstrapApp::Phase phase);

protected:
    void customEvent(QEvent *event) override;

private:
    void start(bool startingOver = false);
    void showRunning();
    void showFailed(const QString &text, bool localKeyLost);
    void showRoot();
    static QCoro::Task<void> watch(QPointer<OskelBootstrapApp> view, quint64 generation, QCoro::Task<void> sequence);
    static QCoro::Task<void> splashOnScreen(QPointer<OskelBootstrapApp> view, SharedFuture<void> painted);
    static QCoro::Task<void> setAsideLostKeys(QPointer<AppContext> context);

    AppContext &m_context;
    StepsFactory m_steps;
    RootFactory m_rootFactory;
    QStackedLayout *m_layout;
    OskelSplashScreen *m_splash;
    QPointer<QWidget> m_root;
    Phase m_phase = Phase::Running;
    QString m_errorText;
    bool m_localKeyLost = false;
    quint64 m_generation = 0;
    // Completed by the splash's next paint; renewed by every run.
    Completer<void> m_splashPainted;
    // The start-up's work: the run, its background step and the helper's
    // start. Shared with the run, which outlives a view that goes; the view
    // cancels it when it goes.
    const std::shared_ptr<TaskScope> m_scope = std::make_shared<TaskScope>(QStringLiteral("Startup"));
};
