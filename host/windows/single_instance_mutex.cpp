#include "single_instance_mutex.h"

#include <sddl.h>

#include <vector>

namespace SingleInstanceMutex {

std::wstring MutexName(const std::wstring &sidString)
{
    return L"Global\\TheOskel.Desktop.v1." + sidString;
}

std::wstring CurrentUserSidString()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return std::wstring();
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) {
        CloseHandle(token);
        return std::wstring();
    }
    std::vector<BYTE> buffer(size, 0);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        CloseHandle(token);
        return std::wstring();
    }
    CloseHandle(token);
    const auto *user = reinterpret_cast<const TOKEN_USER *>(buffer.data());
    wchar_t *text = nullptr;
    if (!ConvertSidToStringSidW(user->User.Sid, &text))
        return std::wstring();
    std::wstring sid(text);
    LocalFree(text);
    return sid;
}

bool AcquireSingleInstanceMutex(HANDLE *mutex)
{
    *mutex = nullptr;
    const std::wstring sid = CurrentUserSidString();
    if (sid.empty())
        return false;
    *mutex = CreateMutexW(nullptr, TRUE, MutexName(sid).c_str());
    return *mutex != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
}

} // namespace SingleInstanceMutex
