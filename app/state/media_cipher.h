#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <QString>
#include <memory>
#include <optional>

class LocalDataProtection;
class SecureStorageService;
class SecurityStore;

// The media envelope every stored or assembled attachment is kept in:
//
//   "AM1" | algorithm id (1 byte) | nonce length (1 byte, always 12) |
//   nonce (12) | ChaCha20-Poly1305 ciphertext | tag (16)
//
// sealed (IETF, no associated data, so the five header bytes are not covered)
// either with the per-attachment key the caller gives (algorithm 1) or with
// this device's active media key (algorithm 2). An envelope is exactly 33
// bytes longer than its plaintext. The algorithm id only selects which keys
// are tried; a wrong id fails authentication.
//
// In memory the cipher holds the device's media key ring (the active key
// first, from LocalDataProtection) and, possibly, the historical key that
// opens key-less algorithm-1 envelopes written by older versions. That key is
// kept in secure storage under kHistoricalKeyName as canonical base64 of 32
// bytes; when absent it is made once from the app lock's authenticator
// secret (SHA-256 of its UTF-8 text). A stored historical key that is not
// canonical base64 of 32 bytes is set aside (SetAside::secure) and init()
// carries on as if none were stored: only the envelopes that needed it stay
// closed. A secure store that does not answer fails init().
//
// One object per application context, used on the event loop only. init()
// empties the ring first and installs the new one at its very end, so while
// it waits, and after it failed, the ring is empty. Every key is zero-filled
// when dropped.
class MediaCipher
{
public:
    static constexpr const char *kHistoricalKeyName = "oskel_media_legacy_read_key_v1";
    static constexpr char kMagic[] = "AM1";
    static constexpr qsizetype kHeaderLength = 5;
    static constexpr qsizetype kNonceLength = 12;
    static constexpr qsizetype kTagLength = 16;
    static constexpr qsizetype kKeyLength = 32;
    static constexpr qsizetype kOverhead = kHeaderLength + kNonceLength + kTagLength;
    static constexpr quint8 kAttachmentKeyAlgorithm = 1;
    static constexpr quint8 kDeviceKeyAlgorithm = 2;

    MediaCipher(LocalDataProtection &protection, SecureStorageService &secure, SecurityStore &security);
    ~MediaCipher();
    MediaCipher(const MediaCipher &) = delete;
    MediaCipher &operator=(const MediaCipher &) = delete;

    // Loads the ring and the historical key. StateError "Could not preserve
    // historical media key." when a newly made historical key does not read
    // back; the secure store's and the key ring's own failures pass through.
    QCoro::Task<void> init();

    // Seals `plaintext` under `key` (exactly 32 bytes, else StateError
    // "MediaCipher received an invalid attachment key") or, without one,
    // under the active media key (StateError "MediaCipher is not
    // initialized" while the ring is empty).
    QByteArray encrypt(const QByteArray &plaintext, const std::optional<QByteArray> &key = std::nullopt) const;
    // Opens an envelope. FormatError for a malformed envelope (checked in a
    // fixed order), StateError for a missing or invalid key ("Media
    // decryption key is unavailable." when no key may open it),
    // CipherAuthenticationError when no candidate key authenticates.
    QByteArray decrypt(const QByteArray &envelope, const std::optional<QByteArray> &key = std::nullopt) const;

    static QByteArray generateAttachmentKey();
    // At least 5 bytes, the magic, and algorithm id 2.
    static bool isDeviceLocalEnvelope(QByteArrayView bytes);

    // Zero-fills and forgets every key held.
    void clearForDataMutation();

    // What is held now (for the devtool and tests; never the keys).
    int ringSize() const;
    bool hasHistoricalKey() const;
    // The side key the last init() set a damaged historical key aside
    // under, or none.
    std::optional<QString> historicalKeySetAside() const;

    struct State;

private:
    std::shared_ptr<State> d;
};
