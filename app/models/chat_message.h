#pragma once

#include "core/json/json_codec.h"
#include "core/timestamp.h"
#include "models/message_reaction.h"
#include "models/message_reply_preview.h"
#include "models/optional_update.h"

#include <QList>
#include <QString>
#include <memory>
#include <optional>

// The types of message the application knows by their stored text ("text",
// "sticker", "voice", "attachment"); any other type is kept as its text and
// is Other.
enum class MessageType
{
    Text,
    Sticker,
    Voice,
    Attachment,
    Other,
};

// The two receipts for an own message, as the wire and the stored buffer
// name them ("delivered", "read").
enum class ReceiptKind
{
    Delivered,
    Read,
};
// "delivered" or "read", trimmed, in any case; none for any other text.
std::optional<ReceiptKind> receiptKindFromText(const QString &text);

// What a reaction does to a message ("add", "remove").
enum class ReactionAction
{
    Add,
    Remove,
};
// "add" or "remove", trimmed, in any case; none for any other text.
std::optional<ReactionAction> reactionActionFromText(const QString &text);

// One chat message, sent or received, of any type (text, sticker, voice note,
// attachment). An immutable value: every change makes a new record with
// copyWith(), and two records are "the same" only when they are the same
// instance. Lists of messages therefore hold ChatMessagePtr, and no
// field-wise equality is defined.
class ChatMessage
{
public:
    // Every field by name, for designated initialisers:
    //   ChatMessage({.id = ..., .chatId = ..., .createdAt = ...})
    // A field left out is absent (or false for the two flags).
    struct Fields
    {
        QString id;
        std::optional<QString> protocolMessageId;
        QString chatId;
        QString senderId;
        QString type = QStringLiteral("text");
        QString body;
        bool localMediaRemoved = false;
        std::optional<Timestamp> editedAt;
        std::optional<QString> editId;
        bool editPending = false;
        std::optional<QString> stickerPackId;
        std::optional<QString> stickerId;
        std::optional<QString> stickerVariant;
        std::optional<QString> attachmentId;
        std::optional<QString> attachmentName;
        std::optional<QString> attachmentMime;
        std::optional<qint64> attachmentSize;
        std::optional<QString> attachmentPath;
        std::optional<bool> attachmentInline;
        std::optional<QString> voicePath;
        std::optional<QString> voiceMime;
        std::optional<qint64> voiceDurationMs;
        std::optional<QList<double>> voiceWaveform;
        std::optional<MessageReplyPreview> replyTo;
        QList<MessageReaction> reactions;
        std::optional<Timestamp> deliveredAt;
        std::optional<Timestamp> readAt;
        std::optional<Timestamp> queuedAt;
        std::optional<Timestamp> retryingAt;
        std::optional<Timestamp> failedAt;
        std::optional<Timestamp> submittedAt;
        std::optional<qint64> retryCount;
        std::optional<QString> lastSendError;
        Timestamp createdAt;
    };

    // The fields copyWith can replace. For the first ten, leaving the field
    // out or giving none keeps the old value (they cannot be cleared here;
    // give the empty text to clear a media path). The six send-state fields
    // are cleared when given std::nullopt.
    struct Changes
    {
        std::optional<QString> body;
        std::optional<bool> localMediaRemoved;
        std::optional<Timestamp> editedAt;
        std::optional<QString> editId;
        std::optional<bool> editPending;
        std::optional<QString> attachmentPath;
        std::optional<QString> voicePath;
        std::optional<QList<MessageReaction>> reactions;
        std::optional<Timestamp> deliveredAt;
        std::optional<Timestamp> readAt;
        OptionalUpdate<Timestamp> queuedAt;
        OptionalUpdate<Timestamp> retryingAt;
        OptionalUpdate<Timestamp> failedAt;
        OptionalUpdate<Timestamp> submittedAt;
        OptionalUpdate<qint64> retryCount;
        OptionalUpdate<QString> lastSendError;
    };

    // The waveform is kept only when VoiceWaveform::parse accepts it.
    explicit ChatMessage(Fields fields);

    // The type of a stored type text (compared exactly).
    static MessageType typeOf(const QString &type);

    // Reads a message from a JSON object. Lenient: never fails; missing or
    // unreadable members give the fields' defaults.
    static ChatMessage fromJson(const Json &object);
    // The canonical JSON object: optional fields only when present, the two
    // flags only when true, "editedAt" in UTC.
    Json toJson() const;
    ChatMessage copyWith(const Changes &changes) const;

    bool isAttachment() const;
    bool isVoiceNote() const;
    bool isSticker() const;
    // The type as read from its text when the record was made.
    MessageType messageType() const { return m_type; }

    const QString &id() const { return m_id; }
    const std::optional<QString> &protocolMessageId() const { return m_protocolMessageId; }
    const QString &chatId() const { return m_chatId; }
    const QString &senderId() const { return m_senderId; }
    const QString &type() const { return m_typeText; }
    const QString &body() const { return m_body; }
    bool localMediaRemoved() const { return m_localMediaRemoved; }
    const std::optional<Timestamp> &editedAt() const { return extra().editedAt; }
    const std::optional<QString> &editId() const { return extra().editId; }
    bool editPending() const { return m_editPending; }
    const std::optional<QString> &stickerPackId() const { return extra().stickerPackId; }
    const std::optional<QString> &stickerId() const { return extra().stickerId; }
    const std::optional<QString> &stickerVariant() const { return extra().stickerVariant; }
    const std::optional<QString> &attachmentId() const { return extra().attachmentId; }
    const std::optional<QString> &attachmentName() const { return extra().attachmentName; }
    const std::optional<QString> &attachmentMime() const { return extra().attachmentMime; }
    const std::optional<qint64> &attachmentSize() const { return extra().attachmentSize; }
    const std::optional<QString> &attachmentPath() const { return extra().attachmentPath; }
    const std::optional<bool> &attachmentInline() const { return extra().attachmentInline; }
    const std::optional<QString> &voicePath() const { return extra().voicePath; }
    const std::optional<QString> &voiceMime() const { return extra().voiceMime; }
    const std::optional<qint64> &voiceDurationMs() const { return extra().voiceDurationMs; }
    const std::optional<QList<double>> &voiceWaveform() const { return extra().voiceWaveform; }
    const std::optional<MessageReplyPreview> &replyTo() const { return extra().replyTo; }
    const QList<MessageReaction> &reactions() const { return extra().reactions; }
    const std::optional<Timestamp> &deliveredAt() const { return m_deliveredAt; }
    const std::optional<Timestamp> &readAt() const { return m_readAt; }
    const std::optional<Timestamp> &queuedAt() const { return extra().queuedAt; }
    const std::optional<Timestamp> &retryingAt() const { return extra().retryingAt; }
    const std::optional<Timestamp> &failedAt() const { return extra().failedAt; }
    const std::optional<Timestamp> &submittedAt() const { return m_submittedAt; }
    const std::optional<qint64> &retryCount() const { return extra().retryCount; }
    const std::optional<QString> &lastSendError() const { return extra().lastSendError; }
    const Timestamp &createdAt() const { return m_createdAt; }

    // All fields, for building a changed record with the constructor.
    Fields fields() const;

private:
    // Fields whose waveform has passed VoiceWaveform::parse already.
    struct Checked
    {
    };
    ChatMessage(Fields fields, Checked);

    // The fields most messages leave out, shared with the copies made by
    // copyWith(); the empty set when the record has none of them.
    const Fields &extra() const;

    // A record keeps the fields every message has in itself and the rest
    // only when one of them is present: most messages are plain texts, and
    // a history holds tens of thousands of them. Chat, sender and type
    // texts repeat from message to message and share one copy.
    QString m_id;
    QString m_chatId;
    QString m_senderId;
    QString m_typeText;
    QString m_body;
    std::optional<QString> m_protocolMessageId;
    Timestamp m_createdAt;
    std::optional<Timestamp> m_deliveredAt;
    std::optional<Timestamp> m_readAt;
    std::optional<Timestamp> m_submittedAt;
    std::shared_ptr<const Fields> m_extra;
    MessageType m_type = MessageType::Text;
    bool m_localMediaRemoved = false;
    bool m_editPending = false;
};

// Messages are held and compared by instance.
using ChatMessagePtr = std::shared_ptr<const ChatMessage>;

// A message to add (MessageStore::addMessage and addIncomingMessage) before
// the store makes it a record: its type, its id and its content, named and
// typed as in ChatMessage::Fields. The store trims the texts and leaves a
// blank optional text out; `id` is taken by addMessage only, `stickerVariant`
// by addIncomingMessage only.
struct MessageDraft
{
    QString type = QStringLiteral("text");
    QString id;
    std::optional<QString> stickerPackId;
    std::optional<QString> stickerId;
    std::optional<QString> stickerVariant;
    std::optional<QString> attachmentId;
    std::optional<QString> attachmentName;
    std::optional<QString> attachmentMime;
    std::optional<qint64> attachmentSize;
    std::optional<QString> attachmentPath;
    std::optional<bool> attachmentInline;
    std::optional<QString> voicePath;
    std::optional<QString> voiceMime;
    std::optional<qint64> voiceDurationMs;
    std::optional<QList<double>> voiceWaveform;
    std::optional<MessageReplyPreview> replyTo;

    // The type, id and content of a message as it stands.
    static MessageDraft of(const ChatMessage &message);
};
