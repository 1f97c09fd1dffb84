#include "devtool_fn_registry.h"

#include "screens/contacts/contact_device_format.h"

// The texts of a contact's device cards.
namespace {

const DevtoolFn::Registration formatFingerprint("formatFingerprint", [](const Json &a) -> Json {
    return JsonCodec::str(ContactDeviceFormat::formatFingerprint(DevtoolFn::requireText(a, "text")));
});

// "time": local ISO-8601 (a zone or "Z" is read as that moment).
const DevtoolFn::Registration formatVerifiedAt("formatVerifiedAt", [](const Json &a) -> Json {
    return JsonCodec::str(ContactDeviceFormat::formatVerifiedAt(DevtoolFn::requireTime(a, "time")));
});

const DevtoolFn::Registration shortIdentityKey("shortIdentityKey", [](const Json &a) -> Json {
    return JsonCodec::str(ContactDeviceFormat::shortIdentityKey(DevtoolFn::requireText(a, "key")));
});

} // namespace
