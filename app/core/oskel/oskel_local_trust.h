#pragma once

#include "core/json/json_codec.h"

#include <QCoro/QCoroTask>
#include <QString>

class SecureStorageService;

// The secure-storage keys of this device's trust decisions about peer
// devices, and their bulk removal. Each decision is one key: a device
// approval (safety numbers compared), a direct grant (a contact link or an
// accepted message request) or a group approval (one contact in one group
// chat). User, chat and contact ids appear in keys only as digests (hash);
// device ids as decimal numbers. None of these keys ever leaves the device.
class OskelLocalTrust
{
public:
    static constexpr const char *kDevicePrefix = "oskel_local_device_approval_v2_";
    static constexpr const char *kDirectPrefix = "oskel_local_direct_grant_v1_";
    static constexpr const char *kGroupPrefix = "oskel_local_group_approval_v1_";
    static constexpr const char *kMessageRequestPrefix = "oskel_local_message_request_v1_";

    explicit OskelLocalTrust(SecureStorageService &secure) : m_secure(secure) { }
    OskelLocalTrust(const OskelLocalTrust &) = delete;
    OskelLocalTrust &operator=(const OskelLocalTrust &) = delete;

    // Lower-case hex SHA-256 of the compact JSON text of `ids` (a list of
    // strings and integers).
    static QString hash(const Json &ids);

    static QString device(const QString &userId, qint64 deviceId);
    static QString direct(const QString &userId, qint64 deviceId);
    static QString group(const QString &localUserId, const QString &chatId, qint64 chatCreatedAtMicros,
                         const QString &memberUserId);

    // Removes every group approval of the chat.
    QCoro::Task<void> forgetGroup(QString chatId);
    // Removes the contact's device approvals and direct grants and its group
    // approvals in every chat, one key after another; message requests stay.
    QCoro::Task<void> forgetContact(QString contactId);

    // A key of one of the trust families (message requests included).
    static bool isControl(const QString &key);
    // A key that a data snapshot leaves out: the trust families and the two
    // retired preferences of earlier versions.
    static bool isIgnoredPreference(const QString &key);

private:
    SecureStorageService &m_secure;
};
