#pragma once

#include "core/normalized_id.h"
#include "core/value_notifier.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

class Preferences;

class IdentityStore;

// Per-chat unread counts and read positions. Counts the incoming messages
// the user has not read yet (a message delivered twice counts once: the last
// counted message is remembered), keeps the last message read and when, and
// knows which chats are open on screen. The state of every chat is kept as
// one plain JSON preference value; the chats open on screen live in memory
// only.
//
// Every change is made in memory and published before its save runs, so the
// count shown is always current. Loads, saves and reloads run one at a time
// on the store's write queue. A stored value that cannot be read is set
// aside (SetAside) and the store carries on as with nothing stored.
//
// Besides the counts' notifier, every change of one chat's count is
// announced as unreadChanged(chatId), once per chat whose count changed, so
// a chat list can repaint that one row.
class ChatUnreadStore : public QObject
{
    Q_OBJECT

public:
    // Messages from the local user (as identity tells) are never counted.
    ChatUnreadStore(Preferences &prefs, IdentityStore &identity, QObject *parent = nullptr);
    ~ChatUnreadStore() override;

    // Chat id -> count, only chats with at least one unread message.
    using Counts = QMap<QString, qint64>;

    static QString preferenceKey() { return QStringLiteral("am_chat_unread_v1"); }

    // Loads the stored state, replacing the whole state in memory. Damaged
    // stored text is set aside and gives an empty state; the empty list "[]"
    // is an empty state. When the load fails, saves are refused until a load
    // or reload succeeds.
    QCoro::Task<void> init();
    // Re-reads the preferences file and merges what it holds with the
    // changes made in memory that are not on disk yet (those win). Damaged
    // stored text is set aside and leaves memory unchanged.
    QCoro::Task<void> reloadFromDisk();

    ValueNotifier<Counts> &unreadNotifier();
    qint64 unreadForChat(const NormalizedId &chatId) const;
    qint64 totalUnread() const;

    bool hasRecordedIncomingMessage(const NormalizedId &chatId, const NormalizedId &envelopeId,
                                    const NormalizedId &messageId) const;
    // Counts a newly stored incoming message; true when it raised the chat's
    // count (false for own messages, repeats and chats open on screen).
    QCoro::Task<bool> recordIncomingMessage(NormalizedId chatId, NormalizedId envelopeId, NormalizedId messageId,
                                            NormalizedId senderId);
    // Group commit (a mailbox page): the same count, made and published in
    // memory without a save of its own; saveUnsaved() writes it (and any
    // other change made so). Until then memory is ahead of storage.
    bool recordIncomingMessageUnsaved(const NormalizedId &chatId, const NormalizedId &envelopeId,
                                      const NormalizedId &messageId, const NormalizedId &senderId);
    bool hasUnsavedChanges() const;
    // Saves the state when changes made without a save wait; completes once
    // stored and fails with "Could not save unread counts." otherwise.
    QCoro::Task<void> saveUnsaved();

    // The chat's count becomes 0 and its read time now; the read position
    // moves to `messageId` when one is given.
    QCoro::Task<void> markChatReadThrough(NormalizedId chatId, std::optional<NormalizedId> messageId);
    QCoro::Task<void> markChatRead(NormalizedId chatId);
    // The chat's count becomes at least 1.
    QCoro::Task<void> markChatUnread(NormalizedId chatId);
    std::optional<QString> lastReadMessageIdForChat(const NormalizedId &chatId) const;

    void trackChatOpen(const NormalizedId &chatId);
    void noteChatClosed(const NormalizedId &chatId);
    bool isChatOpen(const NormalizedId &chatId) const;

    QCoro::Task<void> removeChatState(NormalizedId chatId);

Q_SIGNALS:
    // The chat's count changed (it is 0 once the chat is read or removed).
    void unreadChanged(const QString &chatId);

public:
    // The state, shared with the work queued on the store (defined with it).
    struct Store;

private:
    // The count's change in memory, published; none when nothing changed,
    // else whether the chat's count rose.
    std::optional<bool> recordInMemory(const NormalizedId &chatId, const NormalizedId &envelopeId,
                                       const NormalizedId &messageId, const NormalizedId &senderId);

    IdentityStore &m_identity;
    std::shared_ptr<Store> d;
};
