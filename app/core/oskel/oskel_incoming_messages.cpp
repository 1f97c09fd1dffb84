/*
 * Translates relay messages into what the local stores take: drafts for new messages, scopes for
 * the replay guard, and receipts or reactions applied in memory. The functions keep no state of
 * their own. What they change stays unsaved until saveTogether() writes messages, replay entries
 * and unread counts in one group.
 */
#include "core/oskel/oskel_incoming_messages.h"

#include "core/store/preferences_write_group.h"
#include "state/chat_unread_store.h"
#include "state/incoming_voice_note_ingest.h"
#include "state/message_store.h"

namespace {

// Never returns a blank: "  " becomes "text", and " voice " becomes "voice".
QString typeOrText(const QString &type)
{
    const QString trimmed = type.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("text") : trimmed;
}

} // namespace

std::optional<MessageReplyPreview> OskelIncomingMessages::replyPreviewOf(const RelayMessage &message)
{
    const QString id = message.replyToMessageId.value_or(QString()).trimmed();
    const QString sender = message.replyToSenderId.value_or(QString()).trimmed();
    // A reply needs both the message and its sender; without either the message is stored as no
    // reply at all. A missing type or preview text does not prevent it.
    if (id.isEmpty() || sender.isEmpty())
        return std::nullopt;
    return MessageReplyPreview(id, sender, typeOrText(message.replyToType.value_or(QString())),
                               message.replyToPreview.value_or(QString()).trimmed());
}

MessageDraft OskelIncomingMessages::contentDraftOf(const RelayMessage &message)
{
    MessageDraft draft;
    draft.replyTo = replyPreviewOf(message);
    // Only a sticker sets the type; for the rest the draft keeps its default.
    if (const auto *sticker = message.as<RelayStickerPayload>()) {
        draft.type = QStringLiteral("sticker");
        draft.stickerPackId = sticker->stickerPackId;
        draft.stickerId = sticker->stickerId;
        draft.stickerVariant = sticker->stickerVariant;
    }
    return draft;
}

MessageDraft OskelIncomingMessages::voiceDraftOf(const RelayMessage &message, const IncomingVoiceNote &note)
{
    MessageDraft draft;
    draft.replyTo = replyPreviewOf(message);
    draft.type = QStringLiteral("voice");
    // Path and type of the audio come from the ingested note, not from the payload, so they
    // describe the file actually kept. Duration and waveform are the sender's.
    draft.voicePath = note.filePath;
    draft.voiceMime = note.mimeType;
    if (const auto *voice = message.as<RelayVoicePayload>()) {
        draft.voiceDurationMs = voice->voiceDurationMs;
        draft.voiceWaveform = voice->voiceWaveform();
    }
    return draft;
}

QString OskelIncomingMessages::rejectedVoiceNoteText()
{
    return QStringLiteral("Voice note unavailable: rejected for safety.");
}

QString OskelIncomingMessages::profileReplayScope(const QString &localUserId, const QString &sourceUserId)
{
    // For local user u1 and sender u2 this gives "profile:u1:u2". The prefix keeps it apart from
    // the "oskel:" scopes of chats.
    return QStringLiteral("profile:") + localUserId + QLatin1Char(':') + sourceUserId;
}

QString OskelIncomingMessages::chatReplayScope(const QString &chatId)
{
    return QStringLiteral("oskel:") + chatId;
}

bool OskelIncomingMessages::applyReceiptUnsaved(MessageStore &messages, const RelayMessage &message,
                                                const QString &chatId)
{
    // False for a payload of another type, with the store untouched.
    const auto *receipt = message.as<RelayReceiptPayload>();
    if (!receipt)
        return false;
    return messages.applyReceiptUnsaved(chatId, receipt->kind, receipt->messageId.trimmed(), message.createdAt);
}

bool OskelIncomingMessages::applyReactionUnsaved(MessageStore &messages, const RelayMessage &message,
                                                 const QString &chatId)
{
    const auto *reaction = message.as<RelayReactionPayload>();
    if (!reaction)
        return false;
    // Emoji and target id are trimmed, while the sender's id is passed as it came.
    return messages.applyReactionUnsaved(reaction->action, chatId, reaction->emoji.trimmed(),
                                         reaction->targetMessageId.trimmed(), message.createdAt, message.senderId);
}

QCoro::Task<void> OskelIncomingMessages::saveTogether(MessageStore *messages, ReplayProtectionStore *replay,
                                                     ChatUnreadStore *unread,
                                                     QList<ReplayProtectionStore::Processed> remembered,
                                                     bool messagesTouched, bool unreadTouched)
{
    // Changes left unsaved by earlier work are saved too, even if this page did not touch the
    // store.
    const bool saveMessages = messagesTouched || messages->hasUnsavedChanges();
    const bool saveUnread = unreadTouched || unread->hasUnsavedChanges();
    // The keys must cover what the lambda below writes. With one remembered envelope, unread
    // counts touched and no message changes, the group holds the replay and unread keys only.
    QStringList keys;
    if (saveMessages)
        keys << MessageStore::preferenceKeys();
    if (!remembered.isEmpty())
        keys << ReplayProtectionStore::preferenceKey();
    if (saveUnread)
        keys << ChatUnreadStore::preferenceKey();
    co_await PreferencesWriteGroup::run(
        messages->preferences(), keys,
        [messages, replay, unread, saveMessages, saveUnread, remembered]() -> QCoro::Task<void> {
            if (saveMessages)
                co_await messages->saveUnsaved();
            co_await replay->rememberAll(remembered);
            if (saveUnread)
                co_await unread->saveUnsaved();
        });
}
