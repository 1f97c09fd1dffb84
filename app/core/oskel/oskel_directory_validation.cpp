/*
 * Checks a directory or pre-key answer against what was asked for and throws FormatError at the
 * first mismatch, so one bad entry rejects the whole answer. Each function returns the reference
 * it was given, without a copy, so the result is valid only as long as the argument.
 */
#include "core/oskel/oskel_directory_validation.h"

#include <QSet>

namespace OskelDirectoryValidation {

const OskelDevicesResponse &devicesForUser(const OskelDevicesResponse &response, const QString &userId)
{
    const QString id = userId.trimmed();
    if (id.isEmpty() || !response.ok || response.userId != id)
        throw FormatError(QStringLiteral("Device directory targets another Oskel user"));
    // Device ids start at 1 and may occur once: the ids 1, 2, 2 are rejected at the third entry.
    QSet<qint64> seen;
    for (const OskelDeviceIdentity &device : response.devices) {
        const qint64 deviceId = device.address.deviceId;
        if (device.address.userId != id || deviceId < 1 || seen.contains(deviceId))
            throw FormatError(QStringLiteral("Device directory contains an invalid recipient"));
        seen.insert(deviceId);
    }
    return response;
}

const OskelGroupDevicesResponse &devicesForGroup(const OskelGroupDevicesResponse &response, const QString &groupId)
{
    const QString id = groupId.trimmed();
    // Devices are held against this set, so with an empty member list a single device is enough to
    // reject the response.
    const QSet<QString> members(response.memberUserIds.cbegin(), response.memberUserIds.cend());
    const bool blankMember = std::any_of(members.cbegin(), members.cend(),
                                         [](const QString &member) { return member.trimmed().isEmpty(); });
    if (id.isEmpty() || !response.ok || response.groupId != id || blankMember)
        throw FormatError(QStringLiteral("Device directory targets another Oskel group"));
    // The key pairs user and device, because two members may each have a device 1.
    QSet<QPair<QString, qint64>> seen;
    for (const OskelDeviceIdentity &device : response.devices) {
        const QPair<QString, qint64> key(device.address.userId, device.address.deviceId);
        if (key.second < 1 || !members.contains(key.first) || seen.contains(key))
            throw FormatError(QStringLiteral("Group device directory contains an invalid recipient"));
        seen.insert(key);
    }
    return response;
}

const OskelPreKeyBundle &preKeyForAddress(const OskelPreKeyBundle &bundle, const OskelAddress &address)
{
    // The requested address is checked first, so a blank user or device 0 fails even when the
    // bundle carries the same values.
    if (address.userId.trimmed().isEmpty() || address.deviceId <= 0 || bundle.address.userId != address.userId
        || bundle.address.deviceId != address.deviceId)
        throw FormatError(QStringLiteral("Prekey bundle targets another Oskel device"));
    return bundle;
}

} // namespace OskelDirectoryValidation
