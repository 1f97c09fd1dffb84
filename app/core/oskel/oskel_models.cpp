/*
 * Converts the Oskel records between JSON and C++ values. Reading first checks that the value is
 * an object, then takes its fields through a few shared readers; nested records use their own
 * fromJson, so an error deep inside ends the whole read. Text is read leniently, whereas integers
 * and nested objects must be present and well formed. Writing uses the same key names, so the
 * output can be read back.
 */
#include "core/oskel/oskel_models.h"

namespace OskelJson {

// Other kinds of value become their JSON text, so the number 42 reads as "42" and true as "true".
QString textForm(const Json &value)
{
    if (value.is_string())
        return JsonCodec::toQString(value);
    if (value.is_null())
        return QString();
    return JsonCodec::encodeToString(value);
}

// A missing key, a null and an empty string all come out empty. Callers that need a value must
// test for that themselves, as eligible() does with the envelope id.
QString readText(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it == object.end() ? QString() : textForm(*it);
}

namespace {
qint64 parseDecimal(const QString &text, const char *key)
{
    // Optional sign and decimal digits only; no white space, no other base.
    bool ok = !text.isEmpty();
    // isDigit() also accepts digits of other scripts, so the test below 128 limits them to 0-9. A
    // sign counts only in first place with something after it: "-12" and "+7" pass, while "-",
    // "1-2" and " 5" fail.
    for (qsizetype i = 0; ok && i < text.size(); ++i) {
        const QChar c = text.at(i);
        ok = c.isDigit() ? c.unicode() < 128 : (i == 0 && (c == u'-' || c == u'+') && text.size() > 1);
    }
    // The character test doesn't limit the size. "9223372036854775808" gets this far, then
    // toLongLong() clears ok and the error below is thrown.
    const qint64 value = ok ? text.toLongLong(&ok, 10) : 0;
    if (!ok)
        throw FormatError(QStringLiteral("Invalid integer for \"%1\"").arg(QLatin1String(key)));
    return value;
}
} // namespace

qint64 readInteger(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it != object.end()) {
        // is_number_integer() is true for unsigned numbers as well, so they are excluded here and
        // get their own range check next.
        if (it->is_number_integer() && !it->is_number_unsigned())
            return it->get<qint64>();
        // A larger value would turn negative in the cast, so it falls through to the error
        // instead.
        if (it->is_number_unsigned() && it->get<quint64>() <= quint64(std::numeric_limits<qint64>::max()))
            return qint64(it->get<quint64>());
        if (it->is_string())
            return parseDecimal(JsonCodec::toQString(*it), key);
    }
    // A missing key, null, true and a fraction such as 1.5 all end here; there is no default
    // value.
    throw FormatError(QStringLiteral("Invalid integer for \"%1\"").arg(QLatin1String(key)));
}

// The result refers into the argument, so the parent JSON must outlive its use. The callers in
// this code pass it straight to a fromJson.
const Json &readObject(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_object())
        throw OskelTypeError(QStringLiteral("\"%1\" is not an object").arg(QLatin1String(key)));
    return *it;
}

// Returned by value because the missing case has no array to refer to. Absent and null both count
// as an empty list, but another type is an error.
Json readList(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return Json::array();
    if (!it->is_array())
        throw OskelTypeError(QStringLiteral("\"%1\" is not a list").arg(QLatin1String(key)));
    return *it;
}

// Must come before the field readers: find() on a value that isn't an object just finds nothing,
// so text fields would quietly read as empty.
void requireObject(const Json &value, const char *record)
{
    if (!value.is_object())
        throw OskelTypeError(QStringLiteral("%1 is not a JSON object").arg(QLatin1String(record)));
}

} // namespace OskelJson

using namespace OskelJson;

OskelAddress OskelAddress::fromJson(const Json &json)
{
    requireObject(json, "OskelAddress");
    // The values are assigned by position, so their order must follow the members of the struct.
    return {readText(json, "userId"), readInteger(json, "deviceId")};
}

Json OskelAddress::toJson() const
{
    return Json{{"userId", userId.toStdString()}, {"deviceId", deviceId}};
}

OskelCiphertext OskelCiphertext::fromJson(const Json &json)
{
    requireObject(json, "OskelCiphertext");
    return {readText(json, "messageType"), readText(json, "ciphertextB64")};
}

Json OskelCiphertext::toJson() const
{
    return Json{{"messageType", messageType.toStdString()}, {"ciphertextB64", ciphertextB64.toStdString()}};
}

// Only the structure is checked here; limits on the id, sender and ciphertext are left to
// OskelMessageRequests::eligible().
OskelInboundEnvelope OskelInboundEnvelope::fromJson(const Json &json)
{
    requireObject(json, "OskelInboundEnvelope");
    OskelInboundEnvelope envelope;
    envelope.envelopeId = readText(json, "envelopeId");
    envelope.source = OskelAddress::fromJson(readObject(json, "source"));
    envelope.ciphertext = OskelCiphertext::fromJson(readObject(json, "ciphertext"));
    envelope.serverTimestampMs = readInteger(json, "serverTimestampMs");
    return envelope;
}

// stageQueued() compares the encoded form of this output with the stored text to recognise a
// repeat. A changed key or value type here would make an envelope that is already stored look
// different.
Json OskelInboundEnvelope::toJson() const
{
    return Json{{"envelopeId", envelopeId.toStdString()},
                {"source", source.toJson()},
                {"ciphertext", ciphertext.toJson()},
                {"serverTimestampMs", serverTimestampMs}};
}

OskelDeviceIdentity OskelDeviceIdentity::fromJson(const Json &json)
{
    requireObject(json, "OskelDeviceIdentity");
    OskelDeviceIdentity identity;
    identity.address = OskelAddress::fromJson(readObject(json, "address"));
    identity.registrationId = readInteger(json, "registrationId");
    identity.identityPublicKeyB64 = readText(json, "identityPublicKeyB64");
    return identity;
}

Json OskelDeviceIdentity::toJson() const
{
    return Json{{"address", address.toJson()},
                {"registrationId", registrationId},
                {"identityPublicKeyB64", identityPublicKeyB64.toStdString()}};
}

OskelFingerprint OskelFingerprint::fromJson(const Json &json)
{
    requireObject(json, "OskelFingerprint");
    return {readText(json, "displayable"), readText(json, "scannableFingerprintB64")};
}

Json OskelFingerprint::toJson() const
{
    return Json{{"displayable", displayable.toStdString()},
                {"scannableFingerprintB64", scannableFingerprintB64.toStdString()}};
}

namespace {
// Fits a type that has the four members used below. The signed and Kyber prekeys share this layout
// but stay separate types; the record name serves only the error text.
template<typename Key>
Key readSignedKey(const Json &json, const char *record)
{
    requireObject(json, record);
    Key key;
    key.keyId = readInteger(json, "keyId");
    key.publicKeyB64 = readText(json, "publicKeyB64");
    key.signatureB64 = readText(json, "signatureB64");
    key.generatedAtMs = readInteger(json, "generatedAtMs");
    return key;
}

template<typename Key>
Json writeSignedKey(const Key &key)
{
    return Json{{"keyId", key.keyId},
                {"publicKeyB64", key.publicKeyB64.toStdString()},
                {"signatureB64", key.signatureB64.toStdString()},
                {"generatedAtMs", key.generatedAtMs}};
}
} // namespace

OskelSignedPreKey OskelSignedPreKey::fromJson(const Json &json)
{
    return readSignedKey<OskelSignedPreKey>(json, "OskelSignedPreKey");
}

Json OskelSignedPreKey::toJson() const
{
    return writeSignedKey(*this);
}

OskelKyberPreKey OskelKyberPreKey::fromJson(const Json &json)
{
    return readSignedKey<OskelKyberPreKey>(json, "OskelKyberPreKey");
}

Json OskelKyberPreKey::toJson() const
{
    return writeSignedKey(*this);
}

OskelOneTimePreKey OskelOneTimePreKey::fromJson(const Json &json)
{
    requireObject(json, "OskelOneTimePreKey");
    return {readInteger(json, "keyId"), readText(json, "publicKeyB64")};
}

Json OskelOneTimePreKey::toJson() const
{
    return Json{{"keyId", keyId}, {"publicKeyB64", publicKeyB64.toStdString()}};
}

OskelPreKeyUpload OskelPreKeyUpload::fromJson(const Json &json)
{
    requireObject(json, "OskelPreKeyUpload");
    OskelPreKeyUpload upload;
    upload.identity = OskelDeviceIdentity::fromJson(readObject(json, "identity"));
    upload.signedPreKey = OskelSignedPreKey::fromJson(readObject(json, "signedPreKey"));
    upload.kyberPreKey = OskelKyberPreKey::fromJson(readObject(json, "kyberPreKey"));
    // One bad element throws and the whole upload is refused, rather than being read with a key
    // left out.
    for (const Json &element : readList(json, "oneTimePreKeys"))
        upload.oneTimePreKeys.append(OskelOneTimePreKey::fromJson(element));
    return upload;
}

Json OskelPreKeyUpload::toJson() const
{
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    Json keys = Json::array();
    for (const OskelOneTimePreKey &key : oneTimePreKeys)
        keys.push_back(key.toJson());
    return Json{{"identity", identity.toJson()},
                {"signedPreKey", signedPreKey.toJson()},
                {"kyberPreKey", kyberPreKey.toJson()},
                {"oneTimePreKeys", std::move(keys)}};
}

OskelPreKeyBundle OskelPreKeyBundle::fromJson(const Json &json)
{
    requireObject(json, "OskelPreKeyBundle");
    OskelPreKeyBundle bundle;
    bundle.address = OskelAddress::fromJson(readObject(json, "address"));
    bundle.registrationId = readInteger(json, "registrationId");
    bundle.identityPublicKeyB64 = readText(json, "identityPublicKeyB64");
    bundle.signedPreKey = OskelSignedPreKey::fromJson(readObject(json, "signedPreKey"));
    bundle.kyberPreKey = OskelKyberPreKey::fromJson(readObject(json, "kyberPreKey"));
    // The one-time prekey is optional: absent and null both leave it unset. Anything else must be
    // an object, or readObject() throws.
    const auto it = json.find("oneTimePreKey");
    if (it != json.end() && !it->is_null())
        bundle.oneTimePreKey = OskelOneTimePreKey::fromJson(readObject(json, "oneTimePreKey"));
    return bundle;
}

Json OskelPreKeyBundle::toJson() const
{
    Json json{{"address", address.toJson()},
              {"registrationId", registrationId},
              {"identityPublicKeyB64", identityPublicKeyB64.toStdString()},
              {"signedPreKey", signedPreKey.toJson()},
              {"kyberPreKey", kyberPreKey.toJson()}};
    // The key is left out when there is no one-time prekey, which fromJson() reads back as unset.
    if (oneTimePreKey)
        json["oneTimePreKey"] = oneTimePreKey->toJson();
    return json;
}
