/*
 * Loads, repairs and updates the one identity record, whose fields are separate preference values
 * with no transaction around them. loadOrCreate reads what is stored, mends it field by field and
 * builds the record from the mended values, while the two setters write to the preferences alone.
 * New values and removals go through the two verified helpers, so a StateError halfway leaves the
 * earlier fields saved, and the next load starts from those.
 */
#include "features/identity/local_identity.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "core/store/set_aside.h"
#include "core/store/stored_preference.h"

namespace {

const QString kNotSaved = QStringLiteral("Local identity was not saved.");

// Writes one value, reloads the preferences from their store and reads it
// back: a value that did not stick fails instead of changing silently later.
QCoro::Task<void> writeVerified(Preferences &preferences, QString key, PreferenceValue value)
{
    if (!co_await preferences.set(key, value))
        throw StateError(kNotSaved);
    // Without the reload, the read below could be answered from memory instead of from the store.
    co_await preferences.reload();
    const std::optional<PreferenceValue> stored = preferences.get(key);
    // A value that comes back with another type is unequal too, so it fails like a changed or
    // missing one.
    if (!stored || *stored != value)
        throw StateError(kNotSaved);
}

QCoro::Task<void> removeVerified(Preferences &preferences, QString key)
{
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
    // Keeps the low four bits and forces the high four: 0xab becomes 0x4b, so the third group of
    // the id starts with 4.
    bytes[6] = char((quint8(bytes[6]) & 0x0f) | 0x40); // version 4
    // Forces the top two bits to 10: 0xff becomes 0xbf, so the fourth group starts with 8, 9, a or
    // b.
    bytes[8] = char((quint8(bytes[8]) & 0x3f) | 0x80); // RFC 4122 variant
    const QString hex = QString::fromLatin1(bytes.toHex());
    return hex.mid(0, 8) + u'-' + hex.mid(8, 4) + u'-' + hex.mid(12, 4) + u'-' + hex.mid(16, 4) + u'-' + hex.mid(20, 12);
}

QCoro::Task<LocalIdentity> LocalIdentity::loadOrCreate(Preferences &preferences, bool existingOnly)
{
    namespace Keys = LocalIdentityKeys;
    if (existingOnly)
        co_await preferences.reload();

    // A blank id counts as none; an id that is no text is damaged: it is set
    // aside and a new identity is made as for none.
    const std::optional<PreferenceValue> storedId = preferences.get(Keys::userId());
    const QString *idText = storedId ? std::get_if<QString>(&*storedId) : nullptr;
    // The id is kept exactly as stored, outer spaces included; trimming only decides whether it is
    // blank.
    QString id = idText && !idText->trimmed().isEmpty() ? *idText : QString();
    // Thrown before the setting aside below, so a load with `existingOnly` leaves a damaged id
    // where it is.
    if (existingOnly && id.isEmpty())
        throw StateError(QStringLiteral("No existing local identity."));
    if (storedId && !idText)
        co_await SetAside::preference(preferences, Keys::userId(), *storedId);

    QString name = (co_await StoredPreference::read<QString>(preferences, Keys::username())).value_or(QString());
    const std::optional<bool> storedFlag = co_await StoredPreference::read<bool>(preferences, Keys::usernameCustom());
    std::optional<bool> custom = storedFlag;
    std::optional<QString> avatar = co_await StoredPreference::read<QString>(preferences, Keys::avatarPath());
    std::optional<QString> invite = co_await StoredPreference::read<QString>(preferences, Keys::inviteCode());

    if (id.isEmpty()) {
        id = generateUserId();
        co_await writeVerified(preferences, Keys::userId(), id);
    }
    if (!existingOnly && (!invite || invite->isEmpty())) {
        invite = generateInviteCode();
        co_await writeVerified(preferences, Keys::inviteCode(), *invite);
    }
    // Follows what the store holds after each write, so that the last step writes the flag only
    // when it differs.
    std::optional<bool> flagOnDisk = storedFlag;
    // This and the repairs below also run with `existingOnly`. A name of spaces only is not empty
    // and is mended by the next step instead.
    if (name.isEmpty()) {
        name = placeholderName();
        co_await writeVerified(preferences, Keys::username(), name);
        if (flagOnDisk != std::optional<bool>(false))
            co_await writeVerified(preferences, Keys::usernameCustom(), false);
        flagOnDisk = false;
        custom = false;
    }
    if (isPlaceholderName(name) && name != placeholderName()) {
        name = placeholderName();
        co_await writeVerified(preferences, Keys::username(), name);
    }
    if (avatar && avatar->trimmed().isEmpty()) {
        co_await removeVerified(preferences, Keys::avatarPath());
        avatar.reset();
    }
    const bool placeholder = isPlaceholderName(name);
    // Without a stored flag the name decides: "Mia" gives true, the placeholder false. A stored
    // false stays false beside "Mia", but a stored true cannot stand beside the placeholder.
    bool flag = custom.value_or(!placeholder);
    if (flag && placeholder)
        flag = false;
    if (flagOnDisk != std::optional<bool>(flag))
        co_await writeVerified(preferences, Keys::usernameCustom(), flag);

    LocalIdentity identity;
    identity.userId = id;
    identity.displayName = placeholder ? placeholderName() : name;
    identity.avatarPath = avatar;
    identity.inviteCode = invite;
    identity.usernameCustom = flag;
    co_return identity;
}

QCoro::Task<void> LocalIdentity::setUsernameCustom(Preferences &preferences, QString name) const
{
    const QString trimmed = name.trimmed();
    if (isPlaceholderName(trimmed)) {
        co_await writeVerified(preferences, LocalIdentityKeys::username(), placeholderName());
        // If this write fails, the placeholder saved above still decides: the next load turns the
        // flag off.
        co_await writeVerified(preferences, LocalIdentityKeys::usernameCustom(), false);
    } else {
        co_await writeVerified(preferences, LocalIdentityKeys::username(), trimmed);
        co_await writeVerified(preferences, LocalIdentityKeys::usernameCustom(), true);
    }
}

QCoro::Task<void> LocalIdentity::setAvatarPath(Preferences &preferences, std::optional<QString> path) const
{
    const QString trimmed = path.value_or(QString()).trimmed();
    if (!trimmed.isEmpty())
        co_await writeVerified(preferences, LocalIdentityKeys::avatarPath(), trimmed);
    else
        co_await removeVerified(preferences, LocalIdentityKeys::avatarPath());
}
