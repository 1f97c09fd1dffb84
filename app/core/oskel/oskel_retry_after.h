#pragma once

#include "core/timestamp.h"

#include <QString>
#include <optional>

// The delay a "Retry-After" header asks for, in milliseconds: a whole number
// of seconds (a negative one counts as zero, no upper bound), or an HTTP date
// (IMF-fixdate, RFC 850 or asctime form; zero once it has passed). An empty
// or absent header, or any other text, gives no delay.
std::optional<qint64> retryAfterDelayMs(const std::optional<QString> &header, const Timestamp &now);
