#include "devtool_fn_registry.h"

#include "core/bytes.h"
#include "state/profile_photo_codec.h"

// The one photo form profiles and contacts share.
namespace {

// {"bytesB64": an image} -> the normalised JPEG as base64.
const DevtoolFn::Registration profilePhotoNormalize("profilePhotoNormalize", [](const Json &args) -> Json {
    const QByteArray bytes = Bytes::fromBase64NonSecret(DevtoolFn::requireText(args, "bytesB64"));
    return JsonCodec::str(Bytes::toBase64NonSecret(ProfilePhotoCodec::normalize(bytes)));
});

} // namespace
