#include "devtool.h"
#include "devtool_storage.h"

#include "core/preferences/preferences.h"
#include "core/recovery/oskel_platform_storage.h"
#include "core/store/set_aside.h"

namespace {

// recovered-values: the damaged stored values the stores have kept aside,
// in the preferences and in the secure storage: each with its own key, the
// side key it is kept under and the size of the kept value in bytes.
const Devtool::Registration recoveredValues(
    "recovered-values", "recovered-values", [](QStringList args) -> QCoro::Task<Json> {
        if (!args.isEmpty())
            Devtool::throwUsage(QStringLiteral("recovered-values"));
        co_await Devtool::openStorage();
        Json values = Json::array();
        for (const SetAside::Copy &copy : co_await SetAside::list(Devtool::context().preferences(), Devtool::context().secureStorageService())) {
            Json value = Json::object();
            value["key"] = JsonCodec::str(copy.key);
            value["setAsideAs"] = JsonCodec::str(copy.setAsideAs);
            value["bytes"] = qint64(copy.bytes);
            values.push_back(std::move(value));
        }
        Json out = Json::object();
        out["values"] = std::move(values);
        co_return out;
    });

} // namespace
