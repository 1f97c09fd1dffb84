#include "devtool_fn_registry.h"

#include "core/attachments/attachment_content_policy.h"
#include "core/attachments/attachment_limits.h"
#include "core/attachments/attachment_storage_policy.h"
#include "core/bytes.h"
#include "core/errors.h"

// The attachment identifiers, limits and content checks.
namespace {

QByteArray bytesArgument(const Json &args, const char *key)
{
    try {
        return Bytes::fromBase64NonSecret(DevtoolFn::requireText(args, key));
    } catch (const FormatError &) {
        throw ArgumentError(QStringLiteral("\"%1\" is not base64").arg(QLatin1String(key)));
    }
}

Json bytesResult(const QByteArray &bytes)
{
    return JsonCodec::str(Bytes::toBase64NonSecret(bytes));
}

// {"identifier"} -> its storage key.
const DevtoolFn::Registration storageKey("storageKeyForProtocolIdentifier", [](const Json &args) -> Json {
    return JsonCodec::str(AttachmentStoragePolicy::storageKeyForProtocolIdentifier(DevtoolFn::requireText(args, "identifier")));
});

// {"namespace", "value"} -> the application key.
const DevtoolFn::Registration applicationKey("applicationControlledKey", [](const Json &args) -> Json {
    return JsonCodec::str(AttachmentStoragePolicy::applicationControlledKey(DevtoolFn::requireText(args, "namespace"),
                                                                            DevtoolFn::requireText(args, "value")));
});

// {"mime" (optional)} -> the extension the store writes for it.
const DevtoolFn::Registration extension("trustedExtensionForMime", [](const Json &args) -> Json {
    return JsonCodec::str(AttachmentStoragePolicy::trustedExtensionForMime(DevtoolFn::optionalText(args, "mime")));
});

// {"text"} -> the key bytes as base64.
const DevtoolFn::Registration attachmentKey("decodeAttachmentKey", [](const Json &args) -> Json {
    QByteArray key = AttachmentLimits::decodeAttachmentKey(DevtoolFn::requireText(args, "text"));
    const Json result = bytesResult(key);
    Bytes::wipe(key);
    return result;
});

// {"text"} -> the chunk bytes as base64.
const DevtoolFn::Registration chunk("decodeChunk", [](const Json &args) -> Json {
    return bytesResult(AttachmentLimits::decodeChunk(DevtoolFn::requireText(args, "text")));
});

// {"text"} -> the voice bytes as base64.
const DevtoolFn::Registration voice("decodeVoice", [](const Json &args) -> Json {
    return bytesResult(AttachmentLimits::decodeVoice(DevtoolFn::requireText(args, "text")));
});

// {"bytesB64", "mime"} -> {"mime", "previewable"}.
const DevtoolFn::Registration inspectAttachment("inspectAttachment", [](const Json &args) -> Json {
    const AttachmentContentInspection found =
        AttachmentContentPolicy::inspectAttachment(bytesArgument(args, "bytesB64"), DevtoolFn::optionalText(args, "mime"));
    return Json{{"mime", JsonCodec::str(found.mime)}, {"previewable", found.previewable}};
});

// {"bytesB64", "mime"} -> the detected voice type.
const DevtoolFn::Registration inspectVoice("inspectVoice", [](const Json &args) -> Json {
    return JsonCodec::str(
        AttachmentContentPolicy::inspectVoice(bytesArgument(args, "bytesB64"), DevtoolFn::optionalText(args, "mime")));
});

// {"now", "firstAttempt" (optional), "attempts"} -> whether one more media
// send may be tried.
const DevtoolFn::Registration retry("mediaRetryAllowed", [](const Json &args) -> Json {
    const auto attempts = args.find("attempts");
    if (attempts == args.end() || !attempts->is_number_integer())
        throw ArgumentError(QStringLiteral("\"attempts\" must be an integer"));
    std::optional<Timestamp> first;
    if (args.contains("firstAttempt") && !args["firstAttempt"].is_null())
        first = DevtoolFn::requireTime(args, "firstAttempt");
    return AttachmentLimits::mediaRetryAllowed(DevtoolFn::requireTime(args, "now"), first, attempts->get<qint64>());
});

} // namespace
