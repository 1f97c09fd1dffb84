#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

// The device's Signal identity key as the engine delivers it.
struct RelayIdentityProofMaterial
{
    QString identityPublicKeyB64;
    QString identityKeyThumbprint;
};

// Proves the Signal identity key to the relay (the engine signs with it).
class RelayIdentityProofProvider
{
public:
    virtual ~RelayIdentityProofProvider() = default;
    virtual QCoro::Task<RelayIdentityProofMaterial> material(qint64 deviceId, QString userId) = 0;
    virtual QCoro::Task<QString> createProof(qint64 deviceId, QString serverPublicKeyB64, QByteArray transcript,
                                             QString userId) = 0;
};
