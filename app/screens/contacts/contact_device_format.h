#pragma once

#include "core/oskel/oskel_models.h"
#include "core/timestamp.h"

#include <QString>

// The texts a contact's device card shows: the safety number in groups, the
// time a device was verified, the shortened identity key and the payload of
// the safety-number QR code.
namespace ContactDeviceFormat {

// White space removed, then groups of five characters from the start (the
// last may be shorter) joined with single spaces; a text that is nothing
// but white space comes back unchanged.
QString formatFingerprint(const QString &text);
// "MM/DD/YYYY h:mm AM" on the local clock (hour 0 shows as 12).
QString formatVerifiedAt(const Timestamp &time);
// Trimmed; longer than 24 characters: the first 12, "…" and the last 12.
QString shortIdentityKey(const QString &key);
// {"userId","deviceId","scannableFingerprintB64"} as compact JSON text.
QString qrPayload(const OskelAddress &address, const OskelFingerprint &fingerprint);

} // namespace ContactDeviceFormat
