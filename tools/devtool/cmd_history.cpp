#include "devtool.h"
#include "devtool_storage.h"

#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_platform_storage.h"
#include "core/security/local_data_protection.h"
#include "core/strict_utf8.h"
#include "main/app_context.h"

namespace {

// history-write PREFKEY (stdin: the clear text): stored sealed through the
// history preferences.
const Devtool::Registration historyWrite(
    "history-write", "history-write PREFKEY  (stdin: text)", [](QStringList args) -> QCoro::Task<Json> {
        if (args.size() != 1)
            Devtool::throwUsage(QStringLiteral("history-write PREFKEY  (stdin: text)"));
        std::optional<QString> value = StrictUtf8::decode(Devtool::readStdin());
        if (!value)
            throw FormatError(QStringLiteral("Invalid UTF-8 data."));
        // A byte order mark at the start of the input is no part of the value.
        if (value->startsWith(QChar(0xFEFF)))
            value->remove(0, 1);
        co_await Devtool::openStorage();
        Preferences &prefs = Devtool::context().preferences();
        if (!co_await Devtool::context().localDataProtection().writePreference(prefs, args.at(0), *value))
            throw StateError(QStringLiteral("The history value was not saved."));
        co_return Json::object();
    });

// history-read PREFKEY: {"value": the clear text or null}.
const Devtool::Registration historyRead(
    "history-read", "history-read PREFKEY", [](QStringList args) -> QCoro::Task<Json> {
        if (args.size() != 1)
            Devtool::throwUsage(QStringLiteral("history-read PREFKEY"));
        co_await Devtool::openStorage();
        const std::optional<QString> value =
            co_await Devtool::context().localDataProtection().readPreference(Devtool::context().preferences(), args.at(0));
        Json out = Json::object();
        out["value"] = value ? JsonCodec::str(*value) : Json(nullptr);
        co_return out;
    });

} // namespace
