#pragma once

// The message store's side buffers and its shared state, for the store's own
// source files only.

#include "core/json/json_codec.h"
#include "core/store/coalesced_save.h"
#include "core/store/store_skeleton.h"
#include "core/store/stored_copy.h"
#include "core/timestamp.h"
#include "core/value_notifier.h"
#include "models/chat_message.h"
#include "state/message_store.h"
#include "state/message_store_index.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>

namespace MessageStoreDetail {

// An insertion-ordered map of immutable entries; setting a present key keeps
// its position. Two maps are equal when they hold the same instances in the
// same order.
template<typename Key, typename T>
class OrderedMap
{
public:
    using Ptr = std::shared_ptr<const T>;

    qsizetype size() const { return m_order.size(); }
    bool isEmpty() const { return m_order.isEmpty(); }
    bool contains(const Key &key) const { return m_entries.contains(key); }
    Ptr value(const Key &key) const { return m_entries.value(key); }
    const QList<Key> &keys() const { return m_order; }

    void set(const Key &key, Ptr entry)
    {
        if (!m_entries.contains(key))
            m_order.append(key);
        m_entries.insert(key, std::move(entry));
    }
    void remove(const Key &key)
    {
        if (m_entries.remove(key))
            m_order.removeOne(key);
    }
    // Drops the oldest entries until at most `count` are left.
    void keepNewest(qsizetype count)
    {
        while (m_order.size() > count)
            m_entries.remove(m_order.takeFirst());
    }
    QList<Ptr> values() const
    {
        QList<Ptr> out;
        out.reserve(m_order.size());
        for (const Key &key : m_order)
            out.append(m_entries.value(key));
        return out;
    }
    template<typename KeyOf>
    static OrderedMap fromValues(const QList<Ptr> &values, const KeyOf &keyOf)
    {
        OrderedMap map;
        for (const Ptr &entry : values)
            map.set(keyOf(*entry), entry);
        return map;
    }
    bool operator==(const OrderedMap &other) const { return m_order == other.m_order && m_entries == other.m_entries; }

private:
    QList<Key> m_order;
    QHash<Key, Ptr> m_entries;
};

// A delivered/read receipt for an own message that is not stored yet.
struct PendingReceipt
{
    QString chatId;
    QString messageId;
    std::optional<Timestamp> deliveredAt;
    std::optional<Timestamp> readAt;

    // Its chat id and message id, trimmed when read or buffered.
    MessageKey key() const { return MessageKey{chatId, messageId}; }
    // The first time received stays for each field.
    PendingReceipt merged(ReceiptKind kind, const Timestamp &at) const;
    Json toJson() const;
    // None unless chatId and messageId are non-blank texts.
    static std::optional<PendingReceipt> fromJson(const Json &object);
};

// A text edit for a message that is not stored yet.
struct PendingTextEdit
{
    QString chatId;
    QString messageId;
    QString senderId;
    QString body;
    QString editId;
    Timestamp editedAt;
    bool pending = false;

    QString key() const;
    bool isValid() const;
    // Later edit (editedAt, then editId) is greater.
    int compareTo(const PendingTextEdit &other) const;
    bool matches(const ChatMessage &message) const;
    // The message with this edit applied, or the same pointer when the edit
    // does not apply.
    ChatMessagePtr apply(const ChatMessagePtr &message) const;
    Json toJson() const;
    static std::optional<PendingTextEdit> fromJson(const Json &object);
};

using ReceiptMap = OrderedMap<MessageKey, PendingReceipt>;
using EditMap = OrderedMap<QString, PendingTextEdit>;

// The receipt key of a stored message: its chat id and id, trimmed.
MessageKey receiptKey(const ChatMessage &message);

// The compact JSON of each message a save wrote, by instance (records are
// immutable): a save encodes only the messages that are new since the last
// one. Holding the pointer keeps the address from being reused.
struct EncodedMessage
{
    ChatMessagePtr message;
    QByteArray json;
    quint64 generation = 0;
};
using EncodedMessages = QHash<const ChatMessage *, EncodedMessage>;

struct State
{
    ValueNotifier<MessageList> notifier;
    MessageIndex index;
    ReceiptMap receipts;
    EditMap edits;
    bool loadedCleanly = false;
    // Raised by every publish: "the list is still the same object".
    quint64 listVersion = 0;
    // The write queue every save, reload and committing step runs on.
    StoreSkeleton queue{QStringLiteral("messages")};
    CoalescedSave listSave;
    CoalescedSave receiptSave;
    // Changes made in memory without a save of their own (a mailbox page's
    // group commit), counted; the count a successful write of the list
    // covered. Memory is ahead of storage while they differ.
    quint64 unsavedChanges = 0;
    quint64 savedChanges = 0;
    // Every sealed write of the history, counted.
    quint64 historyWrites = 0;
    // The list this store last wrote (or read) and the sealed text storage
    // held for it (shared with the preferences, not copied): a reload that
    // finds that text while memory still holds that very list has nothing
    // to merge.
    StoredCopy<MessageList> lastWritten;
    // What storage holds as far as this store knows: the list it last read
    // or wrote, holding memory's very records where they are unchanged. It
    // is the base of a reload's merge, so a change memory holds and storage
    // does not yet (a mailbox page's group commit, a change whose save is
    // queued behind the reload) counts as a local change and is kept.
    MessageList persisted;
    // Handed to the worker of each save and back (absent while one runs).
    std::shared_ptr<EncodedMessages> encoded = std::make_shared<EncodedMessages>();
    quint64 encodedGeneration = 0;
    // Gone once the store object is; work still queued then announces nothing.
    QPointer<MessageStore> owner;
    // Names the local user; cleared with the store (the identity store
    // outlives it).
    IdentityStore *identity = nullptr;
    // Seals and opens the stored histories; the context that owns it
    // outlives the store.
    // The preferences that hold the histories; the context that owns them
    // outlives the store.
    Preferences *prefs = nullptr;
    LocalDataProtection *protection = nullptr;
    // Where the files of removed messages go; cleared with the store (both
    // outlive it), after which the files stay for the storage manager.
    MediaStorage *mediaStorage = nullptr;
    VoiceNoteStorage *voiceNoteStorage = nullptr;
    // The storage root, which names the legacy roaming directory whose
    // history the first load migrates; cleared with the store.
    const OskelPlatformStorage *platformStorage = nullptr;

    const MessageList &current() const { return notifier.value(); }
    // The identity store's rule; once the store is gone, only this device's
    // own marker "local" names the local user.
    bool isSelfSender(const QString &senderId) const;
    // The first message with this (trimmed) chat id and message id.
    ChatMessagePtr getMessage(const QString &chatId, const QString &messageId) const;
    // The first message stored under exactly this key.
    ChatMessagePtr messageWithKey(const MessageKey &key) const;

    // Publishing. Every publish keeps the index in step and announces the
    // change by chat.
    enum class Announce
    {
        // Each message inserted, changed or removed.
        ByMessage,
        // A reset of each chat the change touched.
        ByChat,
    };
    // A list that differs from the current one by `removed` and `added` (a
    // replaced message is in both).
    void publishChange(MessageList list, const MessageList &removed, const MessageList &added,
                       Announce announce = Announce::ByMessage);
    // The same, the current list changed in place by `edit` (no copy of
    // the whole list when nothing else holds it).
    void publishEdit(const std::function<void(MessageList &)> &edit, const MessageList &removed,
                     const MessageList &added);
    // A list with an index built for it (off the event loop, say).
    void publishIndexed(MessageList list, MessageIndex built);
    // Any list; the index is built anew.
    void publish(MessageList list);
};

using StatePtr = std::shared_ptr<State>;

// Ordering.
void sortByCreatedAt(MessageList &list);
// Inserts after every message created at or before it (a stable insert).
void insertSorted(MessageList &list, ChatMessagePtr message);
// Puts `replacement` in place of `message`: at the same position when both
// were created at the same time, else where its createdAt sorts it.
void replaceSorted(MessageList &list, const ChatMessagePtr &message, ChatMessagePtr replacement);

// The buffers' effect on one message.
ChatMessagePtr applyPendingReceipts(const State &s, const ChatMessagePtr &message, ReceiptMap &receipts,
                                    bool *used = nullptr);
ChatMessagePtr applyPendingEdits(const ChatMessagePtr &message, EditMap &edits);
bool applyPendingReceiptsToCurrentMessages(State &s);
bool applyPendingEditsToCurrentMessages(State &s);

// Persistence. The *persist* forms run inside the write queue; save() and
// saveReceipts() queue them (coalesced).
QCoro::Task<void> writeMessageRows(StatePtr s, MessageList list);
// Writes `list` to the stored history as is; false when the preferences
// file did not take it. Refused before the store has loaded cleanly.
QCoro::Task<bool> writeStoredList(StatePtr s, MessageList list);
// Storage holds the text of this store's last write and memory that list.
QCoro::Task<bool> storedAsLastWritten(StatePtr s);
QCoro::Task<void> persistMessages(StatePtr s);
QCoro::Task<void> persistPendingEdits(StatePtr s);
QCoro::Task<void> persistPendingReceipts(StatePtr s);
QCoro::Task<void> save(StatePtr s);
QCoro::Task<void> saveReceipts(StatePtr s);
// Keeps a receipt for an own message not stored yet, under its (trimmed) key.
void bufferReceipt(State &s, const MessageKey &key, ReceiptKind kind, const Timestamp &at);

// Media the store references: used by a message other than those excluded.
bool attachmentStillReferenced(const MessageList &remaining, const QString &attachmentId,
                               const std::optional<QString> &attachmentPath);
bool voiceStillReferenced(const MessageList &remaining, const QString &id, const std::optional<QString> &voicePath);

} // namespace MessageStoreDetail
