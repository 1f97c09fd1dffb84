/*
 * Approves another user's device by binding its identity key to a commitment, a hash that a link
 * can carry. An accepted invite goes from the expiry check through the local address and the
 * directory lookup to approve, which tests the commitment, any earlier approval and the bridge's
 * answer before it writes to the two stores. Refusals are thrown, so a step that fails ends the
 * approval there. bindOwnLink supplies the other side: it puts the own device's commitment into a
 * link's fragment.
 */
#include "core/oskel/direct_device_approval.h"

#include "core/bytes.h"
#include "core/constant_time.h"
#include "core/errors.h"
#include "core/oskel/oskel_bridge.h"
#include "core/oskel/oskel_directory_validation.h"
#include "core/oskel/oskel_peer_store.h"
#include "core/oskel/oskel_verification_store.h"

#include <QUrl>

namespace {

// A link without an expiry counts as expired, and so does one whose expiry is exactly now.
void requireNotExpired(const ParsedContactLink &link)
{
    if (!link.expiresAt || !link.expiresAt->isAfter(Timestamp::now()))
        throw StateError(QStringLiteral("Expired invite."));
}

} // namespace

DirectDeviceApproval::DirectDeviceApproval(OskelBridge &bridge, OskelVerificationStore &verification,
                                           OskelPeerStore &peers, DeviceDirectory directory, LocalDevice local)
    : m_bridge(bridge), m_verification(verification), m_peers(peers), m_directory(std::move(directory)),
      m_local(std::move(local))
{
}

// Hashes the user id and device id together with the key, so the same key listed under another
// device gives a different commitment.
QString DirectDeviceApproval::commitment(const OskelDeviceIdentity &identity)
{
    const QByteArray key = Bytes::fromBase64NonSecret(identity.identityPublicKeyB64);
    // The size is tested first, so at(0) is not reached for an empty key.
    if (key.size() != 33 || quint8(key.at(0)) != 5)
        throw FormatError(QStringLiteral("Invalid device key"));
    // The key is encoded again from its decoded bytes, so the result does not depend on how the
    // identity spelled its base64. Changing the label, the order or the type of an element changes
    // the commitments, and links already handed out stop matching.
    const Json list = Json::array({"oskel-contact-key-v1", JsonCodec::str(identity.address.userId),
                                   identity.address.deviceId, JsonCodec::str(Bytes::toBase64NonSecret(key))});
    return Bytes::toBase64Url(Bytes::sha256(JsonCodec::encode(list)), false);
}

// Asks for the address a second time after ensureReady, which may be what makes it available.
// Either callback may be unset, and the result can still be empty; acceptInvite refuses then.
QCoro::Task<std::optional<OskelAddress>> DirectDeviceApproval::readyLocal()
{
    std::optional<OskelAddress> local = m_local.localAddress ? m_local.localAddress() : std::nullopt;
    if (local)
        co_return local;
    if (m_local.ensureReady)
        co_await m_local.ensureReady();
    co_return m_local.localAddress ? m_local.localAddress() : std::nullopt;
}

QCoro::Task<OskelDeviceIdentity> DirectDeviceApproval::lookup(OskelAddress address)
{
    std::optional<OskelDevicesResponse> response;
    if (m_directory)
        response = co_await m_directory(address.userId);
    if (!response)
        throw StateError(QStringLiteral("The contact directory is unavailable."));
    OskelDirectoryValidation::devicesForUser(*response, address.userId);
    if (response->identityChanged)
        throw StateError(QStringLiteral("The device identity changed. Compare safety numbers."));
    std::optional<OskelDeviceIdentity> found;
    int matches = 0;
    for (const OskelDeviceIdentity &device : response->devices) {
        if (device.address.deviceId == address.deviceId) {
            found = device;
            ++matches;
        }
    }
    // Counting catches duplicates as well as absence: with two entries for one device id it would
    // be open which key is meant, so 0 and 2 are both refused.
    if (matches != 1)
        throw StateError(QStringLiteral("This device is no longer listed."));
    // Called for its check alone: a malformed key throws FormatError here, before the entry is
    // returned.
    commitment(*found);
    co_return *found;
}

QCoro::Task<void> DirectDeviceApproval::approve(OskelDeviceIdentity identity, OskelAddress localAddress,
                                                std::optional<QString> expectedCommitment)
{
    if (identity.address.userId == localAddress.userId)
        throw StateError(QStringLiteral("Cannot approve your own identity."));
    const QString c = commitment(identity);
    // Without an expected commitment, the key is not compared with any link.
    if (expectedCommitment && !ConstantTime::equalsUtf8(*expectedCommitment, c))
        throw StateError(QStringLiteral("This link identifies a different device key."));
    // A device with no record passes; one approved earlier must still match, so a changed key does
    // not replace the old approval.
    const std::optional<OskelVerifiedDevice> existing = co_await m_verification.forChat(identity.address, true);
    if (existing && !OskelVerificationStore::matchesCurrentIdentity(identity, existing))
        throw StateError(QStringLiteral("A previously approved device has a different key."));
    const OskelFingerprint fingerprint = co_await m_bridge.generateFingerprint(localAddress, identity);
    co_await m_bridge.requireRemoteIdentity(localAddress, identity.address, identity.identityPublicKeyB64);
    co_await m_verification.markVerified(identity, fingerprint, true);
    co_await m_peers.setForContact(identity.address, identity.address.userId);
}

// A link that is not relayResolved returns without an error, so a normal return alone does not
// mean that a device was approved.
QCoro::Task<void> DirectDeviceApproval::acceptInvite(ParsedContactLink link)
{
    if (!link.relayResolved)
        co_return;
    requireNotExpired(link);
    const std::optional<OskelAddress> device = link.oskelAddress();
    if (!device || device->userId != link.contactId)
        throw StateError(QStringLiteral("This link does not identify a registered device."));
    const std::optional<OskelAddress> local = co_await readyLocal();
    if (!local)
        throw StateError(QStringLiteral("Device registration is incomplete."));
    const OskelDeviceIdentity identity = co_await lookup(*device);
    // Checked again because the waits may outlast the link: with 5 s left it passes the first
    // check, and after a 10 s lookup it fails here.
    requireNotExpired(link);
    co_await approve(identity, *local, link.expectedCommitment);
}

// setFragment replaces a fragment the link already has.
QCoro::Task<QString> DirectDeviceApproval::bindOwnLink(QString link, OskelAddress localAddress)
{
    const OskelDeviceIdentity identity = co_await m_bridge.getOrCreateIdentity(localAddress.userId, localAddress.deviceId);
    if (identity.address.userId != localAddress.userId || identity.address.deviceId != localAddress.deviceId)
        throw StateError(QStringLiteral("Wrong local device"));
    QUrl url(link);
    url.setFragment(QStringLiteral("ok1.") + commitment(identity));
    co_return url.toString();
}
