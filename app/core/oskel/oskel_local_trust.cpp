/*
 * Builds the names under which trust decisions sit in secure storage, and finds them again for
 * bulk removal. Every name is a family prefix followed by digests joined with underscores, and
 * removal relies on that order: a chat's digest leads its group keys, a member's digest ends them.
 * Changing the layout in a builder therefore means changing the matching removal too.
 */
#include "core/oskel/oskel_local_trust.h"

#include "core/bytes.h"
#include "core/security/secure_storage_service.h"

#include <QStringList>

namespace {

// Device 7 of a user gives the prefix, 64 hex digits and "_7"; forgetContact matches everything
// before the device number.
QString userDeviceKey(const char *prefix, const QString &userId, qint64 deviceId)
{
    return QLatin1String(prefix) + OskelLocalTrust::hash(Json::array({JsonCodec::str(userId)})) + QLatin1Char('_')
        + QString::number(deviceId);
}

} // namespace

QString OskelLocalTrust::hash(const Json &ids)
{
    return Bytes::toHex(Bytes::sha256(JsonCodec::encode(ids)));
}

QString OskelLocalTrust::device(const QString &userId, qint64 deviceId)
{
    return userDeviceKey(kDevicePrefix, userId, deviceId);
}

QString OskelLocalTrust::direct(const QString &userId, qint64 deviceId)
{
    return userDeviceKey(kDirectPrefix, userId, deviceId);
}

QString OskelLocalTrust::group(const QString &localUserId, const QString &chatId, qint64 chatCreatedAtMicros,
                               const QString &memberUserId)
{
    // The creation time is hashed with the local user, so a chat recreated under the same id does
    // not inherit earlier approvals.
    return QLatin1String(kGroupPrefix) + hash(Json::array({JsonCodec::str(chatId)})) + QLatin1Char('_')
        + hash(Json::array({JsonCodec::str(localUserId), chatCreatedAtMicros})) + QLatin1Char('_')
        + hash(Json::array({JsonCodec::str(memberUserId)}));
}

QCoro::Task<void> OskelLocalTrust::forgetGroup(QString chatId)
{
    // Stopping after the chat digest covers every local user, creation time and member.
    co_await m_secure.deleteMatchingPrefix(QLatin1String(kGroupPrefix) + hash(Json::array({JsonCodec::str(chatId)}))
                                           + QLatin1Char('_'));
}

QCoro::Task<void> OskelLocalTrust::forgetContact(QString contactId)
{
    const QString h = hash(Json::array({JsonCodec::str(contactId)}));
    const QString devicePrefix = QLatin1String(kDevicePrefix) + h + QLatin1Char('_');
    const QString directPrefix = QLatin1String(kDirectPrefix) + h + QLatin1Char('_');
    // Group keys carry the member last, so the contact is matched by suffix, whatever the chat.
    const QString memberSuffix = QLatin1Char('_') + h;
    const QMap<QString, QString> entries = co_await m_secure.readAll();
    QStringList doomed;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        const QString &key = it.key();
        if (key.startsWith(devicePrefix) || key.startsWith(directPrefix)
            || (key.startsWith(QLatin1String(kGroupPrefix)) && key.endsWith(memberSuffix)))
            doomed.append(key);
    }
    // Deletions are separate, so a failure midway leaves the remaining keys stored.
    for (const QString &key : doomed)
        co_await m_secure.deleteKey(key);
}

bool OskelLocalTrust::isControl(const QString &key)
{
    return key.startsWith(QLatin1String(kDevicePrefix)) || key.startsWith(QLatin1String(kGroupPrefix))
        || key.startsWith(QLatin1String(kDirectPrefix)) || key.startsWith(QLatin1String(kMessageRequestPrefix));
}

bool OskelLocalTrust::isIgnoredPreference(const QString &key)
{
    return key == QLatin1String("oskel_verified_devices_v1") || key == QLatin1String("oskel_group_participants_v1")
        || isControl(key);
}
