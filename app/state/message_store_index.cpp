/*
 * Answers lookups in the message list from prepared groups instead of walking the whole list. The
 * index is built once from a sorted list and then follows each published change by taking out the
 * removed records and putting in the added ones. Groups are sorted by creation time, so a binary
 * search narrows a lookup to one instant, and comparing pointers finds the exact record. Messages
 * of the same instant take their order from the list itself, so an update needs the new list, not
 * the old one.
 */
#include "state/message_store_index.h"

#include <algorithm>

namespace MessageStoreDetail {

namespace {

qint64 createdAtOf(const ChatMessagePtr &m)
{
    return m->createdAt().micros();
}

// The range of `list` (sorted by createdAt) created at `at`.
template<typename Container>
std::pair<qsizetype, qsizetype> sameTimeRange(const Container &list, qint64 at)
{
    // For times 5, 7, 7, 9 the value 7 gives {1, 3}. The value 8 gives {3, 3}, an empty range that
    // marks where such a message would be inserted.
    const auto lower = std::lower_bound(list.begin(), list.end(), at,
                                        [](const ChatMessagePtr &m, qint64 value) { return createdAtOf(m) < value; });
    auto upper = lower;
    while (upper != list.end() && createdAtOf(*upper) == at)
        ++upper;
    return {qsizetype(lower - list.begin()), qsizetype(upper - list.begin())};
}

// Position of `message` among the messages of `list` created at the same
// time (-1 when it is not there).
qsizetype positionInList(const MessageList &list, const ChatMessagePtr &message)
{
    const auto [from, to] = sameTimeRange(list, createdAtOf(message));
    for (qsizetype i = from; i < to; ++i) {
        if (list.at(i) == message)
            return i;
    }
    return -1;
}

// Inserts `message` into a group kept in the order of `list`: by createdAt,
// and messages created at the same time as in the list.
template<typename Container>
void insertInOrder(Container &group, const ChatMessagePtr &message, const MessageList &list)
{
    const auto [from, to] = sameTimeRange(group, createdAtOf(message));
    // Without messages of the same time, this is already the sorted place and the list need not be
    // searched.
    qsizetype at = to;
    if (from != to) {
        // If the list holds a, b, c of one instant and the group holds a and c, then b goes in
        // front of c, the first one that stands later in the list.
        const qsizetype mine = positionInList(list, message);
        for (qsizetype i = from; i < to; ++i) {
            if (positionInList(list, group.at(i)) > mine) {
                at = i;
                break;
            }
        }
    }
    group.insert(group.begin() + at, message);
}

template<typename Container>
void removeFrom(Container &group, const ChatMessagePtr &message)
{
    // Removes this very record only; another one with equal ids and time stays. `message` must be
    // the indexed record, not a changed copy.
    const auto [from, to] = sameTimeRange(group, createdAtOf(message));
    for (qsizetype i = from; i < to; ++i) {
        if (group.at(i) == message) {
            group.erase(group.begin() + i);
            return;
        }
    }
}

template<typename Key, typename Container>
void removeFromMap(QHash<Key, Container> &map, const Key &key, const ChatMessagePtr &message)
{
    const auto it = map.find(key);
    if (it == map.end())
        return;
    removeFrom(*it, message);
    // Empty groups must go, because keyCount and chatIds read the maps directly and would
    // otherwise report keys and chats without messages.
    if (it->isEmpty())
        map.erase(it);
}

bool isUntrimmed(const ChatMessage &m)
{
    return m.chatId().trimmed() != m.chatId() || m.id().trimmed() != m.id();
}

std::optional<MessageKey> protocolKeyOf(const ChatMessage &m)
{
    if (!m.protocolMessageId())
        return std::nullopt;
    return MessageKey{m.chatId(), *m.protocolMessageId()};
}

} // namespace

MessageIndex MessageIndex::of(const MessageList &list)
{
    MessageIndex index;
    index.m_byKey.reserve(list.size());
    index.m_byId.reserve(list.size());
    // The list is in order already: appending keeps every group in order.
    for (const ChatMessagePtr &m : list) {
        // The key maps use the ids exactly as stored, while the chat map uses the trimmed chat id.
        // A message with white space in its chat id is thus found by inChat but not by a trimmed
        // key.
        index.m_byKey[MessageKey{m->chatId(), m->id()}].append(m);
        if (const auto protocolKey = protocolKeyOf(*m))
            index.m_byProtocolKey[*protocolKey].append(m);
        index.m_byId[m->id()].append(m);
        index.m_byChat[m->chatId().trimmed()].append(m);
        if (isUntrimmed(*m))
            index.m_untrimmed.append(m);
    }
    return index;
}

void MessageIndex::update(const MessageList &list, const MessageList &removed, const MessageList &added)
{
    // Old records leave first, so a replaced message is never in a group twice while its successor
    // is placed.
    for (const ChatMessagePtr &m : removed) {
        removeFromMap(m_byKey, MessageKey{m->chatId(), m->id()}, m);
        if (const auto protocolKey = protocolKeyOf(*m))
            removeFromMap(m_byProtocolKey, *protocolKey, m);
        removeFromMap(m_byId, m->id(), m);
        removeFromMap(m_byChat, m->chatId().trimmed(), m);
        if (isUntrimmed(*m))
            removeFrom(m_untrimmed, m);
    }
    for (const ChatMessagePtr &m : added) {
        insertInOrder(m_byKey[MessageKey{m->chatId(), m->id()}], m, list);
        if (const auto protocolKey = protocolKeyOf(*m))
            insertInOrder(m_byProtocolKey[*protocolKey], m, list);
        insertInOrder(m_byId[m->id()], m, list);
        insertInOrder(m_byChat[m->chatId().trimmed()], m, list);
        if (isUntrimmed(*m))
            insertInOrder(m_untrimmed, m, list);
    }
}

namespace {
template<typename Map, typename Key>
const typename Map::mapped_type &groupOf(const Map &map, const Key &key)
{
    // A shared empty group lets a miss return a reference that stays valid. A reference to a found
    // group holds only until the index changes, so copy it before waiting.
    static const typename Map::mapped_type empty;
    const auto it = map.constFind(key);
    return it == map.cend() ? empty : *it;
}
} // namespace

const MessageIndex::Group &MessageIndex::withKey(const MessageKey &key) const
{
    return groupOf(m_byKey, key);
}

const MessageIndex::Group &MessageIndex::withProtocolKey(const MessageKey &key) const
{
    return groupOf(m_byProtocolKey, key);
}

const MessageIndex::Group &MessageIndex::withId(const QString &messageId) const
{
    return groupOf(m_byId, messageId);
}

const MessageList &MessageIndex::inChat(const QString &trimmedChatId) const
{
    return groupOf(m_byChat, trimmedChatId);
}

qsizetype MessageIndex::rowInChat(const ChatMessagePtr &message) const
{
    const MessageList &group = inChat(message->chatId().trimmed());
    const auto [from, to] = sameTimeRange(group, createdAtOf(message));
    for (qsizetype i = from; i < to; ++i) {
        if (group.at(i) == message)
            return i;
    }
    return -1;
}

bool MessageIndex::hasUntrimmedChatId(const QString &trimmedChatId) const
{
    return std::any_of(m_untrimmed.cbegin(), m_untrimmed.cend(), [&](const ChatMessagePtr &m) {
        // The first test skips messages that have white space only around their message id.
        return m->chatId() != trimmedChatId && m->chatId().trimmed() == trimmedChatId;
    });
}

ChatMessagePtr MessageIndex::earlier(const MessageList &list, const ChatMessagePtr &a, const ChatMessagePtr &b)
{
    if (!a || !b || a == b)
        return a ? a : b;
    if (createdAtOf(a) != createdAtOf(b))
        return createdAtOf(a) < createdAtOf(b) ? a : b;
    // Both were created at the same microsecond, so their places in the list decide.
    return positionInList(list, a) <= positionInList(list, b) ? a : b;
}

} // namespace MessageStoreDetail
