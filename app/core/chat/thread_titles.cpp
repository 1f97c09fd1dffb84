#include "core/chat/thread_titles.h"

namespace ThreadTitles {

QString displayTitle(const Contact *contact, const ChatThread *chat, const QString &title, bool direct)
{
    Q_UNUSED(contact);
    Q_UNUSED(chat);
    Q_UNUSED(direct);
    return title;
}

std::optional<QString> categoryLabel(const Contact *contact, const ChatThread *chat, bool direct)
{
    Q_UNUSED(contact);
    Q_UNUSED(chat);
    Q_UNUSED(direct);
    return std::nullopt;
}

QString currentSenderId(const QString &localUserId)
{
    return localUserId.trimmed();
}

QString senderLabel(const QString &senderId, const QString &localUserId, const Contact *contact, bool direct,
                    const QString &displayTitle)
{
    Q_UNUSED(localUserId);
    Q_UNUSED(contact);
    Q_UNUSED(direct);
    Q_UNUSED(displayTitle);
    return senderId;
}

QString typingLine(const QStringList &firstTwoLabels, int count)
{
    Q_UNUSED(firstTwoLabels);
    Q_UNUSED(count);
    return QString();
}

} // namespace ThreadTitles
