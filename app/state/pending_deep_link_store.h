#pragma once

#include <QString>
#include <optional>

// The one contact-invite link asked for while the application was locked.
// The home screen takes it after an unlock; the data lifecycle clears it.
class PendingDeepLinkStore
{
public:
    // A blank or absent route leaves the parked link as it was.
    void set(const std::optional<QString> &route);
    std::optional<QString> peek() const;
    // Reads and clears the parked link in one step.
    std::optional<QString> take();
    void clear();

private:
    std::optional<QString> m_parked;
};
