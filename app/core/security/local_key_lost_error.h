#pragma once

#include "core/errors.h"

// A local key that is present in secure storage but in no form a key can
// take (not text, cut short, not the base64 of 32 bytes): the key is gone,
// and with it every value sealed under it. Unlike a key or a secure store
// that does not answer, waiting does not bring it back; the start-up offers
// to start over on this device (LocalDataProtection::setAsideLostKeys).
class LocalKeyLostError : public StateError
{
public:
    LocalKeyLostError(QString message, QString purpose) : StateError(std::move(message)), m_purpose(std::move(purpose)) { }

    // The key family whose key is gone ("history", "integrity", ...).
    const QString &purpose() const { return m_purpose; }

private:
    QString m_purpose;
};
