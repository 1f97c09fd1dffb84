/*
 * Supplies relay identity material and proofs through the engine's bridge. The material path
 * fetches or creates the identity and checks its address and key before deriving a thumbprint,
 * while the proof path forwards its arguments without those checks.
 */
#include "core/oskel/platform_relay_identity_proof_provider.h"

#include "core/bytes.h"
#include "core/oskel/oskel_bridge.h"
#include "core/relay/relay_auth_protocol.h"

QCoro::Task<RelayIdentityProofMaterial> PlatformRelayIdentityProofProvider::material(qint64 deviceId, QString userId)
{
    const OskelDeviceIdentity identity = co_await m_bridge.getOrCreateIdentity(userId, deviceId);
    if (identity.address.userId != userId || identity.address.deviceId != deviceId)
        throw FormatError(QStringLiteral("Oskel identity address mismatch."));
    const QString publicKey = identity.identityPublicKeyB64.trimmed();
    QByteArray bytes;
    try {
        bytes = Bytes::fromBase64NonSecret(publicKey);
    } catch (const FormatError &) {
        // Undecodable base64 becomes an empty array, so it ends in the same error as a key of the
        // wrong length.
        bytes.clear();
    }
    // The size test comes first so that at(0) is not reached on an empty array.
    if (bytes.size() != 33 || static_cast<unsigned char>(bytes.at(0)) != 5)
        throw FormatError(QStringLiteral("Oskel identity key is invalid."));
    co_return RelayIdentityProofMaterial{publicKey, RelayAuthProtocol::keyThumbprint(bytes)};
}

QCoro::Task<QString> PlatformRelayIdentityProofProvider::createProof(qint64 deviceId, QString serverPublicKeyB64,
                                                                     QByteArray transcript, QString userId)
{
    co_return co_await m_bridge.createIdentityBootstrapProof(userId, deviceId, serverPublicKeyB64, transcript);
}
