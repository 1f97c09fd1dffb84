#pragma once

#include "core/bytes.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class Preferences;
class SecureStorageService;

namespace LocalDataProtectionInternal {
struct State;
}

// Encryption of local data at rest. A caller names a purpose (the key
// family) and a context (what the data is); seal() makes a self-describing
// envelope that open() accepts only under the same purpose, context and key.
//
// Envelope: "OLD", version 1, the 16 bytes of the key identifier, a 12-byte
// nonce, the ChaCha20-Poly1305 ciphertext and its 16-byte tag. The
// associated data is the compact JSON array
// ["oskel-local",1,purpose,context,keyIdentifier].
//
// Each purpose has its own 32-byte keys in secure storage:
// "oskel_protected_data_v1.<purpose>.current" points at the active key
// "oskel_protected_data_v1.<purpose>.key.<32 hex digits>" (base64). A key is
// made only for a purpose that has no data at all; a purpose whose key is
// lost reports "Protected local key recovery is required." and is never
// given a new key over its data. Nothing is cached: every seal and open
// reads its key from secure storage, and every key copy is wiped after use.
//
// One object per application context: it holds the random source and what
// it remembers of the sealed histories it wrote.
class LocalDataProtection
{
public:
    explicit LocalDataProtection(SecureStorageService &secure);
    ~LocalDataProtection();
    LocalDataProtection(const LocalDataProtection &) = delete;
    LocalDataProtection &operator=(const LocalDataProtection &) = delete;

    QCoro::Task<QByteArray> seal(QString purpose, QString context, QByteArray plaintext);
    QCoro::Task<QByteArray> open(QString purpose, QString context, QByteArray envelope);
    // open() for a store reading back its own value: none when the envelope
    // itself is damaged (not an envelope, it fails authentication, or it was
    // sealed under a key this device does not hold while the purpose has a
    // key of its own that serves). A key or secure store that does not
    // answer fails as in open() ("Protected local key is unavailable." or the
    // store's failure), and a key that is present but malformed fails with
    // LocalKeyLostError: neither is the value's fault.
    QCoro::Task<std::optional<QByteArray>> openStored(QString purpose, QString context, QByteArray envelope);
    static bool isEnvelope(const QByteArray &bytes);
    QByteArray randomBytes(qsizetype count) const;

    // The protected form "oskel-credential:1:" + base64(envelope) of the
    // three app-lock credentials, sealed for purpose "secondary-credential"
    // with the credential's preference key as context.
    QCoro::Task<QString> protectLegacyCredential(QString key, QString value);
    QCoro::Task<QString> openLegacyCredential(QString key, QString text);
    static bool isProtectedLegacyCredential(const QString &text);

    // This device's media keys, the active one first (made on first use).
    QCoro::Task<std::vector<SecretBuffer>> mediaKeysForLocalEncryption();
    QCoro::Task<bool> isDeviceMediaKey(QByteArray key);
    // Whether a secure-storage key is one of the device-bound history or
    // credential keys, pointers or markers (kept out of backups).
    static bool isHistoryControl(const QString &secureStorageKey);

    static bool isValidKeyIdentifier(const QString &identifier);

    // Sealed history preferences: the message, edit, receipt and outbox
    // histories ("am_messages_v1", "am_message_edits_v1",
    // "am_message_receipts_v1", "am_outbox_queue_v1") are stored as
    // "oskel-sealed:1:" + base64(envelope), sealed for purpose "history" with
    // the preference key as context. Once a key was sealed on this device the
    // secure-storage marker "oskel_protected_data_v1.history.sealed.<key>"
    // exists and plaintext under that key is refused for good. A legacy
    // plaintext JSON list is sealed in place the first time it is read.
    //
    // The UTF-8 forms carry the clear value as bytes (validated strictly when
    // read); sealing, base64, the verifying open and every large decode run
    // off the event loop. The text forms wrap them.
    static bool isHistoryKey(const QString &key);
    QCoro::Task<QByteArray> encodePreferenceUtf8(QString key, QByteArray value);
    QCoro::Task<QByteArray> decodePreferenceUtf8(QString key, QByteArray text);
    QCoro::Task<QString> encodePreference(QString key, QString value);
    QCoro::Task<QString> decodePreference(QString key, QString text);
    // The clear value, or absent when nothing (or no text) is stored.
    QCoro::Task<std::optional<QString>> readPreference(Preferences &store, QString key);
    // A history value as its owner loads it. `unreadable`: a value is stored
    // but is damaged in itself (not a text, not a sealed text that opens
    // under its key, plaintext where a sealed value was seen before); the
    // owner decides what becomes of it. A key or secure store that does not
    // answer fails instead, as does a legacy list whose sealing fails.
    struct HistoryValue
    {
        std::optional<QByteArray> value;
        bool unreadable = false;
    };
    QCoro::Task<HistoryValue> readHistoryValue(Preferences &store, QString key);
    // False when the preferences file did not take the value. A current value
    // that cannot be read is never replaced; with `expectedLegacy` the write
    // is a compare-and-set against exactly that stored plaintext.
    QCoro::Task<bool> writePreference(Preferences &store, QString key, QString value,
                                      std::optional<QString> expectedLegacy = std::nullopt);
    QCoro::Task<bool> writePreferenceUtf8(Preferences &store, QString key, QByteArray value,
                                          std::optional<QByteArray> expectedLegacy = std::nullopt);
    // Seals, in place, the histories and app-lock credentials still in the
    // clear in the preferences file of an earlier roaming directory. Never
    // fails; failed history values are counted in legacyHistoryFailures().
    QCoro::Task<void> migrateLegacyWindowsHistory(std::optional<QString> directory);
    int legacyHistoryFailures() const;
    // The secure storage the local keys live in.
    SecureStorageService &secureStorageService() const;

    // The key families the stores are sealed with ("history", "integrity").
    static const QStringList &storeKeyPurposes();
    // LocalKeyLostError when a key of those families is present in secure
    // storage but malformed: the start-up checks this before any store reads
    // its value.
    QCoro::Task<void> requireUsableStoreKeys();
    // Starting over after a lost key, for each family of storeKeyPurposes()
    // that has a malformed key: the malformed keys are set aside, and every
    // value sealed under a key that no longer serves, in the preferences or
    // in secure storage, is set aside too (kept under its side key, never
    // deleted). When no key of the family serves any more, its pointer and
    // markers go aside with them, so the next seal makes a new key as on a
    // fresh installation. Returns the number of values set aside.
    QCoro::Task<int> setAsideLostKeys(Preferences &preferences);

    // Tests: replaces the secure random source (empty restores it).
    void setRandomSourceForTests(std::function<QByteArray(qsizetype)> source);

private:
    std::shared_ptr<LocalDataProtectionInternal::State> d;
};
