#pragma once

// The message store's side buffers and its shared state, for the store's own
// source files only.

#include "core/json/json_codec.h"
#include "core/store_persistence_queue.h"
#include "core/timestamp.h"
#include "core/value_notifier.h"
#include "models/chat_message.h"

#include <QHash>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

namespace MessageStoreDetail {

// An insertion-ordered map of immutable entries; setting a present key keeps
// its position. Two maps are equal when they hold the same instances in the
// same order.
template<typename T>
class OrderedMap
{
public:
    using Ptr = std::shared_ptr<const T>;

    qsizetype size() const { return m_order.size(); }
    bool isEmpty() const { return m_order.isEmpty(); }
    bool contains(const QString &key) const { return m_entries.contains(key); }
    Ptr value(const QString &key) const { return m_entries.value(key); }
    const QList<QString> &keys() const { return m_order; }

    void set(const QString &key, Ptr entry)
    {
        if (!m_entries.contains(key))
            m_order.append(key);
        m_entries.insert(key, std::move(entry));
    }
    void remove(const QString &key)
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
        for (const QString &key : m_order)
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
    QList<QString> m_order;
    QHash<QString, Ptr> m_entries;
};

// A delivered/read receipt for an own message that is not stored yet.
struct PendingReceipt
{
    QString chatId;
    QString messageId;
    std::optional<Timestamp> deliveredAt;
    std::optional<Timestamp> readAt;

    QString key() const;
    // The first time received stays for each field.
    PendingReceipt merged(const QString &kind, const Timestamp &at) const;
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

using ReceiptMap = OrderedMap<PendingReceipt>;
using EditMap = OrderedMap<PendingTextEdit>;
using MessageList = QList<ChatMessagePtr>;

QString receiptKey(const QString &chatId, const QString &messageId);

struct State
{
    ValueNotifier<MessageList> notifier;
    ReceiptMap receipts;
    EditMap edits;
    bool loadedCleanly = false;
    // Raised by every publish: "the list is still the same object".
    quint64 listVersion = 0;
    StorePersistenceQueue queue;
    // A save queued and not started yet: later saves share it, since it
    // writes what memory holds when it runs.
    struct QueuedSave
    {
        SharedFuture<void> future;
        std::shared_ptr<bool> started;
    };
    std::optional<QueuedSave> queuedSave;
    std::optional<QueuedSave> queuedReceiptSave;
    // The compact JSON of each stored message, by instance (records are
    // immutable): a save encodes only the messages that are new since the
    // last one. Holding the pointer keeps the address from being reused.
    QHash<const ChatMessage *, std::pair<ChatMessagePtr, QByteArray>> encoded;
};

State &state();

// Publishing and ordering.
const MessageList &current();
void publish(MessageList list);
void sortByCreatedAt(MessageList &list);
// Inserts after every message created at or before it (a stable insert).
void insertSorted(MessageList &list, ChatMessagePtr message);

// The buffers' effect on one message.
ChatMessagePtr applyPendingReceipts(const ChatMessagePtr &message, ReceiptMap &receipts, bool *used = nullptr);
ChatMessagePtr applyPendingEdits(const ChatMessagePtr &message, EditMap &edits);
bool applyPendingReceiptsToCurrentMessages();
bool applyPendingEditsToCurrentMessages();

// Persistence. The *persist* forms run inside the write queue; save() and
// saveReceipts() queue them (coalesced).
QString encodeMessages(const MessageList &list);
QCoro::Task<void> writeMessageRows(MessageList list);
QCoro::Task<void> persistMessages();
QCoro::Task<void> persistPendingEdits();
QCoro::Task<void> persistPendingReceipts();
QCoro::Task<void> save();
QCoro::Task<void> saveReceipts();
void bufferReceipt(const QString &chatId, const QString &messageId, const QString &kind, const Timestamp &at);

// Media the store references: used by a message other than those excluded.
bool attachmentStillReferenced(const MessageList &remaining, const QString &attachmentId,
                               const std::optional<QString> &attachmentPath);
bool voiceStillReferenced(const MessageList &remaining, const QString &id, const std::optional<QString> &voicePath);

} // namespace MessageStoreDetail
