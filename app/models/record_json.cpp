/*
 * Turns loosely typed JSON members into the values the records hold. A reader looks a key up with
 * member(), which folds a missing key, a null and a non-object into nullptr, and hands the pointer
 * to a converter that maps nullptr to its own default, so the calls nest without checks between
 * them. The pointers lead into the JSON object passed in and are valid only while it lives
 * unchanged.
 */
#include "models/record_json.h"

#include <cmath>
#include <limits>

namespace RecordJson {

namespace {

// Reads an optional sign followed by decimal digits, or by "0x" and
// hexadecimal digits; absent when anything else is there or the value does
// not fit in 64 bits.
std::optional<qint64> parseInteger(const QString &text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    int base = 10;
    if (i + 1 < text.size() && text[i] == QLatin1Char('0')
        && (text[i + 1] == QLatin1Char('x') || text[i + 1] == QLatin1Char('X'))) {
        base = 16;
        i += 2;
    }
    // Catches an empty text, a lone sign and a bare "0x", none of which has a digit to read.
    if (i >= text.size())
        return std::nullopt;
    // Accumulate as a negative number so that the most negative value fits.
    const qint64 limit = std::numeric_limits<qint64>::min();
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        int digit = -1;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        if (digit < 0)
            return std::nullopt;
        // Tests before multiplying, since signed overflow is undefined. Division truncates toward
        // zero, which makes the bound exact: in base 10 with value -922337203685477580, digit 8
        // gives the bound -922337203685477580 and passes, while digit 9 gives -922337203685477579
        // and is refused.
        if (value < (limit + digit) / base)
            return std::nullopt;
        value = value * base - digit;
    }
    if (negative)
        return value;
    // 9223372036854775808 without a minus sign gets this far but has no positive qint64, and
    // negating it would overflow.
    if (value == limit)
        return std::nullopt;
    return -value;
}

} // namespace

const Json *member(const Json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

const Json *member(const Json &object, const char *key, const char *fallbackKey)
{
    if (const Json *value = member(object, key))
        return value;
    return member(object, fallbackKey);
}

QString textForm(const Json &value)
{
    if (value.is_string())
        return QString::fromStdString(value.get_ref<const std::string &>());
    // Without this case dump() would give the text "null".
    if (value.is_null())
        return QString();
    // Numbers, booleans, lists and objects: their JSON text. A string inside a
    // value built in memory may hold invalid UTF-8; it is replaced, not fatal.
    return QString::fromStdString(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

QString text(const Json *value)
{
    return value ? textForm(*value) : QString();
}

std::optional<QString> optionalText(const Json *value)
{
    if (!value)
        return std::nullopt;
    return textForm(*value);
}

std::optional<QString> trimmedOrAbsent(const Json *value)
{
    const QString trimmed = text(value).trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

std::optional<Timestamp> time(const Json *value)
{
    if (!value)
        return std::nullopt;
    return Timestamp::tryParse(textForm(*value));
}

Timestamp timeOrEpoch(const Json *value)
{
    return time(value).value_or(localEpoch());
}

std::optional<qint64> integer(const Json *value)
{
    if (!value)
        return std::nullopt;
    if (value->is_number_integer()) {
        // The library counts unsigned numbers as integers too, so they are range-checked here
        // before the signed read below.
        if (value->is_number_unsigned()) {
            const auto unsignedValue = value->get<std::uint64_t>();
            if (unsignedValue > std::uint64_t(std::numeric_limits<qint64>::max()))
                return std::nullopt;
            return qint64(unsignedValue);
        }
        return value->get<std::int64_t>();
    }
    if (value->is_number_float()) {
        // Truncation comes before the range check: 2.7 gives 2 and -0.9 gives 0.
        const double real = std::trunc(value->get<double>());
        // 2^63 is exactly representable; everything in [-2^63, 2^63) fits.
        constexpr double bound = 9223372036854775808.0;
        if (!std::isfinite(real) || real < -bound || real >= bound)
            return std::nullopt;
        return qint64(real);
    }
    if (value->is_string())
        return parseInteger(textForm(*value).trimmed());
    return std::nullopt;
}

bool flag(const Json *value)
{
    // The type is checked first because get<bool>() throws on a value that is not a boolean.
    return value && value->is_boolean() && value->get<bool>();
}

Timestamp localEpoch()
{
    return Timestamp::fromMicros(0, false);
}

} // namespace RecordJson
