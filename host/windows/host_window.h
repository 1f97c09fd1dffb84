#pragma once

#include "host_engine.h"
#include "relay_auth_key_store.h"
#include "taskbar_badge.h"
#include "win32_window.h"

#include <memory>

// The main window: hosts the engine's view, registers the plug-ins and the
// two channels ("the_oskel/windows_shell" and "the_oskel/relay_auth_key"),
// keeps the unread badge, and shows itself after the engine's first frame.
class HostWindow : public Win32Window
{
public:
    static constexpr const char *kShellChannel = "the_oskel/windows_shell";
    static constexpr const char *kKeyChannel = "the_oskel/relay_auth_key";

    HostWindow(HostEngine &engine, EngineProject project);
    ~HostWindow() override;

    MethodReply HandleShellMethodCall(const std::string &method, const ChannelValue &arguments);
    const TaskbarBadge &Badge() const { return m_badge; }

    // The "count" of a setUnreadCount call; 0 for anything malformed.
    static std::int32_t ReadUnreadCountArgument(const ChannelValue &arguments);
    static MethodReply HandleRelayAuthKeyCall(RelayAuthKeyStore &store, const std::string &method,
                                              const ChannelValue &arguments);

protected:
    LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
    bool OnCreate() override;
    void OnDestroy() override;

private:
    HostEngine &m_engine;
    EngineProject m_project;
    std::unique_ptr<RelayAuthKeyStore> m_keyStore;
    TaskbarBadge m_badge;
};

// A console for a program that runs under a debugger without one.
void OpenDebugConsole();

// The program's start to its end: exit code 1 when another instance of this
// user runs or the window cannot be created, 0 once the window has closed.
int RunHostProgram(HostEngine &engine, std::vector<std::string> arguments);
