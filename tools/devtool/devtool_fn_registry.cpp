/*
 * Holds the table of named functions behind the devtool and the readers that take arguments out of
 * a JSON object. Static Registrations fill the table before main runs, and find and names read it
 * afterwards. The readers share one lookup that gives null for a missing key, so each of them
 * decides what absence means.
 */
#include "devtool_fn_registry.h"

#include "core/errors.h"
#include "core/timestamp.h"

#include <map>

namespace DevtoolFn {

namespace {
std::map<QString, Function> &registry()
{
    // Built on first use, because Registrations in other source files run during static
    // initialisation, whose order across files is not fixed.
    static std::map<QString, Function> functions;
    return functions;
}

const Json *member(const Json &args, const char *key)
{
    const auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}
} // namespace

Registration::Registration(const char *name, Function function)
{
    // Assignment, not insertion: a second registration under the same name replaces the first.
    registry()[QString::fromLatin1(name)] = std::move(function);
}

const Function *find(const QString &name)
{
    const auto it = registry().find(name);
    return it == registry().end() ? nullptr : &it->second;
}

QStringList names()
{
    QStringList out;
    for (const auto &[name, function] : registry())
        out.append(name);
    return out;
}

QString requireText(const Json &args, const char *key)
{
    const Json *value = member(args, key);
    if (!value || !value->is_string())
        throw ArgumentError(QStringLiteral("\"%1\" must be a text").arg(QLatin1String(key)));
    return JsonCodec::toQString(*value);
}

std::optional<QString> optionalText(const Json &args, const char *key)
{
    const Json *value = member(args, key);
    if (!value || value->is_null())
        return std::nullopt;
    return requireText(args, key);
}

Timestamp requireTime(const Json &args, const char *key)
{
    const Json *value = member(args, key);
    // A fractional number such as 1.5 matches neither branch and ends in the error below.
    if (value && value->is_number_integer())
        return Timestamp::fromMillis(value->get<qint64>(), true);
    if (value && value->is_string()) {
        if (const auto time = Timestamp::tryParse(JsonCodec::toQString(*value)))
            return *time;
    }
    throw ArgumentError(QStringLiteral("\"%1\" must be an ISO-8601 time or milliseconds since the epoch").arg(QLatin1String(key)));
}

} // namespace DevtoolFn
