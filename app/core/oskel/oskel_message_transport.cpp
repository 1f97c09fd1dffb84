/*
 * Turns send outcomes into names and back; both directions search one table, so they can't drift
 * apart.
 */
#include "core/oskel/oskel_message_transport.h"

#include <array>

namespace {

struct ResultName
{
    OskelMessageTransportResult result;
    const char *name;
};

// The size is written out: a new outcome needs a larger number as well as its row, and a slot
// without a row would be zero-filled with a null name.
constexpr std::array<ResultName, 12> kResultNames{{
    {OskelMessageTransportResult::sent, "sent"},
    {OskelMessageTransportResult::unavailable, "unavailable"},
    {OskelMessageTransportResult::verificationRequired, "verificationRequired"},
    {OskelMessageTransportResult::unauthorized, "unauthorized"},
    {OskelMessageTransportResult::recipientNotFound, "recipientNotFound"},
    {OskelMessageTransportResult::invalidRecipient, "invalidRecipient"},
    {OskelMessageTransportResult::invalidEnvelope, "invalidEnvelope"},
    {OskelMessageTransportResult::rateLimited, "rateLimited"},
    {OskelMessageTransportResult::networkError, "networkError"},
    {OskelMessageTransportResult::timeout, "timeout"},
    {OskelMessageTransportResult::backendError, "backendError"},
    {OskelMessageTransportResult::failed, "failed"},
}};

} // namespace

QString oskelMessageTransportResultName(OskelMessageTransportResult result)
{
    for (const ResultName &entry : kResultNames) {
        if (entry.result == result)
            return QString::fromLatin1(entry.name);
    }
    // Reached only by a value that has no row.
    return QStringLiteral("failed");
}

QString oskelMessageTransportResultText(OskelMessageTransportResult result)
{
    return QStringLiteral("OskelMessageTransportResult.") + oskelMessageTransportResultName(result);
}

// The match is exact and case-sensitive: "sent" is found, "Sent" and the prefixed text form are
// not. An unknown name gives no value, which keeps it distinct from `failed`.
std::optional<OskelMessageTransportResult> oskelMessageTransportResultFromName(const QString &name)
{
    for (const ResultName &entry : kResultNames) {
        if (name == QLatin1String(entry.name))
            return entry.result;
    }
    return std::nullopt;
}
