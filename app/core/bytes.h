#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// Byte helpers over libsodium: strict canonical base64/base64url, lower-case
// hex, the secure random source, SHA-256 and HMAC-SHA256, wiping.
namespace Bytes {

// Base64 for secrets (keys, plaintext, credentials): libsodium's codec,
// whose time does not depend on the bytes.
QString toBase64(const QByteArray &bytes);              // padded, standard alphabet
QString toBase64Url(const QByteArray &bytes, bool padded = false);
// Strict decoders: wrong alphabet, bad or missing padding, non-zero trailing
// bits, white space or any other non-canonical form throw FormatError.
QByteArray fromBase64(const QString &text);
QByteArray fromBase64Url(const QString &text, bool padded = false);
bool isCanonicalBase64(const QString &text);

// Base64 for bytes that are no secret (ciphertext, public keys, digests):
// a table-driven codec many times faster than the one above, whose time
// depends on the bytes, so never for secrets. Same forms and the same strict
// rules as toBase64/fromBase64: padded standard alphabet, and any
// non-canonical text throws FormatError.
QString toBase64NonSecret(const QByteArray &bytes);
QByteArray fromBase64NonSecret(const QString &text);
// The same with the text as ASCII bytes, for large values kept as bytes
// (no conversion to and from UTF-16); any byte outside the alphabet throws.
QByteArray toBase64NonSecretAscii(QByteArrayView bytes);
QByteArray fromBase64NonSecretAscii(QByteArrayView text);
// Writes the text of the `size` bytes at `in` to `out`, which has room for
// (size + 2) / 3 * 4 characters. The two may overlap when the bytes lie at
// the very end of that room: they are then encoded in place, front to back,
// each group read before its characters are written.
void writeBase64NonSecretAscii(const char *in, qsizetype size, char *out);

QString toHex(const QByteArray &bytes);                 // lower case
QByteArray fromHex(const QString &text);                // strict: even length, hex digits only

QByteArray randomBytes(qsizetype count);
QString randomHex(qsizetype byteCount);                 // 2 * byteCount lower-case digits
quint32 randomUniform(quint32 upperBound);

QByteArray sha256(const QByteArray &bytes);
QString sha256Hex(const QByteArray &bytes);
QByteArray hmacSha256(const QByteArray &key, const QByteArray &message);

// Overwrites the bytes in place with zeros (detaches a shared copy first).
void wipe(QByteArray &bytes);
void wipe(QString &text);

} // namespace Bytes

// Owns secret bytes and zero-fills them when it goes away. Copies are not
// allowed, so the secret has one owner.
class SecretBuffer
{
public:
    SecretBuffer() = default;
    explicit SecretBuffer(QByteArray bytes) : m_bytes(std::move(bytes)) { m_bytes.detach(); }
    SecretBuffer(const SecretBuffer &) = delete;
    SecretBuffer &operator=(const SecretBuffer &) = delete;
    SecretBuffer(SecretBuffer &&other) noexcept : m_bytes(std::move(other.m_bytes)) { }
    SecretBuffer &operator=(SecretBuffer &&other) noexcept
    {
        if (this != &other) {
            Bytes::wipe(m_bytes);
            m_bytes = std::move(other.m_bytes);
        }
        return *this;
    }
    ~SecretBuffer() { Bytes::wipe(m_bytes); }

    const QByteArray &bytes() const { return m_bytes; }
    qsizetype size() const { return m_bytes.size(); }
    bool isEmpty() const { return m_bytes.isEmpty(); }
    void clear() { Bytes::wipe(m_bytes); m_bytes.clear(); }

private:
    QByteArray m_bytes;
};
