#include "core/relay/secure_relay_auth_credential_store.h"

#include "core/errors.h"
#include "core/security/secure_storage_service.h"

SecureRelayAuthCredentialStore::SecureRelayAuthCredentialStore(SecureStorageService &secureStorage)
    : m_secureStorage(secureStorage)
{
}

QCoro::Task<std::optional<RelayAuthSession>> SecureRelayAuthCredentialStore::read()
{
    const std::optional<QString> text = co_await m_secureStorage.read(QString::fromLatin1(kSessionKey));
    if (!text || text->trimmed().isEmpty())
        co_return std::nullopt;
    Json json;
    try {
        json = JsonCodec::decode(*text);
    } catch (const FormatError &) {
        co_return std::nullopt;
    }
    if (!json.is_object())
        co_return std::nullopt;
    co_return RelayAuthSession::fromJson(json);
}

QCoro::Task<void> SecureRelayAuthCredentialStore::write(RelayAuthSession session)
{
    co_await m_secureStorage.write(QString::fromLatin1(kSessionKey), JsonCodec::encodeToString(session.toJson()));
}

QCoro::Task<void> SecureRelayAuthCredentialStore::clear()
{
    co_await m_secureStorage.deleteKey(QString::fromLatin1(kSessionKey));
    co_await m_secureStorage.deleteMatchingPrefix(QString::fromLatin1(kPendingPrefix));
    co_await m_secureStorage.deleteMatchingPrefix(QString::fromLatin1(kActivePrefix));
}
