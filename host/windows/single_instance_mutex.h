#pragma once

#include <windows.h>

#include <string>

// One running instance per Windows user, across every logon session: a named
// mutex in the global namespace whose name carries the user's SID.
namespace SingleInstanceMutex {

// "Global\TheOskel.Desktop.v1." followed by the SID in its string form.
std::wstring MutexName(const std::wstring &sidString);

// The current process user's SID in string form; empty when the token or
// the SID cannot be read.
std::wstring CurrentUserSidString();

// Creates and owns the per-user mutex. The handle is stored in `mutex` also
// when the mutex existed already; true only when this is the one instance.
bool AcquireSingleInstanceMutex(HANDLE *mutex);

} // namespace SingleInstanceMutex
