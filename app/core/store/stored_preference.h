#pragma once

#include "core/preferences/preferences.h"
#include "core/store/set_aside.h"

#include <QCoro/QCoroTask>
#include <optional>

// Reading one typed preference under the damaged-value policy: a value of
// another type is set aside and reads as absent.
namespace StoredPreference {

template<typename T>
QCoro::Task<std::optional<T>> read(Preferences &preferences, QString key)
{
    const std::optional<PreferenceValue> value = preferences.get(key);
    if (!value)
        co_return std::nullopt;
    if (const T *typed = std::get_if<T>(&*value))
        co_return *typed;
    co_await SetAside::preference(preferences, key, *value);
    co_return std::nullopt;
}

} // namespace StoredPreference
