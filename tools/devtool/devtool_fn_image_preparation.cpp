#include "devtool_fn_registry.h"

#include "core/attachments/image_send_preparation.h"
#include "core/bytes.h"
#include "core/errors.h"

// The image preparation before a photo is sent and the caption sheet's
// thumbnail.
namespace {

QByteArray bytesArgument(const Json &args)
{
    try {
        return Bytes::fromBase64NonSecret(DevtoolFn::requireText(args, "bytesB64"));
    } catch (const FormatError &) {
        throw ArgumentError(QStringLiteral("\"bytesB64\" is not base64"));
    }
}

bool flag(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return false;
    if (!it->is_boolean())
        throw ArgumentError(QStringLiteral("\"policy.%1\" is not a boolean").arg(QLatin1String(key)));
    return it->get<bool>();
}

// {"quality": "original" | "small" | "medium" | "large", "stripMetadata", "wifiOnly"}; absent members take the
// default policy's values.
MediaSendPolicy policyArgument(const Json &args)
{
    const auto it = args.find("policy");
    if (it == args.end() || it->is_null())
        return MediaSendPolicy();
    if (!it->is_object())
        throw ArgumentError(QStringLiteral("\"policy\" is not an object"));
    MediaSendPolicy policy;
    if (const std::optional<QString> quality = DevtoolFn::optionalText(*it, "quality")) {
        policy.quality = mediaQualityPresetFromName(*quality);
        if (mediaQualityPresetName(policy.quality) != quality->trimmed())
            throw ArgumentError(QStringLiteral("\"policy.quality\" is not original, small, medium or large"));
    }
    policy.stripMetadata = flag(*it, "stripMetadata");
    policy.wifiOnly = flag(*it, "wifiOnly");
    return policy;
}

// {"bytesB64", "mime", "policy"} -> {"bytesB64", "mime"}.
const DevtoolFn::Registration prepare("prepareImageForSending", [](const Json &args) -> Json {
    const PreparedImage prepared = ImageSendPreparation::prepareImageForSending(
        bytesArgument(args), DevtoolFn::requireText(args, "mime"), policyArgument(args));
    Json result = Json::object();
    result["bytesB64"] = JsonCodec::str(Bytes::toBase64NonSecret(prepared.bytes));
    result["mime"] = JsonCodec::str(prepared.mime);
    return result;
});

// {"bytesB64", "mime"} -> the PNG as base64, or null.
const DevtoolFn::Registration thumbnail("photoCaptionThumbnail", [](const Json &args) -> Json {
    const std::optional<QByteArray> png =
        ImageSendPreparation::photoCaptionThumbnail(bytesArgument(args), DevtoolFn::requireText(args, "mime"));
    return png ? JsonCodec::str(Bytes::toBase64NonSecret(*png)) : Json(nullptr);
});

} // namespace
