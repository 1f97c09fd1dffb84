#pragma once

#include "core/oskel/oskel_models.h"
#include "core/value_notifier.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>
#include <optional>

class IdentityStore;
class IntegrityProtectedJsonStore;
class LocalSecurityMaterial;
class OskelBridge;
class OskelRelayClient;
class Preferences;
class SealedRecordReader;

// This device's registration with the relay: the device id (drawn here, then
// the one the relay confirms), the device mailbox the relay assigned, and the
// time of the last accepted pre-key upload.
//
// The state belongs to the local user: sealed in secure storage as
// "oskel_registration_state_<user>" (context "oskel-registration:<user>"),
// with a plain copy of the two ids in the preferences for push routing
// ("oskel_push_route_device_id_<user>", "oskel_push_route_mailbox_id_<user>").
// Every change is persisted (written, read back, compared) on the store's
// write queue, one step at a time, each writing the values in memory when it
// runs; then the three notifiers are set together.
//
// bootstrap() registers the device and uploads fresh pre-keys when the last
// upload is 12 hours old; it is single flight, so concurrent callers (and
// ensureReady()) share one registration request. The registration runs in
// the store's task scope: cancel() ends it at its next step (its callers
// stop waiting at once) and nothing is written from then on; awaiting
// closed() waits until it has ended.
class OskelStore
{
public:
    // New local device ids lie from 1 to 2^31 - 2.
    static constexpr qint64 kMaxDeviceId = 2147483646;
    // The largest device id a registration answer may carry.
    static constexpr qint64 kMaxRegisteredDeviceId = 2147483647;
    static constexpr qint64 kPreKeyRefreshMs = 12LL * 60 * 60 * 1000;
    static constexpr qint64 kOneTimePreKeyCount = 50;
    static constexpr const char *kDefaultDeviceLabel = "The Oskel windows";

    // `relay` and `bridge` are only kept here: nothing is asked of them
    // before the first registration.
    OskelStore(Preferences &preferences, IdentityStore &identity, IntegrityProtectedJsonStore &records,
               SealedRecordReader &sealedRecords, LocalSecurityMaterial &material, OskelRelayClient &relay,
               OskelBridge &bridge);
    ~OskelStore();
    OskelStore(const OskelStore &) = delete;
    OskelStore &operator=(const OskelStore &) = delete;

    // Loads the local user's state, takes over the legacy preferences once,
    // creates a device id unless `existingOnly`, refreshes the push-routing
    // cache and publishes. A stored record that does not open is set aside
    // (kept verbatim under its side key) and the device counts as not
    // registered: it is given a new id and registers as a new device. A key
    // or secure store that does not answer fails the load.
    QCoro::Task<void> init(bool existingOnly = false);
    // The device id, made and persisted when there is none. StateError
    // without a local user.
    QCoro::Task<qint64> ensureLocalDeviceId();
    // Registers the device and refreshes pre-keys when due; single flight.
    // The pre-keys come from `bridge` when one is given, else from the
    // store's own.
    QCoro::Task<void> bootstrap(OskelBridge *bridge = nullptr);
    QCoro::Task<void> bootstrap(OskelBridge &bridge) { return bootstrap(&bridge); }
    // False without a local user; true at once while registered with fresh
    // pre-keys; otherwise whether a registration exists after bootstrap().
    QCoro::Task<bool> ensureReady(OskelBridge *bridge = nullptr);
    QCoro::Task<bool> ensureReady(OskelBridge &bridge) { return ensureReady(&bridge); }

    // Ends the registration at its next step and refuses later ones
    // (CancelledError); nothing is persisted any more. Lasts for the
    // store's life.
    void cancel();
    // Completes once no registration runs.
    QCoro::Task<void> closed();

    // This device: the trimmed local user id and the device id; none while
    // either is missing.
    std::optional<OskelAddress> localAddress() const;
    // A device id and a mailbox id that is not blank.
    bool hasRegistration() const;
    std::optional<qint64> deviceId() const;
    // The relay mailbox of this device, trimmed; empty until registered.
    QString deviceMailboxId() const;
    std::optional<qint64> lastPreKeyUploadAtMs() const;

    ValueNotifier<std::optional<qint64>> &deviceIdNotifier();
    ValueNotifier<QString> &deviceMailboxIdNotifier();
    ValueNotifier<std::optional<qint64>> &lastPreKeyUploadAtMsNotifier();

    // The push-routing device id of `userId`, from the preferences alone
    // (the current key, else the two legacy ones); none for an empty id.
    static std::optional<qint64> cachedPushDeviceId(Preferences &preferences, const QString &userId);

    struct State;

private:
    std::shared_ptr<State> d;
};
