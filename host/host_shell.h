#pragma once

#include <QtGlobal>

// What the shell channel asks of the OS layer of the host program.
class HostShell
{
public:
    enum class PackageIdentity { Packaged, NotPackaged, Unknown };

    virtual ~HostShell() = default;
    // Whether the program runs from an installed package; Unknown when the
    // installation cannot be identified.
    virtual PackageIdentity packageIdentity() = 0;
    // Stores the count and shows it where the window exists.
    virtual void setUnreadCount(qint32 count) = 0;
};
