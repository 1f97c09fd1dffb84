#pragma once

#include "core/json/json_codec.h"
#include "core/timestamp.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// Pure functions of the library that `oskel-devtool fn <name>` calls: each
// takes one JSON object of named arguments and returns the JSON result. A
// file registers its functions with static Registrations; a thrown failure
// becomes the devtool's error output.
namespace DevtoolFn {

using Function = std::function<Json(const Json &args)>;

struct Registration
{
    Registration(const char *name, Function function);
};

// The function registered under `name`, or null.
const Function *find(const QString &name);
QStringList names();

// Argument readers: a missing or mistyped argument throws ArgumentError.
QString requireText(const Json &args, const char *key);
// A text when given and not null.
std::optional<QString> optionalText(const Json &args, const char *key);
// An ISO-8601 text or whole milliseconds since the epoch (UTC).
Timestamp requireTime(const Json &args, const char *key);

} // namespace DevtoolFn
