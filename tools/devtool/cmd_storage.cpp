#include "devtool.h"
#include "devtool_storage.h"

#include "core/preferences/preferences.h"
#include "core/recovery/oskel_non_roaming_preferences_store.h"
#include "core/recovery/oskel_platform_storage.h"

namespace {

// storage-init: the start's storage set-up, then the directories it uses.
const Devtool::Registration storageInit(
    "storage-init", "storage-init", [](QStringList) -> QCoro::Task<Json> {
        co_await Devtool::openStorage();
        const OskelPlatformStorage &storage = Devtool::context().platformStorage();
        Json out = Json::object();
        out["root"] = JsonCodec::str(storage.rootDirectory());
        out["support"] = JsonCodec::str(storage.supportDirectory());
        out["cache"] = JsonCodec::str(storage.cacheDirectory());
        out["temporary"] = JsonCodec::str(storage.temporaryDirectory());
        co_return out;
    });

// prefs-get KEY: the stored value of a preference (key without the file's
// prefix), or null.
const Devtool::Registration prefsGet(
    "prefs-get", "prefs-get KEY", [](QStringList args) -> QCoro::Task<Json> {
        if (args.size() != 1)
            Devtool::throwUsage(QStringLiteral("prefs-get KEY"));
        co_await Devtool::openStorage();
        const auto value = Devtool::context().preferences().get(args.at(0));
        Json out = Json::object();
        out["value"] = value ? OskelNonRoamingPreferencesStore::valueToJson(*value) : Json(nullptr);
        co_return out;
    });

// prefs-set KEY JSON: stores one preference; a value of another kind than
// true/false, integer, real, text or array of texts is not saved.
const Devtool::Registration prefsSet(
    "prefs-set", "prefs-set KEY JSON", [](QStringList args) -> QCoro::Task<Json> {
        if (args.size() != 2)
            Devtool::throwUsage(QStringLiteral("prefs-set KEY JSON"));
        const auto value = OskelNonRoamingPreferencesStore::valueFromJson(JsonCodec::decode(args.at(1)));
        co_await Devtool::openStorage();
        bool saved = false;
        if (value)
            saved = co_await Devtool::context().preferences().set(args.at(0), *value);
        Json out = Json::object();
        out["saved"] = saved;
        co_return out;
    });

} // namespace
