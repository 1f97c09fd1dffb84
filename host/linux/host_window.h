#pragma once

#include <QMainWindow>
#include <QStringList>
#include <memory>

class BinaryMessenger;
class LinuxHostShell;
class RelayAuthKeyStore;
class RelayAuthKeyChannel;
class ShellChannel;

// The main window: registers the two channels, starts the application inside
// itself and shows itself once the application has built its first screen.
// Closing it removes the channels and the badge, in that order.
class HostWindow : public QMainWindow
{
    Q_OBJECT

public:
    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 820;

    // The channels are registered on `messenger`, which the application in
    // the window is handed too; it must outlive the application.
    HostWindow(QStringList arguments, BinaryMessenger &messenger, QWidget *parent = nullptr);
    ~HostWindow() override;

    // Registers the channels and starts the application; the window shows
    // itself on the next turn of the event loop.
    void create();

    // Shows the window in front, restored if minimised (a second start of
    // the program asks for it); the desktop may still decline the focus.
    void bringForward();

    // The road between this window's channels and the application in it.
    BinaryMessenger &messenger() { return m_messenger; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void tearDown();

    QStringList m_arguments;
    BinaryMessenger &m_messenger;
    std::unique_ptr<LinuxHostShell> m_shell;
    std::shared_ptr<RelayAuthKeyStore> m_keyStore;
    std::unique_ptr<RelayAuthKeyChannel> m_keyChannel;
    std::unique_ptr<ShellChannel> m_shellChannel;
};
