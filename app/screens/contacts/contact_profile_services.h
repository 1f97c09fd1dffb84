#pragma once

#include "core/oskel/oskel_models.h"
#include "core/oskel/oskel_relay_records.h"
#include "main/screen_factory.h"
#include "platform/file_picker.h"

#include <QCoro/QCoroTask>
#include <functional>
#include <optional>

class CallPolicyStore;
class ChatStore;
class ContactPhotoStore;
class ContactsStore;
class OskelGroupTrustStore;
class OskelVerificationStore;
class SecurityStore;

// Where the device section of a contact's profile gets its devices, its
// safety numbers and its trust records.
struct ContactDeviceSources
{
    // The relay directory of a user; none on any failure.
    using Directory = std::function<QCoro::Task<std::optional<OskelDevicesResponse>>(QString userId)>;
    // The engine's safety number between this device and a peer's.
    using Fingerprints = std::function<QCoro::Task<OskelFingerprint>(OskelAddress local, OskelDeviceIdentity remote)>;

    Directory fetchDevices;
    Fingerprints generateFingerprint;
    // This device's registered address, read when asked.
    std::function<std::optional<OskelAddress>()> localAddress;
    OskelVerificationStore *verification = nullptr;
};

// What a contact's profile works with: the contact, chat and photo stores,
// the group approvals and call rules it switches, the device sources, the
// security store that holds the automatic lock off while a photo is picked,
// the file picker and the factory of the cards it opens.
// `ScreenFactory::contactProfileServices` gives the application's.
struct ContactProfileServices
{
    explicit ContactProfileServices(ScreenFactory factory) : screens(factory) { }

    ScreenFactory screens;
    ContactsStore *contacts = nullptr;
    ChatStore *chats = nullptr;
    ContactPhotoStore *contactPhotos = nullptr;
    SecurityStore *security = nullptr;
    OskelGroupTrustStore *groupTrust = nullptr;
    CallPolicyStore *callPolicy = nullptr;
    ContactDeviceSources devices;
    FilePicker pickFile;
};
