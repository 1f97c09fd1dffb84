#pragma once

#include "core/errors.h"
#include "core/json/json_codec.h"

#include <QList>
#include <QString>
#include <optional>

// The records shared by the relay interface and the helper-process protocol.
// Each has fromJson (from a JSON object) and toJson (exactly its members, in
// order). Readers: a text member takes the value's text form ("" when absent
// or null); an integer member takes a JSON integer or decimal text, anything
// else raises FormatError; an object member that is not an object and a list
// member that is neither absent, null nor a list raise OskelTypeError.

// A member of the wrong JSON shape (an object or list expected).
class OskelTypeError : public OskelError
{
public:
    using OskelError::OskelError;
    QString textForm() const override { return QStringLiteral("TypeError: ") + message(); }
    QString typeName() const override { return QStringLiteral("TypeError"); }
};

namespace OskelJson {
// The text form of a value: a string as it is, null as "", anything else
// (numbers included) as its JSON encoding.
QString textForm(const Json &value);
QString readText(const Json &object, const char *key);
qint64 readInteger(const Json &object, const char *key);
const Json &readObject(const Json &object, const char *key);
// An absent or null member gives an empty list.
Json readList(const Json &object, const char *key);
// Throws OskelTypeError unless `value` is an object.
void requireObject(const Json &value, const char *record);
} // namespace OskelJson

struct OskelAddress
{
    QString userId;
    qint64 deviceId = 0;

    static OskelAddress fromJson(const Json &json);
    Json toJson() const;
};

struct OskelCiphertext
{
    QString messageType;
    QString ciphertextB64;

    static OskelCiphertext fromJson(const Json &json);
    Json toJson() const;
};

struct OskelInboundEnvelope
{
    QString envelopeId;
    OskelAddress source;
    OskelCiphertext ciphertext;
    qint64 serverTimestampMs = 0;

    static OskelInboundEnvelope fromJson(const Json &json);
    Json toJson() const;
};

struct OskelDeviceIdentity
{
    OskelAddress address;
    qint64 registrationId = 0;
    QString identityPublicKeyB64;

    static OskelDeviceIdentity fromJson(const Json &json);
    Json toJson() const;
};

struct OskelFingerprint
{
    QString displayable;
    QString scannableFingerprintB64;

    static OskelFingerprint fromJson(const Json &json);
    Json toJson() const;
};

// The signed elliptic-curve pre-key.
struct OskelSignedPreKey
{
    qint64 keyId = 0;
    QString publicKeyB64;
    QString signatureB64;
    qint64 generatedAtMs = 0;

    static OskelSignedPreKey fromJson(const Json &json);
    Json toJson() const;
};

// The signed post-quantum pre-key: the same members as the signed pre-key.
struct OskelKyberPreKey
{
    qint64 keyId = 0;
    QString publicKeyB64;
    QString signatureB64;
    qint64 generatedAtMs = 0;

    static OskelKyberPreKey fromJson(const Json &json);
    Json toJson() const;
};

struct OskelOneTimePreKey
{
    qint64 keyId = 0;
    QString publicKeyB64;

    static OskelOneTimePreKey fromJson(const Json &json);
    Json toJson() const;
};

// What the engine generates and the device posts to the relay.
struct OskelPreKeyUpload
{
    OskelDeviceIdentity identity;
    OskelSignedPreKey signedPreKey;
    OskelKyberPreKey kyberPreKey;
    QList<OskelOneTimePreKey> oneTimePreKeys;

    static OskelPreKeyUpload fromJson(const Json &json);
    Json toJson() const;
};

// One remote device's published keys; "oneTimePreKey" is left out when absent.
struct OskelPreKeyBundle
{
    OskelAddress address;
    qint64 registrationId = 0;
    QString identityPublicKeyB64;
    OskelSignedPreKey signedPreKey;
    OskelKyberPreKey kyberPreKey;
    std::optional<OskelOneTimePreKey> oneTimePreKey;

    static OskelPreKeyBundle fromJson(const Json &json);
    Json toJson() const;
};
