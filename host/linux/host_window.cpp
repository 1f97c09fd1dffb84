#include "linux/host_window.h"

#include "linux/device_key_vault.h"
#include "linux/host_state_directory.h"
#include "linux/linux_host_shell.h"
#include "linux/program_identity.h"
#include "linux/relay_auth_key_store.h"
#include "main/oskel_app_entry.h"
#include "relay_auth_key_channel.h"
#include "shell_channel.h"

#include <QCloseEvent>
#include <QTimer>

HostWindow::HostWindow(QStringList arguments, BinaryMessenger &messenger, QWidget *parent)
    : QMainWindow(parent), m_arguments(std::move(arguments)), m_messenger(messenger),
      m_shell(std::make_unique<LinuxHostShell>())
{
}

HostWindow::~HostWindow()
{
    tearDown();
}

void HostWindow::create()
{
    setWindowTitle(LinuxHostShell::kBaseTitle);
    setWindowIcon(ProgramIdentity::icon());
    move(10, 10);
    resize(kWidth, kHeight);

    const auto stateDirectory = HostStateDirectory::ensure();
    m_keyStore = std::make_shared<RelayAuthKeyStore>(stateDirectory ? DeviceKeyVault::choose(*stateDirectory) : nullptr);
    m_keyChannel = std::make_unique<RelayAuthKeyChannel>(m_keyStore, m_messenger);
    m_shellChannel = std::make_unique<ShellChannel>(*m_shell, m_messenger);
    m_shell->attachWindow(this);

    OskelApp::start(this, m_arguments, m_messenger);
    QTimer::singleShot(0, this, [this] {
        if (m_shellChannel)
            show();
    });
}

void HostWindow::bringForward()
{
    if (!m_shellChannel)
        return;
    if (isMinimized())
        setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

void HostWindow::closeEvent(QCloseEvent *event)
{
    tearDown();
    QMainWindow::closeEvent(event);
}

void HostWindow::tearDown()
{
    // No channel call arrives once the channels are gone.
    m_keyChannel.reset();
    m_keyStore.reset();
    m_shellChannel.reset();
    m_shell->detachWindow();
}
