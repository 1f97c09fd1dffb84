#pragma once

#include "core/relay/relay_message.h"
#include "models/chat_message.h"
#include "screens/conversation/thread_screen_services.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <memory>
#include <optional>

class ThreadScreen;

// What the conversation does with one message: the action sheet (quick
// reactions, star, details, edit, reply, more reactions, copy), reaction
// toggles and their relay messages, the details sheet, copying, and the
// retry of an own message whose send failed.
class MessageActions : public QObject
{
    Q_OBJECT

public:
    // The six quick reactions, in their order.
    static const QStringList &quickReactions();

    MessageActions(ThreadScreenServices services, ThreadScreen &screen);
    ~MessageActions() override;

    QCoro::Task<void> showMessageActions(ChatMessagePtr message);
    QCoro::Task<void> toggleReaction(ChatMessagePtr message, QString emoji);
    void showReactionEmojiPicker(ChatMessagePtr message);
    void showMessageDetails(ChatMessagePtr message);
    // `sheet`: the sheet to close, if any.
    void copyMessageText(ChatMessagePtr message, QWidget *sheet);
    bool messageTextCanBeCopied(const ChatMessage &message) const;
    bool secureMessageCopyBlocked() const;
    QCoro::Task<void> retryOutgoingMessage(ChatMessagePtr message);
    // The emoji picker of the composer's "Emojis & stickers" button: a
    // chosen emoji goes into the composer.
    void showComposerEmojiPicker();

    // The relay message that tells the chat's peers of a reaction: id
    // "rxn_" and a random version-4 UUID, no body, the direct peer only in
    // a direct chat.
    static RelayMessage reactionRelayMessage(const QString &chatId, const Timestamp &now, const QString &senderId,
                                             const QString &senderName, const std::optional<QString> &directPeerId,
                                             const QString &emoji, const QString &targetMessageId, ReactionAction action);

private:
    // Stars or unstars the stored message under the token taken when the
    // sheet opened, and tells how it went.
    QCoro::Task<void> toggleStar(ChatMessagePtr message, QString token);
    // The id a direct chat's relay messages name as their peer.
    std::optional<QString> outgoingDirectPeerId() const;

    struct Private;
    std::unique_ptr<Private> d;
};
