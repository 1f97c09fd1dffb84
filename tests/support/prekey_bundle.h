#pragma once

#include "core/oskel/oskel_models.h"

namespace TestSupport {

// The bundle the relay would serve for a device's own pre-key upload, with
// its one-time pre-key at `oneTimeIndex` (none when negative).
inline OskelPreKeyBundle bundleFromUpload(const OskelPreKeyUpload &upload, int oneTimeIndex = 0)
{
    OskelPreKeyBundle bundle;
    bundle.address = upload.identity.address;
    bundle.registrationId = upload.identity.registrationId;
    bundle.identityPublicKeyB64 = upload.identity.identityPublicKeyB64;
    bundle.signedPreKey = upload.signedPreKey;
    bundle.kyberPreKey = upload.kyberPreKey;
    if (oneTimeIndex >= 0)
        bundle.oneTimePreKey = upload.oneTimePreKeys.at(oneTimeIndex);
    return bundle;
}

} // namespace TestSupport
