#pragma once

#include "state/store_refresh.h"

#include <QList>
#include <memory>

// What storage holds as far as a store knows: the entries it last read from
// or wrote to storage. It is the base of a reload's three-way merge, so an
// entry changed in memory and not written yet differs from the base and
// counts as a local change, also when its save is queued behind the reload.
// Entries are immutable and shared with the list in memory: an entry that
// was written unchanged is the same instance in both.
template<typename T>
class ReloadBase
{
public:
    using Entries = QList<std::shared_ptr<const T>>;

    const Entries &entries() const { return m_entries; }
    // After a load, a reload or a save, with what was read or written.
    void record(Entries entries) { m_entries = std::move(entries); }
    void clear() { m_entries.clear(); }

    // mergeRefreshedEntries with this base.
    Entries merge(const Entries &current, const Entries &refreshed,
                  const std::type_identity_t<RefreshKeyOf<T>> &keyOf,
                  const std::type_identity_t<RefreshMerge<T>> &mergeEntry) const
    {
        return mergeRefreshedEntries<T>(m_entries, current, refreshed, keyOf, mergeEntry);
    }

private:
    Entries m_entries;
};
