#pragma once

#include "core/relay/relay_identity_proof_provider.h"

class OskelBridge;

// The Signal identity key through the engine: the identity's public key and
// its thumbprint, and proofs made with the identity key.
class PlatformRelayIdentityProofProvider : public RelayIdentityProofProvider
{
public:
    // Over the engine's bridge (the application context's).
    explicit PlatformRelayIdentityProofProvider(OskelBridge &bridge) : m_bridge(bridge) { }

    QCoro::Task<RelayIdentityProofMaterial> material(qint64 deviceId, QString userId) override;
    QCoro::Task<QString> createProof(qint64 deviceId, QString serverPublicKeyB64, QByteArray transcript,
                                     QString userId) override;

private:
    OskelBridge &m_bridge;
};
