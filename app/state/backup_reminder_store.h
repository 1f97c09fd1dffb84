#pragma once

#include <QCoro/QCoroTask>

// Placeholder until the backup reminder state are kept: init() loads nothing and always
// succeeds, so the start-up order stays whole.
class BackupReminderStore
{
public:
    BackupReminderStore() = delete;
    static QCoro::Task<void> init() { co_return; }
};
