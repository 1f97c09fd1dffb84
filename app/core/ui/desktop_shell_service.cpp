#include "core/ui/desktop_shell_service.h"

#include "core/async/async.h"
#include "core/channels/binary_messenger.h"
#include "core/channels/method_channel.h"

#include <QCborMap>

namespace {

QCoro::Task<void> sendCount(MethodChannel channel, qint64 count)
{
    QCborMap arguments;
    arguments.insert(QStringLiteral("count"), count);
    try {
        co_await channel.invokeMethod(QStringLiteral("setUnreadCount"), QCborValue(arguments));
    } catch (const MissingPluginError &) {
        // No shell on this host: there is no badge to keep.
    } catch (const PlatformChannelError &) {
        // The host could not draw the badge; the next change sends again.
    }
}

} // namespace

DesktopShellService::DesktopShellService(ValueNotifier<UnreadCounts> &unreadCounts, BinaryMessenger &messenger)
    : m_unreadCounts(unreadCounts)
    , m_messenger(&messenger)
{
}

DesktopShellService::~DesktopShellService()
{
    dispose();
}

qint64 DesktopShellService::totalUnread() const
{
    qint64 total = 0;
    for (const qint64 count : m_unreadCounts.value())
        total += count;
    return total;
}

QCoro::Task<void> DesktopShellService::init()
{
    if (m_initialized)
        return []() -> QCoro::Task<void> { co_return; }();
    m_initialized = true;
    m_listener = m_unreadCounts.addListener([this] {
        m_scope.start(syncUnreadCount(), QStringLiteral("badge_sync"));
    });
    return syncUnreadCount();
}

QCoro::Task<void> DesktopShellService::syncUnreadCount()
{
    // The total of the moment the call starts; nothing of this object is
    // touched while the host answers.
    return sendCount(MethodChannel(channelName(), *m_messenger), totalUnread());
}

void DesktopShellService::dispose()
{
    if (m_listener != 0)
        m_unreadCounts.removeListener(m_listener);
    m_listener = 0;
    m_initialized = false;
}
