#pragma once

#include <QCoro/QCoroTask>

// Placeholder until chats can be deleted: there is never an interrupted
// deletion to finish.
class ChatDeletionCoordinator
{
public:
    ChatDeletionCoordinator() = delete;
    static QCoro::Task<void> recoverPendingAndOrphanedDeletions() { co_return; }
};
