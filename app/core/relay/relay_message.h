#pragma once

#include "core/timestamp.h"
#include "models/chat_message.h"

#include <QList>
#include <QString>
#include <optional>
#include <variant>

// The kinds of clear payload. On the wire each is named by its text form
// ("text", "voice", "sticker", "attachment_chunk", "attachment_manifest",
// "receipt", "reaction", "message_edit", "typing", "profile_photo",
// "profile_photo_request"); any other kind travels as a text message that
// keeps the name it came with.
enum class RelayKind
{
    Text,
    Voice,
    Sticker,
    AttachmentChunk,
    AttachmentManifest,
    Receipt,
    Reaction,
    MessageEdit,
    Typing,
    ProfilePhoto,
    ProfilePhotoRequest,
    Other,
};

// The wire name of a kind (empty for Other, whose name travels with it).
QLatin1String relayKindText(RelayKind kind);
// The kind a trimmed wire name stands for: Other for a name no kind has.
RelayKind relayKindFromText(const QString &text);

// The wire name of a receipt kind or a reaction action.
QLatin1String receiptKindText(ReceiptKind kind);
QLatin1String reactionActionText(ReactionAction action);

// A text message ("text").
struct RelayTextPayload
{
};

// A message of a kind this version does not know, kept as a text message of
// that kind: `kind` is its trimmed name, never one of the known ones.
struct RelayOtherPayload
{
    QString kind;
};

struct RelayVoicePayload
{
    QString voiceB64;
    std::optional<QString> voiceMime;
    std::optional<qint64> voiceDurationMs;

    // The voice note's amplitude bars, held only in the form VoiceWaveform
    // accepts: a waveform it refuses is stored as none.
    const std::optional<QList<double>> &voiceWaveform() const { return m_voiceWaveform; }
    void setVoiceWaveform(const std::optional<QList<double>> &levels);

private:
    std::optional<QList<double>> m_voiceWaveform;
};

struct RelayStickerPayload
{
    QString stickerPackId;
    QString stickerId;
    std::optional<QString> stickerVariant;
};

// What a chunk and a manifest of one attachment share.
struct RelayAttachmentFields
{
    QString attachmentId;
    std::optional<QString> attachmentName;
    std::optional<QString> attachmentMime;
    std::optional<qint64> attachmentSize;
    // Always given on a received chunk or manifest.
    std::optional<qint64> attachmentChunkCount;
};

struct RelayAttachmentChunkPayload : RelayAttachmentFields
{
    qint64 attachmentChunkIndex = 0;
    QString attachmentChunkB64;
    std::optional<bool> attachmentInline;
};

struct RelayAttachmentManifestPayload : RelayAttachmentFields
{
    QString attachmentHash;
    std::optional<QString> attachmentKeyB64;
    // The sender asks for an inline preview.
    std::optional<bool> attachmentInline;
};

struct RelayReceiptPayload
{
    ReceiptKind kind = ReceiptKind::Delivered;
    QString messageId;
};

struct RelayReactionPayload
{
    QString targetMessageId;
    QString emoji;
    ReactionAction action = ReactionAction::Add;
};

struct RelayEditPayload
{
    QString targetMessageId;
    QString body;
};

struct RelayTypingPayload
{
    bool active = false;
};

struct RelayProfilePhotoPayload
{
    std::optional<QString> photoB64; // none removes the photo
    qint64 revision = 0;
};

struct RelayProfilePhotoRequestPayload
{
};

using RelayPayload = std::variant<RelayTextPayload, RelayVoicePayload, RelayStickerPayload, RelayAttachmentChunkPayload,
                                  RelayAttachmentManifestPayload, RelayReceiptPayload, RelayReactionPayload,
                                  RelayEditPayload, RelayTypingPayload, RelayProfilePhotoPayload,
                                  RelayProfilePhotoRequestPayload, RelayOtherPayload>;

// The clear payload inside every encrypted message: the members every kind
// shares and the payload of its kind. Its JSON form, padding and strict
// decoder are RelayClient's (relay_client.h); nothing else reads or writes
// the wire names.
struct RelayMessage
{
    QString messageId;
    QString chatId;
    QString senderId;
    QString senderName; // may be empty
    std::optional<QString> directPeerId;
    QString body;
    std::optional<QString> replyToMessageId;
    std::optional<QString> replyToSenderId;
    std::optional<QString> replyToType;
    std::optional<QString> replyToPreview;
    Timestamp createdAt;
    RelayPayload payload;

    RelayKind kind() const;
    // The kind's wire name ("text" for a text message, the name it came with
    // for a kind this version does not know).
    QString kindText() const;

    // The payload when it is of kind T, else null.
    template<typename T>
    const T *as() const
    {
        return std::get_if<T>(&payload);
    }

    // A profile photo or a request for one.
    bool isProfileControl() const;
};

// The outcome of decoding a payload: the message, or none when the payload
// was refused, and whether it came from decrypted bytes.
struct RelayDecodeResult
{
    std::optional<RelayMessage> message;
    bool encrypted = false;

    // A message was decoded (and accepted).
    bool ok() const { return message.has_value(); }
};
