#include "devtool_fn_registry.h"

#include "core/errors.h"
#include "core/messages/message_details_text.h"

// The texts of a message's details.
namespace {

// {"time": ISO} -> the exact time in this device's zone.
const DevtoolFn::Registration exactTime("exactMessageTime", [](const Json &args) -> Json {
    return Json(exactMessageTime(DevtoolFn::requireTime(args, "time")).toStdString());
});

// {"error": text or null} -> the sentence.
const DevtoolFn::Registration failure("messageFailureExplanation", [](const Json &args) -> Json {
    if (!args.contains("error"))
        throw ArgumentError(QStringLiteral("\"error\" is missing"));
    return Json(messageFailureExplanation(DevtoolFn::optionalText(args, "error")).toStdString());
});

} // namespace
