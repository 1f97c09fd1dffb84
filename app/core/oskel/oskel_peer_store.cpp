#include "core/oskel/oskel_peer_store.h"

#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "core/security/integrity_protected_json_store.h"

namespace {

QString key()
{
    return QLatin1String(OskelPeerStore::kKey);
}

} // namespace

QCoro::Task<Json> OskelPeerStore::readMap()
{
    const std::optional<QString> text = m_preferences.getString(key());
    if (!text || text->trimmed().isEmpty())
        co_return Json::object();

    if (const std::optional<Json> opened = co_await m_records.open(*text)) {
        bool current = false;
        try {
            current = IntegrityProtectedJsonStore::isCurrentEnvelope(JsonCodec::decode(*text));
        } catch (const FormatError &) {
            current = false;
        }
        if (current)
            co_await m_records.markProtected(key());
        else
            co_await m_records.writePreference(m_preferences, key(), *opened, *text);
        co_return *opened;
    }

    if (!co_await m_records.canMigrateLegacy(*text, key()))
        throw StateError(QStringLiteral("Cached peer metadata requires recovery."));
    Json map;
    try {
        map = JsonCodec::decode(*text);
    } catch (const FormatError &) {
        throw FormatError(QStringLiteral("Invalid legacy peer metadata."));
    }
    if (!map.is_object())
        throw FormatError(QStringLiteral("Invalid legacy peer metadata."));
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (it.key().empty() || !it.value().is_object())
            throw FormatError(QStringLiteral("Invalid legacy peer address."));
        OskelAddress address;
        try {
            address = OskelAddress::fromJson(it.value());
        } catch (const FormatError &) {
            throw FormatError(QStringLiteral("Legacy peer address targets another contact."));
        }
        if (address.userId != QString::fromStdString(it.key()) || address.deviceId < 1)
            throw FormatError(QStringLiteral("Legacy peer address targets another contact."));
    }
    co_await m_records.writePreference(m_preferences, key(), map, *text);
    co_return map;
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
    co_await m_writes.run<void>([this, address, contactId]() -> QCoro::Task<void> {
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
        co_await m_records.writePreference(m_preferences, key(), map);
    });
}

QCoro::Task<void> OskelPeerStore::clearForContact(QString contactId)
{
    co_await m_writes.run<void>([this, contactId]() -> QCoro::Task<void> {
        const QString id = contactId.trimmed();
        if (id.isEmpty())
            co_return;
        Json map = co_await readMap();
        if (map.erase(id.toStdString()) > 0)
            co_await m_records.writePreference(m_preferences, key(), map);
    });
}
