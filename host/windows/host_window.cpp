#include "host_window.h"

#include "package_identity.h"
#include "single_instance_mutex.h"

#include <objbase.h>

#include <cstdio>
#include <io.h>
#include <iostream>

HostWindow::HostWindow(HostEngine &engine, EngineProject project) : m_engine(engine), m_project(std::move(project)) { }

HostWindow::~HostWindow()
{
    OnDestroy();
}

bool HostWindow::OnCreate()
{
    if (!Win32Window::OnCreate())
        return false;
    const RECT frame = GetClientArea();
    if (!m_engine.CreateViewController(frame.right - frame.left, frame.bottom - frame.top, m_project))
        return false;
    m_engine.RegisterPlugins();

    m_keyStore = std::make_unique<RelayAuthKeyStore>();
    RelayAuthKeyStore *store = m_keyStore.get();
    m_engine.SetMethodCallHandler(kKeyChannel, [store](const std::string &method, const ChannelValue &arguments) {
        return HandleRelayAuthKeyCall(*store, method, arguments);
    });
    SetChildContent(m_engine.ViewWindow());
    m_engine.SetMethodCallHandler(kShellChannel, [this](const std::string &method, const ChannelValue &arguments) {
        return HandleShellMethodCall(method, arguments);
    });

    ITaskbarList3 *taskbar = nullptr;
    if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                reinterpret_cast<void **>(&taskbar))))
        taskbar = nullptr;
    else
        taskbar->HrInit();
    m_badge.Attach(GetHandle(), taskbar, L"The Oskel");

    m_engine.SetNextFrameCallback([this] { Show(); });
    m_engine.ForceRedraw();
    return true;
}

void HostWindow::OnDestroy()
{
    m_engine.SetMethodCallHandler(kKeyChannel, {});
    m_keyStore.reset();
    m_engine.SetMethodCallHandler(kShellChannel, {});
    m_badge.Detach();
    if (m_engine.HasViewController())
        m_engine.DestroyViewController();
}

LRESULT HostWindow::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (m_engine.HasViewController()) {
        LRESULT result = 0;
        if (m_engine.HandleTopLevelWindowMessage(window, message, wparam, lparam, &result))
            return result;
    }
    if (message == WM_FONTCHANGE && m_engine.HasViewController())
        m_engine.ReloadSystemFonts();
    return Win32Window::HandleMessage(window, message, wparam, lparam);
}

MethodReply HostWindow::HandleShellMethodCall(const std::string &method, const ChannelValue &arguments)
{
    if (method == "isPackaged") {
        switch (PackageIdentity::Query()) {
        case PackageIdentity::Result::Packaged:
            return MethodReply::Success(true);
        case PackageIdentity::Result::NotPackaged:
            return MethodReply::Success(false);
        case PackageIdentity::Result::Unknown:
            break;
        }
        return MethodReply::Error("update_channel_unavailable", "Could not identify this Windows installation.");
    }
    if (method == "setUnreadCount") {
        m_badge.SetUnreadCount(ReadUnreadCountArgument(arguments));
        return MethodReply::Success();
    }
    return MethodReply::NotImplemented();
}

std::int32_t HostWindow::ReadUnreadCountArgument(const ChannelValue &arguments)
{
    const ChannelValue *count = arguments.Find("count");
    if (!count)
        return 0;
    if (const auto *small = std::get_if<std::int32_t>(&count->value))
        return *small;
    if (const auto *large = std::get_if<std::int64_t>(&count->value))
        return std::int32_t(std::uint32_t(std::uint64_t(*large) & 0xFFFFFFFFu));
    return 0;
}

MethodReply HostWindow::HandleRelayAuthKeyCall(RelayAuthKeyStore &store, const std::string &method,
                                               const ChannelValue &arguments)
{
    const MethodReply failure =
        MethodReply::Error("oskel_relay_auth_key_failed", "The device relay-authentication key operation failed.");
    if (method == "getOrCreateKey") {
        std::string spki;
        std::string thumbprint;
        if (!store.ExportPublicKey(&spki, &thumbprint))
            return failure;
        return MethodReply::Success(ChannelMap{{std::string("algorithm"), std::string("P-256")},
                                               {std::string("publicKeySpkiB64"), spki},
                                               {std::string("thumbprint"), thumbprint}});
    }
    if (method == "sign") {
        const ChannelValue *transcript = arguments.Find("transcriptB64");
        const auto *text = transcript ? std::get_if<std::string>(&transcript->value) : nullptr;
        std::string signature;
        if (!text || !store.Sign(*text, &signature))
            return failure;
        return MethodReply::Success(signature);
    }
    return MethodReply::NotImplemented();
}

void OpenDebugConsole()
{
    if (!AllocConsole())
        return;
    FILE *stream = nullptr;
    if (freopen_s(&stream, "CONOUT$", "w", stdout) != 0)
        _dup2(_fileno(stdout), 1);
    if (freopen_s(&stream, "CONOUT$", "w", stderr) != 0)
        _dup2(_fileno(stdout), 2);
    std::ios::sync_with_stdio();
}

int RunHostProgram(HostEngine &engine, std::vector<std::string> arguments)
{
    HANDLE mutex = nullptr;
    if (!SingleInstanceMutex::AcquireSingleInstanceMutex(&mutex)) {
        if (mutex)
            CloseHandle(mutex);
        return 1;
    }
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent())
        OpenDebugConsole();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    EngineProject project;
    project.entrypointArguments = std::move(arguments);
    auto window = std::make_unique<HostWindow>(engine, std::move(project));
    if (!window->Create(L"The Oskel", {10, 10}, {1280, 820})) {
        window.reset();
        CoUninitialize();
        CloseHandle(mutex);
        return 1;
    }
    window->SetQuitOnClose(true);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    CoUninitialize();
    window.reset();
    CloseHandle(mutex);
    return 0;
}
