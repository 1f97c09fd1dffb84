#pragma once

#include <QCoro/QCoroTask>
#include <QString>

// The device's relay-authentication key as the key channel uses it. The
// private half stays inside the implementation; only the public key, its
// thumbprint and signatures leave it.
class DeviceKeyStore
{
public:
    virtual ~DeviceKeyStore() = default;
    // Loads the key, or creates and keeps it on first use, without blocking
    // the event loop (the OS may ask the user first). False when there is no
    // key to use; the next call tries again.
    virtual QCoro::Task<bool> ensureKey() = 0;
    // With the key loaded (false without one): the public key as a P-256
    // SubjectPublicKeyInfo in standard base64, and its thumbprint (base64url
    // of SHA-256, no padding).
    virtual bool exportPublicKey(QString &spkiBase64, QString &thumbprint) = 0;
    // With the key loaded (false without one, or for a transcript that is
    // not standard base64 of 1 to 8192 bytes): the transcript signed with
    // ECDSA over SHA-256, the DER signature in standard base64.
    virtual bool sign(const QString &transcriptBase64, QString &signatureBase64) = 0;
};
