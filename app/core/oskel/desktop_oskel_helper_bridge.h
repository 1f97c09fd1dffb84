#pragma once

#include "core/oskel/oskel_bridge.h"

class DesktopOskelHelperClient;

// The engine in the helper process: each operation is one helper request of
// the same name, sent through the client it is given (the application
// context's, or a test's or the devtool's own), which must outlive it.
class DesktopOskelHelperBridge : public OskelBridge
{
public:
    explicit DesktopOskelHelperBridge(DesktopOskelHelperClient &client) : m_client(&client) { }

    QCoro::Task<OskelDeviceIdentity> getOrCreateIdentity(QString userId, qint64 deviceId) override;
    QCoro::Task<OskelPreKeyUpload> generatePreKeyUpload(QString userId, qint64 deviceId, qint64 oneTimePreKeyCount) override;
    QCoro::Task<void> processPreKeyBundle(OskelAddress localAddress, OskelPreKeyBundle bundle) override;
    QCoro::Task<OskelCiphertext> encrypt(OskelAddress localAddress, OskelAddress destination, QByteArray plaintext) override;
    QCoro::Task<QList<qint64>> decrypt(OskelAddress localAddress, OskelInboundEnvelope envelope) override;
    QCoro::Task<OskelFingerprint> generateFingerprint(OskelAddress localAddress, OskelDeviceIdentity remoteIdentity) override;
    QCoro::Task<void> requireRemoteIdentity(OskelAddress localAddress, OskelAddress remoteAddress,
                                            QString identityPublicKeyB64) override;
    QCoro::Task<void> archiveSession(OskelAddress localAddress, OskelAddress remoteAddress) override;
    QCoro::Task<QString> createIdentityBootstrapProof(QString userId, qint64 deviceId, QString serverPublicKeyB64,
                                                      QByteArray transcript) override;
    QCoro::Task<Json> exportState() override;
    QCoro::Task<void> importState(Json state) override;
    QCoro::Task<void> validateImportState(Json state) override;
    QCoro::Task<void> reset() override;
    // Moves with every helper that ends (restarted, or exited on its own) and
    // when an import or a reset is sent and when it ends, failed or not.
    quint64 stateGeneration() const override;

    // Restarts the helper process; requests in flight fail.
    QCoro::Task<void> restartHelper();
    // The client's count of restarts begun.
    quint64 restartGeneration() const;
    // The helper's runtime and archive are both found now.
    bool isConfiguredSync() const;
    DesktopOskelHelperClient &client() const { return *m_client; }

private:
    DesktopOskelHelperClient *m_client;
    quint64 m_stateReplacements = 0;
};
