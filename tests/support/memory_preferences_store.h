#pragma once

#include "core/async/async.h"
#include "core/preferences/preferences.h"
#include "main/app_context.h"
#include "support/test_context.h"

// An in-memory backing store for tests of code that only needs the
// preferences facility. `failWrites` makes every write report "not saved".
class MemoryPreferencesStore : public PreferencesBackingStore
{
public:
    std::map<QString, PreferenceValue> values;
    bool failWrites = false;

    QCoro::Task<std::map<QString, PreferenceValue>> getAll() override
    {
        // An explicit copy: clang 14 moves a member named in co_return,
        // which emptied the store on every read.
        std::map<QString, PreferenceValue> copy = values;
        co_return copy;
    }
    QCoro::Task<bool> setValue(QString name, PreferenceValue value) override
    {
        if (failWrites)
            co_return false;
        values[name] = std::move(value);
        co_return true;
    }
    QCoro::Task<bool> remove(QString name) override
    {
        if (failWrites)
            co_return false;
        values.erase(name);
        co_return true;
    }
    QCoro::Task<bool> clear() override
    {
        if (failWrites)
            co_return false;
        std::erase_if(values, [](const auto &e) { return e.first.startsWith(Preferences::keyPrefix()); });
        co_return true;
    }

    bool holdsValuesInMemory() const override { return true; }
    std::optional<StoredPreferenceValue> heldValue(const QString &name) const override
    {
        const auto it = values.find(name);
        if (it == values.end())
            return std::nullopt;
        return PreferenceValues::toStored(it->second);
    }

    // Installs a fresh store as the test's backing store (TestSupport), loads the
    // facility from it (as the start-up does) and returns it.
    static std::shared_ptr<MemoryPreferencesStore> install()
    {
        auto store = std::make_shared<MemoryPreferencesStore>();
        TestSupport::installPreferences(store);
        Async::waitFor(TestSupport::context().preferences().reload());
        return store;
    }
};
