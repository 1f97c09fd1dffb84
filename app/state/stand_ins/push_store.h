#pragma once

#include "core/timestamp.h"
#include "core/value_notifier.h"
#include "state/stand_ins/stand_in_calls.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QSet>
#include <QString>
#include <optional>

// Placeholder until the push settings are kept: init() loads nothing and
// always succeeds, so the start-up order stays whole; the muted chats and
// their ends live in memory only. A mute write fails as the real one may
// when StandInCalls is told to fail "PushStore.setMuted" or
// "PushStore.setMutedUntil"; nothing changes then.
class PushStore
{
public:
    explicit PushStore(StandInCalls &calls) : m_calls(calls) { }
    QCoro::Task<void> init()
    {
        m_calls.record(QStringLiteral("PushStore.init"));
        co_return;
    }

    // The muted chats, those with an end already past included.
    ValueNotifier<QSet<QString>> &mutedMailboxesNotifier() { return m_muted; }

    // Muted now: in the muted set, without an end or with one still ahead.
    // A blank id is never muted.
    bool isMuted(const QString &chatId) const
    {
        const QString id = chatId.trimmed();
        if (id.isEmpty() || !m_muted.value().contains(id))
            return false;
        const auto end = m_until.constFind(id);
        return end == m_until.cend() || end->isAfter(Timestamp::now());
    }
    // The end of a current timed mute, in local time.
    std::optional<Timestamp> mutedUntil(const QString &chatId) const
    {
        const QString id = chatId.trimmed();
        if (!isMuted(id))
            return std::nullopt;
        const auto end = m_until.constFind(id);
        if (end == m_until.cend())
            return std::nullopt;
        return end->toLocal();
    }
    // Mutes without an end, or unmutes.
    QCoro::Task<void> setMuted(QString chatId, bool muted)
    {
        const QString id = chatId.trimmed();
        if (id.isEmpty())
            co_return;
        m_calls.record(QStringLiteral("PushStore.setMuted"));
        write(id, muted, std::nullopt);
    }
    // Mutes until `until`; an end not after now unmutes.
    QCoro::Task<void> setMutedUntil(QString chatId, Timestamp until)
    {
        const QString id = chatId.trimmed();
        if (id.isEmpty())
            co_return;
        m_calls.record(QStringLiteral("PushStore.setMutedUntil"));
        const bool muted = until.isAfter(Timestamp::now());
        write(id, muted, muted ? std::optional<Timestamp>(until.toUtc()) : std::nullopt);
    }
    QCoro::Task<void> removeChatState(QString chatId)
    {
        m_calls.record(QStringLiteral("PushStore.removeChatState"));
        write(chatId.trimmed(), false, std::nullopt);
        co_return;
    }
    void muteForTests(const QString &chatId) { write(chatId.trimmed(), true, std::nullopt); }

private:
    void write(const QString &id, bool muted, std::optional<Timestamp> until)
    {
        QSet<QString> set = m_muted.value();
        if (muted)
            set.insert(id);
        else
            set.remove(id);
        if (until)
            m_until.insert(id, *until);
        else
            m_until.remove(id);
        m_muted.setValue(std::move(set));
    }

    StandInCalls &m_calls;
    ValueNotifier<QSet<QString>> m_muted;
    QHash<QString, Timestamp> m_until;
};
