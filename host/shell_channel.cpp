#include "shell_channel.h"

#include "common/unread_badge_rules.h"

#include <QCborMap>

ShellChannel::ShellChannel(HostShell &shell, BinaryMessenger &messenger) : m_channel(kName, messenger)
{
    m_channel.setMethodCallHandler([&shell](const MethodCall &call) { return handleMethodCall(shell, call); });
}

ShellChannel::~ShellChannel()
{
    m_channel.setMethodCallHandler({});
}

MethodResult ShellChannel::handleMethodCall(HostShell &shell, const MethodCall &call)
{
    if (call.method == QLatin1String("isPackaged")) {
        switch (shell.packageIdentity()) {
        case HostShell::PackageIdentity::Packaged:
            return MethodResult::success(true);
        case HostShell::PackageIdentity::NotPackaged:
            return MethodResult::success(false);
        case HostShell::PackageIdentity::Unknown:
            break;
        }
        return MethodResult::error(QStringLiteral("update_channel_unavailable"),
                                   QStringLiteral("Could not identify this Windows installation."));
    }
    if (call.method == QLatin1String("setUnreadCount")) {
        shell.setUnreadCount(readUnreadCountArgument(call.arguments));
        return MethodResult::success();
    }
    return MethodResult::notImplemented();
}

qint32 ShellChannel::readUnreadCountArgument(const QCborValue &arguments)
{
    if (!arguments.isMap())
        return 0;
    const QCborValue count = arguments.toMap().value(QStringLiteral("count"));
    if (!count.isInteger())
        return 0;
    return UnreadBadgeRules::narrowCount(count.toInteger());
}
