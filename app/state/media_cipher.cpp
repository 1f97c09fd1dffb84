/*
 * Seals and opens media bytes with ChaCha20-Poly1305, in an envelope whose header names the kind
 * of key used. init() loads the device key ring and the historical key into a shared state, and
 * encrypt() and decrypt() read them from there. A caller's own key is used for attachment
 * envelopes and needs no init(); sealing without one takes the first ring key. On opening, the
 * header's algorithm byte decides which keys are tried.
 */
#include "state/media_cipher.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/security/cipher_authentication_error.h"
#include "core/security/local_data_protection.h"
#include "core/security/secure_storage_service.h"
#include "core/store/set_aside.h"
#include "state/security_store.h"

#include <sodium.h>

#include <vector>

// Held by shared pointer so that an init() still suspended keeps it alive. The three services are
// plain references and must outlive every such init().
struct MediaCipher::State
{
    State(LocalDataProtection &protection, SecureStorageService &secure, SecurityStore &security)
        : protection(protection), secure(secure), security(security)
    {
    }

    LocalDataProtection &protection;
    SecureStorageService &secure;
    SecurityStore &security;

    // Order matters: encrypt() seals with the first key, while decrypt() tries them from front to
    // back.
    std::vector<SecretBuffer> ring;
    SecretBuffer historical;
    std::optional<QString> setAside;
    // Moves on with every init() and clearForDataMutation(): an init() that
    // was overtaken installs nothing.
    quint64 generation = 0;

    // Drops the keys only; setAside and generation are left to the callers.
    void clear()
    {
        ring.clear(); // each SecretBuffer zero-fills itself
        historical.clear();
    }
};

namespace {

using State = MediaCipher::State;

QString historicalKeyName()
{
    return QString::fromLatin1(MediaCipher::kHistoricalKeyName);
}

[[noreturn]] void invalidAttachmentKey()
{
    throw StateError(QStringLiteral("MediaCipher received an invalid attachment key"));
}

[[noreturn]] void malformed(const QString &text)
{
    throw FormatError(text);
}

// The stored text's 32 key bytes, or none unless it is their canonical
// base64 text.
std::optional<SecretBuffer> keyOfText(const QString &text)
{
    SecretBuffer key;
    try {
        key = SecretBuffer(Bytes::fromBase64(text));
    } catch (const FormatError &) {
        return std::nullopt;
    }
    if (key.size() != MediaCipher::kKeyLength)
        return std::nullopt;
    // Encoding again catches texts that decode to the right bytes but are spelled differently. 32
    // bytes are 256 bits, while the 43 characters that carry them hold 258, so the last one has
    // two spare bits that could vary.
    QString again = Bytes::toBase64(key.bytes());
    const bool canonical = again == text;
    Bytes::wipe(again);
    if (!canonical)
        return std::nullopt;
    return key;
}

QCoro::Task<void> initNow(std::shared_ptr<State> s)
{
    // Taken before the first suspension and compared after the last. If this run holds 1 and
    // clearForDataMutation() makes it 2 meanwhile, the keys loaded here are dropped.
    const quint64 generation = ++s->generation;
    // From here until the new keys are installed the ring is empty, so encrypt() without a key
    // throws. The same holds after an init() that failed.
    s->clear();
    s->setAside.reset();

    std::vector<SecretBuffer> ring = co_await s->protection.mediaKeysForLocalEncryption();
    // The cipher reads exactly 32 bytes of whatever key it is given.
    std::erase_if(ring, [](const SecretBuffer &key) { return key.size() != MediaCipher::kKeyLength; });
    std::optional<QString> stored = co_await s->secure.read(historicalKeyName());
    std::optional<QString> sideKey;
    if (stored) {
        // A damaged key is the value's fault, not the store's: keep it
        // aside and go on as when none is stored.
        if (!keyOfText(*stored)) {
            sideKey = co_await SetAside::secure(s->secure, historicalKeyName(), *stored);
            OskelLog::debug(OskelLog::Area::Security, QStringLiteral("MediaCipher"),
                            QStringLiteral("Historical key set aside"), QStringLiteral("damaged"));
            Bytes::wipe(*stored);
            stored.reset();
        }
    }
    // With no usable stored key, one is derived as the SHA-256 of the existing auth secret's UTF-8
    // bytes, which gives the 32 bytes needed. Without a secret either, init() still succeeds and
    // the historical key stays empty.
    if (!stored) {
        std::optional<QString> secret = co_await s->security.readExistingAuthSecret();
        if (secret) {
            QByteArray utf8 = secret->toUtf8();
            Bytes::wipe(*secret);
            SecretBuffer digest(Bytes::sha256(utf8));
            Bytes::wipe(utf8);
            QString written = Bytes::toBase64(digest.bytes());
            co_await s->secure.write(historicalKeyName(), written);
            // Read back before it is relied on: a store that did not keep the exact text makes
            // init() fail instead of running with a key that would be gone at the next start.
            std::optional<QString> readBack = co_await s->secure.read(historicalKeyName());
            const bool kept = readBack && *readBack == written;
            Bytes::wipe(written);
            if (readBack)
                Bytes::wipe(*readBack);
            if (!kept)
                throw StateError(QStringLiteral("Could not preserve historical media key."));
            // Encoded anew because `written` has been wiped by now.
            stored = Bytes::toBase64(digest.bytes());
        }
    }
    std::optional<SecretBuffer> historical;
    if (stored) {
        historical = keyOfText(*stored);
        Bytes::wipe(*stored);
        // A key written a moment ago that reads back as it was written, yet
        // does not decode, cannot happen; refuse rather than guess.
        if (!historical)
            throw StateError(QStringLiteral("Invalid historical media key."));
    }
    // Nothing suspends between this check and the assignments below, so the ring and the
    // historical key are installed together. Storage writes made earlier by an overtaken run
    // remain.
    if (s->generation != generation)
        co_return;
    s->ring = std::move(ring);
    if (historical)
        s->historical = std::move(*historical);
    s->setAside = sideKey;
}

// Seals into a fresh envelope under the 32 bytes of `key`.
QByteArray seal(const QByteArray &plaintext, const QByteArray &key, quint8 algorithm)
{
    // The explicit pointer and size make a deep copy, so the zero-fill at the end of scope does
    // not touch the caller's key.
    const SecretBuffer cipherKey(QByteArray(key.constData(), key.size()));
    // Layout: three magic bytes, algorithm, nonce length, nonce, then ciphertext with its tag.
    // With a 12-byte nonce and a 16-byte tag, 100 plaintext bytes become 133.
    QByteArray envelope(plaintext.size() + MediaCipher::kOverhead, Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(envelope.data());
    memcpy(out, MediaCipher::kMagic, 3);
    out[3] = algorithm;
    out[4] = MediaCipher::kNonceLength;
    // Every envelope needs a new nonce, because repeating one under the same key breaks this
    // cipher.
    randombytes_buf(out + MediaCipher::kHeaderLength, MediaCipher::kNonceLength);
    unsigned long long sealedLength = 0;
    // No associated data is passed here or in openWith(); both must change together or existing
    // envelopes stop opening.
    crypto_aead_chacha20poly1305_ietf_encrypt(
        out + MediaCipher::kHeaderLength + MediaCipher::kNonceLength, &sealedLength,
        reinterpret_cast<const unsigned char *>(plaintext.constData()), (unsigned long long)plaintext.size(), nullptr,
        0, nullptr, out + MediaCipher::kHeaderLength,
        reinterpret_cast<const unsigned char *>(cipherKey.bytes().constData()));
    return envelope;
}

// Opens the ciphertext-and-tag after the nonce with `key`, or none when it
// does not authenticate.
std::optional<QByteArray> openWith(const QByteArray &envelope, const QByteArray &key)
{
    const auto *in = reinterpret_cast<const unsigned char *>(envelope.constData());
    const qsizetype start = MediaCipher::kHeaderLength + MediaCipher::kNonceLength;
    const qsizetype sealedLength = envelope.size() - start;
    // Relies on decrypt() having checked that a whole tag is present; otherwise this size would be
    // negative. An envelope of 133 bytes leaves 116 after the nonce and 100 without the tag.
    QByteArray plaintext(sealedLength - MediaCipher::kTagLength, Qt::Uninitialized);
    unsigned long long plainLength = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char *>(plaintext.data()), &plainLength,
                                                  nullptr, in + start, (unsigned long long)sealedLength, nullptr, 0,
                                                  in + MediaCipher::kHeaderLength,
                                                  reinterpret_cast<const unsigned char *>(key.constData()))
        != 0) {
        Bytes::wipe(plaintext);
        return std::nullopt;
    }
    return plaintext;
}

} // namespace

MediaCipher::MediaCipher(LocalDataProtection &protection, SecureStorageService &secure, SecurityStore &security)
    : d(std::make_shared<State>(protection, secure, security))
{
}

MediaCipher::~MediaCipher()
{
    d->clear();
}

QCoro::Task<void> MediaCipher::init()
{
    return initNow(d);
}

QByteArray MediaCipher::encrypt(const QByteArray &plaintext, const std::optional<QByteArray> &key) const
{
    if (key) {
        if (key->size() != kKeyLength)
            invalidAttachmentKey();
        return seal(plaintext, *key, kAttachmentKeyAlgorithm);
    }
    if (d->ring.empty())
        throw StateError(QStringLiteral("MediaCipher is not initialized"));
    return seal(plaintext, d->ring.front().bytes(), kDeviceKeyAlgorithm);
}

QByteArray MediaCipher::decrypt(const QByteArray &envelope, const std::optional<QByteArray> &key) const
{
    // The length checks go before the reads they protect: header bytes first, then the nonce, then
    // the tag.
    if (envelope.size() < kHeaderLength)
        malformed(QStringLiteral("Media cipher payload is too short"));
    if (!envelope.startsWith(kMagic))
        malformed(QStringLiteral("Unsupported media cipher envelope"));
    const quint8 algorithm = quint8(envelope.at(3));
    const quint8 nonceLength = quint8(envelope.at(4));
    if (nonceLength == 0)
        malformed(QStringLiteral("Invalid nonce length in media payload"));
    if (algorithm != kAttachmentKeyAlgorithm && algorithm != kDeviceKeyAlgorithm)
        malformed(QStringLiteral("Unsupported media cipher algorithm id: ") + QString::number(algorithm));
    if (nonceLength != kNonceLength)
        malformed(QStringLiteral("Unexpected nonce length for algorithm: ") + QString::number(nonceLength));
    if (envelope.size() < kHeaderLength + kNonceLength)
        malformed(QStringLiteral("Truncated nonce in media payload"));
    // Exactly one tag and no ciphertext passes, which is how an empty plaintext is sealed.
    if (envelope.size() - kHeaderLength - kNonceLength < kTagLength)
        malformed(QStringLiteral("Truncated ciphertext in media payload"));

    // Points into the ring, the historical key or the caller's key, none of which changes during
    // this call.
    std::vector<const QByteArray *> candidates;
    if (algorithm == kDeviceKeyAlgorithm) {
        // A device envelope is never tried with a caller's key: passing one leaves no candidates
        // and ends in the StateError below.
        if (!key) {
            for (const SecretBuffer &ringKey : d->ring)
                candidates.push_back(&ringKey.bytes());
        }
    } else if (key) {
        if (key->size() != kKeyLength)
            invalidAttachmentKey();
        candidates.push_back(&*key);
    } else if (!d->historical.isEmpty()) {
        candidates.push_back(&d->historical.bytes());
    }
    if (candidates.empty())
        throw StateError(QStringLiteral("Media decryption key is unavailable."));
    // A failed tag only means this key is not the one, so the next is tried. An envelope sealed
    // under the ring's second key fails once, then opens.
    for (const QByteArray *candidate : candidates) {
        const SecretBuffer cipherKey(QByteArray(candidate->constData(), candidate->size()));
        if (std::optional<QByteArray> plaintext = openWith(envelope, cipherKey.bytes()))
            return std::move(*plaintext);
    }
    throw CipherAuthenticationError();
}

QByteArray MediaCipher::generateAttachmentKey()
{
    return Bytes::randomBytes(kKeyLength);
}

bool MediaCipher::isDeviceLocalEnvelope(QByteArrayView bytes)
{
    // Looks at the header alone; true does not mean that the envelope is complete or will open.
    return bytes.size() >= kHeaderLength && bytes.startsWith(kMagic) && quint8(bytes.at(3)) == kDeviceKeyAlgorithm;
}

void MediaCipher::clearForDataMutation()
{
    // Moved on before clearing, so an init() in flight cannot bring the keys back afterwards.
    ++d->generation;
    d->clear();
}

int MediaCipher::ringSize() const
{
    return int(d->ring.size());
}

bool MediaCipher::hasHistoricalKey() const
{
    return !d->historical.isEmpty();
}

std::optional<QString> MediaCipher::historicalKeySetAside() const
{
    // Survives clearForDataMutation(); only the next init() resets it.
    return d->setAside;
}
