#pragma once

#include "core/store/store_refresh.h"

#include <QHash>
#include <QList>
#include <functional>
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

    // After a reload, with what was read: an entry read that equals (by its
    // JSON) the entry of the same key in memory is recorded as that very
    // instance, so it counts as untouched when the store kept its own
    // instances (a reload that changed nothing publishes nothing).
    void recordRead(const Entries &read, const Entries &inMemory, const std::type_identity_t<RefreshKeyOf<T>> &keyOf,
                    const std::type_identity_t<std::function<Json(const T &)>> &toJson)
    {
        QHash<QString, std::shared_ptr<const T>> byKey;
        for (const auto &entry : inMemory)
            byKey.insert(keyOf(*entry), entry);
        Entries recorded;
        recorded.reserve(read.size());
        for (const auto &entry : read) {
            const auto held = byKey.value(keyOf(*entry));
            const bool same = held && (held == entry || JsonCodec::encode(toJson(*held)) == JsonCodec::encode(toJson(*entry)));
            recorded.append(same ? held : entry);
        }
        m_entries = std::move(recorded);
    }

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
