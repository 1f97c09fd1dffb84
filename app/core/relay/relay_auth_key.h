#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

// The device key as the host delivers it.
struct RelayAuthPublicKey
{
    QString algorithm; // always "P-256"
    QString publicKeySpkiB64;
    QString thumbprint;
};

// The device's non-exportable P-256 key, held by the host program.
class RelayAuthKey
{
public:
    virtual ~RelayAuthKey() = default;
    virtual QCoro::Task<RelayAuthPublicKey> getOrCreate() = 0;
    // The base64 text of the DER signature over the transcript.
    virtual QCoro::Task<QString> sign(QByteArray transcript) = 0;
};
