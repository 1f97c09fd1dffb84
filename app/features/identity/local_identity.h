#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

class Preferences;

// The one user of this installation: a permanent id, the chosen display name
// (the placeholder "Ardented" until one is chosen), an optional own avatar and
// a short invite code. Kept in the preferences, one value per key.
struct LocalIdentity
{
    QString userId;
    QString displayName = placeholderName();
    std::optional<QString> avatarPath;
    std::optional<QString> inviteCode;
    bool usernameCustom = false;

    bool operator==(const LocalIdentity &) const = default;

    static QString placeholderName() { return QStringLiteral("Ardented"); }
    // Blank, or "ardented" in any letter case once trimmed.
    static bool isPlaceholderName(const QString &name);

    // Loads the stored identity, repairing what is out of shape, and creates
    // the id and the invite code on the first load. A blank id counts as
    // none; a stored value of the wrong type (an id stored as a number, say)
    // is set aside (SetAside) and counts as none. With `existingOnly` the
    // preferences are reloaded first, nothing is created and a missing id is
    // StateError("No existing local identity."). Only values that change are
    // written; every write is read back after a reload, and a write that
    // does not stick is a StateError, so the id can never change silently
    // between runs.
    static QCoro::Task<LocalIdentity> loadOrCreate(Preferences &preferences, bool existingOnly = false);

    // Stores the trimmed name with the custom flag, or the placeholder with the
    // flag off when the name is a placeholder. This record is not changed.
    QCoro::Task<void> setUsernameCustom(Preferences &preferences, QString name) const;
    // Stores the trimmed path; a blank or absent path removes the stored one.
    QCoro::Task<void> setAvatarPath(Preferences &preferences, std::optional<QString> path) const;

    // Eight characters from A-Z and 0-9, each drawn uniformly by the secure
    // random source.
    static QString generateInviteCode();
    // A random version-4 UUID in lower-case canonical form.
    static QString generateUserId();
};

namespace LocalIdentityKeys {
inline QString userId() { return QStringLiteral("local_user_id"); }
inline QString username() { return QStringLiteral("local_username"); }
inline QString usernameCustom() { return QStringLiteral("local_username_custom"); }
inline QString avatarPath() { return QStringLiteral("local_avatar_path"); }
inline QString inviteCode() { return QStringLiteral("local_invite_code"); }
} // namespace LocalIdentityKeys
