#include "devtool.h"

#include "core/oskel/desktop_oskel_helper_bridge.h"

namespace {

// engine-call METHOD JSON_ARGS: one engine operation through the real bridge,
// client and helper; prints {"result": ...}.
const Devtool::Registration engineCall(
    "engine-call", "engine-call METHOD JSON_ARGS", [](QStringList args) -> QCoro::Task<Json> {
        if (args.size() != 2)
            Devtool::throwUsage(QStringLiteral("engine-call METHOD JSON_ARGS"));
        const Json callArgs = JsonCodec::decode(args.at(1));
        Json result = co_await DesktopOskelHelperBridge::call(args.at(0), callArgs);
        co_return Json{{"result", std::move(result)}};
    });

} // namespace
