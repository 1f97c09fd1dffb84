#pragma once

#include "core/json/json_codec.h"
#include "core/timestamp.h"

#include <QString>

// One recorded trust decision about a peer device: the peer's identity key
// and the safety number shown for it when the user approved it (or accepted
// its link or message request). Kept as JSON text in secure storage.
struct OskelVerifiedDevice
{
    QString userId;
    qint64 deviceId = 0;
    QString identityPublicKeyB64;
    QString displayableFingerprint;
    QString scannableFingerprintB64;
    Timestamp verifiedAt; // local time

    // Exactly the six members in this order; "verifiedAt" as local ISO-8601
    // with fractional seconds and no zone.
    Json toJson() const;
    // Text members may be absent (""); "deviceId" is an integer or decimal
    // text (FormatError otherwise); an absent or unreadable "verifiedAt" is
    // the epoch. OskelTypeError when `json` is not an object.
    static OskelVerifiedDevice fromJson(const Json &json);
};
