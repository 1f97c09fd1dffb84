#pragma once

#include "core/oskel/oskel_models.h"

// One element of a send request: one ciphertext for one device.
// JSON: {"destination": <address>, "ciphertext": <ciphertext>}.
struct OskelOutboundEnvelope
{
    OskelAddress destination;
    OskelCiphertext ciphertext;

    static OskelOutboundEnvelope fromJson(const Json &json)
    {
        OskelJson::requireObject(json, "OskelOutboundEnvelope");
        return {OskelAddress::fromJson(OskelJson::readObject(json, "destination")),
                OskelCiphertext::fromJson(OskelJson::readObject(json, "ciphertext"))};
    }
    Json toJson() const { return Json{{"destination", destination.toJson()}, {"ciphertext", ciphertext.toJson()}}; }
};
