/*
 * Keeps at most one route in memory, trimmed and non-blank; a later one replaces it, and taking it
 * empties the slot.
 */
#include "state/pending_deep_link_store.h"

void PendingDeepLinkStore::set(const std::optional<QString> &route)
{
    if (!route)
        return;
    const QString trimmed = route->trimmed();
    if (!trimmed.isEmpty())
        m_parked = trimmed;
}

std::optional<QString> PendingDeepLinkStore::peek() const
{
    return m_parked;
}

std::optional<QString> PendingDeepLinkStore::take()
{
    std::optional<QString> value;
    value.swap(m_parked);
    return value;
}

void PendingDeepLinkStore::clear()
{
    m_parked.reset();
}
