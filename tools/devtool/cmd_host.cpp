/*
 * Registers commands that call the host's key and shell channels and print the replies as JSON.
 * Each one creates a HostChannels, sends one method call over its messenger and converts the CBOR
 * reply with toJson(). Where the user supplies JSON arguments, fromJson() makes the opposite
 * conversion first.
 */
#include "devtool.h"
#include "devtool_host.h"

#include "core/channels/method_channel.h"
#include "core/errors.h"
#include "relay_auth_key_channel.h"
#include "shell_channel.h"

#include <QCborArray>
#include <QCborMap>

// The host program's two channels, reached exactly as the application
// reaches them: the same handlers registered on the in-process messenger,
// called through a method channel. No window exists here, so the shell only
// stores an unread count.
namespace {

// Converts recursively, keeping integers and doubles apart. Null, undefined and any type without a
// branch, such as a byte array, come out as JSON null.
Json toJson(const QCborValue &value)
{
    if (value.isBool())
        return Json(value.toBool());
    if (value.isInteger())
        return Json(value.toInteger());
    if (value.isDouble())
        return Json(value.toDouble());
    if (value.isString())
        return JsonCodec::str(value.toString());
    if (value.isArray()) {
        Json out = Json::array();
        for (const QCborValue &item : value.toArray())
            out.push_back(toJson(item));
        return out;
    }
    // Keys are expected to be strings, because toString() gives an empty string for a key of
    // another type.
    if (value.isMap()) {
        Json out = Json::object();
        const QCborMap map = value.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            out[it.key().toString().toStdString()] = toJson(it.value());
        return out;
    }
    return Json(nullptr);
}

// The counterpart of toJson() for arguments: {"count": 2} becomes a map holding an integer,
// whereas 2.0 becomes a double. Whatever matches no branch, JSON null included, is sent as CBOR
// null.
QCborValue fromJson(const Json &value)
{
    if (value.is_boolean())
        return QCborValue(value.get<bool>());
    if (value.is_number_integer())
        return QCborValue(qint64(value.get<std::int64_t>()));
    if (value.is_number_float())
        return QCborValue(value.get<double>());
    if (value.is_string())
        return QCborValue(JsonCodec::toQString(value));
    if (value.is_array()) {
        QCborArray out;
        for (const Json &item : value)
            out.append(fromJson(item));
        return out;
    }
    if (value.is_object()) {
        QCborMap out;
        for (auto it = value.begin(); it != value.end(); ++it)
            out.insert(QString::fromStdString(it.key()), fromJson(it.value()));
        return out;
    }
    return QCborValue(QCborValue::Null);
}

const Devtool::Registration keyGet("host-key-get", "host-key-get", [](QStringList args) -> QCoro::Task<Json> {
    if (!args.isEmpty())
        Devtool::throwUsage(QStringLiteral("host-key-get"));
    // A named local of the coroutine, so the messenger it provides is still there when the awaited
    // reply arrives; the other two commands depend on this as well.
    Devtool::HostChannels host;
    const QCborValue result = co_await MethodChannel(RelayAuthKeyChannel::kName, host.messenger)
                                   .invokeMethod(QStringLiteral("getOrCreateKey"));
    // The reply is printed in whatever shape the handler gave it, without a wrapping object.
    co_return toJson(result);
});

const Devtool::Registration keySign("host-key-sign", "host-key-sign TRANSCRIPT_B64", [](QStringList args) -> QCoro::Task<Json> {
    if (args.size() != 1)
        Devtool::throwUsage(QStringLiteral("host-key-sign TRANSCRIPT_B64"));
    Devtool::HostChannels host;
    QCborMap arguments;
    // The transcript is passed on as the text given; nothing here decodes the base64.
    arguments.insert(QStringLiteral("transcriptB64"), args.first());
    const QCborValue result = co_await MethodChannel(RelayAuthKeyChannel::kName, host.messenger)
                                   .invokeMethod(QStringLiteral("sign"), arguments);
    Json out = Json::object();
    out["signatureB64"] = toJson(result);
    co_return out;
});

const Devtool::Registration shellCall("shell-call", "shell-call METHOD JSON_ARGS", [](QStringList args) -> QCoro::Task<Json> {
    if (args.size() != 2)
        Devtool::throwUsage(QStringLiteral("shell-call METHOD JSON_ARGS"));
    // Any JSON value is accepted, not just an object, so a method without arguments can be called
    // with null. Decoding comes before the host is created, so malformed text fails without a
    // channel call.
    const QCborValue arguments = fromJson(JsonCodec::decode(args.at(1)));
    Devtool::HostChannels host;
    const QCborValue result = co_await MethodChannel(ShellChannel::kName, host.messenger)
                                   .invokeMethod(args.at(0), arguments);
    co_return toJson(result);
});

} // namespace
