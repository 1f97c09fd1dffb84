// libsecret's GLib headers use `signals` as a member name: include them
// before anything from Qt defines it as a keyword.
#undef signals
#include <libsecret/secret.h>

#include "platform/secure_store_secret_service.h"

#include "core/errors.h"

#include <QDir>
#include <QFile>

namespace {

const SecretSchema *schema()
{
    static const SecretSchema s = {
        "org.theoskel.SecureStorageKey",
        SECRET_SCHEMA_NONE,
        {
            {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"store", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

constexpr const char *kApplication = "the_oskel";

struct LookupResult
{
    bool answered = false;
    QString error;
    std::optional<SecretBuffer> key;
    bool malformed = false;
};

LookupResult lookup(const QString &storeFilePath)
{
    LookupResult result;
    GError *error = nullptr;
    const QByteArray store = storeFilePath.toUtf8();
    gchar *password = secret_password_lookup_sync(schema(), nullptr, &error, "application", kApplication, "store",
                                                  store.constData(), nullptr);
    if (error) {
        result.error = QString::fromUtf8(error->message);
        g_error_free(error);
        if (password)
            secret_password_free(password);
        return result;
    }
    result.answered = true;
    if (!password)
        return result;
    QString text = QString::fromUtf8(password);
    secret_password_free(password);
    try {
        QByteArray bytes = Bytes::fromBase64(text);
        if (bytes.size() == SecureStoreKeySource::keyLength)
            result.key.emplace(bytes);
        else
            result.malformed = true;
        Bytes::wipe(bytes);
    } catch (const FormatError &) {
        result.malformed = true;
    }
    Bytes::wipe(text);
    return result;
}

// A session bus is reachable without starting one: never let GLib autolaunch
// a bus (or an X11 helper) just to find out.
bool sessionBusConfigured()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFile::exists(QDir(runtime).filePath(QStringLiteral("bus")));
}

} // namespace

SecureStoreSecretService::SecureStoreSecretService(QString storeFilePath) : m_storeFilePath(std::move(storeFilePath)) { }

bool SecureStoreSecretService::isAvailable()
{
    if (!m_available) {
        if (!sessionBusConfigured())
            m_available = false;
        else
            m_available = lookup(m_storeFilePath).answered;
    }
    return *m_available;
}

std::optional<SecretBuffer> SecureStoreSecretService::load()
{
    LookupResult result = lookup(m_storeFilePath);
    if (!result.answered)
        throw StateError(QStringLiteral("The Secret Service did not answer: ") + result.error);
    if (result.malformed)
        throw StateError(QStringLiteral("The secure storage master key is invalid."));
    return std::move(result.key);
}

SecretBuffer SecureStoreSecretService::create()
{
    const SecretBuffer key(Bytes::randomBytes(keyLength));
    QByteArray text = Bytes::toBase64(key.bytes()).toLatin1();
    const QByteArray store = m_storeFilePath.toUtf8();
    GError *error = nullptr;
    const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "The Oskel secure storage key",
                                                       text.constData(), nullptr, &error, "application", kApplication,
                                                       "store", store.constData(), nullptr);
    Bytes::wipe(text);
    if (error || !stored) {
        const QString message = error ? QString::fromUtf8(error->message) : QString();
        if (error)
            g_error_free(error);
        throw StateError(QStringLiteral("The Secret Service did not store the key: ") + message);
    }
    std::optional<SecretBuffer> readBack = load();
    if (!readBack)
        throw StateError(QStringLiteral("The Secret Service did not keep the key."));
    return std::move(*readBack);
}
