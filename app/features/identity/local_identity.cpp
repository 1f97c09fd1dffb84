#include "features/identity/local_identity.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/preferences/preferences.h"

namespace {

const QString kNotSaved = QStringLiteral("Local identity was not saved.");

// Writes one value, reloads the preferences from their store and reads it
// back: a value that did not stick fails instead of changing silently later.
QCoro::Task<void> writeVerified(QString key, PreferenceValue value)
{
    Preferences &preferences = Preferences::instance();
    if (!co_await preferences.set(key, value))
        throw StateError(kNotSaved);
    co_await preferences.reload();
    const std::optional<PreferenceValue> stored = preferences.get(key);
    if (!stored || *stored != value)
        throw StateError(kNotSaved);
}

QCoro::Task<void> removeVerified(QString key)
{
    Preferences &preferences = Preferences::instance();
    if (!co_await preferences.remove(key))
        throw StateError(kNotSaved);
    co_await preferences.reload();
    if (preferences.containsKey(key))
        throw StateError(kNotSaved);
}

} // namespace

bool LocalIdentity::isPlaceholderName(const QString &name)
{
    const QString trimmed = name.trimmed();
    return trimmed.isEmpty() || trimmed.toLower() == QStringLiteral("ardented");
}

QString LocalIdentity::generateInviteCode()
{
    static const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    QString code;
    code.reserve(8);
    for (int i = 0; i < 8; ++i)
        code.append(alphabet.at(int(Bytes::randomUniform(quint32(alphabet.size())))));
    return code;
}

QString LocalIdentity::generateUserId()
{
    QByteArray bytes = Bytes::randomBytes(16);
    bytes[6] = char((quint8(bytes[6]) & 0x0f) | 0x40); // version 4
    bytes[8] = char((quint8(bytes[8]) & 0x3f) | 0x80); // RFC 4122 variant
    const QString hex = QString::fromLatin1(bytes.toHex());
    return hex.mid(0, 8) + u'-' + hex.mid(8, 4) + u'-' + hex.mid(12, 4) + u'-' + hex.mid(16, 4) + u'-' + hex.mid(20, 12);
}

QCoro::Task<LocalIdentity> LocalIdentity::loadOrCreate(bool existingOnly)
{
    namespace Keys = LocalIdentityKeys;
    Preferences &preferences = Preferences::instance();
    if (existingOnly)
        co_await preferences.reload();

    QString id = preferences.getString(Keys::userId()).value_or(QString());
    if (existingOnly && id.trimmed().isEmpty())
        throw StateError(QStringLiteral("No existing local identity."));

    QString name = preferences.getString(Keys::username()).value_or(QString());
    std::optional<bool> custom = preferences.getBool(Keys::usernameCustom());
    std::optional<QString> avatar = preferences.getString(Keys::avatarPath());
    std::optional<QString> invite = preferences.getString(Keys::inviteCode());

    if (id.isEmpty()) {
        id = generateUserId();
        co_await writeVerified(Keys::userId(), id);
    }
    if (!existingOnly && (!invite || invite->isEmpty())) {
        invite = generateInviteCode();
        co_await writeVerified(Keys::inviteCode(), *invite);
    }
    if (name.isEmpty()) {
        name = placeholderName();
        co_await writeVerified(Keys::username(), name);
        co_await writeVerified(Keys::usernameCustom(), false);
        custom = false;
    }
    if (isPlaceholderName(name) && name != placeholderName()) {
        name = placeholderName();
        co_await writeVerified(Keys::username(), name);
    }
    if (avatar && avatar->trimmed().isEmpty()) {
        co_await removeVerified(Keys::avatarPath());
        avatar.reset();
    }
    const bool placeholder = isPlaceholderName(name);
    bool flag = custom.value_or(!placeholder);
    if (flag && placeholder)
        flag = false;
    co_await writeVerified(Keys::usernameCustom(), flag);

    LocalIdentity identity;
    identity.userId = id;
    identity.displayName = placeholder ? placeholderName() : name;
    identity.avatarPath = avatar;
    identity.inviteCode = invite;
    identity.usernameCustom = flag;
    co_return identity;
}

QCoro::Task<void> LocalIdentity::setUsernameCustom(QString name) const
{
    const QString trimmed = name.trimmed();
    if (isPlaceholderName(trimmed)) {
        co_await writeVerified(LocalIdentityKeys::username(), placeholderName());
        co_await writeVerified(LocalIdentityKeys::usernameCustom(), false);
    } else {
        co_await writeVerified(LocalIdentityKeys::username(), trimmed);
        co_await writeVerified(LocalIdentityKeys::usernameCustom(), true);
    }
}

QCoro::Task<void> LocalIdentity::setAvatarPath(std::optional<QString> path) const
{
    const QString trimmed = path.value_or(QString()).trimmed();
    if (!trimmed.isEmpty())
        co_await writeVerified(LocalIdentityKeys::avatarPath(), trimmed);
    else
        co_await removeVerified(LocalIdentityKeys::avatarPath());
}
