#include "devtool.h"
#include "devtool_storage.h"

#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_platform_storage.h"
#include "core/security/local_data_protection.h"
#include "main/app_context.h"

#include <QStringDecoder>

namespace {

// history-write PREFKEY (stdin: the clear text): stored sealed through the
// history preferences.
const Devtool::Registration historyWrite(
    "history-write", "history-write PREFKEY  (stdin: text)", [](QStringList args) -> QCoro::Task<Json> {
        if (args.size() != 1)
            Devtool::throwUsage(QStringLiteral("history-write PREFKEY  (stdin: text)"));
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString value = decoder.decode(Devtool::readStdin());
        if (decoder.hasError())
            throw FormatError(QStringLiteral("Invalid UTF-8 data."));
        co_await Devtool::openStorage();
        Preferences &prefs = Devtool::context().preferences();
        if (!co_await Devtool::context().localDataProtection().writePreference(prefs, args.at(0), value))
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
