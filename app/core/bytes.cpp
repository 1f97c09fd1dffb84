/*
 * Converts bytes to base64 and hex text and back, and wraps libsodium's random source, SHA-256 and
 * HMAC. Two base64 codecs stand side by side: one passes through encode and decode to libsodium,
 * the other reads lookup tables built at compile time. Both accept only the canonical spelling and
 * throw FormatError otherwise. A static object initialises libsodium; beyond that the functions
 * share no changing state and can be called in any order.
 */
#include "core/bytes.h"

#include "core/errors.h"

#include <sodium.h>

#include <cstring>

namespace {

struct SodiumInit
{
    SodiumInit()
    {
        // sodium_init returns 1 when the library is already initialised, so only a negative result
        // is a failure; the program then stops instead of running without a working random source.
        if (sodium_init() < 0)
            std::abort();
    }
};
const SodiumInit sodiumInit;

QByteArray encodeAscii(const QByteArray &bytes, int variant)
{
    // This length counts the terminating NUL that sodium_bin2base64 writes: one byte needs 5, four
    // characters and the NUL.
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
    // toLatin1 replaces characters it cannot represent, so anything outside ASCII is refused while
    // the text is still UTF-16.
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
    // Without padding a last group holds two or three characters; a single one carries 6 bits, too
    // few for a byte.
    if (!padded && ascii.size() % 4 == 1)
        throw FormatError(QStringLiteral("Invalid base64 text."));
    QByteArray out(ascii.size(), Qt::Uninitialized);
    size_t written = 0;
    const char *end = nullptr;
    // Given an end pointer, libsodium reports where it stopped instead of failing on a foreign
    // character, so that position must be compared with the end of the text.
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

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of every byte, 0xff for those outside the alphabet ('='
// included): a value with its top bit set marks a byte that does not belong.
struct Base64Values
{
    quint8 values[256];
    constexpr Base64Values() : values()
    {
        for (quint8 &value : values)
            value = 0xff;
        for (int i = 0; i < 64; ++i)
            values[quint8(kBase64Alphabet[i])] = quint8(i);
    }
};
constexpr Base64Values kBase64Values;

// The two characters of every 12-bit group: the encoder looks up half a
// three-byte group at a time.
struct Base64Pairs
{
    char pairs[4096][2];
    constexpr Base64Pairs() : pairs()
    {
        for (int i = 0; i < 4096; ++i) {
            pairs[i][0] = kBase64Alphabet[i >> 6];
            pairs[i][1] = kBase64Alphabet[i & 63];
        }
    }
};
constexpr Base64Pairs kBase64Pairs;

[[noreturn]] void invalidBase64()
{
    throw FormatError(QStringLiteral("Invalid base64 text."));
}

} // namespace

namespace Bytes {

void writeBase64NonSecretAscii(const char *bytes, qsizetype size, char *out)
{
    // In place the output runs ahead of the input by no more than the room
    // between them, so a group is always read before it is overwritten.
    const auto *in = reinterpret_cast<const quint8 *>(bytes);
    qsizetype i = 0;
    for (; i + 3 <= size; i += 3) {
        // The bytes 0x4d 0x61 0x6e form 0x4d616e: its upper 12 bits, 0x4d6, give "TW" and its
        // lower 12, 0x16e, give "Fu".
        const quint32 group = quint32(in[i]) << 16 | quint32(in[i + 1]) << 8 | in[i + 2];
        std::memcpy(out, kBase64Pairs.pairs[group >> 12], 2);
        std::memcpy(out + 2, kBase64Pairs.pairs[group & 0xfff], 2);
        out += 4;
    }
    if (i < size) {
        const bool two = i + 1 < size;
        // The remaining one or two bytes are read into the group before any character is written,
        // which encoding in place relies on. The byte 0x41 gives "QQ==", the bytes 0x41 0x42 give
        // "QUI=".
        const quint32 group = quint32(in[i]) << 16 | (two ? quint32(in[i + 1]) << 8 : 0);
        *out++ = kBase64Alphabet[group >> 18];
        *out++ = kBase64Alphabet[(group >> 12) & 0x3f];
        *out++ = two ? kBase64Alphabet[(group >> 6) & 0x3f] : '=';
        *out++ = '=';
    }
}

QByteArray toBase64NonSecretAscii(QByteArrayView bytes)
{
    QByteArray text((bytes.size() + 2) / 3 * 4, Qt::Uninitialized);
    writeBase64NonSecretAscii(bytes.data(), bytes.size(), text.data());
    return text;
}

QByteArray fromBase64NonSecretAscii(QByteArrayView text)
{
    const qsizetype length = text.size();
    if (length % 4 != 0)
        invalidBase64();
    if (length == 0)
        return {};
    const auto *in = reinterpret_cast<const quint8 *>(text.data());
    // "QUI=" has padding 1 and yields two bytes, "QQ==" has padding 2 and yields one. An '='
    // anywhere else maps to 0xff and is refused below.
    const int padding = in[length - 1] != '=' ? 0 : in[length - 2] != '=' ? 1 : 2;
    QByteArray bytes(length / 4 * 3 - padding, Qt::Uninitialized);
    auto *out = reinterpret_cast<quint8 *>(bytes.data());
    // A padded last group stays out of the loop, which writes three bytes per group and would run
    // past the end of the buffer.
    const qsizetype full = padding ? length - 4 : length;
    // Invalid bytes are collected and checked once, after the loop.
    quint8 invalid = 0;
    for (qsizetype i = 0; i < full; i += 4) {
        const quint8 a = kBase64Values.values[in[i]], b = kBase64Values.values[in[i + 1]],
                     c = kBase64Values.values[in[i + 2]], d = kBase64Values.values[in[i + 3]];
        invalid |= a | b | c | d;
        const quint32 group = quint32(a) << 18 | quint32(b) << 12 | quint32(c) << 6 | d;
        *out++ = quint8(group >> 16);
        *out++ = quint8(group >> 8);
        *out++ = quint8(group);
    }
    if (invalid & 0x80)
        invalidBase64();
    if (padding) {
        const quint8 *last = in + full;
        const quint8 a = kBase64Values.values[last[0]], b = kBase64Values.values[last[1]];
        const quint8 c = padding == 1 ? kBase64Values.values[last[2]] : 0;
        if ((a | b | c) & 0x80)
            invalidBase64();
        // The bits after the last byte must be zero, or the text is not the
        // one canonical spelling of these bytes.
        if (padding == 2 ? (b & 0x0f) != 0 : (c & 0x03) != 0)
            invalidBase64();
        // For "QQ==" a and b are both 16, the group is 0x410000 and the byte is 0x41. "QR==" has b
        // = 17, whose low four bits are not zero, so it was refused above.
        const quint32 group = quint32(a) << 18 | quint32(b) << 12 | quint32(c) << 6;
        *out++ = quint8(group >> 16);
        if (padding == 1)
            *out++ = quint8(group >> 8);
    }
    return bytes;
}

QString toBase64NonSecret(const QByteArray &bytes)
{
    return QString::fromLatin1(toBase64NonSecretAscii(bytes));
}

QByteArray fromBase64NonSecret(const QString &text)
{
    // A character outside Latin-1 becomes '?', which is no base64 character.
    return fromBase64NonSecretAscii(text.toLatin1());
}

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
    // The decoder itself is the check, so the two cannot disagree. Empty text counts as canonical;
    // text with '-' or '_', or without its padding, does not.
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
    // QByteArray::fromHex skips characters that are no hex digits, which would silently shorten
    // the result, so they are refused first. Upper-case digits are accepted although toHex writes
    // lower case.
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
    // The returned digits carry the same randomness, so a caller that uses them as a secret has to
    // wipe them itself.
    wipe(bytes);
    return hex;
}

quint32 randomUniform(quint32 upperBound)
{
    // libsodium draws evenly from 0 to upperBound - 1, without the bias of a plain remainder; a
    // bound of 0 or 1 gives 0.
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
    // The state is derived from the key, so it is wiped before it leaves the stack.
    sodium_memzero(&state, sizeof state);
    return out;
}

void wipe(QByteArray &bytes)
{
    // The non-const data() detaches, so other holders of the same bytes keep theirs. The size does
    // not change, and unlike a plain memset the call is not optimised away.
    if (!bytes.isEmpty())
        sodium_memzero(bytes.data(), size_t(bytes.size()));
}

void wipe(QString &text)
{
    if (!text.isEmpty())
        sodium_memzero(text.data(), size_t(text.size()) * sizeof(QChar));
}

} // namespace Bytes
