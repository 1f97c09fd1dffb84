#pragma once

#include "core/oskel/contact_invite_client.h"
#include "core/store/store_skeleton.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

class Preferences;

// The user's last contact seal, kept in the plain preferences so that the
// profile opens with it instead of asking the relay for a new one. Four keys,
// written and removed together, in a fixed order:
//
//   profile_active_contact_invite_token         the seal's "osk_" token
//   profile_active_contact_invite_url           the link as last bound
//   profile_active_contact_invite_expires_at    the expiry, UTC ISO-8601
//   profile_active_contact_invite_display_name  the trimmed name it was made for
//
// A key that holds something other than text is damaged: it is set aside
// and reads as absent. An entry that fails the checks of usableSeal() is
// left as it is (the next seal overwrites it).
class ProfileSealCache
{
public:
    static QString tokenKey() { return QStringLiteral("profile_active_contact_invite_token"); }
    static QString urlKey() { return QStringLiteral("profile_active_contact_invite_url"); }
    static QString expiresAtKey() { return QStringLiteral("profile_active_contact_invite_expires_at"); }
    static QString displayNameKey() { return QStringLiteral("profile_active_contact_invite_display_name"); }

    // The four values as stored (absent when missing or set aside).
    struct Entry
    {
        std::optional<QString> token;
        std::optional<QString> url;
        std::optional<QString> expiresAt;
        std::optional<QString> displayName;
    };

    explicit ProfileSealCache(Preferences &preferences);

    QCoro::Task<Entry> read();
    // Writes token, url, expiry (as UTC) and the trimmed name, each awaited;
    // false when one of them was not saved.
    QCoro::Task<bool> save(ContactInvite invite, QString displayName);
    // Removes the four keys in the same order.
    QCoro::Task<bool> clear();

    // The seal the entry stands for when it may be shown to a user now
    // called `currentDisplayName`: a token; an expiry that reads as an
    // ISO-8601 date-time (taken in local time); a cached name that is not
    // blank and equals the current name, both trimmed; a url that is a safe
    // profile invite link naming the cached token. Staleness is the
    // caller's to judge.
    static std::optional<ContactInvite> usableSeal(const Entry &entry, const QString &currentDisplayName);

private:
    QCoro::Task<std::optional<QString>> readText(QString key);

    Preferences &m_preferences;
    StoreSkeleton m_skeleton{QStringLiteral("the cached contact seal")};
};
