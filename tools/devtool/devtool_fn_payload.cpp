#include "devtool_fn_registry.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/oskel/oskel_retry_after.h"
#include "core/relay/relay_client.h"
#include "core/relay/relay_release_gate.h"

// The relay payload, the Retry-After delay and the release gate.
namespace {

Json decodeResult(const RelayDecodeResult &result)
{
    return Json{{"message", result.message ? RelayClient::payloadMapForMessage(*result.message) : Json(nullptr)},
                {"encrypted", result.encrypted}};
}

bool optionalFlag(const Json &args, const char *key)
{
    const auto it = args.find(key);
    if (it == args.end() || it->is_null())
        return false;
    if (!it->is_boolean())
        throw ArgumentError(QStringLiteral("\"%1\" must be a boolean").arg(QLatin1String(key)));
    return it->get<bool>();
}

// {"payload": <payload map>, "directRecipient"?} -> the padded text.
const DevtoolFn::Registration encode("encodePaddedClearPayload", [](const Json &args) -> Json {
    const auto payload = args.find("payload");
    if (payload == args.end())
        throw ArgumentError(QStringLiteral("\"payload\" is missing"));
    const std::optional<RelayMessage> message = RelayClient::relayMessageFromPayloadMap(*payload);
    if (!message)
        throw FormatError(QStringLiteral("The payload is refused."));
    const QByteArray bytes =
        RelayClient::encodePaddedClearPayloadBytes(*message, DevtoolFn::optionalText(args, "directRecipient"));
    return Json(bytes.toStdString());
});

// {"text", "fallbackTime", "fallbackMessageId", "encrypted"?}
const DevtoolFn::Registration decodeText("decodeClearPayload", [](const Json &args) -> Json {
    return decodeResult(RelayClient::decodeClearPayloadString(DevtoolFn::requireText(args, "text"),
                                                              DevtoolFn::requireTime(args, "fallbackTime"),
                                                              DevtoolFn::requireText(args, "fallbackMessageId"),
                                                              optionalFlag(args, "encrypted")));
});

// {"bytesB64", "fallbackTime", "fallbackMessageId"}
const DevtoolFn::Registration decodeBytes("decodePayloadBytes", [](const Json &args) -> Json {
    SecretBuffer bytes(Bytes::fromBase64(DevtoolFn::requireText(args, "bytesB64")));
    return decodeResult(RelayClient::decodePayloadBytes(bytes.bytes(), DevtoolFn::requireTime(args, "fallbackTime"),
                                                        DevtoolFn::requireText(args, "fallbackMessageId")));
});

// {"header", "now"} -> milliseconds or null.
const DevtoolFn::Registration retryAfter("retryAfter", [](const Json &args) -> Json {
    const std::optional<qint64> delay =
        retryAfterDelayMs(DevtoolFn::optionalText(args, "header"), DevtoolFn::requireTime(args, "now"));
    return delay ? Json(*delay) : Json(nullptr);
});

// {"credential"} -> null, or the gate's refusal.
const DevtoolFn::Registration releaseGate("relayReleaseGate", [](const Json &args) -> Json {
    RelayReleaseGate(DevtoolFn::optionalText(args, "credential").value_or(QString())).enforceForCurrentBuild();
    return Json(nullptr);
});

} // namespace
