#include "linux/secret_service_device_key_vault.h"

#include "core/bytes.h"
#include "core/errors.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#undef signals
#include <libsecret/secret.h>
#define signals Q_SIGNALS

namespace {

const SecretSchema *schema()
{
    static const SecretSchema value = {
        "org.the_oskel.HostDeviceKey",
        SECRET_SCHEMA_NONE,
        {{"key_name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &value;
}

const QByteArray &keyNameUtf8()
{
    static const QByteArray name = DeviceKeyVault::kKeyName.toUtf8();
    return name;
}

} // namespace

bool SecretServiceDeviceKeyVault::isAvailable()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    const QString service = QStringLiteral("org.freedesktop.secrets");
    if (bus.interface()->isServiceRegistered(service))
        return true;
    const auto activatable = bus.interface()->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(service);
}

std::optional<QByteArray> SecretServiceDeviceKeyVault::load()
{
    GError *error = nullptr;
    gchar *secret = secret_password_lookup_sync(schema(), nullptr, &error, "key_name", keyNameUtf8().constData(), nullptr);
    if (error) {
        g_error_free(error);
        throw StateError(QStringLiteral("The Secret Service did not answer."));
    }
    if (!secret)
        return std::nullopt;
    QString text = QString::fromLatin1(secret);
    secret_password_free(secret);
    try {
        QByteArray key = Bytes::fromBase64(text);
        Bytes::wipe(text);
        return key;
    } catch (const FormatError &) {
        Bytes::wipe(text);
        throw StateError(QStringLiteral("The stored device key is malformed."));
    }
}

bool SecretServiceDeviceKeyVault::storeNew(const QByteArray &key)
{
    if (load())
        return false;
    QByteArray text = Bytes::toBase64(key).toLatin1();
    GError *error = nullptr;
    const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "The Oskel device key",
                                                       text.constData(), nullptr, &error, "key_name",
                                                       keyNameUtf8().constData(), nullptr);
    Bytes::wipe(text);
    if (error)
        g_error_free(error);
    if (!stored)
        throw StateError(QStringLiteral("The Secret Service did not store the device key."));
    return true;
}
