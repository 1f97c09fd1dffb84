#pragma once

#include "core/json/json_codec.h"
#include "core/timestamp.h"

#include <QString>
#include <optional>

// The lenient conversions shared by the record readers. None of them fails:
// a value that does not convert gives the documented default.
namespace RecordJson {

// The member `key` of `object`, or nullptr when the object lacks it, holds
// null or is not an object at all.
const Json *member(const Json &object, const char *key);

// The member under `key`; only when that is missing or null, the member
// under `fallbackKey`.
const Json *member(const Json &object, const char *key, const char *fallbackKey);

// The text form of a value: a string as it is, a number in decimal, a
// boolean as "true"/"false", a list or object as its compact JSON text.
QString textForm(const Json &value);

// Missing or null gives the empty text.
QString text(const Json *value);
// Missing or null gives absent.
std::optional<QString> optionalText(const Json *value);
// Trimmed text; blank gives absent.
std::optional<QString> trimmedOrAbsent(const Json *value);
// The text form read as an ISO-8601 date or date-time; absent when it does not read.
std::optional<Timestamp> time(const Json *value);
// Like time(), but the epoch flagged as local time when absent.
Timestamp timeOrEpoch(const Json *value);
// An integer as it is, a real truncated toward zero, a text trimmed and read
// as a decimal or "0x" hexadecimal integer; anything else, or a value out of
// the 64-bit range, gives absent.
std::optional<qint64> integer(const Json *value);
// True only for the JSON literal true.
bool flag(const Json *value);

// The epoch instant flagged as local time: the stand-in for a required time
// that is missing.
Timestamp localEpoch();

} // namespace RecordJson
