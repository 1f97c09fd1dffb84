#include "linux/keyring_device_key_vault.h"

#include "core/bytes.h"
#include "core/log.h"
#include "linux/file_device_key_vault.h"
#include "linux/secret_service_device_key_vault.h"

namespace {
const QString kTag = QStringLiteral("HostKey");
} // namespace

KeyringDeviceKeyVault::KeyringDeviceKeyVault(std::unique_ptr<DeviceKeyVault> keyring, std::unique_ptr<FileDeviceKeyVault> file)
    : m_keyring(std::move(keyring)), m_file(std::move(file))
{
}

KeyringDeviceKeyVault::~KeyringDeviceKeyVault() = default;

void KeyringDeviceKeyVault::keyringDeclined(const QString &status)
{
    if (m_keyringOut)
        return;
    m_keyringOut = true;
    OskelLog::debug(OskelLog::Area::Host, kTag, QStringLiteral("Keyring did not take the device key; the private file stands in"),
                    status);
}

void KeyringDeviceKeyVault::keptIn(const QString &where)
{
    if (m_placeLogged)
        return;
    m_placeLogged = true;
    OskelLog::debug(OskelLog::Area::Host, kTag,
                    where == QLatin1String("file") ? QStringLiteral("Device key kept in a private file")
                                                   : QStringLiteral("Device key kept by the Secret Service"),
                    where);
}

QCoro::Task<std::optional<QByteArray>> KeyringDeviceKeyVault::load()
{
    std::optional<QByteArray> key = co_await m_file->load();
    if (key) {
        keptIn(QStringLiteral("file"));
        co_return key;
    }
    if (m_keyring && !m_keyringOut) {
        try {
            key = co_await m_keyring->load();
            if (key)
                keptIn(QStringLiteral("secret_service"));
            co_return key;
        } catch (const KeyringDeclined &declined) {
            keyringDeclined(toString(declined.status()));
        }
    }
    co_return std::nullopt;
}

QCoro::Task<bool> KeyringDeviceKeyVault::storeNew(QByteArray key)
{
    std::optional<bool> stored;
    if (m_keyring && !m_keyringOut) {
        try {
            stored = co_await m_keyring->storeNew(key);
            if (*stored)
                keptIn(QStringLiteral("secret_service"));
        } catch (const KeyringDeclined &declined) {
            keyringDeclined(toString(declined.status()));
        }
    }
    if (!stored) {
        stored = co_await m_file->storeNew(key);
        if (*stored)
            keptIn(QStringLiteral("file"));
    }
    Bytes::wipe(key);
    co_return *stored;
}
