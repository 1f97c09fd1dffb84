#pragma once

#include <QString>
#include <optional>

// The host program's own per-user state directory, outside the application's
// storage root so that a local wipe of the application's data leaves it:
// $XDG_STATE_HOME/the_oskel-host (default ~/.local/state/the_oskel-host).
namespace HostStateDirectory {

// Creates the directory (mode 0700) when missing and checks it: a real
// directory, not a link, owned by this user, closed to group and others.
// Absent when the user's home cannot be found or a check fails.
std::optional<QString> ensure();

// True when the entry open on `fd` is a regular file owned by this user with
// no group or other permission bits.
bool isPrivateRegularFile(int fd);

} // namespace HostStateDirectory
