#pragma once

#include <optional>
#include <utility>

// A replacement for an optional field in a record's copyWith that tells
// "not given" (keep the old value) apart from "given as none" (clear it).
//
//   message.copyWith({.failedAt = std::nullopt});   // clears failedAt
//   message.copyWith({});                           // keeps it
template<typename T>
class OptionalUpdate
{
public:
    OptionalUpdate() = default;
    OptionalUpdate(std::nullopt_t) : m_given(true) { }
    OptionalUpdate(T value) : m_given(true), m_value(std::move(value)) { }
    OptionalUpdate(std::optional<T> value) : m_given(true), m_value(std::move(value)) { }

    bool isGiven() const { return m_given; }
    const std::optional<T> &value() const { return m_value; }

    // The new value of a field whose old value is `old`.
    std::optional<T> applyTo(const std::optional<T> &old) const { return m_given ? m_value : old; }

private:
    bool m_given = false;
    std::optional<T> m_value;
};
