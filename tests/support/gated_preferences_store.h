#pragma once

#include "core/async/completer.h"
#include "support/memory_preferences_store.h"

#include <functional>
#include <map>
#include <optional>
#include <utility>

// An in-memory backing store that counts its writes and whose reads or
// writes can be held until the test lets them go, so that work queued behind
// them stays queued.
class GatedPreferencesStore : public MemoryPreferencesStore
{
public:
    // Reads of the whole store started, also those that were held.
    int reads = 0;
    // Writes started (values set), also those that were held or refused.
    int writes = 0;
    // Removals started.
    int removes = 0;
    // Writes started per member name (with the facility's key prefix).
    std::map<QString, int> writesByName;
    // Runs once after the next write, as another writer would between two
    // writes of this process.
    std::function<void()> afterWrite;

    int writesOf(const QString &key) const
    {
        const auto it = writesByName.find(Preferences::keyPrefix() + key);
        return it == writesByName.end() ? 0 : it->second;
    }
    // Every change of the backing store: writes and removals.
    int changes() const { return writes + removes; }

    QCoro::Task<std::map<QString, PreferenceValue>> getAll() override
    {
        ++reads;
        co_await pass(m_readGate);
        co_return co_await MemoryPreferencesStore::getAll();
    }
    QCoro::Task<bool> setValue(QString name, PreferenceValue value) override
    {
        ++writes;
        ++writesByName[name];
        co_await pass(m_writeGate);
        const bool saved = co_await MemoryPreferencesStore::setValue(std::move(name), std::move(value));
        if (auto after = std::exchange(afterWrite, nullptr))
            after();
        co_return saved;
    }
    QCoro::Task<bool> remove(QString name) override
    {
        ++removes;
        co_await pass(m_writeGate);
        co_return co_await MemoryPreferencesStore::remove(std::move(name));
    }

    void holdReads() { m_readGate.emplace(); }
    void holdWrites() { m_writeGate.emplace(); }
    void hold() { holdWrites(); }
    void release()
    {
        for (auto *gate : {&m_readGate, &m_writeGate}) {
            if (!*gate)
                continue;
            Completer<void> open = **gate;
            gate->reset();
            open.complete();
        }
    }

    // Installs a fresh store as the test's backing store (TestSupport), loads the
    // facility from it (as the start-up does) and returns it.
    static std::shared_ptr<GatedPreferencesStore> install()
    {
        auto store = std::make_shared<GatedPreferencesStore>();
        TestSupport::installPreferences(store);
        Async::waitFor(TestSupport::context().preferences().reload());
        store->reads = 0;
        return store;
    }

private:
    static QCoro::Task<void> pass(std::optional<Completer<void>> &gate)
    {
        if (gate) {
            SharedFuture<void> held = gate->future();
            co_await held;
        }
    }
    std::optional<Completer<void>> m_readGate;
    std::optional<Completer<void>> m_writeGate;
};
