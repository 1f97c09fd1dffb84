#include "features/invites/profile_invite_link.h"

#include "oskel_config.h"

#include <QUrl>

namespace {

// Form encoding: unreserved characters as they are, a space as "+", the
// rest percent-encoded.
QString formEncoded(const QString &value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value)).replace(QStringLiteral("%20"), QStringLiteral("+"));
}

} // namespace

QString buildProfileInviteLink(const QString &displayName, const QString &userId)
{
    const QString id = formEncoded(userId.trimmed());
    const QString name = displayName.trimmed().isEmpty() ? QStringLiteral("Ardented") : displayName.trimmed();
    return QStringLiteral("https://%1/contact?id=%2&userId=%2&displayName=%3")
        .arg(QStringLiteral(OSKEL_WEB_HOST), id, formEncoded(name));
}
