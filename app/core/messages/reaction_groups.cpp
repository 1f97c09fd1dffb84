#include "core/messages/reaction_groups.h"

#include "models/chat_message.h"

namespace ReactionGroups {

QList<ReactionGroup> group(const ChatMessage &, const QString &)
{
    return {};
}

QString toggleAction(const ChatMessage &, const QString &, const QString &)
{
    return QStringLiteral("add");
}

} // namespace ReactionGroups
