#pragma once

#include "models/chat_appearance.h"
#include "state/stand_ins/stand_in_calls.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>
#include <optional>

// Placeholder until the per-chat appearance is kept: init() loads nothing and
// always succeeds, so the start-up order stays whole; entries live in memory
// only and tests set them with setForTests().
class ChatAppearanceStore
{
public:
    explicit ChatAppearanceStore(StandInCalls &calls) : m_calls(calls) { }
    QCoro::Task<void> init()
    {
        m_calls.record(QStringLiteral("ChatAppearanceStore.init"));
        co_return;
    }
    std::optional<ChatAppearance> getForChat(const QString &chatId) const
    {
        const auto found = m_entries.constFind(chatId.trimmed());
        if (found == m_entries.cend())
            return std::nullopt;
        return *found;
    }
    QCoro::Task<void> removeChatState(QString chatId)
    {
        m_calls.record(QStringLiteral("ChatAppearanceStore.removeChatState"));
        const QString id = chatId.trimmed();
        if (!id.isEmpty())
            m_entries.remove(id);
        co_return;
    }
    void setForTests(const QString &chatId, ChatAppearance appearance)
    {
        m_entries.insert(chatId.trimmed(), std::move(appearance));
    }

private:
    StandInCalls &m_calls;
    QMap<QString, ChatAppearance> m_entries;
};
