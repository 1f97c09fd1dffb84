#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

// The line transcripts the device key signs for the relay, and their
// digests. Every byte here is a wire format the relay rebuilds and checks.
// Invalid fields raise FormatError ("Relay authentication field is
// invalid." or "Relay device identifier is invalid.").
class RelayAuthProtocol
{
public:
    static constexpr const char *kAudience = "marsk-relay";

    static QByteArray requestTranscript(const QString &accessCredential, const QString &method, const QString &proofId,
                                        qint64 timestampMs, const QUrl &uri);
    static QByteArray sessionTranscript(const QString &canonicalOrigin, const QString &challengeId,
                                        const QString &clientNonceB64, qint64 deviceId, qint64 expiresAtMs,
                                        const QString &keyThumbprint, const QString &serverNonceB64,
                                        const QString &userId);
    static QByteArray refreshTranscript(const QString &proofId, const QString &refreshCredential, qint64 timestampMs);
    static QByteArray identityBootstrapTranscript(const QString &authKeyThumbprint, const QString &authPublicKeySpkiB64,
                                                  const QString &canonicalOrigin, const QString &challengeId,
                                                  const QString &clientNonceB64, qint64 deviceId, qint64 expiresAtMs,
                                                  const QString &identityKeyThumbprint,
                                                  const QString &identityPublicKeyB64, const QString &serverNonceB64,
                                                  const QString &serverPublicKeyB64, const QString &userId);

    // SHA-256 of the credential's UTF-8 bytes, base64url without "=".
    static QString tokenHash(const QString &credential);
    // SHA-256 of a public key's bytes, base64url without "=".
    static QString keyThumbprint(const QByteArray &keyBytes);
    // The request's path and sorted, re-encoded query.
    static QString normalizedTarget(const QUrl &uri);

    // Whether a relay answer refuses a request because its proof id was used
    // before: 401 with the body {"error": "proof_replayed"}. The relay then
    // saw this very request earlier, so its answer to that copy was lost on
    // the way; the refusal says nothing about the credential or the device.
    static bool isReusedProofRefusal(int status, const QByteArray &body);

    // A trimmed line field of at most `maxLength` UTF-16 units without line
    // breaks.
    static QString line(const QString &value, int maxLength);
    static QByteArray encode(const QString &transcript);

private:
    static QString deviceIdLine(qint64 deviceId);
};
