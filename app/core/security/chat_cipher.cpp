/*
 * Draws random bytes, encodes them as unpadded base64url text and wipes the byte buffer.
 */
#include "core/security/chat_cipher.h"

#include "core/bytes.h"

QString ChatCipher::generateSharedSecret() const
{
    QByteArray bytes = Bytes::randomBytes(32);
    const QString secret = Bytes::toBase64Url(bytes, false).remove(QLatin1Char('='));
    Bytes::wipe(bytes);
    return secret;
}
