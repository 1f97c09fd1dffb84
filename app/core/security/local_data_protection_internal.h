#pragma once

// The pieces of LocalDataProtection that its own source files share: key
// look-ups (on the event loop, they read secure storage) and the envelope
// steps, which are pure and safe to run on a worker thread.

#include "core/bytes.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class LocalDataProtection;

class SecureStorageService;

namespace LocalDataProtectionInternal {

// What is known of the sealed text this object last wrote under a history
// key and read back: a save over that same text need not open it again.
// Kept as a digest, so the text itself can leave memory.
struct SealedDigest
{
    qsizetype size = 0;
    size_t hash = 0;

    static SealedDigest of(QByteArrayView text) { return {text.size(), qHashBits(text.data(), size_t(text.size()), 0)}; }
    bool operator==(const SealedDigest &) const = default;
};

// The last verified text of a history key: its digest, and the text itself
// shared with the preferences that hold it, so that the same buffer is
// known at once, without reading it. (Sharing costs nothing while the
// preferences hold the text; once they hold another, the share is dropped at
// the next save.)
struct VerifiedSealed
{
    SealedDigest digest;
    QByteArray text;
    // The preferences' fingerprint of the text as stored: it answers once
    // they have dropped the text, without reading it back.
    std::optional<QByteArray> stored;
    // The text verified before it: once nothing else holds it, the next
    // save seals into its memory.
    QByteArray spare;
};

// The state of one LocalDataProtection.
struct State
{
    SecureStorageService *secure = nullptr;
    // Empty: the secure random source.
    std::function<QByteArray(qsizetype)> randomSource;
    QHash<QString, VerifiedSealed> lastVerifiedSealed;
    int legacyHistoryFailures = 0;
};

// A key read from secure storage. Shared so that a worker can hold it while
// it seals or opens; the bytes are wiped when the last holder lets go.
struct Key
{
    QString id; // 32 lower-case hex digits
    std::shared_ptr<const SecretBuffer> bytes;
};

// The purpose's active key, created on first use (from `protection`'s
// random source).
QCoro::Task<Key> activeKey(const LocalDataProtection &protection, QString purpose);
// The key an envelope names; its failures are those of open().
QCoro::Task<Key> readKey(SecureStorageService &secure, QString purpose, QString id);
// The key an envelope read back from storage names, or none when that
// envelope cannot be this device's: its key is not here while the purpose
// has another key that serves. Fails with StateError "Protected local key is
// unavailable." when no key of the purpose serves (nothing is decided then),
// with LocalKeyLostError when the named key is present but malformed, and
// with the store's own failure.
QCoro::Task<std::optional<Key>> storedEnvelopeKey(SecureStorageService &secure, QString purpose, QString id);

// Over one snapshot of secure storage (side keys never count):
// whether anything of the purpose is stored (a pointer, a key, a marker);
bool holdsPurposeData(const QMap<QString, QString> &snapshot, const QString &purpose);
// and the identifiers of the purpose's keys in one state: present but
// malformed, or serving.
enum class KeyState { Malformed, Usable };
QStringList keyIds(const QMap<QString, QString> &snapshot, const QString &purpose, KeyState state);

// Secure-storage names: the purpose's pointer, one of its keys, everything
// of the purpose ("oskel_protected_data_v1.<purpose>."), and the protection
// markers of the sealed JSON records.
QString pointerKey(const QString &purpose);
QString keyName(const QString &purpose, const QString &id);
QString purposePrefix(const QString &purpose);
QString protectedDataRoot(); // "oskel_protected_data_v1."
QString integrityMarkerPrefix();

QByteArray associatedData(const QString &purpose, const QString &context, const QString &id);

// Thread-safe from here on.

constexpr qsizetype kEnvelopeHeaderLength = 32; // magic, version, key id, nonce
constexpr qsizetype kEnvelopeMinimumLength = 48;
constexpr qsizetype kNonceLength = 12;

QByteArray sealWith(const QByteArray &key, const QString &id, const QByteArray &nonce, const QByteArray &associated,
                    QByteArrayView plaintext);
// The envelope sealWith() makes, as `prefix` followed by its base64, made in
// one buffer: sealed into the end of the buffer's room and encoded in place,
// so no copy of the envelope is made beside the text. `reuse`, when it is
// held nowhere else, lends its memory to the text (a save long after the
// last one then writes into pages already in place, not fresh ones).
QByteArray sealAsTextWith(const QByteArray &key, const QString &id, const QByteArray &nonce, const QByteArray &associated,
                          QByteArrayView plaintext, QByteArrayView prefix, QByteArray reuse = {});
// Whether `base64` is the text of an envelope naming key `id` that opens
// with `key` under `associated` to exactly `plaintext`. Decoded, opened and
// compared a block of `blockBytes` (a multiple of 4) at a time, so neither
// the envelope nor the opened value is ever whole in memory.
constexpr qsizetype kTextCheckBlockBytes = 65536;
bool textOpensTo(const QByteArray &key, const QString &id, const QByteArray &associated, QByteArrayView base64,
                 QByteArrayView plaintext, qsizetype blockBytes = kTextCheckBlockBytes);
// FormatError "Invalid local envelope." for anything that is not an
// envelope; CipherAuthenticationError when it does not open.
QByteArray openWith(const QByteArray &key, const QByteArray &associated, QByteArrayView envelope);
// The key identifier an envelope names (lower-case hex); FormatError
// "Invalid local envelope." for anything that is not an envelope.
QString envelopeKeyId(QByteArrayView envelope);

// Strict UTF-8 (no overlong forms, surrogates or values past U+10FFFF);
// FormatError "Invalid UTF-8 data." otherwise.
void requireUtf8(QByteArrayView bytes);

} // namespace LocalDataProtectionInternal
