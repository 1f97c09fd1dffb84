#include "devtool.h"
#include "devtool_host.h"
#include "devtool_storage.h"

#include "core/errors.h"
#include "core/oskel/desktop_oskel_helper_bridge.h"
#include "core/oskel/direct_device_approval.h"
#include "core/oskel/oskel_directory_validation.h"
#include "core/oskel/oskel_relay_client.h"
#include "core/oskel/oskel_verification_store.h"
#include "features/identity/identity_store.h"
#include "state/chat_store.h"
#include "state/contacts_store.h"

// Device trust between profiles: approving a contact's devices directly (as
// the message-request list does) and recording device approvals (as the
// contact profile's safety-number confirmation does).
namespace {

// The stores the approvals read: the storage root, the local identity as
// it is (never created here), contacts and chats.
QCoro::Task<void> openTrustProfile()
{
    co_await Devtool::openStorage();
    try {
        co_await Devtool::context().identityStore().init(true);
    } catch (const StateError &) {
        // No local identity: there is no registered device either.
    }
    co_await Devtool::context().contactsStore().init();
    co_await Devtool::context().chatStore().init();
}

QCoro::Task<OskelAddress> requireLocal()
{
    const std::optional<OskelAddress> local = co_await Devtool::context().directDeviceApproval().readyLocal();
    if (!local)
        throw StateError(QStringLiteral("Device registration is incomplete."));
    co_return *local;
}

// The devices the relay lists for the user, checked.
QCoro::Task<QList<OskelDeviceIdentity>> listedDevices(QString userId)
{
    OskelRelayClient relay(Devtool::context().oskelHttpTransport());
    const OskelRelayResult<OskelDevicesResponse> response = co_await relay.fetchDevices(userId);
    if (!response)
        throw StateError(QStringLiteral("The contact directory is unavailable."));
    co_return OskelDirectoryValidation::devicesForUser(*response, userId).devices;
}

QString requireUserId(const QStringList &args, const QString &usage)
{
    if (args.isEmpty() || args.at(0).trimmed().isEmpty())
        Devtool::throwUsage(usage);
    return args.at(0).trimmed();
}

// contact-approve USER_ID NAME: adds the contact, makes its direct chat and
// approves every device the relay lists for it; {"chatId", "devices"}.
const Devtool::Registration approve(
    "contact-approve", "contact-approve USER_ID NAME", [](QStringList args) -> QCoro::Task<Json> {
        const QString usage = QStringLiteral("contact-approve USER_ID NAME");
        if (args.size() != 2)
            Devtool::throwUsage(usage);
        const QString userId = requireUserId(args, usage);
        const QString name = args.at(1);
        co_await openTrustProfile();
        Devtool::HostChannels host(&Devtool::context().binaryMessenger());
        const OskelAddress local = co_await requireLocal();
        if (userId == local.userId)
            throw StateError(QStringLiteral("Cannot approve your own identity."));
        co_await Devtool::context().contactsStore().addContact(NormalizedId(userId), name);
        const ChatThreadPtr chat = co_await Devtool::context().chatStore().createChatForContact(NormalizedId(userId), name);
        DirectDeviceApproval &approval = Devtool::context().directDeviceApproval();
        Json devices = Json::array();
        for (const OskelDeviceIdentity &listed : co_await listedDevices(userId)) {
            const OskelDeviceIdentity identity = co_await approval.lookup(listed.address);
            co_await approval.approve(identity, local);
            devices.push_back(identity.address.deviceId);
        }
        Json out = Json::object();
        out["chatId"] = JsonCodec::str(chat->id());
        out["devices"] = std::move(devices);
        co_return out;
    });

// contact-verify USER_ID: records a device approval, with the engine's
// safety number, for every device the relay lists for the user;
// {"devices"}.
const Devtool::Registration verify(
    "contact-verify", "contact-verify USER_ID", [](QStringList args) -> QCoro::Task<Json> {
        const QString usage = QStringLiteral("contact-verify USER_ID");
        if (args.size() != 1)
            Devtool::throwUsage(usage);
        const QString userId = requireUserId(args, usage);
        co_await openTrustProfile();
        Devtool::HostChannels host(&Devtool::context().binaryMessenger());
        const OskelAddress local = co_await requireLocal();
        DesktopOskelHelperBridge &bridge = Devtool::context().desktopOskelHelperBridge();
        OskelVerificationStore &store = Devtool::context().oskelVerificationStore();
        Json devices = Json::array();
        for (const OskelDeviceIdentity &identity : co_await listedDevices(userId)) {
            const OskelFingerprint fingerprint = co_await bridge.generateFingerprint(local, identity);
            co_await store.markVerified(identity, fingerprint);
            devices.push_back(identity.address.deviceId);
        }
        Json out = Json::object();
        out["devices"] = std::move(devices);
        co_return out;
    });

// How this device trusts one device of a peer: {"approval", "directGrant"},
// each the stored record or null.
const Devtool::Registration trust(
    "device-trust", "device-trust USER_ID DEVICE_ID", [](QStringList args) -> QCoro::Task<Json> {
        const QString usage = QStringLiteral("device-trust USER_ID DEVICE_ID");
        if (args.size() != 2)
            Devtool::throwUsage(usage);
        const QString userId = requireUserId(args, usage);
        bool ok = false;
        const qint64 deviceId = args.at(1).toLongLong(&ok);
        if (!ok || deviceId < 1)
            Devtool::throwUsage(usage);
        co_await openTrustProfile();
        OskelVerificationStore &store = Devtool::context().oskelVerificationStore();
        const auto approval = co_await store.getVerifiedDevice(userId, deviceId, false);
        const auto grant = co_await store.getVerifiedDevice(userId, deviceId, true);
        Json out = Json::object();
        out["approval"] = approval ? approval->toJson() : Json();
        out["directGrant"] = grant ? grant->toJson() : Json();
        co_return out;
    });

} // namespace
