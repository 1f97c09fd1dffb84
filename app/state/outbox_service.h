#pragma once

#include <QCoro/QCoroTask>

// Placeholder until messages are sent: only the running flag is kept.
class OutboxService
{
public:
    static OutboxService &instance()
    {
        static OutboxService service;
        return service;
    }
    QCoro::Task<void> start()
    {
        m_running = true;
        co_return;
    }
    void stop() { m_running = false; }
    bool isRunning() const { return m_running; }

private:
    bool m_running = false;
};
