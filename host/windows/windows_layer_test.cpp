// Test program of the Windows layer, run under wine in CI. Key storage is
// compiled into the library but not run here: wine has no persisted CNG keys.

#include "common/ecdsa_der.h"
#include "host_window.h"
#include "package_identity.h"
#include "relay_auth_key_store.h"
#include "single_instance_mutex.h"
#include "taskbar_badge.h"
#include "window_metrics.h"
#include "windows_text.h"

#include <cstdio>
#include <map>
#include <cstring>
#include <string>
#include <vector>

namespace {

int g_failures = 0;

void check(bool ok, const char *what)
{
    std::printf("%s %s\n", ok ? "PASS" : "FAIL", what);
    if (!ok)
        ++g_failures;
}

std::vector<std::uint8_t> bytes(std::initializer_list<int> values)
{
    std::vector<std::uint8_t> out;
    for (int v : values)
        out.push_back(std::uint8_t(v));
    return out;
}

void testText()
{
    using WindowsText::Utf8FromWide;
    check(Utf8FromWide(nullptr).empty(), "null text converts to empty");
    check(Utf8FromWide(L"").empty(), "empty text converts to empty");
    check(Utf8FromWide(L"abc") == "abc", "ASCII text converts");
    check(Utf8FromWide(L"\u00e9\u4e2d") == "\xc3\xa9\xe4\xb8\xad", "other scripts convert to UTF-8");
    const wchar_t unpaired[] = {L'a', wchar_t(0xD800), L'b', 0};
    check(Utf8FromWide(unpaired).empty(), "an unpaired surrogate converts to empty");

    check(WindowsText::CommandLineArgumentsUtf8(L"the_oskel.exe").empty(), "program name alone gives no arguments");
    const auto arguments = WindowsText::CommandLineArgumentsUtf8(L"\"C:\\x\\the_oskel.exe\" one \"two three\" \u00e9");
    check(arguments.size() == 3 && arguments[0] == "one" && arguments[1] == "two three" && arguments[2] == "\xc3\xa9",
          "arguments keep their order and convert to UTF-8");
}

int runSecondInstance()
{
    HANDLE mutex = nullptr;
    const bool acquired = SingleInstanceMutex::AcquireSingleInstanceMutex(&mutex);
    if (mutex)
        CloseHandle(mutex);
    return acquired ? 0 : 1;
}

DWORD startSecondInstance()
{
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring commandLine = L"\"" + std::wstring(path) + L"\" --second-instance";
    STARTUPINFOW startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessW(path, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return 99;
    WaitForSingleObject(process.hProcess, 60000);
    DWORD code = 99;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

void testSingleInstance()
{
    const std::wstring sid = SingleInstanceMutex::CurrentUserSidString();
    check(sid.rfind(L"S-1-", 0) == 0, "the user's SID reads in its string form");
    check(SingleInstanceMutex::MutexName(L"S-1-5-21-1") == L"Global\\TheOskel.Desktop.v1.S-1-5-21-1",
          "the mutex name carries the SID");

    HANDLE first = nullptr;
    check(SingleInstanceMutex::AcquireSingleInstanceMutex(&first) && first, "the first instance acquires the mutex");
    check(startSecondInstance() == 1, "a second process of the same user is refused");
    HANDLE second = nullptr;
    check(!SingleInstanceMutex::AcquireSingleInstanceMutex(&second) && second,
          "a second acquisition is refused and still hands out its handle");
    if (second)
        CloseHandle(second);
    CloseHandle(first);
    check(startSecondInstance() == 0, "once the first instance is gone a new one starts");
}

void testBadgeRules()
{
    struct Case
    {
        std::int32_t count;
        const wchar_t *text;
    };
    const Case cases[] = {{-3, L""}, {0, L""}, {1, L"1"}, {99, L"99"}, {100, L"99+"}, {2147483647, L"99+"}};
    bool ok = true;
    for (const Case &c : cases)
        ok = ok && TaskbarBadge::UnreadBadgeText(c.count) == c.text;
    check(ok, "badge texts");

    TaskbarBadge badge;
    badge.SetUnreadCount(7);
    check(badge.UnreadCount() == 7 && !badge.OverlayIcon(), "without a taskbar the count is only stored");

    HICON icon = TaskbarBadge::CreateBadgeIcon(5);
    if (!icon) {
        std::printf("SKIP badge icon: no screen device context here\n");
        return;
    }
    ICONINFO info;
    bool ok2 = GetIconInfo(icon, &info) != FALSE;
    if (ok2) {
        BITMAP bitmap;
        ok2 = GetObjectW(info.hbmColor, sizeof bitmap, &bitmap) && bitmap.bmWidth == 32 && bitmap.bmHeight == 32;
        DeleteObject(info.hbmColor);
        DeleteObject(info.hbmMask);
    }
    DestroyIcon(icon);
    check(ok2, "the badge icon is 32 by 32");
}

void testPackage()
{
    using PackageIdentity::Result;
    check(PackageIdentity::FromQueryStatus(15700) == Result::NotPackaged
              && PackageIdentity::FromQueryStatus(122) == Result::Packaged
              && PackageIdentity::FromQueryStatus(0) == Result::Unknown
              && PackageIdentity::FromQueryStatus(87) == Result::Unknown,
          "package query statuses");
    check(PackageIdentity::Query() != Result::Packaged, "a plain folder is not a package");
}

void testEncodings()
{
    std::uint8_t value[32];
    std::memset(value, 0x11, sizeof value);
    std::vector<std::uint8_t> out;
    EcdsaDer::encodeDerInteger(value, out);
    check(out.size() == 34 && out[0] == 0x02 && out[1] == 32 && out[2] == 0x11, "a plain 32-byte INTEGER");
    value[0] = 0x80;
    out.clear();
    EcdsaDer::encodeDerInteger(value, out);
    check(out.size() == 35 && out[1] == 33 && out[2] == 0x00 && out[3] == 0x80, "a high bit gets a zero byte");
    value[0] = 0x00;
    value[1] = 0x00;
    value[2] = 0x7F;
    out.clear();
    EcdsaDer::encodeDerInteger(value, out);
    check(out.size() == 32 && out[1] == 30 && out[2] == 0x7F, "leading zero bytes are dropped");
    std::uint8_t zero[32] = {};
    out.clear();
    EcdsaDer::encodeDerInteger(zero, out);
    check(out == bytes({0x02, 0x01, 0x00}), "zero keeps its last byte");

    std::string text;
    check(RelayAuthKeyEncoding::Base64Encode(bytes({'f', 'o', 'o', 'b', 'a'}), &text) && text == "Zm9vYmE=",
          "base64 with padding and no line breaks");
    std::vector<std::uint8_t> digest;
    check(RelayAuthKeyEncoding::Sha256(bytes({'a', 'b', 'c'}), &digest) && digest.size() == 32 && digest[0] == 0xba
              && digest[31] == 0xad,
          "SHA-256 of abc");
    std::string thumbprint;
    check(RelayAuthKeyEncoding::Thumbprint(bytes({'a', 'b', 'c'}), &thumbprint)
              && thumbprint == "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0",
          "thumbprint is base64url of SHA-256 without padding");
}

void testWindowMetrics()
{
    struct Case
    {
        UINT dpi;
        WindowMetrics::Placement expected;
    };
    const Case cases[] = {{96, {10, 10, 1280, 820}}, {120, {12, 12, 1600, 1025}}, {144, {15, 15, 1920, 1230}}};
    bool ok = true;
    for (const Case &c : cases) {
        const auto p = WindowMetrics::ScaleToDpi({10, 10, 1280, 820}, c.dpi);
        ok = ok && p.x == c.expected.x && p.y == c.expected.y && p.width == c.expected.width && p.height == c.expected.height;
    }
    check(ok, "window placement scales with the monitor's DPI");
    check(WindowMetrics::DarkTitleBarFor(DWORD(0)) == std::optional<BOOL>(TRUE)
              && WindowMetrics::DarkTitleBarFor(DWORD(1)) == std::optional<BOOL>(FALSE)
              && WindowMetrics::DarkTitleBarFor(DWORD(7)) == std::optional<BOOL>(FALSE)
              && !WindowMetrics::DarkTitleBarFor(std::nullopt),
          "title bar follows AppsUseLightTheme");
    check(WindowMetrics::DpiNearestTo({10, 10}) >= 96, "the nearest monitor's DPI reads");
}

// An engine without a user interface: its view is a plain child window and
// its first frame comes from a timer.
class FakeEngine : public HostEngine
{
public:
    bool canCreate = true;
    bool hasController = false;
    bool pluginsRegistered = false;
    bool visibleAtRedraw = true;
    HWND view = nullptr;
    std::map<std::string, MethodHandler> handlers;
    std::function<void()> nextFrame;
    std::function<void()> afterFirstFrame;
    EngineProject project;

    bool CreateViewController(int, int, const EngineProject &p) override
    {
        project = p;
        if (!canCreate)
            return false;
        view = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, GetDesktopWindow(), nullptr,
                               GetModuleHandleW(nullptr), nullptr);
        if (!view)
            view = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        hasController = true;
        return view != nullptr;
    }
    void DestroyViewController() override { hasController = false; }
    bool HasViewController() const override { return hasController; }
    HWND ViewWindow() override { return view; }
    bool HandleTopLevelWindowMessage(HWND, UINT, WPARAM, LPARAM, LRESULT *) override { return false; }
    void ReloadSystemFonts() override { }
    void RegisterPlugins() override { pluginsRegistered = true; }
    void SetMethodCallHandler(const std::string &channel, MethodHandler handler) override
    {
        if (handler)
            handlers[channel] = std::move(handler);
        else
            handlers.erase(channel);
    }
    void SetNextFrameCallback(std::function<void()> callback) override { nextFrame = std::move(callback); }
    void ForceRedraw() override
    {
        visibleAtRedraw = IsWindowVisible(GetParent(view)) != FALSE;
        s_engine = this;
        SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR id, DWORD) {
            KillTimer(nullptr, id);
            if (s_engine->nextFrame)
                s_engine->nextFrame();
            if (s_engine->afterFirstFrame)
                s_engine->afterFirstFrame();
        });
    }
    MethodReply Call(const std::string &channel, const std::string &method, const ChannelValue &arguments)
    {
        auto it = handlers.find(channel);
        return it == handlers.end() ? MethodReply::NotImplemented() : it->second(method, arguments);
    }

    static inline FakeEngine *s_engine = nullptr;
};

ChannelValue countArgument(ChannelValue value)
{
    return ChannelMap{{std::string("count"), std::move(value)}};
}

void testHostWindow()
{
    struct Case
    {
        ChannelValue arguments;
        std::int32_t count;
    };
    const Case cases[] = {{countArgument(std::int32_t(7)), 7},
                          {countArgument(std::int64_t(4294967301LL)), 5},
                          {countArgument(std::string("5")), 0},
                          {countArgument(5.0), 0},
                          {ChannelValue(std::int32_t(5)), 0},
                          {ChannelValue(), 0},
                          {ChannelMap{{std::int32_t(1), std::int32_t(5)}}, 0}};
    bool ok = true;
    for (const Case &c : cases)
        ok = ok && HostWindow::ReadUnreadCountArgument(c.arguments) == c.count;
    check(ok, "unread count arguments");

    RelayAuthKeyStore keys; // no key storage is opened by these calls
    const auto isFailure = [](const MethodReply &r) {
        return r.kind == MethodReply::Kind::Error && r.code == "oskel_relay_auth_key_failed"
            && r.message == "The device relay-authentication key operation failed.";
    };
    ChannelMap noKey{{std::string("transcript"), std::string("AAAA")}};
    check(isFailure(HostWindow::HandleRelayAuthKeyCall(keys, "sign", std::string("AAAA")))
              && isFailure(HostWindow::HandleRelayAuthKeyCall(keys, "sign", noKey))
              && isFailure(HostWindow::HandleRelayAuthKeyCall(
                  keys, "sign", ChannelMap{{std::string("transcriptB64"), std::int32_t(1)}}))
              && isFailure(HostWindow::HandleRelayAuthKeyCall(keys, "sign", ChannelMap{{std::string("transcriptB64"), std::string()}}))
              && isFailure(HostWindow::HandleRelayAuthKeyCall(
                  keys, "sign", ChannelMap{{std::string("transcriptB64"), std::string(10925, 'A')}})),
          "bad sign arguments answer the one error");
    check(HostWindow::HandleRelayAuthKeyCall(keys, "export", ChannelValue()).kind == MethodReply::Kind::NotImplemented,
          "an unknown key method is not implemented");

    HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!probe) {
        std::printf("SKIP main window: no display to create windows on\n");
        return;
    }
    DestroyWindow(probe);

    FakeEngine failing;
    failing.canCreate = false;
    check(RunHostProgram(failing, {}) == 1 && failing.project.folder == L"data" && !Win32Window::IsClassRegistered(),
          "no engine view: exit code 1 and the window class is gone");

    FakeEngine engine;
    bool shownAfterFrame = false;
    bool secondRefused = false;
    std::wstring titleWithCount;
    MethodReply unknown;
    MethodReply packaged;
    engine.afterFirstFrame = [&] {
        HWND window = GetParent(engine.view);
        shownAfterFrame = IsWindowVisible(window) != FALSE;
        secondRefused = startSecondInstance() == 1;
        engine.Call(HostWindow::kShellChannel, "setUnreadCount", countArgument(std::int32_t(5)));
        wchar_t title[64] = {};
        GetWindowTextW(window, title, 64);
        titleWithCount = title;
        unknown = engine.Call(HostWindow::kShellChannel, "clear", ChannelValue());
        packaged = engine.Call(HostWindow::kShellChannel, "isPackaged", ChannelValue());
        PostMessageW(window, WM_CLOSE, 0, 0);
    };
    const int code = RunHostProgram(engine, {"one", "two"});
    check(code == 0, "closing the window ends the program with exit code 0");
    check(engine.pluginsRegistered && engine.project.folder == L"data" && engine.project.entrypointArguments.size() == 2,
          "the engine gets the project, its arguments and the plug-ins");
    check(!engine.visibleAtRedraw && shownAfterFrame, "the window is hidden until the engine's first frame");
    check(secondRefused, "a second instance is refused while the program runs");
    check(titleWithCount == L"The Oskel (5)", "the title carries the unread count");
    check(unknown.kind == MethodReply::Kind::NotImplemented, "an unknown shell method is not implemented");
    check(packaged.kind == MethodReply::Kind::Success && std::get<bool>(packaged.value.value) == false,
          "isPackaged answers false from a plain folder");
    check(engine.handlers.empty() && !engine.hasController, "closing removes the channels and the engine");
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc > 1 && std::wstring(argv[1]) == L"--second-instance")
        return runSecondInstance();
    testText();
    testSingleInstance();
    testBadgeRules();
    testPackage();
    testEncodings();
    testWindowMetrics();
    testHostWindow();
    std::printf("%d failure(s)\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
