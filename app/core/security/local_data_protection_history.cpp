// The sealed history preferences of LocalDataProtection and the one-time
// sealing of histories left in the clear in an earlier roaming directory.

#include "core/security/local_data_protection.h"

#include "core/async/off_loop.h"
#include "core/errors.h"
#include "core/json/json_codec.h"
#include "core/log.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_non_roaming_preferences_store.h"
#include "core/security/cipher_authentication_error.h"
#include "core/security/local_data_protection_internal.h"
#include "core/security/secure_storage_service.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <array>

namespace {

using namespace LocalDataProtectionInternal;

const QString kSealedPrefix = QStringLiteral("oskel-sealed:1:");
// The same prefix as bytes, so stored UTF-8 can be tested without conversion to QString; it must
// stay equal to kSealedPrefix. sizeof counts the terminating zero, hence the minus one: 16 - 1 =
// 15 characters to skip before the base64 body.
constexpr char kSealedPrefixBytes[] = "oskel-sealed:1:";
constexpr qsizetype kSealedPrefixLength = sizeof(kSealedPrefixBytes) - 1;
const QString kHistoryPurpose = QStringLiteral("history");
const QString kMarkerPrefix = QStringLiteral("oskel_protected_data_v1.history.sealed.");
const QString kCredentialPrefix = QStringLiteral("oskel-credential:");
const QString kPreferencesFileName = QStringLiteral("shared_preferences.json");

// These are the keys that sealHistory accepts, and the legacy migration walks the same list. A key
// added here therefore becomes sealable and is also looked for in the old roaming file.
const std::array<const char *, 4> kHistoryKeys = {"am_messages_v1", "am_message_edits_v1", "am_message_receipts_v1",
                                                  "am_outbox_queue_v1"};
const std::array<const char *, 3> kCredentialKeys = {"am_security_pin", "am_recovery_phrase", "am_auth_secret"};

std::optional<QByteArray> getUtf8(Preferences &store, const QString &key)
{
    return store.getUtf8(key);
}

QCoro::Task<bool> setUtf8(Preferences &store, QString key, QByteArray value)
{
    return store.setUtf8(std::move(key), std::move(value));
}

// Whether two texts are the same bytes; the same buffer answers without
// reading it.
bool sameText(const std::optional<QByteArray> &a, const QByteArray &b)
{
    return a && a->size() == b.size() && (a->constData() == b.constData() || *a == b);
}

// Whether the stored text is exactly `sealed`. The preferences hand back the
// buffer they were given, so this reads no history.
bool storedTextEquals(Preferences &store, const QString &key, const QByteArray &sealed)
{
    return sameText(store.getUtf8(key), sealed);
}

// Whether `text` is the sealed text last written under `key` and read back.
// The same buffer answers at once; another of the same size is hashed off
// the event loop.
QCoro::Task<bool> isLastVerified(std::shared_ptr<State> s, QString key, QByteArray text)
{
    // The size is compared first, so a text of another length is rejected without hashing. An
    // equal data pointer is proof enough after that: the entry holds its own reference to the
    // buffer, so the memory cannot have been freed and reused for another text.
    const auto it = s->lastVerifiedSealed.constFind(key);
    if (it == s->lastVerifiedSealed.cend() || it->digest.size != text.size())
        co_return false;
    if (it->text.constData() == text.constData())
        co_return true;
    // Copied out of the hash before the await: while this coroutine is suspended another write may
    // insert or remove entries, and the iterator would no longer be valid.
    const SealedDigest expected = it->digest;
    co_return co_await Async::offLoop([text, expected]() { return SealedDigest::of(text) == expected; });
}

// Whether the preferences still hold the text last verified under `key`,
// known by its fingerprint (a text they have dropped is not read back).
QCoro::Task<bool> storedIsLastVerified(std::shared_ptr<State> s, Preferences &store, QString key)
{
    const auto it = s->lastVerifiedSealed.constFind(key);
    // An entry without a fingerprint counts as not verified. The caller then falls back to reading
    // and checking the stored text itself, which is slower but gives the same answer.
    if (it == s->lastVerifiedSealed.cend() || !it->stored)
        co_return false;
    const QByteArray expected = *it->stored;
    co_return co_await store.fingerprint(key) == expected;
}

void requireHistoryKey(const QString &key)
{
    if (!LocalDataProtection::isHistoryKey(key))
        throw ArgumentError(QStringLiteral("Unsupported protected history key: ") + key);
}

QString markerName(const QString &key)
{
    return kMarkerPrefix + key;
}

QCoro::Task<bool> hasMarker(SecureStorageService &secure, QString key)
{
    co_return co_await secure.containsKey(markerName(key));
}

QCoro::Task<void> ensureMarker(SecureStorageService &secure, QString key)
{
    // Only the presence of the marker is ever tested here, so its text carries no meaning. Looking
    // first means that repeated reads of a sealed history do not rewrite secure storage.
    if (!co_await hasMarker(secure, key))
        co_await secure.write(markerName(key), QStringLiteral("1"));
}

// True when the text is JSON and a list; FormatError when it is not JSON.
bool decodesAsList(const QByteArray &text)
{
    return JsonCodec::decode(text).is_array();
}

bool isJsonList(const QByteArray &text)
{
    try {
        return decodesAsList(text);
    } catch (const FormatError &) {
        return false;
    }
}

QCoro::Task<bool> decodesAsListOffLoop(QByteArray text)
{
    co_return co_await Async::offLoop([text]() { return decodesAsList(text); });
}

// The key identifier a sealed preference text names, read from the head of
// its envelope; FormatError when the text is not a sealed preference.
QString sealedKeyId(const QByteArray &text)
{
    // Works on the head alone, so a long history is not decoded just to find its key. 28 base64
    // characters give 21 bytes: 3 of magic, 1 of version, 16 of key identifier and the first byte
    // of the nonce. The 64 comes from an empty plaintext: 3 + 1 + 16 + 12 + 16 = 48 bytes. A
    // shorter body is decoded whole, so first(28) cannot run past its end.
    if (!text.startsWith(kSealedPrefixBytes))
        throw FormatError(QStringLiteral("Protected history envelope required."));
    const QByteArrayView body = QByteArrayView(text).sliced(kSealedPrefixLength);
    // The shortest envelope takes 64 characters; the first 28 hold the
    // magic, the version and the key identifier.
    if (body.size() < 64)
        return envelopeKeyId(Bytes::fromBase64NonSecretAscii(body));
    const QByteArray head = Bytes::fromBase64NonSecretAscii(body.first(28));
    if (!LocalDataProtection::isEnvelope(head))
        throw FormatError(QStringLiteral("Invalid local envelope."));
    // Skips the 3 magic bytes and the version byte; the 16 bytes that follow become the 32 hex
    // digits used in the name of the key in secure storage.
    return Bytes::toHex(head.mid(4, 16));
}

// A sealed preference text opened: the clear value, or why the text itself
// cannot be read (it is damaged or does not authenticate). A key or secure
// store that does not answer is not the text's fault: that fails.
struct Opened
{
    // Exactly one of the two is set: a value with a null damage, or a damage with no value.
    // Callers test damage first and only then dereference value.
    std::optional<QByteArray> value;
    std::exception_ptr damage;
};

QCoro::Task<Opened> openSealedText(SecureStorageService &secure, QString key, QByteArray text)
{
    QString id;
    try {
        id = sealedKeyId(text);
    } catch (const FormatError &) {
        co_return Opened{std::nullopt, std::current_exception()};
    }
    // Awaited outside any try block on purpose: a failure of secure storage must leave this
    // coroutine as an exception. Turned into damage, it would make readHistory report an intact
    // history as unreadable.
    const std::optional<Key> found = co_await storedEnvelopeKey(secure, kHistoryPurpose, id);
    if (!found) {
        // Sealed under a key this device does not hold: it fails
        // authentication here.
        co_return Opened{std::nullopt, std::make_exception_ptr(CipherAuthenticationError())};
    }
    const Key envelopeKey = *found;
    // The preference key is part of the associated data, so a sealed text is tied to its place:
    // one copied from "am_messages_v1" to "am_outbox_queue_v1" fails authentication although the
    // encryption key is the same.
    const QByteArray associated = associatedData(kHistoryPurpose, key, id);
    co_return co_await Async::offLoop([text, envelopeKey, associated]() {
        try {
            const QByteArray envelope = Bytes::fromBase64NonSecretAscii(QByteArrayView(text).sliced(kSealedPrefixLength));
            QByteArray plain = openWith(envelopeKey.bytes->bytes(), associated, envelope);
            // Authentication proves who sealed the bytes, not that they are text, so the encoding
            // is checked here once for all readers. The decrypted buffer is wiped before the throw
            // because nobody receives it on this path.
            if (!QByteArrayView(plain).isValidUtf8()) {
                Bytes::wipe(plain);
                throw FormatError(QStringLiteral("Invalid UTF-8 data."));
            }
            return Opened{std::move(plain), nullptr};
        } catch (const OskelError &) {
            return Opened{std::nullopt, std::current_exception()};
        }
    });
}

struct Sealed
{
    // The text and its fingerprint are produced together off the event loop, so the caller can
    // remember a long history without hashing it again.
    QByteArray text;
    SealedDigest digest;
};

// Seals a history value and proves the result before handing it out. Both keys and the nonce are
// obtained first, since that needs the event loop and secure storage; the sealing, the check and
// the hashing then run as one job off the loop. `reuse` may lend an old buffer to save an
// allocation. Nothing is written to the preferences and no marker is set: that is up to the
// caller.
QCoro::Task<Sealed> sealHistory(LocalDataProtection &protection, QString key, QByteArray value, QByteArray reuse = {})
{
    requireHistoryKey(key);
    const Key active = co_await activeKey(protection, kHistoryPurpose);
    // The verifying open reads its key as every open does.
    const Key check = co_await readKey(protection.secureStorageService(), kHistoryPurpose, active.id);
    // A new nonce for each sealing: ChaCha20-Poly1305 loses its protection when two plaintexts are
    // sealed under the same key and nonce.
    const QByteArray nonce = protection.randomBytes(kNonceLength);
    const QByteArray associated = associatedData(kHistoryPurpose, key, active.id);
    // Held only here from now on, or not lent at all.
    if (!reuse.isDetached())
        reuse = QByteArray();
    co_return co_await Async::offLoop([value, active, check, nonce, associated, reuse = std::move(reuse)]() mutable {
        // One buffer: the envelope is sealed into the end of the text's room
        // and its base64 written over it in place. The check then reads that
        // text as a later load will, a block at a time: it decodes to an
        // envelope of the key read back, which opens to exactly the value.
        const QByteArray text =
            sealAsTextWith(active.bytes->bytes(), active.id, nonce, associated, value,
                           QByteArrayView(kSealedPrefixBytes, kSealedPrefixLength), std::move(reuse));
        // Thrown before the text leaves this function, so a sealing that cannot be opened again
        // never replaces a stored history.
        if (!textOpensTo(check.bytes->bytes(), check.id, associated, QByteArrayView(text).sliced(kSealedPrefixLength), value))
            throw StateError(QStringLiteral("Local encryption verification failed."));
        return Sealed{text, SealedDigest::of(text)};
    });
}

// A history value as stored: absent, its clear UTF-8, or unreadable (with
// the failure that tells why, null for a value that is not a text).
struct ReadOutcome
{
    enum Kind { Absent, Value, Unreadable } kind = Absent;
    QByteArray value;
    std::exception_ptr reason;
};

// Reads a history and, on the way, brings it to its sealed form. A sealed text is opened and its
// marker ensured; plaintext is refused once a marker exists; a plaintext list without a marker is
// sealed through writePreferenceUtf8 before its value is returned. Damage comes back as
// Unreadable, while failing keys or storage throw. The loop repeats only when the stored value
// changed during the read.
QCoro::Task<ReadOutcome> readHistory(LocalDataProtection &protection, Preferences &store, QString key)
{
    for (;;) {
        if (!store.containsKey(key))
            co_return ReadOutcome{};
        const std::optional<QByteArray> current = getUtf8(store, key);
        if (!current)
            co_return ReadOutcome{ReadOutcome::Unreadable, {}, nullptr};
        if (current->startsWith(kSealedPrefixBytes)) {
            Opened opened = co_await openSealedText(protection.secureStorageService(), key, *current);
            if (opened.damage)
                co_return ReadOutcome{ReadOutcome::Unreadable, {}, opened.damage};
            // Also repairs a missing marker: writePreferenceUtf8 sets it after the sealed text is
            // stored, so an interruption between the two leaves a sealed text without one.
            co_await ensureMarker(protection.secureStorageService(), key);
            co_return ReadOutcome{ReadOutcome::Value, std::move(*opened.value), nullptr};
        }
        if (co_await hasMarker(protection.secureStorageService(), key)) {
            co_return ReadOutcome{ReadOutcome::Unreadable, {},
                                  std::make_exception_ptr(StateError(QStringLiteral("Protected history was replaced with plaintext.")))};
        }
        const QByteArray text = *current;
        // Plaintext that is not a JSON list, such as {} or a broken text, is returned as it stands
        // and stays unsealed without a marker. Only a list is recognised as a legacy history, and
        // the owner has to judge the rest.
        if (!co_await Async::offLoop([text]() { return isJsonList(text); }))
            co_return ReadOutcome{ReadOutcome::Value, *current, nullptr};

        // The awaits above let other code run, so the value may be stale by now. After the reload
        // a changed value sends the loop back to classify it afresh; sealing the old one would
        // undo the newer write.
        co_await store.reload();
        if (getUtf8(store, key) != current)
            continue;
        // The same text is passed as the new value and as the expected one, so the write goes
        // through only if the plaintext is still there. False here means that the preferences did
        // not take the value; a mismatch throws inside the call.
        if (co_await protection.writePreferenceUtf8(store, key, *current, *current))
            co_return ReadOutcome{ReadOutcome::Value, *current, nullptr};
        throw StateError(QStringLiteral("Could not commit the migration of message history."));
    }
}

// A fresh read of the old file, straight from disk.
QCoro::Task<std::map<QString, PreferenceValue>> readLegacyFile(QString file)
{
    OskelNonRoamingPreferencesStore store(file);
    co_return co_await store.getAllWithParameters(Preferences::keyPrefix());
}

std::optional<PreferenceValue> entryOf(const std::map<QString, PreferenceValue> &entries, const QString &memberName)
{
    const auto it = entries.find(memberName);
    if (it == entries.end())
        return std::nullopt;
    return it->second;
}

bool entryIsText(const std::optional<PreferenceValue> &entry, const QString &text)
{
    return entry && std::holds_alternative<QString>(*entry) && std::get<QString>(*entry) == text;
}

// Seals one history value in the old file, in the order check, seal, compare, write, read back.
// Each failure throws, and migrateLegacyDirectory counts it. An absent value is not a failure.
QCoro::Task<void> migrateLegacyHistoryValue(LocalDataProtection &protection, QString file,
                                            std::map<QString, PreferenceValue> snapshot, QString key)
{
    const QString member = Preferences::keyPrefix() + key;
    const std::optional<PreferenceValue> entry = entryOf(snapshot, member);
    if (!entry)
        co_return;
    if (!std::holds_alternative<QString>(*entry))
        throw StateError(QStringLiteral("Invalid legacy message history."));
    const QString text = std::get<QString>(*entry);
    // Already sealed, perhaps by an earlier run. It is opened only to learn whether this device
    // can still read it; if not, decodePreference throws and the value is counted as a failure.
    if (text.startsWith(kSealedPrefix)) {
        QString opened = co_await protection.decodePreference(key, text);
        Bytes::wipe(opened);
        co_return;
    }
    if (!decodesAsList(text.toUtf8()))
        throw StateError(QStringLiteral("Invalid legacy message history."));
    const QString sealed = co_await protection.encodePreference(key, text);

    OskelNonRoamingPreferencesStore writer(file);
    // The snapshot was taken before the sealing, so the file is read again and must still hold the
    // same text. Without this, a value written meanwhile would be overwritten by the sealed form
    // of the old one.
    const auto before = co_await writer.getAllWithParameters(Preferences::keyPrefix());
    if (!entryIsText(entryOf(before, member), text) || !co_await writer.setValue(member, PreferenceValue(sealed)))
        throw StateError(QStringLiteral("Legacy message history changed during migration."));

    // Two checks on a fresh read: the file holds exactly the sealed text, and that text opens to
    // the original. The second is skipped when the first fails.
    const auto after = co_await readLegacyFile(file);
    bool readBack = entryIsText(entryOf(after, member), sealed);
    if (readBack) {
        QString opened = co_await protection.decodePreference(key, sealed);
        readBack = opened == text;
        Bytes::wipe(opened);
    }
    if (!readBack)
        throw StateError(QStringLiteral("Legacy history migration readback failed."));
}

QCoro::Task<void> migrateLegacyCredential(LocalDataProtection &protection, QString file,
                                          std::map<QString, PreferenceValue> snapshot, QString key)
{
    const QString member = Preferences::keyPrefix() + key;
    const std::optional<PreferenceValue> entry = entryOf(snapshot, member);
    if (!entry)
        co_return;
    if (!std::holds_alternative<QString>(*entry))
        throw StateError(QStringLiteral("Invalid secondary credential."));
    QString text = std::get<QString>(*entry);
    // Tests the prefix without its version number, so a credential marked with any version goes to
    // openLegacyCredential and is not sealed a second time as if it were clear text.
    if (text.startsWith(kCredentialPrefix)) {
        QString opened = co_await protection.openLegacyCredential(key, text);
        Bytes::wipe(opened);
        co_return;
    }
    const QString protectedText = co_await protection.protectLegacyCredential(key, text);

    OskelNonRoamingPreferencesStore writer(file);
    const auto before = co_await writer.getAllWithParameters(Preferences::keyPrefix());
    if (!entryIsText(entryOf(before, member), text)
        || !co_await writer.setValue(member, PreferenceValue(protectedText))) {
        Bytes::wipe(text);
        throw StateError(QStringLiteral("Secondary credential changed during migration."));
    }

    const auto after = co_await readLegacyFile(file);
    bool readBack = entryIsText(entryOf(after, member), protectedText);
    if (readBack) {
        QString opened = co_await protection.openLegacyCredential(key, protectedText);
        readBack = opened == text;
        Bytes::wipe(opened);
    }
    Bytes::wipe(text);
    if (!readBack)
        throw StateError(QStringLiteral("Secondary credential readback failed."));
}

// The number of history values that stayed unsealed.
QCoro::Task<int> migrateLegacyDirectory(LocalDataProtection &protection, QString directory)
{
    const QFileInfo info(directory);
    if (!info.exists())
        co_return 0;
    // The canonical path has its symbolic links resolved, the cleaned one does not, so they differ
    // when a link lies anywhere on the way. With /data/link pointing to /srv, /data/link/app
    // resolves to /srv/app and is refused, which keeps the migration from rewriting a file
    // somewhere else.
    const QString normalised = QDir::cleanPath(info.absoluteFilePath());
    if (!info.isDir() || normalised != info.canonicalFilePath())
        throw StateError(QStringLiteral("Unsafe legacy history directory."));
    const QString file = QDir(normalised).filePath(kPreferencesFileName);
    if (!QFileInfo::exists(file))
        co_return 0;

    OskelNonRoamingPreferencesStore reader(file);
    const std::map<QString, PreferenceValue> snapshot = co_await reader.getAll();
    int failures = 0;
    // Each key has its own try block, so one damaged value does not keep the others from being
    // sealed. The result is between 0 and 4.
    for (const char *key : kHistoryKeys) {
        try {
            co_await migrateLegacyHistoryValue(protection, file, snapshot, QString::fromLatin1(key));
        } catch (...) {
            ++failures;
            OskelLog::debug(OskelLog::Area::Security, QStringLiteral("Security"), QStringLiteral("Legacy history value kept unsealed"),
                            QStringLiteral("history"));
        }
    }
    for (const char *key : kCredentialKeys) {
        try {
            co_await migrateLegacyCredential(protection, file, snapshot, QString::fromLatin1(key));
        } catch (...) {
            OskelLog::debug(OskelLog::Area::Security, QStringLiteral("Security"), QStringLiteral("Legacy credential kept unsealed"),
                            QStringLiteral("credential"));
        }
    }
    co_return failures;
}

} // namespace

bool LocalDataProtection::isHistoryKey(const QString &key)
{
    return std::any_of(kHistoryKeys.begin(), kHistoryKeys.end(), [&](const char *k) { return key == QLatin1String(k); });
}

QCoro::Task<QByteArray> LocalDataProtection::encodePreferenceUtf8(QString key, QByteArray value)
{
    // Only makes the text. Unlike writePreferenceUtf8 it leaves the marker alone, so encoding a
    // value does not by itself cause plaintext under that key to be refused.
    const Sealed sealed = co_await sealHistory(*this, std::move(key), std::move(value));
    co_return sealed.text;
}

QCoro::Task<QByteArray> LocalDataProtection::decodePreferenceUtf8(QString key, QByteArray text)
{
    Opened opened = co_await openSealedText(*d->secure, std::move(key), std::move(text));
    if (opened.damage)
        std::rethrow_exception(opened.damage);
    co_return std::move(*opened.value);
}

QCoro::Task<QString> LocalDataProtection::encodePreference(QString key, QString value)
{
    // Checked here as well as in sealHistory, so an unsupported key is refused before the clear
    // text is copied into another buffer.
    requireHistoryKey(key);
    SecretBuffer plain(value.toUtf8());
    const QByteArray sealed = co_await encodePreferenceUtf8(std::move(key), plain.bytes());
    co_return QString::fromLatin1(sealed);
}

QCoro::Task<QString> LocalDataProtection::decodePreference(QString key, QString text)
{
    const SecretBuffer plain(co_await decodePreferenceUtf8(std::move(key), text.toUtf8()));
    co_return QString::fromUtf8(plain.bytes());
}

// Replaces a history in four stages: make sure the current value may be replaced, seal the new
// one, store it and read it back, then remember it and set the marker. False means that the value
// was not stored as given; a refusal or a failed check throws. With expectedLegacy the first stage
// is left out, and a comparison just before the write takes its place.
QCoro::Task<bool> LocalDataProtection::writePreferenceUtf8(Preferences &store, QString key, QByteArray value,
                                                           std::optional<QByteArray> expectedLegacy)
{
    requireHistoryKey(key);
    // The tests run from cheap to costly. A matching fingerprint settles it without loading the
    // text; otherwise a sealed text is compared with the last verified one, and only an unknown
    // one is decrypted. This spares the usual repeated save from opening the whole old history.
    if (!expectedLegacy && store.containsKey(key) && !co_await storedIsLastVerified(d, store, key)) {
        const std::optional<QByteArray> current = getUtf8(store, key);
        if (!current)
            throw StateError(QStringLiteral("Refusing to replace unreadable message history."));
        if (current->startsWith(kSealedPrefixBytes)) {
            if (!co_await isLastVerified(d, key, *current)) {
                Opened opened = co_await openSealedText(*d->secure, key, *current);
                if (opened.damage)
                    std::rethrow_exception(opened.damage);
                Bytes::wipe(*opened.value);
            }
        } else if (co_await hasMarker(*d->secure, key) || !co_await decodesAsListOffLoop(*current)) {
            throw StateError(QStringLiteral("Refusing to replace unreadable message history."));
        }
    }

    // The text before the last one, unless something still holds it.
    QByteArray spare;
    // Taken out of the entry, not copied: a second reference left in the hash would make
    // sealHistory find the buffer shared and drop it. A write that overlaps this one finds an
    // empty spare and simply allocates.
    if (const auto it = d->lastVerifiedSealed.find(key); it != d->lastVerifiedSealed.end())
        spare = std::exchange(it->spare, QByteArray());
    const Sealed sealed = co_await sealHistory(*this, key, std::move(value), std::move(spare));
    // Sealing has suspended this coroutine, so the expected plaintext is compared only now, after
    // a reload. Nothing is awaited between this comparison and the call of setUtf8; keep it that
    // way, or a change could slip in between.
    if (expectedLegacy) {
        co_await store.reload();
        if (getUtf8(store, key) != expectedLegacy)
            throw StateError(QStringLiteral("History changed during migration."));
    }
    if (!co_await setUtf8(store, key, sealed.text))
        co_return false;
    // Every write of protected data is read back from the file's store.
    co_await store.reload();
    if (!storedTextEquals(store, key, sealed.text)) {
        // What is stored is now unknown. Without an entry, the next write cannot take the
        // shortcuts and has to examine the stored value in full before replacing it.
        d->lastVerifiedSealed.remove(key);
        if (expectedLegacy)
            throw StateError(QStringLiteral("History migration readback failed."));
        co_return false;
    }
    const std::optional<QByteArray> stored = co_await store.fingerprint(key);
    // The entry is looked up again because the earlier iterator did not outlive the awaits. Its
    // text becomes the new spare, so two buffers take turns: after writes A and B the entry holds
    // B with A as spare, C is sealed into A's buffer if nothing else holds it, and B becomes the
    // spare.
    QByteArray replaced;
    if (const auto it = d->lastVerifiedSealed.constFind(key); it != d->lastVerifiedSealed.cend())
        replaced = it->text;
    d->lastVerifiedSealed.insert(key, VerifiedSealed{sealed.digest, sealed.text, stored, std::move(replaced)});
    // Comes last on purpose. If the marker were set before a write that then failed, the legacy
    // plaintext still in the preferences would be refused from then on.
    co_await ensureMarker(*d->secure, key);
    co_return true;
}

QCoro::Task<bool> LocalDataProtection::writePreference(Preferences &store, QString key, QString value,
                                                       std::optional<QString> expectedLegacy)
{
    // Absence is carried over as absence: an expected empty string still asks for a
    // compare-and-set, whereas nullopt asks for the check of the current value.
    std::optional<QByteArray> expected;
    if (expectedLegacy)
        expected = expectedLegacy->toUtf8();
    co_return co_await writePreferenceUtf8(store, std::move(key), value.toUtf8(), std::move(expected));
}

QCoro::Task<LocalDataProtection::HistoryValue> LocalDataProtection::readHistoryValue(Preferences &store, QString key)
{
    ReadOutcome outcome = co_await readHistory(*this, store, std::move(key));
    HistoryValue out;
    if (outcome.kind == ReadOutcome::Value)
        out.value = std::move(outcome.value);
    // The reason is dropped here, so a value that is not a text and one that fails to open look
    // alike to the owner. readPreference tells them apart: it returns nothing for the first and
    // rethrows the reason for the second.
    out.unreadable = outcome.kind == ReadOutcome::Unreadable;
    co_return out;
}

QCoro::Task<std::optional<QString>> LocalDataProtection::readPreference(Preferences &store, QString key)
{
    ReadOutcome outcome = co_await readHistory(*this, store, std::move(key));
    switch (outcome.kind) {
    case ReadOutcome::Absent:
        co_return std::nullopt;
    case ReadOutcome::Unreadable:
        // A value that is not a text reads as nothing here.
        if (outcome.reason)
            std::rethrow_exception(outcome.reason);
        co_return std::nullopt;
    case ReadOutcome::Value:
        break;
    }
    const SecretBuffer plain(std::move(outcome.value));
    co_return QString::fromUtf8(plain.bytes());
}

QCoro::Task<void> LocalDataProtection::migrateLegacyWindowsHistory(std::optional<QString> directory)
{
    // The shared pointer keeps the state with the counter alive across the await. The counter is
    // reset before the directory is looked at, so a call without one reports 0 and not the result
    // of an earlier run.
    const std::shared_ptr<State> s = d;
    s->legacyHistoryFailures = 0;
    if (!directory)
        co_return;
    try {
        const int failures = co_await migrateLegacyDirectory(*this, *directory);
        s->legacyHistoryFailures += failures;
    } catch (...) {
        // A directory that could not be processed at all counts as one failure, however many
        // histories it holds; a refused path gives 1, and two values that failed in a readable
        // file give 2.
        ++s->legacyHistoryFailures;
        OskelLog::debug(OskelLog::Area::Security, QStringLiteral("Security"),
                        QStringLiteral("Legacy history directory was not migrated"), QStringLiteral("history"));
    }
}

int LocalDataProtection::legacyHistoryFailures() const
{
    return d->legacyHistoryFailures;
}
