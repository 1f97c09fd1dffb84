#pragma once

#include "core/oskel/oskel_models.h"
#include "core/oskel/oskel_relay_records.h"
#include "core/oskel/parsed_contact_link.h"

#include <QCoro/QCoroTask>
#include <functional>
#include <optional>

class OskelBridge;
class OskelPeerStore;
class OskelVerificationStore;

// Trust in a peer device without a safety-number comparison: a direct grant
// recorded when the user opens a contact invite link that names a device or
// accepts a message request, checked against the key the relay's directory
// lists and, for links, against the key commitment the link carries. Also
// binds this device's key commitment into the invite links it publishes.
//
// Key commitment: base64url without padding of the SHA-256 of the compact
// JSON ["oskel-contact-key-v1", userId, deviceId, base64 of the 33-byte
// identity key] (43 characters).
class DirectDeviceApproval
{
public:
    // The relay's device directory of a user (none when it cannot be read).
    using DeviceDirectory = std::function<QCoro::Task<std::optional<OskelDevicesResponse>>(QString userId)>;
    // This device's registered address, and the registration that sets it.
    struct LocalDevice
    {
        std::function<std::optional<OskelAddress>()> localAddress;
        std::function<QCoro::Task<bool>()> ensureReady;
    };

    DirectDeviceApproval(OskelBridge &bridge, OskelVerificationStore &verification, OskelPeerStore &peers,
                         DeviceDirectory directory, LocalDevice local);
    DirectDeviceApproval(const DirectDeviceApproval &) = delete;
    DirectDeviceApproval &operator=(const DirectDeviceApproval &) = delete;

    // FormatError "Invalid device key" unless the key is 33 bytes starting
    // with 5; an undecodable key fails with the decoder's FormatError.
    static QString commitment(const OskelDeviceIdentity &identity);
    // This device's address, after registering it when it has none yet.
    QCoro::Task<std::optional<OskelAddress>> readyLocal();
    // The one device of the address that the relay's directory lists.
    QCoro::Task<OskelDeviceIdentity> lookup(OskelAddress address);
    // Records a direct grant for the identity after pinning its key, and
    // caches its address for the contact.
    QCoro::Task<void> approve(OskelDeviceIdentity identity, OskelAddress localAddress,
                              std::optional<QString> expectedCommitment = std::nullopt);
    // Approves the device a resolved contact link names; does nothing for a
    // link that was not resolved through the contact-invite service.
    QCoro::Task<void> acceptInvite(ParsedContactLink link);
    // The link with its fragment replaced by "ok1." and this device's
    // commitment.
    QCoro::Task<QString> bindOwnLink(QString link, OskelAddress localAddress);

private:
    OskelBridge &m_bridge;
    OskelVerificationStore &m_verification;
    OskelPeerStore &m_peers;
    DeviceDirectory m_directory;
    LocalDevice m_local;
};
