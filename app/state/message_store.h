#pragma once

#include "core/timestamp.h"
#include "core/value_notifier.h"
#include "models/chat_message.h"
#include "state/message_key.h"

#include <QCoro/QCoroTask>
#include <QHashFunctions>
#include <QMetaType>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class IdentityStore;
class LocalDataProtection;
class MediaStorage;
class OskelPlatformStorage;
class Preferences;
class VoiceNoteStorage;

namespace MessageStoreDetail {
struct State;
}

// Every chat message of every chat, sent or received: one list in memory,
// sorted by createdAt, published through messagesNotifier() and persisted as
// the sealed history preference "am_messages_v1". Two side buffers keep facts
// that arrive before their message: delivered/read receipts for own messages
// not stored yet ("am_message_receipts_v1") and text edits for messages not
// stored yet ("am_message_edits_v1").
//
// An object of the application context; it asks the identity store who the
// local user is (IdentityStore::isSelfSender) and deletes the attachment and
// voice files that removed messages owned through MediaStorage and
// VoiceNoteStorage. Saves, the reload and the steps
// that must commit before they publish run one at a time on the store's write
// queue; work queued there holds the store's state, never the store itself. A
// published list is never edited: every change publishes a new list once.
// Lookups go through an index by (chat id, message id), by message id and by
// chat, kept in step with every published list.
//
// Loading, encoding and sealing the history run off the event loop. A stored
// value that is present but cannot be read (damaged, failing authentication,
// not a list, a bad element) is set aside verbatim under
// "<key>.set_aside.<16 hex digits of the SHA-256 of its bytes>" and the store
// carries on without it; a key or secure store that does not answer fails
// the load and nothing is written.
//
// loadedCleanly() tells whether memory stands for what is stored. Before the
// first successful load the stored list is never rewritten: every write of
// the list fails with "Refusing to replace unreadable message history.".
//
// Besides the list's notifier, every change is announced by chat, so that a
// view of one chat can follow it without reading the chat again: a new
// message as messageInserted, a replaced one as messageChanged, a removed
// one as messageRemoved, each with its key and its row in the chat's list
// (getMessagesForChat). A load, a reload and the removal of a chat's
// messages announce chatMessagesReset for each chat they changed. Of the
// announcements of one change, the removals come first, last row first and
// rows counted before the change; then the insertions, first row first; then
// the replacements, both with rows counted after the change. Applied in that
// order to a copy of the chat's list, they give the chat's new list. A
// message replaced by one created at another time is removed and inserted.
class MessageStore : public QObject
{
    Q_OBJECT

public:
    // Bounds of the side buffers; the oldest entries go first.
    static constexpr qsizetype kMaxPendingEdits = 128;
    static constexpr qsizetype kMaxPendingReceipts = 512;

    MessageStore(Preferences &prefs, IdentityStore &identity, LocalDataProtection &protection,
                 MediaStorage &mediaStorage, VoiceNoteStorage &voiceNoteStorage,
                 const OskelPlatformStorage &platformStorage, QObject *parent = nullptr);
    ~MessageStore() override;

    // Loading and reading.
    QCoro::Task<void> init();
    // Re-reads the stored lists and merges them with memory (three-way).
    QCoro::Task<void> reloadFromDisk();
    ValueNotifier<QList<ChatMessagePtr>> &messagesNotifier();
    QList<ChatMessagePtr> messages() const;
    // Identifiers are trimmed; blank ones find nothing (null).
    ChatMessagePtr getMessage(const QString &chatId, const QString &messageId) const;
    ChatMessagePtr getMessageById(const QString &messageId) const;
    QList<ChatMessagePtr> getMessagesForChat(const QString &chatId) const;
    QList<ChatMessagePtr> getQueuedOrFailedMessages() const;
    bool loadedCleanly() const;
    // The key of a message in the reload merge and in media reviews.
    static MessageKey messageKey(const QString &chatId, const QString &messageId);

    // Adding, replacing and removing.
    // The stored own message, or null when the input is refused.
    QCoro::Task<ChatMessagePtr> addMessage(QString chatId, QString senderId, QString body, MessageDraft draft = {});
    // The stored message (for a duplicate, the one stored before), or null
    // when refused. Commits to storage before it publishes.
    QCoro::Task<ChatMessagePtr> addIncomingMessage(QString chatId, QString senderId, QString body, Timestamp createdAt,
                                                   QString id, QString protocolMessageId, MessageDraft draft = {});
    QCoro::Task<bool> replaceMessage(ChatMessagePtr message);
    // The number of messages removed. Media files still referenced by a
    // message of another chat are kept.
    QCoro::Task<int> removeChatMessages(QString chatId);
    QCoro::Task<bool> removeReviewedLocalMedia(std::function<QCoro::Task<void>()> deleteMedia,
                                               std::function<bool()> stillCurrent, QSet<MessageKey> messageKeys,
                                               std::function<bool()> primaryFileExists);

    // Send marks. A mark never moves a message that was submitted, delivered
    // or read back to queued, retrying or failed (false, nothing changes).
    QCoro::Task<bool> markQueued(QString chatId, QString messageId, std::optional<Timestamp> queuedAt = {});
    QCoro::Task<bool> markRetrying(QString chatId, QString messageId, qint64 retryCount, Timestamp retryingAt);
    QCoro::Task<bool> markSubmitted(QString chatId, QString messageId, Timestamp submittedAt);
    QCoro::Task<bool> markFailed(QString chatId, QString messageId, QString error, qint64 retryCount,
                                 std::optional<Timestamp> failedAt = {});
    QCoro::Task<void> cancelUnsubmittedMessage(QString chatId, QString messageId);

    // Receipts, edits and reactions.
    // True when an own message of that chat matched; otherwise the receipt
    // is buffered until the message is added. `kind` is "delivered" or
    // "read" (trimmed, in any case); `action` of a reaction "add" or
    // "remove" likewise; any other text changes nothing (false).
    QCoro::Task<bool> applyReceipt(QString chatId, QString kind, QString messageId, Timestamp at);
    QCoro::Task<bool> applyReceipt(QString chatId, ReceiptKind kind, QString messageId, Timestamp at);
    QCoro::Task<bool> applyTextEdit(QString chatId, QString messageId, QString senderId, QString body, QString editId,
                                    Timestamp editedAt, bool bufferIfMissing = true, bool pending = false);
    QCoro::Task<void> markTextEditSubmitted(QString chatId, QString editId, QString editTargetMessageId);
    QCoro::Task<bool> applyReaction(QString action, QString chatId, QString emoji, QString messageId, Timestamp at,
                                    QString senderId);
    QCoro::Task<bool> applyReaction(ReactionAction action, QString chatId, QString emoji, QString messageId,
                                    Timestamp at, QString senderId);

    // Group commit (a mailbox page): the same changes as addIncomingMessage,
    // applyReceipt and applyReaction, made in memory and published at once,
    // without a save of their own. Memory is then ahead of storage until
    // saveUnsaved() (or any later save of the list) has written it.
    ChatMessagePtr addIncomingMessageUnsaved(QString chatId, QString senderId, QString body, Timestamp createdAt,
                                             QString id, QString protocolMessageId, MessageDraft draft = {});
    bool applyReceiptUnsaved(QString chatId, ReceiptKind kind, QString messageId, Timestamp at);
    bool applyReactionUnsaved(ReactionAction action, QString chatId, QString emoji, QString messageId, Timestamp at,
                              QString senderId);
    // Changes made without a save are not written yet.
    bool hasUnsavedChanges() const;
    // When changes made without a save wait, writes the list (with the
    // edits) and the receipts as memory holds them, sharing a save queued
    // and not started yet; completes once the list is stored and fails with
    // the save's error ("Could not save messages."), memory then staying
    // ahead. Nothing to write: completes at once.
    QCoro::Task<void> saveUnsaved();
    // Completes once every write queued before it has ended (the context's
    // close awaits the history's writes this way).
    QCoro::Task<void> drain();

    // The preferences the store keeps its lists in, and their keys (the
    // history, the pending edits, the pending receipts).
    Preferences &preferences() const;
    static QStringList preferenceKeys();

    // Tests: how many receipts and edits wait for their message.
    qsizetype pendingReceiptCount() const;
    qsizetype pendingEditCount() const;
    // Tests and benchmarks: how often the history was sealed and written.
    quint64 historyWrites() const;

    // The state, shared with the work queued on the store (defined with it).
    using State = MessageStoreDetail::State;

Q_SIGNALS:
    void messageInserted(const MessageKey &key, int row);
    void messageChanged(const MessageKey &key, int row);
    void messageRemoved(const MessageKey &key, int row);
    // The chat's list changed as a whole (chat id trimmed): read it again.
    void chatMessagesReset(const QString &chatId);

private:
    std::shared_ptr<State> d;
};
