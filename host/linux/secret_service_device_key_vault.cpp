#include "linux/secret_service_device_key_vault.h"

#include "core/bytes.h"

KeyringDeclined::KeyringDeclined(SecretServiceStatus status, QString reason)
    : StateError(QStringLiteral("The keyring did not answer for the device key (") + toString(status) + QLatin1Char(')')),
      m_status(status), m_reason(std::move(reason))
{
}

SecretServiceDeviceKeyVault::SecretServiceDeviceKeyVault(SecretServiceClient &service) : m_service(service) { }

SecretServiceItem SecretServiceDeviceKeyVault::item()
{
    return SecretServiceItem{QStringLiteral("org.the_oskel.HostDeviceKey"), {{QStringLiteral("key_name"), kKeyName}}};
}

QCoro::Task<std::optional<QByteArray>> SecretServiceDeviceKeyVault::load()
{
    SecretServiceAnswer answer = co_await m_service.lookup(item());
    if (!answer.isAnswered())
        throw KeyringDeclined(answer.status, answer.reason);
    if (!answer.secret)
        co_return std::nullopt;
    QString text = QString::fromLatin1(*answer.secret);
    Bytes::wipe(*answer.secret);
    try {
        QByteArray key = Bytes::fromBase64(text);
        Bytes::wipe(text);
        co_return key;
    } catch (const FormatError &) {
        Bytes::wipe(text);
        throw StateError(QStringLiteral("The stored device key is malformed."));
    }
}

QCoro::Task<bool> SecretServiceDeviceKeyVault::storeNew(QByteArray key)
{
    std::optional<QByteArray> stored = co_await load();
    if (stored) {
        Bytes::wipe(*stored);
        Bytes::wipe(key);
        co_return false;
    }
    QByteArray text = Bytes::toBase64(key).toLatin1();
    Bytes::wipe(key);
    const SecretServiceAnswer answer = co_await m_service.store(item(), QStringLiteral("The Oskel device key"), text);
    Bytes::wipe(text);
    if (!answer.isAnswered())
        throw KeyringDeclined(answer.status, answer.reason);
    co_return true;
}
