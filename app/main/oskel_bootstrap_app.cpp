#include "main/oskel_bootstrap_app.h"

#include "core/errors.h"
#include "main/ardentors_marsk_app.h"
#include "widgets/oskel_splash_screen.h"

#include <QLocale>
#include <QStackedLayout>

namespace {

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

OskelBootstrapApp::OskelBootstrapApp(StepsFactory steps, RootFactory root, QWidget *parent)
    : QWidget(parent)
    , m_steps(steps ? std::move(steps) : StepsFactory(&BootstrapSequence::standardSteps))
    , m_rootFactory(root ? std::move(root) : RootFactory([] { return new ArdentorsMarskApp; }))
    , m_layout(new QStackedLayout(this))
    , m_splash(new OskelSplashScreen(QString::fromLatin1(BootstrapSequence::kSplashStatusText)))
{
    setObjectName(QStringLiteral("OskelBootstrapApp"));
    setPalette(standardDarkPalette());
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->addWidget(m_splash);
    start();
}

void OskelBootstrapApp::start()
{
    showRunning();
    watch(this, ++m_generation, BootstrapSequence::runBootstrapSequence(m_steps()));
}

void OskelBootstrapApp::retryBootstrap()
{
    if (m_phase == Phase::Succeeded)
        return;
    start();
}

QCoro::Task<void> OskelBootstrapApp::watch(QPointer<OskelBootstrapApp> view, quint64 generation, QCoro::Task<void> sequence)
{
    std::exception_ptr failure;
    try {
        co_await std::move(sequence);
    } catch (...) {
        failure = std::current_exception();
    }
    // A view that is gone, or a run that a retry replaced, shows nothing.
    if (!view || view->m_generation != generation)
        co_return;
    if (failure)
        view->showFailed(describeError(failure).text);
    else
        view->showRoot();
}

void OskelBootstrapApp::showRunning()
{
    m_phase = Phase::Running;
    m_errorText.clear();
    m_splash->setInputs(QString::fromLatin1(BootstrapSequence::kSplashStatusText), std::nullopt, {});
    Q_EMIT phaseChanged(m_phase);
}

void OskelBootstrapApp::showFailed(const QString &text)
{
    m_phase = Phase::Failed;
    m_errorText = text;
    m_splash->setInputs(QString::fromLatin1(BootstrapSequence::kSplashStatusText), text, [this] { retryBootstrap(); });
    Q_EMIT phaseChanged(m_phase);
}

void OskelBootstrapApp::showRoot()
{
    m_phase = Phase::Succeeded;
    m_root = m_rootFactory();
    m_layout->addWidget(m_root);
    m_layout->setCurrentWidget(m_root);
    m_layout->removeWidget(m_splash);
    m_splash->deleteLater();
    m_splash = nullptr;
    m_root->setFocus();
    Q_EMIT phaseChanged(m_phase);
}
