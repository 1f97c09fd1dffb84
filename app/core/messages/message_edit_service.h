#pragma once

#include "core/normalized_id.h"
#include "core/relay/relay_message.h"
#include "core/timestamp.h"
#include "models/chat_message.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

class ChatStore;
class IdentityStore;
class MessageStore;
class NotificationDeliveryJournal;
class OskelStore;
class OutboxService;

// Edits of own text messages: which may be edited, making an edit and
// handing it to the outbox as a "message_edit" relay message, and applying
// edits that arrive from the other side.
class MessageEditService
{
public:
    MessageEditService(IdentityStore &identity, ChatStore &chats, MessageStore &messages, OutboxService &outbox,
                       OskelStore &registration, NotificationDeliveryJournal &deliveries);

    static constexpr qsizetype kMaxEditLength = 16000;

    // Whether the message store's copy of `message` may be edited by the
    // local user (isEditable over the stored message).
    bool canEdit(const ChatMessage &message) const;
    // Queues an edit of an own text message with the outbox; true when it
    // was queued or the text is unchanged. False for a stale copy (edited
    // meanwhile), an invalid text, a stopped outbox or any failure.
    QCoro::Task<bool> editText(QString text, ChatMessagePtr message);
    // Applies an edit that arrived from `senderId` (as authenticated by the
    // mailbox) to the chat's message; the message store's answer.
    QCoro::Task<bool> applyIncoming(RelayMessage message, NormalizedId senderId, NormalizedId chatId);

    // The rules over a message as the store holds it: an own ("senderId" is
    // the local user) text message that the relay has accepted (submitted,
    // delivered or read), in a chat the chat store knows. No time limit.
    static bool isEditable(const ChatMessage &stored, const NormalizedId &localUserId, bool chatKnown);
    // The trimmed text when it can be sent as an edit (1 to 16000 UTF-16
    // units), else none.
    static std::optional<QString> editableText(const QString &text);
    // Now in UTC cut to whole milliseconds, or, when the message's last edit
    // (else its creation) is at or after that, one millisecond after it: the
    // edit times of one message always increase.
    static Timestamp editTime(const ChatMessage &stored, const Timestamp &now);
    // "edit_" + 18 random bytes in unpadded base64url.
    static QString newEditId();
    // What an edit names: the trimmed protocol id, else the message's id.
    static QString editTargetId(const ChatMessage &stored);
    static RelayMessage makeEdit(const ChatMessage &stored, const QString &trimmedText, const QString &editId,
                                 const Timestamp &editedAt, const std::optional<QString> &chatContactId,
                                 const QString &senderName);

    // The trimmed target of an incoming edit when it passes the checks: type
    // "message_edit", a sender that is the authenticated one, an empty body
    // and a non-blank target. Else none.
    static std::optional<QString> incomingTarget(const RelayMessage &message,
                                                 const NormalizedId &authenticatedSenderId);
    // Maps a target that names one of the sender's messages by the id this
    // device reported in its read receipts to that message's own id; any
    // other target comes back unchanged. `readReceiptId` answers for one message.
    static QCoro::Task<QString> resolveIncomingTarget(QList<ChatMessagePtr> chatMessages, QString senderId,
                                                      QString target,
                                                      std::function<QCoro::Task<QString>(ChatMessagePtr)> readReceiptId);

private:
    NormalizedId localUserId() const;
    // The stored copy of the message, when the message store holds it.
    ChatMessagePtr storedCopy(const ChatMessage &message) const;

    IdentityStore &m_identity;
    ChatStore &m_chats;
    MessageStore &m_messages;
    OutboxService &m_outbox;
    OskelStore &m_registration;
    NotificationDeliveryJournal &m_deliveries;
};
