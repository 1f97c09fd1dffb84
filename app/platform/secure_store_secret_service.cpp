/*
 * Keeps a store file's master key in the Secret Service as Base64 text, under attributes that
 * include the store's path. Lookups, loads and stores build the same item description, so they
 * meet on one entry. A new key is stored and then loaded again, and the loaded copy is what the
 * caller gets.
 */
#include "platform/secure_store_secret_service.h"

#include "core/errors.h"
#include "platform/secret_service_client.h"

namespace {

// Part of the stored item's attributes: with another value, lookups would no longer match keys
// saved before.
const QString kApplication = QStringLiteral("the_oskel");

SecretServiceItem itemFor(const QString &storeFilePath)
{
    return SecretServiceItem{QStringLiteral("org.theoskel.SecureStorageKey"),
                             {{QStringLiteral("application"), kApplication}, {QStringLiteral("store"), storeFilePath}}};
}

// The key in a lookup's answer; throws when what is stored is not a key.
std::optional<SecretBuffer> keyOf(SecretServiceAnswer &answer)
{
    if (!answer.secret)
        return std::nullopt;
    QString text = QString::fromUtf8(*answer.secret);
    Bytes::wipe(*answer.secret);
    std::optional<SecretBuffer> key;
    try {
        QByteArray bytes = Bytes::fromBase64(text);
        if (bytes.size() == SecureStoreKeySource::keyLength)
            key.emplace(bytes);
        Bytes::wipe(bytes);
    } catch (const FormatError &) {
    }
    // Reached after malformed Base64 too, because the catch swallows FormatError, so the text is
    // wiped before the check below can throw.
    Bytes::wipe(text);
    if (!key)
        throw StateError(QStringLiteral("The secure storage master key is invalid."));
    return key;
}

} // namespace

SecureStoreSecretService::SecureStoreSecretService(QString storeFilePath) : m_storeFilePath(std::move(storeFilePath)) { }

// The client is held by plain pointer and not owned, so it must outlive this object.
SecureStoreSecretService::SecureStoreSecretService(QString storeFilePath, SecretServiceClient &service)
    : m_storeFilePath(std::move(storeFilePath)), m_service(&service)
{
}

SecretServiceClient &SecureStoreSecretService::service() const
{
    return m_service ? *m_service : SecretServiceClient::instance();
}

QCoro::Task<bool> SecureStoreSecretService::isAvailable()
{
    if (!m_available) {
        const SecretServiceAnswer answer = co_await service().lookup(itemFor(m_storeFilePath));
        // Another call may have set the answer while this one was suspended; the first result
        // stays, whether yes or no.
        if (!m_available)
            m_available = answer.isAnswered();
    }
    co_return *m_available;
}

QCoro::Task<std::optional<SecretBuffer>> SecureStoreSecretService::load()
{
    SecretServiceAnswer answer = co_await service().lookup(itemFor(m_storeFilePath));
    if (!answer.isAnswered())
        throw StateError(QStringLiteral("The Secret Service did not answer: ") + answer.reason);
    co_return keyOf(answer);
}

QCoro::Task<SecretBuffer> SecureStoreSecretService::create()
{
    const SecretBuffer key(Bytes::randomBytes(keyLength));
    const SecretServiceAnswer stored = co_await service().store(
        itemFor(m_storeFilePath), QStringLiteral("The Oskel secure storage key"), Bytes::toBase64(key.bytes()).toLatin1());
    if (!stored.isAnswered())
        throw KeySourceDeclined(QStringLiteral("The Secret Service did not store the key: ") + stored.reason);
    // Proves that the service can return the key before anything is sealed with it.
    std::optional<SecretBuffer> readBack = co_await load();
    if (!readBack)
        throw StateError(QStringLiteral("The Secret Service did not keep the key."));
    co_return std::move(*readBack);
}
