// The sealed history preferences of LocalDataProtection and the one-time
// sealing of histories left in the clear in an earlier roaming directory.

#include "core/security/local_data_protection.h"

#include "core/errors.h"
#include "core/json/json_codec.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_non_roaming_preferences_store.h"
#include "core/security/secure_storage_service.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QStringDecoder>

#include <array>

namespace {

const QString kSealedPrefix = QStringLiteral("oskel-sealed:1:");
const QString kHistoryPurpose = QStringLiteral("history");
const QString kMarkerPrefix = QStringLiteral("oskel_protected_data_v1.history.sealed.");
const QString kCredentialPrefix = QStringLiteral("oskel-credential:");
const QString kPreferencesFileName = QStringLiteral("shared_preferences.json");

const std::array<const char *, 4> kHistoryKeys = {"am_messages_v1", "am_message_edits_v1", "am_message_receipts_v1",
                                                  "am_outbox_queue_v1"};
const std::array<const char *, 3> kCredentialKeys = {"am_security_pin", "am_recovery_phrase", "am_auth_secret"};

int g_legacyHistoryFailures = 0;

// Per history key, the sealed text this process last wrote and read back
// (so it is known to open): a save over it need not open it again.
QHash<QString, QString> &lastVerifiedSealed()
{
    static QHash<QString, QString> texts;
    return texts;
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

QCoro::Task<bool> hasMarker(QString key)
{
    co_return co_await SecureStorageService::containsKey(markerName(key));
}

QCoro::Task<void> ensureMarker(QString key)
{
    if (!co_await hasMarker(key))
        co_await SecureStorageService::write(markerName(key), QStringLiteral("1"));
}

// True when the text is JSON and a list; FormatError when it is not JSON.
bool decodesAsList(const QString &text)
{
    return JsonCodec::decode(text).is_array();
}

bool isJsonList(const QString &text)
{
    try {
        return decodesAsList(text);
    } catch (const FormatError &) {
        return false;
    }
}

QString decodeUtf8Strictly(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        Bytes::wipe(text);
        throw FormatError(QStringLiteral("Invalid UTF-8 data."));
    }
    return text;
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

QCoro::Task<void> migrateLegacyHistoryValue(QString file, std::map<QString, PreferenceValue> snapshot, QString key)
{
    const QString member = Preferences::keyPrefix() + key;
    const std::optional<PreferenceValue> entry = entryOf(snapshot, member);
    if (!entry)
        co_return;
    if (!std::holds_alternative<QString>(*entry))
        throw StateError(QStringLiteral("Invalid legacy message history."));
    const QString text = std::get<QString>(*entry);
    if (text.startsWith(kSealedPrefix)) {
        QString opened = co_await LocalDataProtection::decodePreference(key, text);
        Bytes::wipe(opened);
        co_return;
    }
    if (!decodesAsList(text))
        throw StateError(QStringLiteral("Invalid legacy message history."));
    const QString sealed = co_await LocalDataProtection::encodePreference(key, text);

    OskelNonRoamingPreferencesStore writer(file);
    const auto before = co_await writer.getAllWithParameters(Preferences::keyPrefix());
    if (!entryIsText(entryOf(before, member), text) || !co_await writer.setValue(member, PreferenceValue(sealed)))
        throw StateError(QStringLiteral("Legacy message history changed during migration."));

    const auto after = co_await readLegacyFile(file);
    bool readBack = entryIsText(entryOf(after, member), sealed);
    if (readBack) {
        QString opened = co_await LocalDataProtection::decodePreference(key, sealed);
        readBack = opened == text;
        Bytes::wipe(opened);
    }
    if (!readBack)
        throw StateError(QStringLiteral("Legacy history migration readback failed."));
}

QCoro::Task<void> migrateLegacyCredential(QString file, std::map<QString, PreferenceValue> snapshot, QString key)
{
    const QString member = Preferences::keyPrefix() + key;
    const std::optional<PreferenceValue> entry = entryOf(snapshot, member);
    if (!entry)
        co_return;
    if (!std::holds_alternative<QString>(*entry))
        throw StateError(QStringLiteral("Invalid secondary credential."));
    QString text = std::get<QString>(*entry);
    if (text.startsWith(kCredentialPrefix)) {
        QString opened = co_await LocalDataProtection::openLegacyCredential(key, text);
        Bytes::wipe(opened);
        co_return;
    }
    const QString protectedText = co_await LocalDataProtection::protectLegacyCredential(key, text);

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
        QString opened = co_await LocalDataProtection::openLegacyCredential(key, protectedText);
        readBack = opened == text;
        Bytes::wipe(opened);
    }
    Bytes::wipe(text);
    if (!readBack)
        throw StateError(QStringLiteral("Secondary credential readback failed."));
}

QCoro::Task<void> migrateLegacyDirectory(QString directory)
{
    const QFileInfo info(directory);
    if (!info.exists())
        co_return;
    const QString normalised = QDir::cleanPath(info.absoluteFilePath());
    if (!info.isDir() || normalised != info.canonicalFilePath())
        throw StateError(QStringLiteral("Unsafe legacy history directory."));
    const QString file = QDir(normalised).filePath(kPreferencesFileName);
    if (!QFileInfo::exists(file))
        co_return;

    OskelNonRoamingPreferencesStore reader(file);
    const std::map<QString, PreferenceValue> snapshot = co_await reader.getAll();
    for (const char *key : kHistoryKeys) {
        try {
            co_await migrateLegacyHistoryValue(file, snapshot, QString::fromLatin1(key));
        } catch (...) {
            ++g_legacyHistoryFailures;
            qDebug().noquote() << "[Security] Legacy history value kept unsealed category=history";
        }
    }
    for (const char *key : kCredentialKeys) {
        try {
            co_await migrateLegacyCredential(file, snapshot, QString::fromLatin1(key));
        } catch (...) {
            qDebug().noquote() << "[Security] Legacy credential kept unsealed category=credential";
        }
    }
}

} // namespace

bool LocalDataProtection::isHistoryKey(const QString &key)
{
    return std::any_of(kHistoryKeys.begin(), kHistoryKeys.end(), [&](const char *k) { return key == QLatin1String(k); });
}

QCoro::Task<QString> LocalDataProtection::encodePreference(QString key, QString value)
{
    requireHistoryKey(key);
    SecretBuffer plain(value.toUtf8());
    const QByteArray envelope = co_await seal(kHistoryPurpose, key, plain.bytes());
    plain.clear();
    const QString result = kSealedPrefix + Bytes::toBase64(envelope);
    QString opened = co_await decodePreference(key, result);
    const bool same = opened == value;
    Bytes::wipe(opened);
    if (!same)
        throw StateError(QStringLiteral("Local encryption verification failed."));
    co_return result;
}

QCoro::Task<QString> LocalDataProtection::decodePreference(QString key, QString text)
{
    if (!text.startsWith(kSealedPrefix))
        throw FormatError(QStringLiteral("Protected history envelope required."));
    const QByteArray envelope = Bytes::fromBase64(text.mid(kSealedPrefix.size()));
    const SecretBuffer plain(co_await open(kHistoryPurpose, key, envelope));
    co_return decodeUtf8Strictly(plain.bytes());
}

QCoro::Task<bool> LocalDataProtection::writePreference(Preferences &store, QString key, QString value,
                                                       std::optional<QString> expectedLegacy)
{
    requireHistoryKey(key);
    if (!expectedLegacy && store.containsKey(key)) {
        const std::optional<QString> current = store.getString(key);
        if (!current)
            throw StateError(QStringLiteral("Refusing to replace unreadable message history."));
        if (current->startsWith(kSealedPrefix)) {
            if (lastVerifiedSealed().value(key) != *current) {
                QString opened = co_await decodePreference(key, *current);
                Bytes::wipe(opened);
            }
        } else if (co_await hasMarker(key) || !decodesAsList(*current)) {
            throw StateError(QStringLiteral("Refusing to replace unreadable message history."));
        }
    }

    const QString sealed = co_await encodePreference(key, value);
    if (expectedLegacy) {
        co_await store.reload();
        if (store.getString(key) != expectedLegacy)
            throw StateError(QStringLiteral("History changed during migration."));
    }
    if (!co_await store.setString(key, sealed))
        co_return false;
    // Every write of protected data is read back from the file's store.
    co_await store.reload();
    if (store.getString(key) != sealed) {
        lastVerifiedSealed().remove(key);
        if (expectedLegacy)
            throw StateError(QStringLiteral("History migration readback failed."));
        co_return false;
    }
    lastVerifiedSealed().insert(key, sealed);
    co_await ensureMarker(key);
    co_return true;
}

QCoro::Task<std::optional<QString>> LocalDataProtection::readPreference(Preferences &store, QString key)
{
    for (;;) {
        const std::optional<QString> current = store.getString(key);
        if (!current)
            co_return std::nullopt;
        if (current->startsWith(kSealedPrefix)) {
            QString value = co_await decodePreference(key, *current);
            co_await ensureMarker(key);
            co_return value;
        }
        if (co_await hasMarker(key))
            throw StateError(QStringLiteral("Protected history was replaced with plaintext."));
        if (!isJsonList(*current))
            co_return current;

        co_await store.reload();
        if (store.getString(key) != current)
            continue;
        if (co_await writePreference(store, key, *current, *current))
            co_return current;
        throw StateError(QStringLiteral("Could not commit the migration of message history."));
    }
}

QCoro::Task<void> LocalDataProtection::migrateLegacyWindowsHistory(std::optional<QString> directory)
{
    g_legacyHistoryFailures = 0;
    if (!directory)
        co_return;
    try {
        co_await migrateLegacyDirectory(*directory);
    } catch (...) {
        ++g_legacyHistoryFailures;
        qDebug().noquote() << "[Security] Legacy history directory was not migrated category=history";
    }
}

int LocalDataProtection::legacyHistoryFailures()
{
    return g_legacyHistoryFailures;
}
