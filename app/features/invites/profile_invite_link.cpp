/*
 * Builds a contact link from trimmed, form-encoded values.
 */
#include "features/invites/profile_invite_link.h"

#include "core/strict_uri.h"
#include "oskel_config.h"

QString buildProfileInviteLink(const QString &displayName, const QString &userId)
{
    const QString id = formEncode(userId.trimmed());
    const QString name = displayName.trimmed().isEmpty() ? QStringLiteral("Ardented") : displayName.trimmed();
    // One arg call fills the markers in a single pass, so an escape such as %20 inside a value is
    // not taken for a marker.
    return QStringLiteral("https://%1/contact?id=%2&userId=%2&displayName=%3")
        .arg(QStringLiteral(OSKEL_WEB_HOST), id, formEncode(name));
}
