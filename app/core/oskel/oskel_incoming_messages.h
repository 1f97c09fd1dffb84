#pragma once

#include "core/relay/relay_message.h"
#include "core/security/replay_protection_store.h"
#include "models/chat_message.h"
#include "models/message_reply_preview.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <optional>

class ChatUnreadStore;
class MessageStore;
struct IncomingVoiceNote;

// What every reader of the device mailbox does alike with a decrypted
// message, whichever pass takes it: the quote of a reply, the draft a
// message of each kind is stored from, the replay scope of the profile
// kinds and how a receipt or a reaction changes the history.
class OskelIncomingMessages
{
public:
    // The quote of a reply: none unless the message names the quoted
    // message and its sender.
    static std::optional<MessageReplyPreview> replyPreviewOf(const RelayMessage &message);
    // The draft of a text or sticker message (and of a kind this version
    // does not know, kept as text): its quote and its sticker.
    static MessageDraft contentDraftOf(const RelayMessage &message);
    // The draft of a voice note whose audio is stored at `note`.
    static MessageDraft voiceDraftOf(const RelayMessage &message, const IncomingVoiceNote &note);
    // The text stored in place of a voice note the ingest refused.
    static QString rejectedVoiceNoteText();

    // A profile photo or a request for one is guarded against replays per
    // sender, outside any chat.
    static QString profileReplayScope(const QString &localUserId, const QString &sourceUserId);
    // The replay scope of the messages of a chat.
    static QString chatReplayScope(const QString &chatId);

    // A receipt or a reaction applied in memory to the message it names in
    // `chatId` (the chat resolved with the envelope's source); the store
    // saves it with its next save. True when a message matched.
    static bool applyReceiptUnsaved(MessageStore &messages, const RelayMessage &message, const QString &chatId);
    static bool applyReactionUnsaved(MessageStore &messages, const RelayMessage &message, const QString &chatId);

    // One confirmed save of what a pass changed in memory: the history (when
    // `messagesTouched` or a change an earlier failed save left), the replay
    // entries `remembered` and the unread counts (likewise), in one write of
    // the preferences file they share. Nothing of the pass is acknowledged
    // before it completes; a failure reaches the caller.
    static QCoro::Task<void> saveTogether(MessageStore *messages, ReplayProtectionStore *replay, ChatUnreadStore *unread,
                                          QList<ReplayProtectionStore::Processed> remembered, bool messagesTouched,
                                          bool unreadTouched);
};
