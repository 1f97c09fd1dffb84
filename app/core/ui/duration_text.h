#pragma once

#include <QString>
#include <optional>

// Elapsed and recorded times as the composer shows them: whole minutes
// without a leading zero and without an upper limit, then two-digit
// seconds ("1:15", "60:05").
namespace DurationText {

// A negative count counts as 0.
QString formatSeconds(qint64 seconds);
// Milliseconds rounded to the nearest second (halves up); none or not
// above 0 gives an empty text.
QString formatMs(std::optional<qint64> milliseconds);

} // namespace DurationText
