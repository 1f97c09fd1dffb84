/*
 * Reaches the device key through method-channel calls to the host program and checks each reply
 * before passing it on. Both operations open a channel by the same name over the shared messenger,
 * and a malformed reply ends in one StateError text.
 */
#include "core/relay/platform_relay_auth_key.h"

#include "core/bytes.h"
#include "core/channels/method_channel.h"

#include <QCborMap>

namespace {

const QString kUnavailable = QStringLiteral("Device relay authentication is unavailable.");

// Turns any reply value into text so that the caller needs one kind of check. A missing key reads
// as undefined and gives an empty string, which getOrCreate then refuses.
QString cborText(const QCborValue &value)
{
    if (value.isString())
        return value.toString().trimmed();
    if (value.isUndefined() || value.isNull())
        return QString();
    if (value.isInteger())
        return QString::number(value.toInteger());
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return QString();
}

} // namespace

// The messenger is kept as a plain pointer, not owned, and must outlive this object.
PlatformRelayAuthKey::PlatformRelayAuthKey(BinaryMessenger &messenger) : m_messenger(&messenger) { }

QCoro::Task<RelayAuthPublicKey> PlatformRelayAuthKey::getOrCreate()
{
    MethodChannel channel(QString::fromLatin1(kChannel), *m_messenger);
    const QCborValue reply = co_await channel.invokeMethod(QStringLiteral("getOrCreateKey"));
    if (!reply.isMap())
        throw StateError(kUnavailable);
    const QCborMap map = reply.toMap();
    const QString algorithm = cborText(map.value(QStringLiteral("algorithm")));
    const QString spki = cborText(map.value(QStringLiteral("publicKeySpkiB64")));
    const QString thumbprint = cborText(map.value(QStringLiteral("thumbprint")));
    bool decodes = false;
    if (!spki.isEmpty()) {
        // Decoding only proves that the text is base64 with content; the caller gets the text
        // itself. A FormatError becomes the same StateError as the other bad fields.
        try {
            decodes = !Bytes::fromBase64NonSecret(spki).isEmpty();
        } catch (const FormatError &) {
            decodes = false;
        }
    }
    // An unpadded base64url SHA-256 digest has 43 characters: 256 bits at 6 bits each, rounded up.
    if (algorithm != QLatin1String("P-256") || !decodes || thumbprint.size() != 43)
        throw StateError(kUnavailable);
    co_return RelayAuthPublicKey{QStringLiteral("P-256"), spki, thumbprint};
}

QCoro::Task<QString> PlatformRelayAuthKey::sign(QByteArray transcript)
{
    // Transcripts of 1 to 8192 bytes pass; others fail before the host is asked.
    if (transcript.isEmpty() || transcript.size() > kMaxTranscriptBytes)
        throw StateError(QStringLiteral("Relay authentication transcript is invalid."));
    QCborMap arguments;
    arguments.insert(QStringLiteral("transcriptB64"), Bytes::toBase64NonSecret(transcript));
    MethodChannel channel(QString::fromLatin1(kChannel), *m_messenger);
    const QCborValue reply = co_await channel.invokeMethod(QStringLiteral("sign"), arguments);
    const QString signature = reply.isString() ? reply.toString().trimmed() : QString();
    if (signature.isEmpty())
        throw StateError(kUnavailable);
    co_return signature;
}
