/*
 * Answers reads of the contact-to-device map from the kept copy when it still fits storage, and
 * otherwise opens, checks and, if its form is old, reseals the stored text. Setting and clearing
 * run their read, change and write as one queued job, so neither can undo the other's change. The
 * lookup goes round that queue and turns a failed read into no address, whereas set and clear pass
 * the failure on before writing anything.
 */
#include "core/oskel/oskel_peer_store.h"

#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "core/security/integrity_protected_json_store.h"
#include "core/security/secure_storage_service.h"
#include "core/store/sealed_record_reader.h"
#include "core/store/set_aside.h"

namespace {

QString key()
{
    return QLatin1String(OskelPeerStore::kKey);
}

// Every entry an object naming its own contact and a device id of at least 1.
bool isPeerMap(const Json &map)
{
    if (!map.is_object())
        return false;
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (it.key().empty() || !it.value().is_object())
            return false;
        try {
            const OskelAddress address = OskelAddress::fromJson(it.value());
            // Key and record must agree: a record naming "u2" under the key "u1" fails the check,
            // and one such entry makes readMap set the whole map aside.
            if (address.userId != QString::fromStdString(it.key()) || address.deviceId < 1)
                return false;
        } catch (const OskelError &) {
            return false;
        }
    }
    return true;
}

// Text that does not parse counts as not current, so readMap goes on to reseal it instead of
// failing.
bool isCurrentEnvelope(const QString &text)
{
    try {
        return IntegrityProtectedJsonStore::isCurrentEnvelope(JsonCodec::decode(text));
    } catch (const FormatError &) {
        return false;
    }
}

} // namespace

quint64 OskelPeerStore::keyGeneration() const
{
    return m_records.secureStorageService().backendGeneration();
}

QCoro::Task<void> OskelPeerStore::writeMap(Json map, std::optional<QString> expectedOriginal)
{
    // Dropped before the wait, so that a write that fails leaves no copy behind that could answer
    // for it.
    m_copy.drop();
    // Taken before sealing: if the key backend changes during the wait, the copy stays tied to the
    // older generation.
    const quint64 keys = keyGeneration();
    co_await m_records.writePreference(m_preferences, key(), map, std::move(expectedOriginal));
    m_copy.record(std::move(map), m_preferences.getUtf8(key()), keys);
}

QCoro::Task<Json> OskelPeerStore::readMap()
{
    const std::optional<QByteArray> storedText = m_preferences.getUtf8(key());
    if (const Json *held = m_copy.valueFor(storedText, keyGeneration()))
        co_return *held;
    m_copy.drop();
    const quint64 keys = keyGeneration();
    const std::optional<PreferenceValue> stored = m_preferences.get(key());
    if (!stored)
        co_return Json::object();
    // Null when the preference holds something other than text; the map then stays unset and the
    // value is set aside below.
    const QString *text = std::get_if<QString>(&*stored);
    if (text && text->trimmed().isEmpty())
        co_return Json::object();

    std::optional<Json> map;
    bool sealed = false;
    if (text) {
        const SealedRecordReader::Result opened = co_await m_sealedRecords.open(*text, key());
        if (opened.outcome == SealedRecordReader::Result::Opened) {
            map = opened.record;
            sealed = true;
        } else if (opened.outcome == SealedRecordReader::Result::NotSealed
                   && co_await m_records.canMigrateLegacy(*text, key())) {
            map = JsonCodec::decode(*text); // canMigrateLegacy has parsed it already
        }
    }
    if (!map || !isPeerMap(*map)) {
        co_await SetAside::preference(m_preferences, key(), *stored);
        co_return Json::object();
    }

    if (sealed && isCurrentEnvelope(*text)) {
        co_await m_records.markProtected(key());
        // Storage may have changed while the record was being opened. The map is then still
        // returned, but not kept under a text it did not come from.
        if (m_preferences.getUtf8(key()) == storedText)
            m_copy.record(*map, storedText, keys);
    } else {
        // Reached by migrated plaintext and by sealed text in an older envelope; the text just
        // read goes along as the expected original.
        co_await writeMap(*map, *text);
    }
    co_return *map;
}

QCoro::Task<std::optional<OskelAddress>> OskelPeerStore::getForContact(QString contactId)
{
    const QString id = contactId.trimmed();
    if (id.isEmpty())
        co_return std::nullopt;
    Json map;
    try {
        map = co_await readMap();
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
    const std::string member = id.toStdString();
    if (!map.is_object() || !map.contains(member) || !map[member].is_object())
        co_return std::nullopt;
    try {
        co_return OskelAddress::fromJson(map[member]);
    } catch (const OskelError &) {
        co_return std::nullopt;
    }
}

QCoro::Task<void> OskelPeerStore::setForContact(OskelAddress address, QString contactId)
{
    co_await m_skeleton.run<void>([this, address, contactId]() -> QCoro::Task<void> {
        const QString id = contactId.trimmed();
        if (id.isEmpty())
            co_return;
        if (address.userId != id || address.deviceId < 1)
            throw ArgumentError(QStringLiteral("Cached device address must match its contact."));
        Json map = co_await readMap();
        const std::string member = id.toStdString();
        const Json value = address.toJson();
        // Every message of a direct chat names its device again: a record
        // that already holds it is not sealed and written again.
        if (map.is_object() && map.contains(member) && map[member] == value)
            co_return;
        map[member] = value;
        co_await writeMap(std::move(map));
    });
}

QCoro::Task<void> OskelPeerStore::clearForContact(QString contactId)
{
    co_await m_skeleton.run<void>([this, contactId]() -> QCoro::Task<void> {
        const QString id = contactId.trimmed();
        if (id.isEmpty())
            co_return;
        Json map = co_await readMap();
        // Clearing a contact that has no entry erases nothing and so costs no write.
        if (map.erase(id.toStdString()) > 0)
            co_await writeMap(std::move(map));
    });
}
