#pragma once

#include "device_key_store.h"
#include "linux/device_key_vault.h"

#include <memory>

typedef struct evp_pkey_st EVP_PKEY;

// The device's P-256 key held by the host program. Created on first use and
// kept by the vault; the private half never leaves this object. A stored key
// that cannot be read as a P-256 private key is never used nor replaced:
// every operation fails while it is there.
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
    bool ensureKey();
    bool exportPublicKey(QString &spkiBase64, QString &thumbprint) override;
    bool sign(const QString &transcriptBase64, QString &signatureBase64) override;

    static constexpr qsizetype kMaxTranscriptBytes = 8192;
    static constexpr qsizetype kMaxTranscriptBase64 = 10924;

private:
    std::unique_ptr<DeviceKeyVault> m_vault;
    EVP_PKEY *m_key = nullptr;
};
