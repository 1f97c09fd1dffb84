#pragma once

#include "core/async/task_scope.h"
#include "core/value_notifier.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>

class BinaryMessenger;

// Keeps the host program's taskbar badge equal to the total number of
// unread messages: the total goes to the host as "setUnreadCount"
// {"count": n} over the channel "the_oskel/windows_shell" when mirroring
// starts and at every change of the per-chat unread counts. A host without
// the channel's handler, or whose handler answers with an error, is ignored
// (the badge stays as it was until the next change or resume).
class DesktopShellService
{
public:
    // Chat id -> unread count, as the unread store publishes it.
    using UnreadCounts = QMap<QString, qint64>;

    DesktopShellService(ValueNotifier<UnreadCounts> &unreadCounts, BinaryMessenger &messenger);
    ~DesktopShellService();
    DesktopShellService(const DesktopShellService &) = delete;
    DesktopShellService &operator=(const DesktopShellService &) = delete;

    static QString channelName() { return QStringLiteral("the_oskel/windows_shell"); }

    // Starts mirroring (nothing when it runs already): listens to the counts
    // and sends the total once, waiting for it.
    QCoro::Task<void> init();
    // Sends the current total and waits for the host's answer. Fails with
    // any failure of the call other than a missing handler or an error answer.
    QCoro::Task<void> syncUnreadCount();
    // Stops listening; a later init() starts again.
    void dispose();

    bool isInitialized() const { return m_initialized; }
    qint64 totalUnread() const;

private:
    ValueNotifier<UnreadCounts> &m_unreadCounts;
    BinaryMessenger *m_messenger;
    bool m_initialized = false;
    int m_listener = 0;
    TaskScope m_scope{QStringLiteral("Shell")};
};
