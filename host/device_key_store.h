#pragma once

#include <QString>

// The device's relay-authentication key as the key channel uses it. The
// private half stays inside the implementation; only the public key, its
// thumbprint and signatures leave it.
class DeviceKeyStore
{
public:
    virtual ~DeviceKeyStore() = default;
    // The public key as a P-256 SubjectPublicKeyInfo in standard base64, and
    // its thumbprint (base64url of SHA-256, no padding). Creates the key on
    // first use.
    virtual bool exportPublicKey(QString &spkiBase64, QString &thumbprint) = 0;
    // Signs the transcript (standard base64, 1 to 8192 bytes) with ECDSA over
    // SHA-256; the DER signature in standard base64.
    virtual bool sign(const QString &transcriptBase64, QString &signatureBase64) = 0;
};
