#pragma once

#include "core/bytes.h"

#include <QByteArray>
#include "core/normalized_id.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <optional>

// The secure-storage homes of per-item secrets: device-registration records
// ("oskel_registration_state_<user>"), chat shared secrets
// ("oskel_chat_secret_<chat>"), attachment keys ("oskel_attachment_key_<storage
// key>", formerly under the protocol identifier) and the legacy integrity key
// ("oskel_local_integrity_secret_v1", read only).
class SecureStorageService;

class LocalSecurityMaterial
{
public:
    explicit LocalSecurityMaterial(SecureStorageService &secure) : m_secure(secure) { }
    LocalSecurityMaterial(const LocalSecurityMaterial &) = delete;
    LocalSecurityMaterial &operator=(const LocalSecurityMaterial &) = delete;

    QCoro::Task<void> storeOskelRegistrationState(QString record, NormalizedId userId);
    QCoro::Task<std::optional<QString>> readOskelRegistrationState(NormalizedId userId);
    QCoro::Task<void> deleteOskelRegistrationState(NormalizedId userId);
    // Keeps the registration record stored for `userId` aside, verbatim, and
    // takes it from its key (SetAside::secure); its side key, or none when
    // nothing is stored.
    QCoro::Task<std::optional<QString>> setAsideOskelRegistrationState(NormalizedId userId);

    QCoro::Task<void> storeChatSharedSecret(NormalizedId chatId, QString secret);
    QCoro::Task<std::optional<QString>> readChatSharedSecret(NormalizedId chatId);
    QCoro::Task<void> deleteChatSharedSecret(NormalizedId chatId);

    // Proves a key found only under its legacy name by decrypting with it;
    // throws when the key does not serve.
    using AttachmentKeyVerifier = std::function<QCoro::Task<void>(QByteArray key)>;

    QCoro::Task<void> storeAttachmentKey(QString protocolId, QByteArray key);
    QCoro::Task<std::optional<QByteArray>> readAttachmentKey(QString protocolId, AttachmentKeyVerifier verify);
    QCoro::Task<void> deleteAttachmentKey(QString protocolId, bool preserveCurrentKey);

    QCoro::Task<std::optional<QByteArray>> readExistingIntegritySecret();
    // The same, with a malformed key read as none: only a secure store that
    // does not answer fails.
    QCoro::Task<std::optional<QByteArray>> readUsableIntegritySecret();

private:
    SecureStorageService &m_secure;
};
