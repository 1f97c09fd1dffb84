#pragma once

#include "device_key_store.h"
#include "linux/device_key_vault.h"

#include <memory>

// The device's P-256 key held by the host program. Created on first use and
// kept by the vault; the private half never leaves this object. A stored key
// that cannot be read as a P-256 private key is never used nor replaced:
// every operation fails while it is there. Loading is single flight: calls
// that arrive meanwhile share it, and it finishes even when the store goes.
class RelayAuthKeyStore : public DeviceKeyStore
{
public:
    // Without a vault every operation fails.
    explicit RelayAuthKeyStore(std::unique_ptr<DeviceKeyVault> vault);
    ~RelayAuthKeyStore() override;
    RelayAuthKeyStore(const RelayAuthKeyStore &) = delete;
    RelayAuthKeyStore &operator=(const RelayAuthKeyStore &) = delete;

    // Loads or creates the key; a failure leaves no key, so the next call
    // tries again.
    QCoro::Task<bool> ensureKey() override;
    bool exportPublicKey(QString &spkiBase64, QString &thumbprint) override;
    bool sign(const QString &transcriptBase64, QString &signatureBase64) override;

    bool hasKey() const;
    // Why the last load found no key to use; empty after a success.
    QString failure() const;

    static constexpr qsizetype kMaxTranscriptBytes = 8192;
    static constexpr qsizetype kMaxTranscriptBase64 = 10924;

    struct State;

private:
    std::shared_ptr<State> d;
};
