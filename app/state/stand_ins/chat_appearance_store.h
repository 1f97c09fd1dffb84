#pragma once

#include "core/value_notifier.h"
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
        if (!id.isEmpty() && m_entries.remove(id))
            m_revision.setValue(m_revision.value() + 1);
        co_return;
    }
    // Changes whenever an entry of the map changes (its value counts the
    // changes).
    ValueNotifier<quint64> &appearancesNotifier() { return m_revision; }
    void setForTests(const QString &chatId, ChatAppearance appearance)
    {
        m_entries.insert(chatId.trimmed(), std::move(appearance));
        m_revision.setValue(m_revision.value() + 1);
    }

private:
    StandInCalls &m_calls;
    QMap<QString, ChatAppearance> m_entries;
    ValueNotifier<quint64> m_revision{0};
};
