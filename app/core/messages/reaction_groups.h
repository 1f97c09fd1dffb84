#pragma once

#include <QList>
#include <QString>

class ChatMessage;

// One pill of a message's reaction tray.
struct ReactionGroup
{
    QString emoji;
    int count = 0;
    // Among them is this user's own reaction.
    bool mine = false;

    bool operator==(const ReactionGroup &) const = default;
};

namespace ReactionGroups {

// The message's reactions grouped by emoji, in the order each emoji first
// appears; `ownId` is this user's sender id (compared trimmed).
QList<ReactionGroup> group(const ChatMessage &message, const QString &ownId);
// "remove" when the message carries this user's reaction with exactly this
// (trimmed) emoji, else "add".
QString toggleAction(const ChatMessage &message, const QString &emoji, const QString &ownId);

} // namespace ReactionGroups
