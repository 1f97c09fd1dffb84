#pragma once

#include <QCoro/QCoroTask>

// Placeholder until the notification health counters are kept: init() loads nothing and always
// succeeds, so the start-up order stays whole.
class NotificationHealth
{
public:
    NotificationHealth() = delete;
    static QCoro::Task<void> init() { co_return; }
};
