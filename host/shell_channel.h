#pragma once

#include "core/channels/method_channel.h"
#include "host_shell.h"

// The channel "the_oskel/windows_shell": package detection and the unread
// badge. Registers its handler on construction and removes it on destruction.
class ShellChannel
{
public:
    static inline const QString kName = QStringLiteral("the_oskel/windows_shell");

    ShellChannel(HostShell &shell, BinaryMessenger &messenger);
    ~ShellChannel();
    ShellChannel(const ShellChannel &) = delete;
    ShellChannel &operator=(const ShellChannel &) = delete;

    static MethodResult handleMethodCall(HostShell &shell, const MethodCall &call);
    // The "count" of a setUnreadCount call; 0 for anything malformed.
    static qint32 readUnreadCountArgument(const QCborValue &arguments);

private:
    MethodChannel m_channel;
};
