#include "state/pending_deep_link_store.h"

namespace {
std::optional<QString> &parked()
{
    static std::optional<QString> value;
    return value;
}
} // namespace

void PendingDeepLinkStore::set(const std::optional<QString> &route)
{
    if (!route)
        return;
    const QString trimmed = route->trimmed();
    if (!trimmed.isEmpty())
        parked() = trimmed;
}

std::optional<QString> PendingDeepLinkStore::peek()
{
    return parked();
}

std::optional<QString> PendingDeepLinkStore::take()
{
    std::optional<QString> value;
    value.swap(parked());
    return value;
}

void PendingDeepLinkStore::clear()
{
    parked().reset();
}
