#include "core/messages/reaction_groups.h"

#include "models/chat_message.h"

#include <algorithm>

namespace ReactionGroups {

QList<ReactionGroup> group(const ChatMessage &message, const QString &ownId)
{
    const QString own = ownId.trimmed();
    QList<ReactionGroup> groups;
    for (const MessageReaction &reaction : message.reactions()) {
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&reaction](const ReactionGroup &g) { return g.emoji == reaction.emoji(); });
        if (it == groups.end()) {
            groups.append(ReactionGroup{reaction.emoji(), 0, false});
            it = groups.end() - 1;
        }
        ++it->count;
        if (!own.isEmpty() && reaction.senderId().trimmed() == own)
            it->mine = true;
    }
    return groups;
}

QString toggleAction(const ChatMessage &message, const QString &emoji, const QString &ownId)
{
    const QString own = ownId.trimmed();
    const QString wanted = emoji.trimmed();
    const QList<MessageReaction> &reactions = message.reactions();
    const bool present = std::any_of(reactions.cbegin(), reactions.cend(), [&](const MessageReaction &r) {
        return r.senderId().trimmed() == own && r.emoji() == wanted;
    });
    return present ? QStringLiteral("remove") : QStringLiteral("add");
}

} // namespace ReactionGroups
