#pragma once

#include <QString>
#include <optional>

// The one contact-invite link asked for while the application was locked.
// The home screen takes it after an unlock; the data lifecycle clears it.
class PendingDeepLinkStore
{
public:
    PendingDeepLinkStore() = delete;

    // A blank or absent route leaves the parked link as it was.
    static void set(const std::optional<QString> &route);
    static std::optional<QString> peek();
    // Reads and clears the parked link in one step.
    static std::optional<QString> take();
    static void clear();
};
