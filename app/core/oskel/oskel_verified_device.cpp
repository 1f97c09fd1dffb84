/*
 * Turns a trust record into a JSON object and back, using the same member names in both directions
 * so that what toJson() writes fromJson() can read.
 */
#include "core/oskel/oskel_verified_device.h"

#include "core/oskel/oskel_models.h"

Json OskelVerifiedDevice::toJson() const
{
    Json out = Json::object();
    out["userId"] = JsonCodec::str(userId);
    out["deviceId"] = deviceId;
    out["identityPublicKeyB64"] = JsonCodec::str(identityPublicKeyB64);
    out["displayableFingerprint"] = JsonCodec::str(displayableFingerprint);
    out["scannableFingerprintB64"] = JsonCodec::str(scannableFingerprintB64);
    out["verifiedAt"] = JsonCodec::str(verifiedAt.toLocal().toIso8601());
    return out;
}

OskelVerifiedDevice OskelVerifiedDevice::fromJson(const Json &json)
{
    OskelJson::requireObject(json, "OskelVerifiedDevice");
    OskelVerifiedDevice record;
    record.userId = OskelJson::readText(json, "userId");
    record.deviceId = OskelJson::readInteger(json, "deviceId");
    record.identityPublicKeyB64 = OskelJson::readText(json, "identityPublicKeyB64");
    record.displayableFingerprint = OskelJson::readText(json, "displayableFingerprint");
    record.scannableFingerprintB64 = OskelJson::readText(json, "scannableFingerprintB64");
    const auto time = json.find("verifiedAt");
    std::optional<Timestamp> parsed;
    // The type is tested first, so a number or null here leaves `parsed` empty instead of being
    // converted. The record then still loads, with the epoch as its time, and the key and
    // fingerprints stay usable.
    if (time != json.end() && time->is_string())
        parsed = Timestamp::tryParse(JsonCodec::toQString(*time));
    record.verifiedAt = parsed.value_or(Timestamp::epoch());
    return record;
}
