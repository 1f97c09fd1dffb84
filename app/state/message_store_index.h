#pragma once

// The message store's lookups, for the store's own source files only.

#include "models/chat_message.h"
#include "state/message_store.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QVarLengthArray>

namespace MessageStoreDetail {

using MessageList = QList<ChatMessagePtr>;

// The messages of the published list grouped by (chat id, message id), by
// (chat id, protocol message id), by message id and by trimmed chat id.
// Every group keeps the list's order, so "the first message with ..." is the
// first of its group. A plain value: it can be built off the event loop and
// handed over with the list it was built from.
class MessageIndex
{
public:
    // A group of messages in list order; nearly always one.
    using Group = QVarLengthArray<ChatMessagePtr, 1>;

    // Builds the index of `list` (sorted by createdAt).
    static MessageIndex of(const MessageList &list);

    // Takes `list`, the new published list, which differs from the indexed
    // one by `removed` and `added` (a replaced message is in both).
    void update(const MessageList &list, const MessageList &removed, const MessageList &added);

    // Empty groups when nothing matches.
    const Group &withKey(const MessageKey &key) const;
    const Group &withProtocolKey(const MessageKey &key) const;
    const Group &withId(const QString &messageId) const;
    // The messages whose trimmed chat id is `trimmedChatId`, in list order.
    const MessageList &inChat(const QString &trimmedChatId) const;
    // The messages whose chat id or id has white space around it (the store
    // never makes one; an older list may hold some), in list order.
    const MessageList &untrimmed() const { return m_untrimmed; }
    // How many distinct (chat id, id) keys the list holds.
    qsizetype keyCount() const { return m_byKey.size(); }
    // The trimmed chat ids that have messages.
    QList<QString> chatIds() const { return m_byChat.keys(); }
    // Where `message` stands among the messages of its chat (inChat of its
    // trimmed chat id); -1 when it is not indexed.
    qsizetype rowInChat(const ChatMessagePtr &message) const;
    // Whether a message of that chat has white space around its chat id:
    // getMessagesForChat leaves it out, so rows of inChat are not rows of
    // the chat's list.
    bool hasUntrimmedChatId(const QString &trimmedChatId) const;

    // Of two messages of the list, the one that comes first (a when either
    // is null or they are the same).
    static ChatMessagePtr earlier(const MessageList &list, const ChatMessagePtr &a, const ChatMessagePtr &b);

private:
    QHash<MessageKey, Group> m_byKey;
    QHash<MessageKey, Group> m_byProtocolKey;
    QHash<QString, Group> m_byId;
    QHash<QString, MessageList> m_byChat;
    MessageList m_untrimmed;
};

} // namespace MessageStoreDetail
