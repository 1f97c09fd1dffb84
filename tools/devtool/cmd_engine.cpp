/*
 * Lets a developer run a single engine operation from the command line. The registered command
 * decodes its second argument as JSON and passes it with the method name to callOperation(), which
 * compares the name with a fixed list, reads the fields that operation needs and awaits the
 * matching bridge call. Results come back as JSON and are wrapped under "result"; operations
 * without a value give null there.
 */
#include "devtool.h"

#include "core/oskel/desktop_oskel_helper_bridge.h"
#include "main/app_context.h"

namespace {

// Runs the named operation with arguments read from JSON, as its callers would.
QCoro::Task<Json> callOperation(QString method, Json args)
{
    // The readers below look fields up by key, so an array or a bare value is refused before any
    // of them runs.
    if (!args.is_object())
        throw ArgumentError(QStringLiteral("The arguments must be a JSON object"));
    DesktopOskelHelperBridge &bridge = Devtool::context().desktopOskelHelperBridge();
    // The readers capture args by reference. That holds across each co_await because args is a
    // by-value parameter and so lives in the coroutine frame until the operation ends.
    const auto address = [&](const char *key) { return OskelAddress::fromJson(OskelJson::readObject(args, key)); };
    const auto bytes = [&](const char *key) {
        QByteArray out;
        for (const Json &value : OskelJson::readList(args, key)) {
            // The type is tested first, so get() never meets a string or a fraction: 255 passes,
            // while 256, -1 and 1.0 are refused.
            if (!value.is_number_integer() || value.get<qint64>() < 0 || value.get<qint64>() > 255)
                throw ArgumentError(QStringLiteral("Byte lists hold numbers 0 to 255"));
            // The cast keeps the bit pattern even where char is signed: 200 is stored as byte
            // 0xC8.
            out.append(char(value.get<int>()));
        }
        return out;
    };
    const auto text = [&](const char *key) { return OskelJson::readText(args, key); };
    const auto integer = [&](const char *key) { return OskelJson::readInteger(args, key); };

    if (method == QLatin1String("getOrCreateIdentity"))
        co_return (co_await bridge.getOrCreateIdentity(text("userId"), integer("deviceId"))).toJson();
    if (method == QLatin1String("generatePreKeyUpload"))
        co_return (co_await bridge.generatePreKeyUpload(text("userId"), integer("deviceId"), integer("oneTimePreKeyCount"))).toJson();
    // The bridge call yields no value here, so the null Json only says that it finished without
    // throwing.
    if (method == QLatin1String("processPreKeyBundle")) {
        co_await bridge.processPreKeyBundle(address("localAddress"), OskelPreKeyBundle::fromJson(OskelJson::readObject(args, "bundle")));
        co_return Json();
    }
    if (method == QLatin1String("encrypt"))
        co_return (co_await bridge.encrypt(address("localAddress"), address("destination"), bytes("plaintext"))).toJson();
    if (method == QLatin1String("decrypt")) {
        // The decrypted content arrives as a list of integers and is printed as a JSON array of
        // numbers, the same shape that "plaintext" takes for encrypt, so one call's output can be
        // compared with the other's input.
        const QList<qint64> values = co_await bridge.decrypt(address("localAddress"),
                                                            OskelInboundEnvelope::fromJson(OskelJson::readObject(args, "envelope")));
        Json list = Json::array();
        for (const qint64 value : values)
            list.push_back(value);
        co_return list;
    }
    if (method == QLatin1String("generateFingerprint"))
        co_return (co_await bridge.generateFingerprint(address("localAddress"),
                                                       OskelDeviceIdentity::fromJson(OskelJson::readObject(args, "remoteIdentity"))))
            .toJson();
    if (method == QLatin1String("requireRemoteIdentity")) {
        co_await bridge.requireRemoteIdentity(address("localAddress"), address("remoteAddress"), text("identityPublicKeyB64"));
        co_return Json();
    }
    if (method == QLatin1String("archiveSession")) {
        co_await bridge.archiveSession(address("localAddress"), address("remoteAddress"));
        co_return Json();
    }
    if (method == QLatin1String("createIdentityBootstrapProof"))
        co_return JsonCodec::str(co_await bridge.createIdentityBootstrapProof(text("userId"), integer("deviceId"),
                                                                              text("serverPublicKeyB64"), bytes("transcript")));
    if (method == QLatin1String("exportState"))
        co_return co_await bridge.exportState();
    if (method == QLatin1String("importState")) {
        co_await bridge.importState(OskelJson::readObject(args, "state"));
        co_return Json();
    }
    if (method == QLatin1String("validateImportState")) {
        co_await bridge.validateImportState(OskelJson::readObject(args, "state"));
        co_return Json();
    }
    if (method == QLatin1String("reset")) {
        co_await bridge.reset();
        co_return Json();
    }
    // Reached only when no name matched, since each branch above returns; names are compared
    // exactly, including case.
    throw ArgumentError(QStringLiteral("Unknown engine operation: ") + method);
}

// engine-call METHOD JSON_ARGS: one engine operation through the real bridge,
// client and helper; prints {"result": ...}.
const Devtool::Registration engineCall(
    "engine-call", "engine-call METHOD JSON_ARGS", [](QStringList args) -> QCoro::Task<Json> {
        if (args.size() != 2)
            Devtool::throwUsage(QStringLiteral("engine-call METHOD JSON_ARGS"));
        // Decoded before the operation starts, so malformed JSON never reaches the bridge.
        const Json callArgs = JsonCodec::decode(args.at(1));
        Json result = co_await callOperation(args.at(0), callArgs);
        co_return Json{{"result", std::move(result)}};
    });

} // namespace
