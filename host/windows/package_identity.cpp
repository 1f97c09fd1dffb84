#include "package_identity.h"

#include <windows.h>

namespace PackageIdentity {

namespace {
constexpr long kNoPackage = 15700; // APPMODEL_ERROR_NO_PACKAGE
using FamilyNameQuery = LONG(WINAPI *)(UINT32 *, PWSTR);
} // namespace

Result FromQueryStatus(long status)
{
    if (status == kNoPackage)
        return Result::NotPackaged;
    if (status == ERROR_INSUFFICIENT_BUFFER)
        return Result::Packaged;
    return Result::Unknown;
}

Result Query()
{
    // Looked up at run time: the export exists from Windows 8 on.
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto query = kernel ? reinterpret_cast<FamilyNameQuery>(
                     reinterpret_cast<void *>(GetProcAddress(kernel, "GetCurrentPackageFamilyName")))
                        : nullptr;
    if (!query)
        return Result::Unknown;
    UINT32 length = 0;
    return FromQueryStatus(query(&length, nullptr));
}

} // namespace PackageIdentity
