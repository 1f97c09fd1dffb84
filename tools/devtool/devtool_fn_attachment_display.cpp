#include "devtool_fn_registry.h"

#include "core/errors.h"
#include "core/ui/media_text.h"

#include <cmath>

// How the conversation writes an attachment's size and a video's duration.
namespace {

double requireNumber(const Json &args, const char *key)
{
    const auto it = args.find(key);
    if (it == args.end() || !it->is_number() || !std::isfinite(it->get<double>()))
        throw ArgumentError(QStringLiteral("\"%1\" must be a number").arg(QLatin1String(key)));
    return it->get<double>();
}

// {"bytes"} -> "", "5.0 B", "1.5 KB", "20 KB", ... (whole bytes; a fraction is cut).
const DevtoolFn::Registration formatBytes("formatBytes", [](const Json &args) -> Json {
    const double bytes = requireNumber(args, "bytes");
    if (std::fabs(bytes) > 9.0e18)
        throw ArgumentError(QStringLiteral("\"bytes\" is out of range"));
    return JsonCodec::str(MediaText::formatBytes(qint64(bytes)));
});

// {"seconds"} -> "m:ss" under an hour, else "h:mm:ss".
const DevtoolFn::Registration formatMediaDuration("formatMediaDuration", [](const Json &args) -> Json {
    const double seconds = requireNumber(args, "seconds");
    if (std::fabs(seconds) > 9.0e15)
        throw ArgumentError(QStringLiteral("\"seconds\" is out of range"));
    return JsonCodec::str(MediaText::formatMediaDuration(qint64(std::floor(seconds * 1000))));
});

} // namespace
