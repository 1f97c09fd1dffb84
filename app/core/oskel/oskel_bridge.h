#pragma once

#include "core/json/json_codec.h"
#include "core/oskel/oskel_bridge_error.h"
#include "core/oskel/oskel_models.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>

// The one way into the Signal-protocol engine (identity, pre-keys, sessions,
// encryption, safety numbers, identity pinning, engine state). Every
// operation completes later and fails with OskelBridgeError.
class OskelBridge
{
public:
    virtual ~OskelBridge() = default;

    // The device's identity: created on the first call, the same afterwards.
    virtual QCoro::Task<OskelDeviceIdentity> getOrCreateIdentity(QString userId, qint64 deviceId) = 0;
    // A fresh signed, post-quantum and `oneTimePreKeyCount` one-time pre-keys.
    virtual QCoro::Task<OskelPreKeyUpload> generatePreKeyUpload(QString userId, qint64 deviceId, qint64 oneTimePreKeyCount) = 0;
    // Afterwards a session from the local device to the bundle's device exists.
    virtual QCoro::Task<void> processPreKeyBundle(OskelAddress localAddress, OskelPreKeyBundle bundle) = 0;
    // One Signal message for one device; "oskel_no_session",
    // "oskel_invalid_key_id" and "oskel_reused_base_key" ask for a new session.
    virtual QCoro::Task<OskelCiphertext> encrypt(OskelAddress localAddress, OskelAddress destination, QByteArray plaintext) = 0;
    // The sender's plaintext as integers; keep the low eight bits of each.
    virtual QCoro::Task<QList<qint64>> decrypt(OskelAddress localAddress, OskelInboundEnvelope envelope) = 0;
    virtual QCoro::Task<OskelFingerprint> generateFingerprint(OskelAddress localAddress, OskelDeviceIdentity remoteIdentity) = 0;
    // From now on the engine trusts exactly this identity key for the device.
    virtual QCoro::Task<void> requireRemoteIdentity(OskelAddress localAddress, OskelAddress remoteAddress,
                                                    QString identityPublicKeyB64) = 0;
    virtual QCoro::Task<void> archiveSession(OskelAddress localAddress, OskelAddress remoteAddress) = 0;
    // A non-empty proof made with the identity key over the transcript.
    virtual QCoro::Task<QString> createIdentityBootstrapProof(QString userId, qint64 deviceId, QString serverPublicKeyB64,
                                                              QByteArray transcript) = 0;
    // {"schemaVersion": 1, "values": {...}}: the complete engine state.
    virtual QCoro::Task<Json> exportState() = 0;
    virtual QCoro::Task<void> importState(Json state) = 0;
    virtual QCoro::Task<void> validateImportState(Json state) = 0;
    // Deletes the engine state; completes once the helper has been restarted.
    virtual QCoro::Task<void> reset() = 0;
    // Moves whenever the engine's state may have changed under a caller
    // (another engine process, an import, a reset), also while such a change
    // is under way; what a caller learnt from the engine holds only while it
    // stays the same. An engine whose state is never replaced keeps 0.
    virtual quint64 stateGeneration() const { return 0; }
};
