#pragma once

#include "core/oskel/oskel_relay_records.h"

// Checks of the directories and pre-key bundles the relay returns: each
// gives its input back, or fails with FormatError when the answer is not the
// one that was asked for or lists a device twice.
namespace OskelDirectoryValidation {

// The directory of `userId` (trimmed): "ok", that user, and each device of
// that user once, with a device id of at least 1.
const OskelDevicesResponse &devicesForUser(const OskelDevicesResponse &response, const QString &userId);
// The directory of `groupId` (trimmed): "ok", that group, no blank member,
// and each device of a member once, with a device id of at least 1.
const OskelGroupDevicesResponse &devicesForGroup(const OskelGroupDevicesResponse &response, const QString &groupId);
// The bundle of exactly the requested device (a non-blank user id and a
// device id above 0).
const OskelPreKeyBundle &preKeyForAddress(const OskelPreKeyBundle &bundle, const OskelAddress &address);

} // namespace OskelDirectoryValidation
