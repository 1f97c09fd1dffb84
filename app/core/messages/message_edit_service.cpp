#include "core/messages/message_edit_service.h"

#include "core/bytes.h"
#include "core/relay/read_receipt_target.h"
#include "features/identity/identity_store.h"
#include "state/chat_store.h"
#include "state/message_store.h"
#include "state/notification_delivery_journal.h"
#include "core/oskel/oskel_store.h"
#include "core/oskel/outbox_service.h"

bool MessageEditService::isEditable(const ChatMessage &stored, const NormalizedId &localUserId, bool chatKnown)
{
    const QString &self = localUserId;
    if (self.isEmpty() || stored.senderId() != self)
        return false;
    if (stored.messageType() != MessageType::Text)
        return false;
    if (!stored.submittedAt() && !stored.deliveredAt() && !stored.readAt())
        return false;
    return chatKnown;
}

std::optional<QString> MessageEditService::editableText(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > kMaxEditLength)
        return std::nullopt;
    return trimmed;
}

Timestamp MessageEditService::editTime(const ChatMessage &stored, const Timestamp &now)
{
    const Timestamp current = Timestamp::fromMillis(now.millis(), true);
    const Timestamp base = stored.editedAt().value_or(stored.createdAt());
    if (!base.isBefore(current))
        return base.addMillis(1).toUtc();
    return current;
}

QString MessageEditService::newEditId()
{
    return QStringLiteral("edit_") + Bytes::toBase64Url(Bytes::randomBytes(18));
}

QString MessageEditService::editTargetId(const ChatMessage &stored)
{
    const QString protocolId = stored.protocolMessageId().value_or(QString()).trimmed();
    return protocolId.isEmpty() ? stored.id() : protocolId;
}

RelayMessage MessageEditService::makeEdit(const ChatMessage &stored, const QString &trimmedText, const QString &editId,
                                          const Timestamp &editedAt, const std::optional<QString> &chatContactId,
                                          const QString &senderName)
{
    RelayMessage edit;
    edit.messageId = editId;
    edit.chatId = stored.chatId();
    edit.createdAt = editedAt;
    const QString peer = chatContactId.value_or(QString()).trimmed();
    if (!peer.isEmpty())
        edit.directPeerId = peer;
    edit.senderId = stored.senderId();
    edit.senderName = senderName;
    edit.body = QString();
    edit.payload = RelayEditPayload{editTargetId(stored), trimmedText};
    return edit;
}

std::optional<QString> MessageEditService::incomingTarget(const RelayMessage &message,
                                                         const NormalizedId &authenticatedSenderId)
{
    const QString &sender = authenticatedSenderId;
    const auto *edit = message.as<RelayEditPayload>();
    if (!edit || sender.isEmpty() || message.senderId.trimmed() != sender || !message.body.isEmpty())
        return std::nullopt;
    const QString target = edit->targetMessageId.trimmed();
    if (target.isEmpty())
        return std::nullopt;
    return target;
}

QCoro::Task<QString> MessageEditService::resolveIncomingTarget(QList<ChatMessagePtr> chatMessages, QString senderId,
                                                               QString target,
                                                               std::function<QCoro::Task<QString>(ChatMessagePtr)> readReceiptId)
{
    for (const ChatMessagePtr &message : chatMessages) {
        if (message->senderId() != senderId || message->id() == target || message->protocolMessageId() == target)
            continue;
        if (!message->protocolMessageId().value_or(QString()).trimmed().isEmpty())
            continue;
        const QString reported = co_await readReceiptId(message);
        if (reported == target)
            co_return message->id();
    }
    co_return target;
}

MessageEditService::MessageEditService(IdentityStore &identity, ChatStore &chats, MessageStore &messages,
                                       OutboxService &outbox, OskelStore &registration,
                                       NotificationDeliveryJournal &deliveries)
    : m_identity(identity), m_chats(chats), m_messages(messages), m_outbox(outbox), m_registration(registration),
      m_deliveries(deliveries)
{
}

ChatMessagePtr MessageEditService::storedCopy(const ChatMessage &message) const
{
    return m_messages.getMessage(message.chatId(), message.id());
}

NormalizedId MessageEditService::localUserId() const
{
    return m_identity.isLoaded() ? NormalizedId(m_identity.identity().userId) : NormalizedId();
}

bool MessageEditService::canEdit(const ChatMessage &message) const
{
    const NormalizedId self = localUserId();
    if (self.isEmpty())
        return false;
    const ChatMessagePtr stored = storedCopy(message);
    if (!stored)
        return false;
    return isEditable(*stored, self, m_chats.getChat(NormalizedId(stored->chatId())) != nullptr);
}

QCoro::Task<bool> MessageEditService::editText(QString text, ChatMessagePtr message)
{
    const std::optional<QString> trimmed = editableText(text);
    if (!trimmed || !message || !canEdit(*message))
        co_return false;
    const ChatMessagePtr stored = storedCopy(*message);
    if (stored->editId() != message->editId())
        co_return false; // edited meanwhile: the screen's copy is stale
    if (*trimmed == stored->body())
        co_return true;
    try {
        const ChatThreadPtr chat = m_chats.getChat(NormalizedId(stored->chatId()));
        const RelayMessage edit = makeEdit(*stored, *trimmed, newEditId(), editTime(*stored, Timestamp::now()),
                                           chat ? chat->contactId() : std::nullopt,
                                           m_identity.identity().displayName);
        co_return co_await m_outbox.enqueueRelayMessage(edit);
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<bool> MessageEditService::applyIncoming(RelayMessage message, NormalizedId senderId, NormalizedId chatId)
{
    const QString &sender = senderId;
    const std::optional<QString> accepted = incomingTarget(message, senderId);
    if (!accepted)
        co_return false;
    const QString mailboxId = m_registration.deviceMailboxId();
    const QString target = co_await resolveIncomingTarget(
        m_messages.getMessagesForChat(chatId), sender, *accepted,
        [mailboxId, deliveries = &m_deliveries](ChatMessagePtr m) {
            return resolveReadReceiptMessageId(std::move(m), mailboxId, [deliveries](QString envelopeId, QString mailbox) {
                return deliveries->find(std::move(envelopeId), std::move(mailbox));
            });
        });
    co_return co_await m_messages.applyTextEdit(chatId, target, sender, message.as<RelayEditPayload>()->body,
                                                message.messageId, message.createdAt);
}
