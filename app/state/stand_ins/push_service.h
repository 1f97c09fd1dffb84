#pragma once

#include "state/stand_ins/stand_in_calls.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <functional>

class NavigatorKey;

// What became of a desktop notification.
enum class NotificationDisplayOutcome { displayed, suppressed, failed };

// Placeholder until notifications exist: keeps the wake hook and the
// navigator key; resync() starts nothing.
class PushService
{
public:
    using WakeHook = std::function<QCoro::Task<void>()>;

    explicit PushService(StandInCalls &calls) : m_calls(calls) { }
    const WakeHook &notificationWakeHook() const { return m_wakeHook; }
    void setNotificationWakeHook(WakeHook hook)
    {
        m_calls.record(QStringLiteral("PushService.setNotificationWakeHook"));
        m_wakeHook = std::move(hook);
    }
    void resync(NavigatorKey *navigatorKey = nullptr)
    {
        m_calls.record(navigatorKey ? QStringLiteral("PushService.resync(navigatorKey)")
                                    : QStringLiteral("PushService.resync"));
        if (navigatorKey)
            m_key = navigatorKey;
    }
    NavigatorKey *navigatorKey() const { return m_key; }

    // A received message's notification: nothing is shown yet, so every
    // one is `suppressed` (tests may answer otherwise).
    using DisplayHook = std::function<NotificationDisplayOutcome(const QString &chatId)>;
    QCoro::Task<NotificationDisplayOutcome> showDesktopMessageNotification(QString preview, QString chatId,
                                                                           QString senderId, QString threadChatId,
                                                                           QString fallbackTitle)
    {
        Q_UNUSED(preview);
        Q_UNUSED(senderId);
        Q_UNUSED(threadChatId);
        Q_UNUSED(fallbackTitle);
        ++m_messageNotifications;
        co_return m_displayHook ? m_displayHook(chatId) : NotificationDisplayOutcome::suppressed;
    }
    void setDisplayHookForTests(DisplayHook hook) { m_displayHook = std::move(hook); }
    int messageNotificationCount() const { return m_messageNotifications; }
    // "You have a message request.": nothing is shown yet; the tags asked
    // for are kept.
    QCoro::Task<void> showMessageRequestNotification(QString tag, QString chatId)
    {
        Q_UNUSED(chatId);
        m_requestTags.append(tag);
        co_return;
    }
    const QStringList &messageRequestTags() const { return m_requestTags; }
    QCoro::Task<void> prepareBackgroundLocalNotifications() { co_return; }

private:
    StandInCalls &m_calls;
    WakeHook m_wakeHook;
    NavigatorKey *m_key = nullptr;
    DisplayHook m_displayHook;
    int m_messageNotifications = 0;
    QStringList m_requestTags;
};
