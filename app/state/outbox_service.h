#pragma once

#include <QCoro/QCoroTask>

// Placeholder until messages are sent: only the running flag is kept, and
// nothing is ever in flight, so stopping drains at once.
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
    QCoro::Task<void> stopAndDrain()
    {
        m_running = false;
        co_return;
    }
    bool isRunning() const { return m_running; }

private:
    bool m_running = false;
};
