#pragma once

#include "core/bytes.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <optional>

// The secure-storage homes of per-item secrets: device-registration records
// ("oskel_registration_state_<user>"), chat shared secrets
// ("oskel_chat_secret_<chat>"), attachment keys ("oskel_attachment_key_<storage
// key>", formerly under the protocol identifier) and the legacy integrity key
// ("oskel_local_integrity_secret_v1", read only).
class LocalSecurityMaterial
{
public:
    LocalSecurityMaterial() = delete;

    static QCoro::Task<void> storeOskelRegistrationState(QString record, QString userId);
    static QCoro::Task<std::optional<QString>> readOskelRegistrationState(QString userId);
    static QCoro::Task<void> deleteOskelRegistrationState(QString userId);

    static QCoro::Task<void> storeChatSharedSecret(QString chatId, QString secret);
    static QCoro::Task<std::optional<QString>> readChatSharedSecret(QString chatId);
    static QCoro::Task<void> deleteChatSharedSecret(QString chatId);

    // Proves a key found only under its legacy name by decrypting with it;
    // throws when the key does not serve.
    using AttachmentKeyVerifier = std::function<QCoro::Task<void>(QByteArray key)>;

    static QCoro::Task<void> storeAttachmentKey(QString protocolId, QByteArray key);
    static QCoro::Task<std::optional<QByteArray>> readAttachmentKey(QString protocolId, AttachmentKeyVerifier verify);
    static QCoro::Task<void> deleteAttachmentKey(QString protocolId, bool preserveCurrentKey);

    static QCoro::Task<std::optional<QByteArray>> readExistingIntegritySecret();
};
