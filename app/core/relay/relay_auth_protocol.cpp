/*
 * Builds the exact bytes that the device key signs for relay requests, sessions, refreshes and
 * identity bootstrap. Each transcript starts with its own version line, followed by `name=value`
 * lines joined by a line feed, with none at the end. Text fields pass through `line`, credentials
 * enter only as hashes, and request URLs are first brought to one canonical form. The functions
 * keep no state; changing a name, the order or an encoding changes the signed bytes and breaks
 * agreement with the relay.
 */
#include "core/relay/relay_auth_protocol.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/json/json_codec.h"

#include <QStringList>
#include <algorithm>

namespace {

// The 32 digest bytes give 43 characters, which fits the 64 allowed for thumbprint lines.
QString digest(const QByteArray &bytes)
{
    return Bytes::toBase64Url(Bytes::sha256(bytes), false);
}

// Decodes a percent-encoded form component ("+" is a blank).
QString decodeComponent(QByteArray component)
{
    // Plus signs are replaced before percent-decoding, so an escaped one survives: `a%2Bb+c`
    // becomes `a+b c`.
    component.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(component));
}

QString encodeComponent(const QString &text)
{
    static const char hex[] = "0123456789ABCDEF";
    QString out;
    for (const char c : text.toUtf8()) {
        // `char` may be signed; without the cast a byte above 0x7F could give a negative index
        // into `hex`. For example, "é" is the bytes C3 A9 and is written `%C3%A9`.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-'
            || byte == '.' || byte == '_' || byte == '~') {
            out.append(QChar(byte));
        } else if (byte == ' ') {
            out.append(QLatin1Char('+'));
        } else {
            out.append(QLatin1Char('%'));
            out.append(QLatin1Char(hex[byte >> 4]));
            out.append(QLatin1Char(hex[byte & 0x0F]));
        }
    }
    return out;
}

QString join(const QStringList &lines)
{
    return lines.join(QLatin1Char('\n'));
}

} // namespace

QString RelayAuthProtocol::line(const QString &value, int maxLength)
{
    // Blanks and line breaks at the ends are trimmed away, and the length is measured afterwards.
    // A break inside the value is refused, because it would start a new line in the transcript and
    // could pass for another field.
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > maxLength || trimmed.contains(QLatin1Char('\n'))
        || trimmed.contains(QLatin1Char('\r')))
        throw FormatError(QStringLiteral("Relay authentication field is invalid."));
    return trimmed;
}

QByteArray RelayAuthProtocol::encode(const QString &transcript)
{
    return transcript.toUtf8();
}

QString RelayAuthProtocol::deviceIdLine(qint64 deviceId)
{
    // The upper bound is the largest signed 32-bit integer, though the parameter is 64 bits wide.
    if (deviceId < 1 || deviceId > 2147483647)
        throw FormatError(QStringLiteral("Relay device identifier is invalid."));
    return QString::number(deviceId);
}

QString RelayAuthProtocol::tokenHash(const QString &credential)
{
    return digest(credential.toUtf8());
}

QString RelayAuthProtocol::keyThumbprint(const QByteArray &keyBytes)
{
    return digest(keyBytes);
}

// Gives equivalent spellings of a URL one text, so both sides sign the same target.
// `/v1/x?b=2&a=1&&a` becomes `/v1/x?a=&a=1&b=2`: the empty part is dropped, a bare key gains `=`,
// and pairs are sorted.
QString RelayAuthProtocol::normalizedTarget(const QUrl &uri)
{
    QString path = uri.path(QUrl::FullyEncoded);
    // A URL without a path is signed as `/`.
    if (!path.startsWith(QLatin1Char('/')))
        path.prepend(QLatin1Char('/'));
    if (!uri.hasQuery())
        return path;
    QList<std::pair<QString, QString>> pairs;
    const QByteArray query = uri.query(QUrl::FullyEncoded).toUtf8();
    for (const QByteArray &part : query.split('&')) {
        if (part.isEmpty())
            continue;
        // Only the first `=` separates key and value, so `k=a=b` has the value `a=b` and is
        // written `k=a%3Db`.
        const qsizetype equals = part.indexOf('=');
        if (equals < 0)
            pairs.append({decodeComponent(part), QString()});
        else
            pairs.append({decodeComponent(part.left(equals)), decodeComponent(part.mid(equals + 1))});
    }
    // A query of nothing but `?` or `&` leaves no trailing `?` in the target.
    if (pairs.isEmpty())
        return path;
    // QString compares by UTF-16 code units.
    std::sort(pairs.begin(), pairs.end(), [](const auto &a, const auto &b) {
        // Keys are compared decoded, before re-encoding, and equal keys fall back to their values.
        // Pairs equal in both are identical, so the unstable sort still gives one result.
        const int byKey = QString::compare(a.first, b.first, Qt::CaseSensitive);
        if (byKey != 0)
            return byKey < 0;
        return QString::compare(a.second, b.second, Qt::CaseSensitive) < 0;
    });
    QStringList written;
    for (const auto &pair : pairs)
        written.append(encodeComponent(pair.first) + QLatin1Char('=') + encodeComponent(pair.second));
    return path + QLatin1Char('?') + written.join(QLatin1Char('&'));
}

QByteArray RelayAuthProtocol::requestTranscript(const QString &accessCredential, const QString &method,
                                                const QString &proofId, qint64 timestampMs, const QUrl &uri)
{
    // Upper-casing makes `get` and `GET` sign alike.
    const QString methodLine = line(method.toUpper(), 16);
    const QString target = line(normalizedTarget(uri), 2048);
    // The credential is hashed untrimmed, so it must be exactly the text sent to the relay; one
    // extra blank changes the hash.
    const QString hash = tokenHash(accessCredential);
    const QString proof = line(proofId, 64);
    return encode(join({QStringLiteral("oskel-relay-request-v1"), QStringLiteral("method=") + methodLine,
                        QStringLiteral("target=") + target, QStringLiteral("accessTokenHash=") + hash,
                        QStringLiteral("timestampMs=") + QString::number(timestampMs),
                        QStringLiteral("proofId=") + proof}));
}

QByteArray RelayAuthProtocol::sessionTranscript(const QString &canonicalOrigin, const QString &challengeId,
                                                const QString &clientNonceB64, qint64 deviceId, qint64 expiresAtMs,
                                                const QString &keyThumbprint, const QString &serverNonceB64,
                                                const QString &userId)
{
    // The line order is part of the format and differs from the parameter order. Most parameters
    // are strings, so swapped arguments would compile and yield a wrong transcript.
    QStringList lines{QStringLiteral("oskel-relay-session-v1")};
    lines << QStringLiteral("challengeId=") + line(challengeId, 64);
    lines << QStringLiteral("clientNonceB64=") + line(clientNonceB64, 128);
    lines << QStringLiteral("serverNonceB64=") + line(serverNonceB64, 128);
    lines << QStringLiteral("userId=") + line(userId, 128);
    lines << QStringLiteral("deviceId=") + deviceIdLine(deviceId);
    lines << QStringLiteral("keyThumbprint=") + line(keyThumbprint, 64);
    // Method and target are fixed text here, so this transcript only fits a POST to that path.
    lines << QStringLiteral("method=POST") << QStringLiteral("target=/v1/auth/sessions");
    lines << QStringLiteral("origin=") + line(canonicalOrigin, 255);
    lines << QStringLiteral("audience=") + line(QString::fromLatin1(kAudience), 64);
    lines << QStringLiteral("expiresAtMs=") + QString::number(expiresAtMs);
    return encode(join(lines));
}

QByteArray RelayAuthProtocol::refreshTranscript(const QString &proofId, const QString &refreshCredential,
                                                qint64 timestampMs)
{
    const QString hash = tokenHash(refreshCredential);
    const QString proof = line(proofId, 64);
    return encode(join({QStringLiteral("oskel-relay-refresh-v1"), QStringLiteral("refreshTokenHash=") + hash,
                        QStringLiteral("timestampMs=") + QString::number(timestampMs),
                        QStringLiteral("proofId=") + proof}));
}

QByteArray RelayAuthProtocol::identityBootstrapTranscript(
    const QString &authKeyThumbprint, const QString &authPublicKeySpkiB64, const QString &canonicalOrigin,
    const QString &challengeId, const QString &clientNonceB64, qint64 deviceId, qint64 expiresAtMs,
    const QString &identityKeyThumbprint, const QString &identityPublicKeyB64, const QString &serverNonceB64,
    const QString &serverPublicKeyB64, const QString &userId)
{
    // Covers the identity key and the authentication key together with both nonces, so one
    // signature ties them to the same challenge.
    QStringList lines{QStringLiteral("oskel-relay-identity-bootstrap-v1"), QStringLiteral("protocolVersion=1")};
    lines << QStringLiteral("purpose=") + line(QStringLiteral("initial"), 32);
    lines << QStringLiteral("challengeId=") + line(challengeId, 64);
    lines << QStringLiteral("clientNonceB64=") + line(clientNonceB64, 128);
    lines << QStringLiteral("serverNonceB64=") + line(serverNonceB64, 128);
    lines << QStringLiteral("userId=") + line(userId, 128);
    lines << QStringLiteral("deviceId=") + deviceIdLine(deviceId);
    lines << QStringLiteral("identityKeyThumbprint=") + line(identityKeyThumbprint, 64);
    lines << QStringLiteral("identityPublicKeyB64=") + line(identityPublicKeyB64, 128);
    lines << QStringLiteral("authKeyThumbprint=") + line(authKeyThumbprint, 64);
    // The SPKI text has a larger limit than the other fields, 1024 units.
    lines << QStringLiteral("authPublicKeySpkiB64=") + line(authPublicKeySpkiB64, 1024);
    lines << QStringLiteral("serverPublicKeyB64=") + line(serverPublicKeyB64, 128);
    lines << QStringLiteral("method=POST") << QStringLiteral("target=/v1/auth/identity-bootstrap/complete");
    lines << QStringLiteral("origin=") + line(canonicalOrigin, 255);
    lines << QStringLiteral("audience=") + line(QString::fromLatin1(kAudience), 64);
    lines << QStringLiteral("expiresAtMs=") + QString::number(expiresAtMs);
    return encode(join(lines));
}

bool RelayAuthProtocol::isReusedProofRefusal(int status, const QByteArray &body)
{
    if (status != 401)
        return false;
    try {
        const Json json = JsonCodec::decode(body);
        // The tests run left to right, so the body is indexed only once it is known to be an
        // object holding that key. A body that does not decode counts as an ordinary refusal
        // through the catch below.
        return json.is_object() && json.contains("error") && json["error"].is_string()
               && JsonCodec::toQString(json["error"]) == QLatin1String("proof_replayed");
    } catch (...) {
        return false;
    }
}
