/*
 * Turns a relay failure category into its log word by a linear search through a constant table
 * that pairs enumerators with their texts.
 */
#include "core/oskel/oskel_relay_result.h"

#include <array>

namespace {

struct CategoryText
{
    RelayFailureCategory category;
    const char *text;
};

constexpr std::array<CategoryText, 9> kCategoryTexts{{
    {RelayFailureCategory::unauthorized, "unauthorized"},
    {RelayFailureCategory::recipientNotFound, "recipient_not_found"},
    {RelayFailureCategory::invalidRecipient, "invalid_recipient"},
    {RelayFailureCategory::invalidEnvelope, "invalid_envelope"},
    {RelayFailureCategory::rateLimited, "rate_limited"},
    {RelayFailureCategory::networkError, "network_error"},
    {RelayFailureCategory::timeout, "timeout"},
    {RelayFailureCategory::backendError, "backend_error"},
    {RelayFailureCategory::unknown, "unknown"},
}};

} // namespace

QString relayFailureCategoryText(RelayFailureCategory category)
{
    for (const CategoryText &entry : kCategoryTexts) {
        if (entry.category == category)
            return QString::fromLatin1(entry.text);
    }
    // Reached by a value that has no row in the table; an enumerator added without a row would log
    // as "unknown" too.
    return QStringLiteral("unknown");
}
