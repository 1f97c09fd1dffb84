#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <functional>
#include <memory>

class ChatStore;
class ChatUnreadStore;
class MessageStore;

// Reloads the chat, message and unread stores from disk together, one
// refresh at a time: a caller that comes while a refresh runs waits for that
// refresh and shares its outcome. The stores merge what they read with their
// own changes. Suspended while the stored data is replaced; then a refresh
// does nothing until refreshes are resumed.
class ConversationRefreshService
{
public:
    using Reload = std::function<QCoro::Task<void>()>;

    ConversationRefreshService(ChatStore &chats, MessageStore &messages, ChatUnreadStore &unread);
    ~ConversationRefreshService();
    ConversationRefreshService(const ConversationRefreshService &) = delete;
    ConversationRefreshService &operator=(const ConversationRefreshService &) = delete;

    QCoro::Task<void> refreshFromDisk();
    // Stops further refreshes and waits for the one in flight (its failure
    // reaches this caller too).
    QCoro::Task<void> suspendAndDrain();
    bool isSuspended() const;
    void resumeRefreshes();

    // The reloads a refresh runs, strictly in this order; the first failure
    // stops the sequence.
    QList<Reload> standardReloads();
    // Replaces the reloads (an empty list restores the standard ones).
    void setReloadsForTests(QList<Reload> reloads);

    // The state, shared with the refresh in flight (defined with it).
    struct State;

private:
    ChatStore &m_chats;
    MessageStore &m_messages;
    ChatUnreadStore &m_unread;
    std::shared_ptr<State> d;
};
