#pragma once

#include "core/oskel/contact_invite_client.h"
#include "core/oskel/oskel_models.h"
#include "platform/file_picker.h"
#include "screens/contacts/profile_qr_scanner_panel.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class ContactPhotoStore;
class IdentityStore;
class Preferences;
class ScreenCaptureProtection;
class SecurityStore;

// What the seal side of the own profile works with: this device's
// registered address, its registration, the binding of a link to this
// device's key, the relay's seal creation and its last failure.
struct ProfileSealServices
{
    std::function<std::optional<OskelAddress>()> localAddress;
    // This device's address after registering it when needed; fails when
    // the registration fails.
    std::function<QCoro::Task<std::optional<OskelAddress>>()> readyLocal;
    // The link with its fragment replaced by this device's key commitment.
    std::function<QCoro::Task<QString>(QString link, OskelAddress address)> bindOwnLink;
    std::function<QCoro::Task<std::optional<ContactInvite>>(QString userId, QString displayName, std::optional<qint64> deviceId)>
        createInvite;
    std::function<std::optional<ContactInviteFailureCategory>()> lastCreateFailure;
};

// What the own profile screen works with: the identity it shows and edits,
// the screenshot setting and the capture protection that follows it, the
// preferences that keep the last seal, the photo sharing choice, the photo
// pick and its copy into the app's storage, the version to show, the seal's
// relay side and the scanner of the Scan page.
// `ScreenFactory::profileScreenServices` gives the application's.
struct ProfileScreenServices
{
    IdentityStore *identity = nullptr;
    SecurityStore *security = nullptr;
    Preferences *preferences = nullptr;
    ContactPhotoStore *contactPhotos = nullptr;
    ScreenCaptureProtection *captureProtection = nullptr;
    FilePicker pickFile;
    // The normalised copy of the picked photo in the app's storage, or none.
    std::function<QCoro::Task<std::optional<QString>>(QString path)> copyPhotoToAppStorage;
    // The platform's package version (the compiled-in one here); may fail.
    std::function<QString()> packageVersion;
    ProfileSealServices seal;
    ProfileQrScanServices scan;
};
