/*
 * Exposes the building of local trust keys and of a device's key commitment as two named
 * functions. The first chooses the library call by the text in "kind", the second parses an
 * identity object and hands it on. Bad arguments throw ArgumentError before any key is built.
 */
#include "devtool_fn_registry.h"

#include "core/errors.h"
#include "core/oskel/direct_device_approval.h"
#include "core/oskel/oskel_local_trust.h"

// The keys of local trust records and the key commitment of a device, with
// their arguments named as the library names them.
namespace {

qint64 integer(const Json &args, const char *key)
{
    const auto it = args.find(key);
    if (it == args.end() || !it->is_number_integer())
        throw ArgumentError(QStringLiteral("Missing integer argument \"%1\".").arg(QString::fromLatin1(key)));
    return it->get<std::int64_t>();
}

// Only the arguments of the chosen kind are read. For example, {"kind": "device", "userId": "u1",
// "deviceId": 2} calls device("u1", 2) and ignores a stray "chatId".
const DevtoolFn::Registration trustKey("trustKey", [](const Json &a) -> Json {
    const QString kind = DevtoolFn::requireText(a, "kind");
    if (kind == QLatin1String("device"))
        return JsonCodec::str(OskelLocalTrust::device(DevtoolFn::requireText(a, "userId"), integer(a, "deviceId")));
    if (kind == QLatin1String("direct"))
        return JsonCodec::str(OskelLocalTrust::direct(DevtoolFn::requireText(a, "userId"), integer(a, "deviceId")));
    if (kind == QLatin1String("group"))
        return JsonCodec::str(OskelLocalTrust::group(DevtoolFn::requireText(a, "localUserId"),
                                                     DevtoolFn::requireText(a, "chatId"),
                                                     integer(a, "chatCreatedAtMicros"),
                                                     DevtoolFn::requireText(a, "memberUserId")));
    // Kinds are compared exactly, so "Device" with a capital also ends here.
    throw ArgumentError(QStringLiteral("Unknown trust key kind: ") + kind);
});

const DevtoolFn::Registration keyCommitment("keyCommitment", [](const Json &a) -> Json {
    const auto it = a.find("identity");
    // Only the outer shape is checked here; the object's members are left to fromJson.
    if (it == a.end() || !it->is_object())
        throw ArgumentError(QStringLiteral("Missing object argument \"identity\"."));
    return JsonCodec::str(DirectDeviceApproval::commitment(OskelDeviceIdentity::fromJson(*it)));
});

} // namespace
