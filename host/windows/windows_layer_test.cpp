// Test program of the Windows layer, run under wine in CI. Key storage is
// compiled into the library but not run here: wine has no persisted CNG keys.

#include "common/ecdsa_der.h"
#include "package_identity.h"
#include "relay_auth_key_store.h"
#include "single_instance_mutex.h"
#include "taskbar_badge.h"
#include "window_metrics.h"
#include "windows_text.h"

#include <cstdio>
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
    std::printf("%d failure(s)\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
