/*
 * Seals and opens byte strings with ChaCha20-Poly1305 under random keys kept per purpose in secure
 * storage. Sealing asks activeKey to find, recover or create a key, then authenticates purpose,
 * context and key id together with the data. Opening reads the id from the envelope header and
 * fetches that key by name. The storage entries are the shared state: a pointer entry names the
 * active key and each key has its own entry, so older envelopes still open after the pointer
 * moves. The credential and media functions build on the same entries.
 */
#include "core/security/local_data_protection.h"

#include "core/constant_time.h"
#include "core/errors.h"
#include "core/json/json_codec.h"
#include "core/security/cipher_authentication_error.h"
#include "core/security/local_data_protection_internal.h"
#include "core/security/local_key_lost_error.h"
#include "core/security/secure_storage_service.h"
#include "core/store/set_aside.h"
#include "core/strict_utf8.h"
#include "platform/process_memory.h"

#include <QRegularExpression>

#include <algorithm>
#include <cstring>
#include <sodium.h>

namespace {

// Root of the entry names. Purpose "media" has the pointer "oskel_protected_data_v1.media.current"
// and keys named "oskel_protected_data_v1.media.key." plus an id; changing a part of this would
// orphan the stored keys.
const QString kRoot = QStringLiteral("oskel_protected_data_v1.");
const QString kIntegrityMarkerPrefix = QStringLiteral("oskel_integrity_migrated_v2.");
const QString kMediaLegacyReadKey = QStringLiteral("oskel_media_legacy_read_key_v1");
const QString kCredentialPrefix = QStringLiteral("oskel-credential:");
const QString kCredentialV1Prefix = QStringLiteral("oskel-credential:1:");
const QString kCredentialPurpose = QStringLiteral("secondary-credential");
const QByteArray kMagic("OLD");
constexpr char kVersion = 1;
constexpr qsizetype kIdLength = 16;
constexpr qsizetype kTagLength = crypto_aead_chacha20poly1305_ietf_ABYTES;
// Magic and version take 4 bytes, the id 16 and the nonce 12, which makes 32. With the 16-byte
// tag, an envelope of empty plaintext is 48 bytes long, the minimum.
constexpr qsizetype kHeaderLength = 4 + kIdLength + LocalDataProtectionInternal::kNonceLength;
constexpr qsizetype kMinimumLength = kHeaderLength + kTagLength;
// These assertions stop the build if the shared constants and libsodium's sizes drift apart, since
// the offsets used for writing and reading depend on them.
static_assert(LocalDataProtectionInternal::kNonceLength == crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
static_assert(kHeaderLength == LocalDataProtectionInternal::kEnvelopeHeaderLength);
static_assert(kMinimumLength == LocalDataProtectionInternal::kEnvelopeMinimumLength);
constexpr qsizetype kKeyLength = 32;
// Padded base64 of 32 bytes: (32 + 2) / 3 = 11 groups of 4 characters.
constexpr qsizetype kKeyTextLength = 44;

QString pointerName(const QString &purpose)
{
    return kRoot + purpose + QStringLiteral(".current");
}

QString keyPrefix(const QString &purpose)
{
    return kRoot + purpose + QStringLiteral(".key.");
}

bool isCredentialKey(const QString &key)
{
    return key == QLatin1String("am_security_pin") || key == QLatin1String("am_recovery_phrase")
        || key == QLatin1String("am_auth_secret");
}

// A stored key counts only in its canonical form: 44 characters of padded
// base64 that decode to exactly 32 bytes.
std::optional<SecretBuffer> decodeKey(const std::optional<QString> &text)
{
    if (!text || text->size() != kKeyTextLength || !Bytes::isCanonicalBase64(*text))
        return std::nullopt;
    SecretBuffer key(Bytes::fromBase64(*text));
    // The text length alone does not settle this: 44 characters carry 33, 32 or 31 bytes,
    // depending on whether they end in no, one or two padding signs.
    if (key.size() != kKeyLength)
        return std::nullopt;
    return key;
}

} // namespace

namespace LocalDataProtectionInternal {

namespace {

[[noreturn]] void invalidEnvelope()
{
    throw FormatError(QStringLiteral("Invalid local envelope."));
}

bool isEnvelopeBytes(QByteArrayView bytes)
{
    // The length test must come first, because the view is then read up to index 3.
    return bytes.size() >= 4 && bytes.first(3) == QByteArrayView(kMagic) && bytes.at(3) == kVersion;
}

} // namespace

QByteArray associatedData(const QString &purpose, const QString &context, const QString &id)
{
    // JSON quoting keeps the fields apart: purpose "a" with context "bc" differs from "ab" with
    // "c". The order, the constants and the encoding are all authenticated, so changing any of
    // them would keep existing envelopes from opening.
    Json array = Json::array();
    array.push_back("oskel-local");
    array.push_back(1);
    array.push_back(JsonCodec::str(purpose));
    array.push_back(JsonCodec::str(context));
    array.push_back(JsonCodec::str(id));
    return JsonCodec::encode(array);
}

// Writes the envelope (header, ciphertext, tag) of `plaintext` to `out`,
// which holds kHeaderLength + plaintext.size() + kTagLength bytes.
void sealInto(char *out, const QByteArray &key, const QString &id, const QByteArray &nonce,
              const QByteArray &associated, QByteArrayView plaintext)
{
    std::memcpy(out, kMagic.constData(), 3);
    out[3] = kVersion;
    // The copies below read fixed lengths, so the id must be 32 hex digits and the nonce
    // kNonceLength bytes long; neither is checked here.
    const QByteArray idBytes = Bytes::fromHex(id);
    std::memcpy(out + 4, idBytes.constData(), kIdLength);
    std::memcpy(out + 4 + kIdLength, nonce.constData(), size_t(kNonceLength));
    unsigned long long cipherLength = 0;
    // libsodium writes the ciphertext and then the tag right after it, which fills the rest of
    // `out`.
    crypto_aead_chacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char *>(out + kHeaderLength), &cipherLength,
        reinterpret_cast<const unsigned char *>(plaintext.data()), (unsigned long long)plaintext.size(),
        reinterpret_cast<const unsigned char *>(associated.constData()), (unsigned long long)associated.size(),
        nullptr, reinterpret_cast<const unsigned char *>(nonce.constData()),
        reinterpret_cast<const unsigned char *>(key.constData()));
}

QByteArray sealWith(const QByteArray &key, const QString &id, const QByteArray &nonce, const QByteArray &associated,
                    QByteArrayView plaintext)
{
    // Left uninitialized because sealInto writes every byte of it: header, ciphertext and tag.
    QByteArray envelope(kHeaderLength + plaintext.size() + kTagLength, Qt::Uninitialized);
    char *out = envelope.data();
    sealInto(out, key, id, nonce, associated, plaintext);
    return envelope;
}

QByteArray sealAsTextWith(const QByteArray &key, const QString &id, const QByteArray &nonce, const QByteArray &associated,
                          QByteArrayView plaintext, QByteArrayView prefix, QByteArray reuse)
{
    const qsizetype envelopeLength = kHeaderLength + plaintext.size() + kTagLength;
    // Rounds up to whole groups of three bytes. A plaintext of 100 bytes gives an envelope of 148,
    // so 150 / 3 = 50 groups and 200 characters.
    const qsizetype encodedLength = (envelopeLength + 2) / 3 * 4;
    const qsizetype length = prefix.size() + encodedLength;
    QByteArray text;
    // The buffer is taken over only when nobody else shares its data; otherwise new memory is
    // used. `plaintext` and `prefix` must not point into it, since it is resized and overwritten
    // before they are fully read.
    if (reuse.isDetached() && !reuse.isNull()) {
        // A little room to grow, so the next few saves of a growing value
        // fit without moving.
        text = std::move(reuse);
        if (text.capacity() < length)
            text.reserve(length + length / 64);
        text.resize(length);
    } else {
        text = QByteArray(length, Qt::Uninitialized);
        ProcessMemory::prepareForWriting(text.data(), text.size());
    }
    char *body = text.data() + prefix.size();
    // The envelope is placed at the right end of the space its own base64 will fill, so no second
    // buffer is needed. With 148 bytes in 200 characters it starts at 52. Encoding front to back
    // writes 4 characters for each 3 bytes read, so the writer gains one position per group, and
    // 50 groups cannot use up a lead of 52. The encoder must therefore read each group before
    // writing it and never work backwards.
    char *out = body + encodedLength - envelopeLength;
    std::memcpy(text.data(), prefix.data(), size_t(prefix.size()));
    sealInto(out, key, id, nonce, associated, plaintext);
    Bytes::writeBase64NonSecretAscii(out, envelopeLength, body);
    return text;
}

namespace {

// Opens an envelope fed to it in pieces, as ChaCha20-Poly1305 (IETF) does
// in one call: the tag is computed over the associated data and the
// ciphertext, and the ciphertext is deciphered a little at a time and
// compared with the value it must open to.
class StreamedOpen
{
public:
    // The key is held as a bare pointer and the plaintext as a view, so the caller must keep both
    // alive and unchanged until finish has returned.
    StreamedOpen(const QByteArray &key, const QByteArray &idBytes, const QByteArray &associated, QByteArrayView plaintext)
        : m_key(reinterpret_cast<const unsigned char *>(key.constData())), m_idBytes(idBytes), m_associated(associated),
          m_plaintext(plaintext)
    {
    }
    ~StreamedOpen()
    {
        // The MAC state derives from the key and the scratch buffer holds deciphered text, so both
        // are cleared.
        sodium_memzero(&m_mac, sizeof m_mac);
        sodium_memzero(m_scratch, sizeof m_scratch);
    }
    StreamedOpen(const StreamedOpen &) = delete;
    StreamedOpen &operator=(const StreamedOpen &) = delete;

    void feed(const unsigned char *data, qsizetype size)
    {
        // Each pass consumes at most the rest of the current region, so a piece may straddle
        // borders. For a 100-byte plaintext the header ends at 32, the ciphertext at 132 and the
        // tag at 148; a first piece of 48 bytes is split into 32 for the header and 16 for the
        // ciphertext.
        while (m_ok && size > 0) {
            qsizetype used = 0;
            if (m_at < kHeaderLength) {
                used = qMin(size, kHeaderLength - m_at);
                std::memcpy(m_header + m_at, data, size_t(used));
                // Runs once the header is complete and before any ciphertext is handled, because
                // the nonce and the MAC state used there are set up in begin.
                if (m_at + used == kHeaderLength)
                    begin();
            } else if (m_at < cipherEnd()) {
                used = qMin<qsizetype>(size, cipherEnd() - m_at);
                // The tag authenticates the ciphertext, so the bytes go into the MAC as they
                // arrived, not as deciphered.
                crypto_onetimeauth_poly1305_update(&m_mac, data, (unsigned long long)used);
                compare(data, used, m_at - kHeaderLength);
            } else if (m_at < cipherEnd() + kTagLength) {
                used = qMin<qsizetype>(size, cipherEnd() + kTagLength - m_at);
                std::memcpy(m_tag + (m_at - cipherEnd()), data, size_t(used));
            } else {
                m_ok = false; // longer than the envelope of the value
            }
            m_at += used;
            data += used;
            size -= used;
        }
    }

    bool finish()
    {
        // Catches input that ended early. It also returns before the MAC state is touched when the
        // header was never completed or was refused.
        if (!m_ok || m_at != cipherEnd() + kTagLength)
            return false;
        static const unsigned char zeros[16] = {};
        const qsizetype cipherLength = m_plaintext.size();
        // The construction pads the ciphertext with zeros to a multiple of 16: a length of 100
        // needs 12 zeros, a length of 32 none.
        crypto_onetimeauth_poly1305_update(&m_mac, zeros, (unsigned long long)((0x10 - cipherLength) & 0xf));
        unsigned char lengths[16];
        // The last MAC block is the two lengths, associated data first, each as 8 bytes with the
        // lowest byte first. The lengths exclude the padding.
        storeLittleEndian(lengths, quint64(m_associated.size()));
        storeLittleEndian(lengths + 8, quint64(cipherLength));
        crypto_onetimeauth_poly1305_update(&m_mac, lengths, sizeof lengths);
        unsigned char computed[kTagLength];
        crypto_onetimeauth_poly1305_final(&m_mac, computed);
        // Compares the tags in constant time; the result is 0 when they are equal.
        return crypto_verify_16(computed, m_tag) == 0;
    }

private:
    qsizetype cipherEnd() const { return kHeaderLength + m_plaintext.size(); }

    static void storeLittleEndian(unsigned char *out, quint64 value)
    {
        for (int i = 0; i < 8; ++i)
            out[i] = (unsigned char)(value >> (8 * i));
    }

    void begin()
    {
        if (std::memcmp(m_header, kMagic.constData(), 3) != 0 || m_header[3] != kVersion
            || std::memcmp(m_header + 4, m_idBytes.constData(), kIdLength) != 0) {
            // Stops feed before it reaches the ciphertext, so m_nonce staying null does no harm.
            m_ok = false;
            return;
        }
        m_nonce = m_header + 4 + kIdLength;
        unsigned char block0[64];
        // The first 32 bytes of key stream block 0 are the one-time Poly1305 key for this nonce;
        // the remainder is discarded, and the block is cleared after use.
        crypto_stream_chacha20_ietf(block0, sizeof block0, m_nonce, m_key);
        crypto_onetimeauth_poly1305_init(&m_mac, block0);
        sodium_memzero(block0, sizeof block0);
        static const unsigned char zeros[16] = {};
        crypto_onetimeauth_poly1305_update(&m_mac, reinterpret_cast<const unsigned char *>(m_associated.constData()),
                                           (unsigned long long)m_associated.size());
        // The associated data is padded to 16 bytes in the same way before the ciphertext follows.
        crypto_onetimeauth_poly1305_update(&m_mac, zeros, (unsigned long long)((0x10 - m_associated.size()) & 0xf));
    }

    // Deciphers `size` bytes of ciphertext that begin `offset` bytes into it
    // and compares them with the value there. The key stream's block 0 keyed
    // the tag, so the ciphertext's block n is block n + 1.
    void compare(const unsigned char *cipher, qsizetype size, qsizetype offset)
    {
        const auto *expected = reinterpret_cast<const unsigned char *>(m_plaintext.data());
        while (m_ok && size > 0) {
            // The cipher is entered at a whole block. Offset 130 gives 130 / 64 + 1 = block 3 with
            // 2 bytes already used, so at most 62 bytes are handled before the next border.
            const quint32 block = quint32(offset / 64 + 1);
            const qsizetype inBlock = offset % 64;
            qsizetype count = 0;
            if (inBlock != 0) {
                count = qMin<qsizetype>(size, 64 - inBlock);
                unsigned char stream[64] = {};
                // Enciphering zeros yields the bare key stream, from which the part after
                // `inBlock` is taken.
                crypto_stream_chacha20_ietf_xor_ic(stream, stream, sizeof stream, m_nonce, block, m_key);
                for (qsizetype i = 0; i < count; ++i)
                    m_scratch[i] = cipher[i] ^ stream[inBlock + i];
                sodium_memzero(stream, sizeof stream);
            } else {
                // At a block border a full scratch buffer is done at once. Its 16384 bytes are 256
                // whole blocks, so a longer run stays on a border.
                count = qMin<qsizetype>(size, sizeof m_scratch);
                crypto_stream_chacha20_ietf_xor_ic(m_scratch, cipher, (unsigned long long)count, m_nonce, block, m_key);
            }
            m_ok = std::memcmp(m_scratch, expected + offset, size_t(count)) == 0;
            cipher += count;
            offset += count;
            size -= count;
        }
    }

    const unsigned char *m_key;
    QByteArray m_idBytes;
    QByteArray m_associated;
    QByteArrayView m_plaintext;
    unsigned char m_header[kHeaderLength] = {};
    // Points into m_header once begin has accepted it, so a copied object would still refer to its
    // source's header.
    const unsigned char *m_nonce = nullptr;
    unsigned char m_tag[kTagLength] = {};
    unsigned char m_scratch[16384];
    crypto_onetimeauth_poly1305_state m_mac;
    // Number of envelope bytes consumed so far; it decides which region the next byte belongs to.
    qsizetype m_at = 0;
    // Turns false at the first mismatch and never back, because the loops that assign it run only
    // while it is true.
    bool m_ok = true;
};

} // namespace

bool textOpensTo(const QByteArray &key, const QString &id, const QByteArray &associated, QByteArrayView base64,
                 QByteArrayView plaintext, qsizetype blockBytes)
{
    // Pieces must be multiples of 4 characters so that each decodes on its own into whole bytes.
    if (key.size() != kKeyLength || blockBytes <= 0 || blockBytes % 4 != 0 || base64.size() % 4 != 0)
        return false;
    // A cheap early refusal, but not an exact one: envelopes of 148, 149 and 150 bytes all take
    // 200 characters. StreamedOpen checks the exact length.
    if (base64.size() != (kHeaderLength + plaintext.size() + kTagLength + 2) / 3 * 4)
        return false;
    const QByteArray idBytes = Bytes::fromHex(id);
    if (idBytes.size() != kIdLength)
        return false;
    StreamedOpen open(key, idBytes, associated, plaintext);
    try {
        for (qsizetype at = 0; at < base64.size(); at += blockBytes) {
            const QByteArray envelopePart = Bytes::fromBase64NonSecretAscii(base64.sliced(at, qMin(blockBytes, base64.size() - at)));
            open.feed(reinterpret_cast<const unsigned char *>(envelopePart.constData()), envelopePart.size());
        }
    } catch (const FormatError &) {
        // Malformed base64 is an ordinary "no", like a wrong tag.
        return false;
    }
    return open.finish();
}

QString envelopeKeyId(QByteArrayView envelope)
{
    if (!isEnvelopeBytes(envelope) || envelope.size() < kMinimumLength)
        invalidEnvelope();
    // The id is not yet authenticated at this point. An altered one selects another entry and also
    // changes the associated data, so the envelope does not open under it.
    return Bytes::toHex(envelope.sliced(4, kIdLength).toByteArray());
}

QByteArray openWith(const QByteArray &key, const QByteArray &associated, QByteArrayView envelope)
{
    if (!isEnvelopeBytes(envelope) || envelope.size() < kMinimumLength)
        invalidEnvelope();
    const auto *in = reinterpret_cast<const unsigned char *>(envelope.data());
    const qsizetype cipherLength = envelope.size() - kHeaderLength;
    // The minimum length checked above keeps this size from going negative; it is 0 for an
    // envelope of 48 bytes.
    QByteArray plaintext(cipherLength - kTagLength, Qt::Uninitialized);
    unsigned long long plainLength = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char *>(plaintext.data()), &plainLength, nullptr, in + kHeaderLength,
            (unsigned long long)cipherLength, reinterpret_cast<const unsigned char *>(associated.constData()),
            (unsigned long long)associated.size(), in + 4 + kIdLength,
            reinterpret_cast<const unsigned char *>(key.constData()))
        != 0) {
        // Output that failed authentication is wiped and never returned.
        Bytes::wipe(plaintext);
        throw CipherAuthenticationError();
    }
    return plaintext;
}

void requireUtf8(QByteArrayView bytes)
{
    if (!bytes.isValidUtf8())
        throw FormatError(QStringLiteral("Invalid UTF-8 data."));
}

QCoro::Task<Key> activeKey(const LocalDataProtection &protection, QString purpose)
{
    SecureStorageService &secure = protection.secureStorageService();
    const QString pointer = pointerName(purpose);
    const QString prefix = keyPrefix(purpose);
    // The usual path needs two reads. The full snapshot below is taken only when the pointer is
    // missing or malformed, or its key does not decode.
    const std::optional<QString> first = co_await secure.read(pointer);
    if (first && LocalDataProtection::isValidKeyIdentifier(*first)) {
        if (auto key = decodeKey(co_await secure.read(prefix + *first)))
            co_return Key{*first, std::make_shared<const SecretBuffer>(std::move(*key))};
    }

    const QMap<QString, QString> snapshot = co_await secure.readAll();
    const std::optional<QString> snapshotPointer =
        snapshot.contains(pointer) ? std::optional<QString>(snapshot.value(pointer)) : std::nullopt;
    QStringList found;
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        if (it.key().startsWith(prefix) && !SetAside::isSideKey(it.key()))
            found.append(it.key().mid(prefix.size()));
    }
    std::sort(found.begin(), found.end());
    QStringList candidates;
    // The pointer's own key is tried first, then the others in sorted order, so the same entries
    // lead to the same choice.
    if (snapshotPointer)
        candidates.append(*snapshotPointer);
    for (const QString &id : std::as_const(found)) {
        if (!candidates.contains(id))
            candidates.append(id);
    }
    for (const QString &id : std::as_const(candidates)) {
        if (!LocalDataProtection::isValidKeyIdentifier(id) || !snapshot.contains(prefix + id))
            continue;
        auto key = decodeKey(snapshot.value(prefix + id));
        if (!key)
            continue;
        auto shared = std::make_shared<const SecretBuffer>(std::move(*key));
        if (id != snapshotPointer) {
            // Re-target the pointer only when nobody moved it meanwhile.
            const std::optional<QString> again = co_await secure.read(pointer);
            if (again == snapshotPointer)
                co_await secure.write(pointer, id);
        }
        co_return Key{id, std::move(shared)};
    }

    // Evidence of earlier data forbids a new key: sealing would continue under it while the older
    // envelopes stayed closed, and the loss would go unnoticed. A malformed key entry is reported
    // as a lost key, anything else as a state error. `first` counts even when its text is no valid
    // id.
    if (first || holdsPurposeData(snapshot, purpose)) {
        const QString message = QStringLiteral("Protected local key recovery is required.");
        if (!keyIds(snapshot, purpose, KeyState::Malformed).isEmpty())
            throw LocalKeyLostError(message, purpose);
        throw StateError(message);
    }

    // The key entry is written and verified before the pointer. If the process stops in between,
    // the next call finds the key by its prefix and points to it, and nothing has yet been sealed
    // under a key that was not stored.
    const QString id = Bytes::toHex(protection.randomBytes(kIdLength));
    auto key = std::make_shared<const SecretBuffer>(protection.randomBytes(kKeyLength));
    if (co_await secure.containsKey(prefix + id))
        throw StateError(QStringLiteral("Local key identifier collision."));
    QString text = Bytes::toBase64(key->bytes());
    co_await secure.write(prefix + id, text);
    const std::optional<QString> readBack = co_await secure.read(prefix + id);
    const bool written = readBack && ConstantTime::equalsUtf8(*readBack, text);
    Bytes::wipe(text);
    if (!written)
        throw StateError(QStringLiteral("Local key write failed."));
    co_await secure.write(pointer, id);
    co_return Key{id, std::move(key)};
}

QCoro::Task<Key> readKey(SecureStorageService &secure, QString purpose, QString id)
{
    if (!LocalDataProtection::isValidKeyIdentifier(id))
        throw FormatError(QStringLiteral("Invalid local key reference."));
    // A missing entry is a StateError, while one that is present but does not decode is a
    // LocalKeyLostError; callers can treat the two differently.
    const std::optional<QString> text = co_await secure.read(keyPrefix(purpose) + id);
    if (!text)
        throw StateError(QStringLiteral("Protected local key is unavailable."));
    auto key = decodeKey(text);
    if (!key)
        throw LocalKeyLostError(QStringLiteral("Invalid protected local key."), purpose);
    co_return Key{id, std::make_shared<const SecretBuffer>(std::move(*key))};
}

QCoro::Task<std::optional<Key>> storedEnvelopeKey(SecureStorageService &secure, QString purpose, QString id)
{
    // An empty result here is a decision that the envelope is not this device's, whereas an
    // exception leaves the question open or reports a damaged key.
    if (!LocalDataProtection::isValidKeyIdentifier(id))
        co_return std::nullopt;
    const QString prefix = keyPrefix(purpose);
    if (const std::optional<QString> text = co_await secure.read(prefix + id)) {
        auto key = decodeKey(text);
        if (!key)
            throw LocalKeyLostError(QStringLiteral("Invalid protected local key."), purpose);
        co_return Key{id, std::make_shared<const SecretBuffer>(std::move(*key))};
    }
    // The key is not here. When the purpose has a key of its own that
    // serves, this device never sealed the envelope (nothing deletes a key
    // that sealed something), so it fails authentication here.
    const std::optional<QString> pointer = co_await secure.read(pointerName(purpose));
    // A pointer that names the missing id proves nothing about the envelope's origin, so only a
    // different, decodable key settles it.
    if (pointer && *pointer != id && LocalDataProtection::isValidKeyIdentifier(*pointer)
        && decodeKey(co_await secure.read(prefix + *pointer))) {
        co_return std::nullopt;
    }
    // The pointer may be absent or broken while a usable key still exists, so all the key entries
    // are searched before giving up.
    const QMap<QString, QString> snapshot = co_await secure.readAll();
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        if (!it.key().startsWith(prefix) || SetAside::isSideKey(it.key()))
            continue;
        const QString other = it.key().mid(prefix.size());
        if (other != id && LocalDataProtection::isValidKeyIdentifier(other) && decodeKey(it.value()))
            co_return std::nullopt;
    }
    // No key of the purpose serves: the key does not answer (it may come
    // back), so nothing is decided.
    throw StateError(QStringLiteral("Protected local key is unavailable."));
}

bool holdsPurposeData(const QMap<QString, QString> &snapshot, const QString &purpose)
{
    const QString prefix = purposePrefix(purpose);
    const bool isIntegrity = purpose == QLatin1String("integrity");
    // The pointer, a key entry or any other name under the purpose counts. Integrity markers lie
    // outside the root and are matched by their own prefix.
    return std::any_of(snapshot.keyBegin(), snapshot.keyEnd(), [&](const QString &name) {
        return !SetAside::isSideKey(name)
            && (name.startsWith(prefix) || (isIntegrity && name.startsWith(kIntegrityMarkerPrefix)));
    });
}

QStringList keyIds(const QMap<QString, QString> &snapshot, const QString &purpose, KeyState state)
{
    const QString prefix = keyPrefix(purpose);
    QStringList ids;
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        if (!it.key().startsWith(prefix) || SetAside::isSideKey(it.key()))
            continue;
        const QString id = it.key().mid(prefix.size());
        if (!LocalDataProtection::isValidKeyIdentifier(id))
            continue;
        const bool usable = decodeKey(it.value()).has_value();
        // An entry whose id is invalid was skipped above, so it appears in neither the usable nor
        // the malformed list.
        if (usable == (state == KeyState::Usable))
            ids.append(id);
    }
    return ids;
}

QString pointerKey(const QString &purpose)
{
    return pointerName(purpose);
}

QString keyName(const QString &purpose, const QString &id)
{
    return keyPrefix(purpose) + id;
}

QString protectedDataRoot()
{
    return kRoot;
}

QString integrityMarkerPrefix()
{
    return kIntegrityMarkerPrefix;
}

QString purposePrefix(const QString &purpose)
{
    return kRoot + purpose + QLatin1Char('.');
}

} // namespace LocalDataProtectionInternal

using namespace LocalDataProtectionInternal;

namespace {

QString decodeUtf8Strictly(const QByteArray &bytes)
{
    std::optional<QString> text = StrictUtf8::decode(bytes);
    if (!text)
        throw FormatError(QStringLiteral("Invalid UTF-8 data."));
    return std::move(*text);
}

} // namespace

bool LocalDataProtection::isValidKeyIdentifier(const QString &identifier)
{
    // The 32 digits stand for the 16 id bytes in the header. Upper case is refused, which matches
    // the lower-case ids that name the key entries.
    static const QRegularExpression pattern(QStringLiteral("^[a-f0-9]{32}$"));
    return pattern.match(identifier).hasMatch();
}

LocalDataProtection::LocalDataProtection(SecureStorageService &secure) : d(std::make_shared<State>())
{
    // Only the address is kept, so the storage service must outlive this object and any task still
    // running on it.
    d->secure = &secure;
}

SecureStorageService &LocalDataProtection::secureStorageService() const
{
    return *d->secure;
}

LocalDataProtection::~LocalDataProtection() = default;

void LocalDataProtection::setRandomSourceForTests(std::function<QByteArray(qsizetype)> source)
{
    d->randomSource = std::move(source);
}

QByteArray LocalDataProtection::randomBytes(qsizetype count) const
{
    // Key ids, keys and nonces all come through here, so a replaced source makes whole envelopes
    // repeatable.
    if (d->randomSource)
        return d->randomSource(count);
    return Bytes::randomBytes(count);
}

bool LocalDataProtection::isEnvelope(const QByteArray &bytes)
{
    // Looks at the first four bytes only. A truncated envelope still passes and is refused later
    // by the minimum length check.
    return bytes.size() >= 4 && bytes.startsWith(kMagic) && bytes.at(3) == kVersion;
}

QCoro::Task<QByteArray> LocalDataProtection::seal(QString purpose, QString context, QByteArray plaintext)
{
    const Key active = co_await activeKey(*this, purpose);
    // Each seal draws a new nonce, because repeating one under the same key would break both the
    // secrecy and the authentication of ChaCha20-Poly1305.
    const QByteArray nonce = randomBytes(kNonceLength);
    co_return sealWith(active.bytes->bytes(), active.id, nonce, associatedData(purpose, context, active.id), plaintext);
}

QCoro::Task<QByteArray> LocalDataProtection::open(QString purpose, QString context, QByteArray envelope)
{
    // A malformed envelope, a missing or damaged key and a failed tag each leave this method as
    // their own exception type; openStored turns some of them into an empty result.
    const QString id = envelopeKeyId(envelope);
    const Key key = co_await readKey(*d->secure, purpose, id);
    co_return openWith(key.bytes->bytes(), associatedData(purpose, context, id), envelope);
}

QCoro::Task<std::optional<QByteArray>> LocalDataProtection::openStored(QString purpose, QString context, QByteArray envelope)
{
    QString id;
    try {
        id = envelopeKeyId(envelope);
    } catch (const FormatError &) {
        co_return std::nullopt;
    }
    // Exceptions from this lookup pass through on purpose: an unavailable or damaged key must not
    // look like an envelope that simply does not open.
    const std::optional<Key> key = co_await storedEnvelopeKey(*d->secure, purpose, id);
    if (!key)
        co_return std::nullopt;
    try {
        co_return openWith(key->bytes->bytes(), associatedData(purpose, context, id), envelope);
    } catch (const CipherAuthenticationError &) {
        co_return std::nullopt;
    }
}

QCoro::Task<QString> LocalDataProtection::protectLegacyCredential(QString key, QString value)
{
    if (!isCredentialKey(key))
        throw ArgumentError(QStringLiteral("Unsupported legacy credential key: ") + key);
    SecretBuffer plain(value.toUtf8());
    // The storage key serves as context, so a sealed PIN moved to the recovery phrase's entry
    // fails to open there.
    const QByteArray envelope = co_await seal(kCredentialPurpose, key, plain.bytes());
    const QString result = kCredentialV1Prefix + Bytes::toBase64(envelope);
    // The result is opened again before it is returned, so the caller never receives text that
    // does not lead back to the value.
    QString opened = co_await openLegacyCredential(key, result);
    const bool same = opened == value;
    Bytes::wipe(opened);
    if (!same)
        throw StateError(QStringLiteral("Legacy credential encryption readback failed."));
    co_return result;
}

QCoro::Task<QString> LocalDataProtection::openLegacyCredential(QString key, QString text)
{
    // Demands the exact version prefix, while isProtectedLegacyCredential accepts any version. A
    // text starting "oskel-credential:2:" thus counts as protected but throws here.
    if (!isCredentialKey(key) || !text.startsWith(kCredentialV1Prefix))
        throw FormatError(QStringLiteral("Unsupported protected legacy credential."));
    const QByteArray envelope = Bytes::fromBase64(text.mid(kCredentialV1Prefix.size()));
    const SecretBuffer plain(co_await open(kCredentialPurpose, key, envelope));
    co_return decodeUtf8Strictly(plain.bytes());
}

bool LocalDataProtection::isProtectedLegacyCredential(const QString &text)
{
    return text.startsWith(kCredentialPrefix);
}

QCoro::Task<std::vector<SecretBuffer>> LocalDataProtection::mediaKeysForLocalEncryption()
{
    std::vector<SecretBuffer> keys;
    // Runs before the snapshot is read, since it may create the purpose's first key. The active
    // key is always element 0, and the loop skips its id so that it is not listed twice.
    const Key active = co_await activeKey(*this, QStringLiteral("media"));
    keys.emplace_back(active.bytes->bytes());
    const QString prefix = keyPrefix(QStringLiteral("media"));
    const QMap<QString, QString> entries = co_await d->secure->readAll();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        if (!it.key().startsWith(prefix))
            continue;
        const QString id = it.key().mid(prefix.size());
        if (id == active.id || !isValidKeyIdentifier(id))
            continue;
        // Entries that do not decode are left out instead of failing the whole list.
        if (auto key = decodeKey(it.value()))
            keys.push_back(std::move(*key));
    }
    co_return keys;
}

QCoro::Task<bool> LocalDataProtection::isDeviceMediaKey(QByteArray key)
{
    // Stored keys are compared in their base64 form, so nothing has to be decoded. The encoded
    // copy is wiped whether or not a match was found.
    QString encoded = Bytes::toBase64(key);
    const QString prefix = keyPrefix(QStringLiteral("media"));
    const QMap<QString, QString> entries = co_await d->secure->readAll();
    bool found = false;
    for (auto it = entries.cbegin(); it != entries.cend() && !found; ++it) {
        // The legacy read key lies outside the root and has to be matched by its full name.
        if ((it.key() == kMediaLegacyReadKey || it.key().startsWith(prefix)) && ConstantTime::equalsUtf8(it.value(), encoded))
            found = true;
    }
    Bytes::wipe(encoded);
    co_return found;
}

bool LocalDataProtection::isHistoryControl(const QString &secureStorageKey)
{
    // The closing dots keep a purpose that merely begins with the same letters from matching. The
    // second prefix has to follow kCredentialPurpose if that changes.
    return secureStorageKey.startsWith(kRoot + QStringLiteral("history."))
        || secureStorageKey.startsWith(kRoot + QStringLiteral("secondary-credential."));
}
