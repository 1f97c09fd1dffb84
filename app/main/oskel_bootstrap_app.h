#pragma once

#include "main/bootstrap_sequence.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>

class OskelSplashScreen;
class QStackedLayout;

// The first view of the process: the splash while the start-up runs (at
// least 1,700 ms), the splash's error card with a retry when it fails, and
// the root application in its place once it succeeds.
class OskelBootstrapApp : public QWidget
{
    Q_OBJECT

public:
    enum class Phase { Running, Failed, Succeeded };
    using RootFactory = std::function<QWidget *()>;
    using StepsFactory = std::function<std::vector<BootstrapStep>()>;

    // By default the standard steps and the application's root view.
    explicit OskelBootstrapApp(StepsFactory steps = {}, RootFactory root = {}, QWidget *parent = nullptr);

    Phase phase() const { return m_phase; }
    // The failure's text form while failed.
    QString errorText() const { return m_errorText; }
    OskelSplashScreen *splash() const { return m_splash; }
    QWidget *root() const { return m_root; }

    // Runs the whole start-up again from its first step, with a fresh minimum.
    void retryBootstrap();

Q_SIGNALS:
    void phaseChanged(OskelBootstrapApp::Phase phase);

private:
    void start();
    void showRunning();
    void showFailed(const QString &text);
    void showRoot();
    static QCoro::Task<void> watch(QPointer<OskelBootstrapApp> view, quint64 generation, QCoro::Task<void> sequence);

    StepsFactory m_steps;
    RootFactory m_rootFactory;
    QStackedLayout *m_layout;
    OskelSplashScreen *m_splash;
    QPointer<QWidget> m_root;
    Phase m_phase = Phase::Running;
    QString m_errorText;
    quint64 m_generation = 0;
};
