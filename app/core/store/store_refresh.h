#pragma once

#include "core/json/json_codec.h"

#include <QHash>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <type_traits>

// The three-way merge of a store's reload. A reload reads the persisted copy
// while the store keeps changing in memory; the merge compares what the store
// held when the reload began (base), what it holds now (current) and what was
// just read (refreshed), and keeps the changes of both sides: local changes
// made since the reload began win, field by field.
//
// Entries are immutable records held by shared pointer; an entry counts as
// untouched only while it is the same instance.

// Merges the three JSON objects of one entry that both sides changed: each
// field takes the current side's value when the current side changed it
// since the base (a missing field counts as null; removing it removes it),
// and the refreshed value otherwise. Field values compare by their compact
// JSON text, so the key order of nested objects counts.
Json mergeRefreshedFields(const Json &base, const Json &current, const Json &refreshed);

namespace StoreRefreshDetail {

// An insertion-ordered map from key to entry; setting a present key keeps
// its position, a new key goes to the end.
template<typename Entry>
class OrderedEntries
{
public:
    template<typename KeyOf>
    OrderedEntries(const QList<Entry> &entries, const KeyOf &keyOf)
    {
        m_slots.reserve(entries.size());
        m_index.reserve(entries.size());
        for (const Entry &entry : entries)
            set(keyOf(entry), entry);
    }

    bool contains(const QString &key) const { return m_index.contains(key); }
    const Entry *find(const QString &key) const
    {
        const auto it = m_index.constFind(key);
        return it == m_index.cend() ? nullptr : &m_slots[*it].entry;
    }
    void set(const QString &key, const Entry &entry)
    {
        const auto it = m_index.constFind(key);
        if (it != m_index.cend()) {
            m_slots[*it].entry = entry;
            return;
        }
        m_index.insert(key, m_slots.size());
        m_slots.append(Slot{key, entry, true});
    }
    void remove(const QString &key)
    {
        const auto it = m_index.constFind(key);
        if (it == m_index.cend())
            return;
        m_slots[*it].live = false;
        m_slots[*it].entry = Entry();
        m_index.erase(it);
    }
    template<typename Fn>
    void forEach(const Fn &fn) const
    {
        for (const Slot &slot : m_slots) {
            if (slot.live)
                fn(slot.key, slot.entry);
        }
    }
    QList<Entry> values() const
    {
        QList<Entry> out;
        out.reserve(m_index.size());
        forEach([&](const QString &, const Entry &entry) { out.append(entry); });
        return out;
    }

private:
    struct Slot
    {
        QString key;
        Entry entry;
        bool live = false;
    };
    QList<Slot> m_slots;
    QHash<QString, qsizetype> m_index;
};

} // namespace StoreRefreshDetail

template<typename T>
using RefreshKeyOf = std::function<QString(const T &)>;
template<typename T>
using RefreshMerge = std::function<std::shared_ptr<const T>(const std::shared_ptr<const T> &base,
                                                            const std::shared_ptr<const T> &current,
                                                            const std::shared_ptr<const T> &refreshed)>;

// Merges the entry lists of a reload, entries identified by keyOf:
// - an entry the store dropped during the reload stays dropped;
// - an entry the store did not touch (same instance as in base) takes the
//   disk's version, or its absence;
// - an entry the store added, or changed while the disk lost it, is kept;
// - an entry changed on both sides is merge(base, current, refreshed).
// The result keeps the refreshed order, with entries only the current side
// has appended in the current order. Within one list a later entry with a
// key already seen replaces the earlier one at the earlier position.
template<typename T>
QList<std::shared_ptr<const T>> mergeRefreshedEntries(const QList<std::shared_ptr<const T>> &base,
                                                      const QList<std::shared_ptr<const T>> &current,
                                                      const QList<std::shared_ptr<const T>> &refreshed,
                                                      const std::type_identity_t<RefreshKeyOf<T>> &keyOf,
                                                      const std::type_identity_t<RefreshMerge<T>> &merge)
{
    using Entry = std::shared_ptr<const T>;
    using Map = StoreRefreshDetail::OrderedEntries<Entry>;
    const auto key = [&keyOf](const Entry &entry) { return keyOf(*entry); };
    const Map b(base, key);
    const Map c(current, key);
    Map r(refreshed, key);

    b.forEach([&](const QString &k, const Entry &) {
        if (!c.contains(k))
            r.remove(k);
    });
    c.forEach([&](const QString &k, const Entry &currentEntry) {
        const Entry *baseEntry = b.find(k);
        if (baseEntry && *baseEntry == currentEntry)
            return;
        const Entry *refreshedEntry = r.find(k);
        if (!baseEntry || !refreshedEntry) {
            r.set(k, currentEntry);
            return;
        }
        r.set(k, merge(*baseEntry, currentEntry, *refreshedEntry));
    });
    return r.values();
}

// The merge function of a store whose entries merge field by field through
// their JSON form: the three entries are written with toJson, merged with
// mergeRefreshedFields and read back with fromJson.
template<typename T>
RefreshMerge<T> refreshedFieldMerge(std::function<Json(const T &)> toJson, std::function<T(const Json &)> fromJson)
{
    return [toJson = std::move(toJson), fromJson = std::move(fromJson)](const std::shared_ptr<const T> &base,
                                                                        const std::shared_ptr<const T> &current,
                                                                        const std::shared_ptr<const T> &refreshed) {
        return std::make_shared<const T>(
            fromJson(mergeRefreshedFields(toJson(*base), toJson(*current), toJson(*refreshed))));
    };
}

// True when the merged list would change nothing a listener can see: the
// same length and, index by index, the same compact JSON text.
template<typename T>
bool refreshedEntriesUnchanged(const QList<std::shared_ptr<const T>> &current,
                               const QList<std::shared_ptr<const T>> &merged,
                               const std::type_identity_t<std::function<Json(const T &)>> &toJson)
{
    if (current.size() != merged.size())
        return false;
    for (qsizetype i = 0; i < current.size(); ++i) {
        if (current[i] == merged[i])
            continue;
        if (JsonCodec::encode(toJson(*current[i])) != JsonCodec::encode(toJson(*merged[i])))
            return false;
    }
    return true;
}
