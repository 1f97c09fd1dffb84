#pragma once

#include <QString>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

// Why a relay request gave no result. The text forms are the words that
// the relay log lines carry.
enum class RelayFailureCategory {
    unauthorized,
    recipientNotFound,
    invalidRecipient,
    invalidEnvelope,
    rateLimited,
    networkError,
    timeout,
    backendError,
    // No other category fits: a non-2xx status below 400, or a request not
    // made because its identifiers cannot be sent.
    unknown,
};

// "unauthorized", "recipient_not_found", "invalid_recipient",
// "invalid_envelope", "rate_limited", "network_error", "timeout",
// "backend_error" or "unknown".
QString relayFailureCategoryText(RelayFailureCategory category);

struct OskelRelayFailure
{
    RelayFailureCategory category = RelayFailureCategory::unknown;
    // The delay a 429 answer asked for in its "Retry-After" header.
    std::optional<qint64> retryAfterMs;
    // The relay's status; 0 when no answer was read.
    int status = 0;
    // What failed on the way (policy, authentication, time-out, socket, size,
    // decoding), for the callers that tell such failures apart; null when
    // the relay answered.
    std::exception_ptr cause;
};

// What one relay request gave: its value, or why there is none.
template<typename T>
class OskelRelayResult
{
public:
    OskelRelayResult(T value) : m_state(std::in_place_index<0>, std::move(value)) { }
    OskelRelayResult(OskelRelayFailure failure) : m_state(std::in_place_index<1>, std::move(failure)) { }
    OskelRelayResult(RelayFailureCategory category) : OskelRelayResult(OskelRelayFailure{category, {}, 0, {}}) { }

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    const T &value() const & { return std::get<0>(m_state); }
    T &value() & { return std::get<0>(m_state); }
    T &&value() && { return std::get<0>(std::move(m_state)); }
    const T &operator*() const & { return value(); }
    T &operator*() & { return value(); }
    const T *operator->() const { return &value(); }
    T *operator->() { return &value(); }

    T valueOr(T fallback) const & { return ok() ? value() : std::move(fallback); }
    T valueOr(T fallback) && { return ok() ? std::move(*this).value() : std::move(fallback); }
    std::optional<T> toOptional() const & { return ok() ? std::optional<T>(value()) : std::nullopt; }
    std::optional<T> toOptional() && { return ok() ? std::optional<T>(std::move(*this).value()) : std::nullopt; }

    // Only valid when there is no value.
    const OskelRelayFailure &failure() const { return std::get<1>(m_state); }
    RelayFailureCategory category() const { return failure().category; }

private:
    std::variant<T, OskelRelayFailure> m_state;
};

// The result of a request whose success carries no value.
struct OskelRelayDone
{
    bool operator==(const OskelRelayDone &) const = default;
};
