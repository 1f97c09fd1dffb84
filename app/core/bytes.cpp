#include "core/bytes.h"

#include "core/errors.h"

#include <sodium.h>

namespace {

struct SodiumInit
{
    SodiumInit()
    {
        if (sodium_init() < 0)
            std::abort();
    }
};
const SodiumInit sodiumInit;

QByteArray encodeAscii(const QByteArray &bytes, int variant)
{
    const size_t length = sodium_base64_encoded_len(size_t(bytes.size()), variant);
    QByteArray out(qsizetype(length), Qt::Uninitialized);
    sodium_bin2base64(out.data(), length, reinterpret_cast<const unsigned char *>(bytes.constData()),
                      size_t(bytes.size()), variant);
    out.chop(1); // the terminating NUL
    return out;
}

QString encode(const QByteArray &bytes, int variant)
{
    return QString::fromLatin1(encodeAscii(bytes, variant));
}

QByteArray decode(const QString &text, int variant)
{
    for (const QChar c : text) {
        if (c.unicode() > 0x7f)
            throw FormatError(QStringLiteral("Invalid base64 text."));
    }
    const QByteArray ascii = text.toLatin1();
    if (ascii.isEmpty())
        return {};
    const bool padded = variant == sodium_base64_VARIANT_ORIGINAL || variant == sodium_base64_VARIANT_URLSAFE;
    if (padded && ascii.size() % 4 != 0)
        throw FormatError(QStringLiteral("Invalid base64 text."));
    if (!padded && ascii.size() % 4 == 1)
        throw FormatError(QStringLiteral("Invalid base64 text."));
    QByteArray out(ascii.size(), Qt::Uninitialized);
    size_t written = 0;
    const char *end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char *>(out.data()), size_t(out.size()), ascii.constData(),
                          size_t(ascii.size()), nullptr, &written, &end, variant)
            != 0
        || end != ascii.constData() + ascii.size()) {
        throw FormatError(QStringLiteral("Invalid base64 text."));
    }
    out.resize(qsizetype(written));
    // libsodium checks the padding bits; re-encoding rules out any other
    // non-canonical spelling.
    if (encodeAscii(out, variant) != ascii)
        throw FormatError(QStringLiteral("Invalid base64 text."));
    return out;
}

} // namespace

namespace Bytes {

QString toBase64(const QByteArray &bytes)
{
    return encode(bytes, sodium_base64_VARIANT_ORIGINAL);
}

QString toBase64Url(const QByteArray &bytes, bool padded)
{
    return encode(bytes, padded ? sodium_base64_VARIANT_URLSAFE : sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

QByteArray fromBase64(const QString &text)
{
    return decode(text, sodium_base64_VARIANT_ORIGINAL);
}

QByteArray fromBase64Url(const QString &text, bool padded)
{
    return decode(text, padded ? sodium_base64_VARIANT_URLSAFE : sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

bool isCanonicalBase64(const QString &text)
{
    try {
        fromBase64(text);
        return true;
    } catch (const FormatError &) {
        return false;
    }
}

QString toHex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

QByteArray fromHex(const QString &text)
{
    if (text.size() % 2 != 0)
        throw FormatError(QStringLiteral("Invalid hexadecimal text."));
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            throw FormatError(QStringLiteral("Invalid hexadecimal text."));
    }
    return QByteArray::fromHex(text.toLatin1());
}

QByteArray randomBytes(qsizetype count)
{
    QByteArray out(count, Qt::Uninitialized);
    if (count > 0)
        randombytes_buf(out.data(), size_t(count));
    return out;
}

QString randomHex(qsizetype byteCount)
{
    QByteArray bytes = randomBytes(byteCount);
    const QString hex = toHex(bytes);
    wipe(bytes);
    return hex;
}

quint32 randomUniform(quint32 upperBound)
{
    return randombytes_uniform(upperBound);
}

QByteArray sha256(const QByteArray &bytes)
{
    QByteArray out(crypto_hash_sha256_BYTES, Qt::Uninitialized);
    crypto_hash_sha256(reinterpret_cast<unsigned char *>(out.data()),
                       reinterpret_cast<const unsigned char *>(bytes.constData()), quint64(bytes.size()));
    return out;
}

QString sha256Hex(const QByteArray &bytes)
{
    return toHex(sha256(bytes));
}

QByteArray hmacSha256(const QByteArray &key, const QByteArray &message)
{
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char *>(key.constData()), size_t(key.size()));
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char *>(message.constData()),
                                  quint64(message.size()));
    QByteArray out(crypto_auth_hmacsha256_BYTES, Qt::Uninitialized);
    crypto_auth_hmacsha256_final(&state, reinterpret_cast<unsigned char *>(out.data()));
    sodium_memzero(&state, sizeof state);
    return out;
}

void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        sodium_memzero(bytes.data(), size_t(bytes.size()));
}

void wipe(QString &text)
{
    if (!text.isEmpty())
        sodium_memzero(text.data(), size_t(text.size()) * sizeof(QChar));
}

} // namespace Bytes
