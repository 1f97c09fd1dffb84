#pragma once

#include "core/errors.h"

// An authenticated cipher refused to open: the tag does not match the key,
// nonce, associated data and ciphertext it was given.
class CipherAuthenticationError : public OskelError
{
public:
    CipherAuthenticationError() : OskelError(QStringLiteral("The message authentication code is wrong.")) { }
    QString typeName() const override { return QStringLiteral("CipherAuthenticationError"); }
};
