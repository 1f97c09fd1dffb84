#pragma once

#include "state/stand_in_calls.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

// Placeholder until the push settings are kept: init() loads nothing and
// always succeeds, so the start-up order stays whole; the muted chats live
// in memory only (no deadlines) and tests set them with muteForTests().
class PushStore
{
public:
    explicit PushStore(StandInCalls &calls) : m_calls(calls) { }
    QCoro::Task<void> init()
    {
        m_calls.record(QStringLiteral("PushStore.init"));
        co_return;
    }
    bool isMuted(const QString &chatId) const
    {
        const QString id = chatId.trimmed();
        return !id.isEmpty() && m_muted.contains(id);
    }
    QCoro::Task<void> removeChatState(QString chatId)
    {
        m_calls.record(QStringLiteral("PushStore.removeChatState"));
        m_muted.remove(chatId.trimmed());
        co_return;
    }
    void muteForTests(const QString &chatId) { m_muted.insert(chatId.trimmed()); }

private:
    StandInCalls &m_calls;
    QSet<QString> m_muted;
};
