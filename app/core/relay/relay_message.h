#pragma once

#include "core/timestamp.h"

#include <QList>
#include <QString>
#include <optional>

// The clear payload inside every encrypted message: one record for every
// kind ("text", "voice", "sticker", "attachment_chunk",
// "attachment_manifest", "receipt", "reaction", "message_edit", "typing",
// "profile_photo", "profile_photo_request"; any other kind travels as a text
// message of that kind). Its JSON form, padding and strict decoder are
// RelayClient's (relay_client.h).
struct RelayMessage
{
    QString messageId;
    QString chatId;
    QString senderId;
    QString senderName; // may be empty
    std::optional<QString> directPeerId;
    QString type;
    QString body;
    std::optional<QString> stickerPackId;
    std::optional<QString> stickerId;
    std::optional<QString> stickerVariant;
    std::optional<QString> attachmentId;
    std::optional<QString> attachmentName;
    std::optional<QString> attachmentMime;
    std::optional<qint64> attachmentSize;
    std::optional<QString> attachmentHash;
    std::optional<QString> attachmentKeyB64;
    std::optional<qint64> attachmentChunkIndex;
    std::optional<qint64> attachmentChunkCount;
    std::optional<QString> attachmentChunkB64;
    std::optional<bool> attachmentInline;
    std::optional<QString> voiceB64;
    std::optional<QString> voiceMime;
    std::optional<qint64> voiceDurationMs;
    std::optional<QString> replyToMessageId;
    std::optional<QString> replyToSenderId;
    std::optional<QString> replyToType;
    std::optional<QString> replyToPreview;
    std::optional<QString> receiptKind; // "delivered" or "read"
    std::optional<QString> receiptMessageId;
    std::optional<QString> reactionEmoji;
    std::optional<QString> reactionTargetMessageId;
    std::optional<QString> reactionAction; // "add" or "remove"
    std::optional<QString> editTargetMessageId;
    std::optional<QString> editBody;
    std::optional<bool> typingActive;
    std::optional<QString> profilePhotoB64; // none removes the photo
    std::optional<qint64> profilePhotoRevision;
    Timestamp createdAt;

    // The voice note's amplitude bars, held only in the form VoiceWaveform
    // accepts: a waveform it refuses is stored as none.
    const std::optional<QList<double>> &voiceWaveform() const { return m_voiceWaveform; }
    void setVoiceWaveform(const std::optional<QList<double>> &levels);

    // Exactly "profile_photo" or "profile_photo_request".
    bool isProfileControl() const;

private:
    std::optional<QList<double>> m_voiceWaveform;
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
