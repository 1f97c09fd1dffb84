#pragma once

#include <QByteArray>
#include <optional>
#include <utility>

// A store's memory copy of one stored value, with the stored text it stands
// for: the text the store last read and could decode, or last wrote. While
// storage still holds exactly that text, the copy is what a read of storage
// would give, and the store answers from memory without opening the value
// again. Any other text (another writer, a restored file, a value set aside)
// misses, and the store reads storage as before.
//
// A copy also stands only for the keys it was opened with: `keys` is the
// generation of the key store (another key store may not open the text).
//
// The comparison is by the stored bytes: the preferences cache shares its
// buffer with the text recorded here, so an unchanged value answers without
// reading it; a text in another buffer is compared byte for byte.
template<typename T>
class StoredCopy
{
public:
    // The copy, when `stored` (absent: nothing stored) is the text it was
    // recorded with.
    const T *valueFor(const std::optional<QByteArray> &stored, quint64 keys = 0) const
    {
        if (!m_value || keys != m_keys || !sameText(stored, m_stored))
            return nullptr;
        return &*m_value;
    }

    // After a read or a write of storage: `value` is what `stored` holds.
    void record(T value, std::optional<QByteArray> stored, quint64 keys = 0)
    {
        m_value = std::move(value);
        m_stored = std::move(stored);
        m_keys = keys;
    }
    // After a read that found something it could not take, or a failed write
    // that may have left storage anywhere.
    void drop()
    {
        m_value.reset();
        m_stored.reset();
    }

    // The copy and its stored text as recorded, for a store that compares
    // them its own way (a large text off the event loop).
    const T *value() const { return m_value ? &*m_value : nullptr; }
    const std::optional<QByteArray> &storedText() const { return m_stored; }

    // Tests and benchmarks: how often storage was read and decoded (a miss
    // that read storage again), not counting the writes.
    quint64 storageReads() const { return m_storageReads; }
    void countStorageRead() { ++m_storageReads; }

private:
    static bool sameText(const std::optional<QByteArray> &a, const std::optional<QByteArray> &b)
    {
        if (a.has_value() != b.has_value())
            return false;
        if (!a)
            return true;
        if (a->size() != b->size())
            return false;
        return a->constData() == b->constData() || *a == *b;
    }

    std::optional<T> m_value;
    std::optional<QByteArray> m_stored;
    quint64 m_keys = 0;
    quint64 m_storageReads = 0;
};
