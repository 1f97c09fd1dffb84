// The profile QR scan screen for `oskel-devtool ui`.
#include "main/app_context.h"
#include "main/screen_factory.h"
#include "screens/contacts/profile_qr_scan_screen.h"
#include "ui_run.h"
#include "ui_views.h"

#include <QVariantMap>

using DevtoolUi::UiRun;

namespace {

// What the screen closes with in add-contact mode, as the run's result.
QVariantMap payloadRecord(const ProfileQrPayload &payload)
{
    // The link belongs to the payload and is only read here, while the payload is alive.
    const ParsedContactLink &link = payload.link();
    QVariantMap record;
    record.insert(QStringLiteral("contactId"), payload.contactId());
    record.insert(QStringLiteral("displayName"), payload.displayName());
    record.insert(QStringLiteral("shortContactId"), payload.shortContactId());
    // A missing user or device id is stored as an invalid QVariant, so the key is present in every
    // record and a reader can tell "not given" from an empty text.
    record.insert(QStringLiteral("userId"), link.userId ? QVariant(*link.userId) : QVariant());
    record.insert(QStringLiteral("deviceId"), link.deviceId ? QVariant(*link.deviceId) : QVariant());
    record.insert(QStringLiteral("relayResolved"), link.relayResolved);
    return record;
}

// Runs at program start and lets a QVariant holding a ProfileQrPayload be converted to a
// QVariantMap. The constant exists only to make the call happen.
[[maybe_unused]] const bool converterRegistered = QMetaType::registerConverter<ProfileQrPayload, QVariantMap>(payloadRecord);

const DevtoolUi::ViewRegistration profileQrScan({
    .name = QStringLiteral("ProfileQrScanScreen"),
    .inputs = {QStringLiteral("forAddContact")},
    .page = [](UiRun &run, const Json &input) -> QWidget * {
        const auto it = input.find("forAddContact");
        // Anything but a true boolean, including null or the text "true", counts as false and does
        // not throw.
        const bool forAddContact = it != input.end() && it->is_boolean() && it->get<bool>();
        return new ProfileQrScanScreen(ScreenFactory(run.context()).profileQrScanServices(), forAddContact);
    },
    .open = {},
    .root = {},
});

} // namespace
