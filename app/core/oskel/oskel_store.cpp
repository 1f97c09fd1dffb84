/*
 * Keeps the current user's device registration (device id, mailbox id and time of the last pre-key
 * upload) in memory, in a sealed record and, for the two ids, in a plain push-routing cache.
 * Loading fills memory from the sealed record and then from older preference keys; a bootstrap
 * registers with the relay, persists the answer and uploads pre-keys when they are due. Writes of
 * the record go through one queue and are read back before they count. The coroutines share one
 * State, which can outlive the store object, and they check after their waits whether they may
 * still go on.
 */
#include "core/oskel/oskel_store.h"

#include "core/async/task_scope.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/json/json_codec.h"
#include "core/log.h"
#include "core/oskel/oskel_bridge.h"
#include "core/oskel/oskel_relay_client.h"
#include "core/preferences/preferences.h"
#include "core/security/integrity_protected_json_store.h"
#include "core/security/local_security_material.h"
#include "core/store/sealed_record_reader.h"
#include "core/store/store_skeleton.h"
#include "core/timestamp.h"
#include "features/identity/identity_store.h"

#include <cmath>

namespace {

// Followed by the user id, this is the context a record is sealed under, so sealing and opening
// must build it alike; changing it would make stored records unreadable.
const QString kContextPrefix = QStringLiteral("oskel-registration:");
const QString kPushDeviceIdPrefix = QStringLiteral("oskel_push_route_device_id_");
const QString kPushMailboxIdPrefix = QStringLiteral("oskel_push_route_mailbox_id_");
const QString kLegacyDeviceIdPrefixes[] = {QStringLiteral("oskel_device_id_"), QStringLiteral("signal_device_id_")};
const QString kLegacyMailboxIdPrefixes[] = {QStringLiteral("oskel_device_mailbox_id_"),
                                            QStringLiteral("signal_device_mailbox_id_")};
const QString kLegacyUploadPrefixes[] = {QStringLiteral("oskel_last_prekey_upload_at_"),
                                         QStringLiteral("signal_last_prekey_upload_at_")};

void logLine(const QString &text)
{
    OskelLog::debugLine(OskelLog::Area::Main, text);
}

// A record member as an integer: an integer as it is, a real truncated,
// anything else read from its text form as a decimal integer.
std::optional<qint64> parseInt(const Json &record, const char *member)
{
    if (!record.contains(member))
        return std::nullopt;
    const Json &value = record[member];
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_float()) {
        const double real = value.get<double>();
        // The limit lies a little below 2^63 (about 9.22e18), so the cast below cannot overflow.
        // 3.9 reads as 3; infinities and NaN read as none.
        if (!std::isfinite(real) || real >= 9.2e18 || real <= -9.2e18)
            return std::nullopt;
        return qint64(real);
    }
    // Text such as " 42 " reads as 42, while true or null become the words "true" and "null",
    // which fail to parse and give none.
    const QString text = value.is_string() ? JsonCodec::toQString(value) : QString::fromStdString(value.dump());
    bool ok = false;
    const qint64 parsed = text.trimmed().toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(parsed) : std::nullopt;
}

// A missing or null member reads as empty text; a value that is not a string keeps its JSON form,
// so the number 17 reads as "17".
QString textForm(const Json &record, const char *member)
{
    if (!record.contains(member) || record[member].is_null())
        return {};
    const Json &value = record[member];
    return value.is_string() ? JsonCodec::toQString(value) : QString::fromStdString(value.dump());
}

} // namespace

struct OskelStore::State
{
    State(Preferences &preferences, IdentityStore &identity, IntegrityProtectedJsonStore &records,
          SealedRecordReader &sealedRecords, LocalSecurityMaterial &material, OskelRelayClient &relay,
          OskelBridge &bridge)
        : preferences(preferences), identity(identity), records(records), sealedRecords(sealedRecords),
          material(material), relay(relay), bridge(bridge)
    {
    }

    // Held by reference and not owned: these objects must outlive the coroutines that still hold
    // this State, not just the store.
    Preferences &preferences;
    IdentityStore &identity;
    IntegrityProtectedJsonStore &records;
    SealedRecordReader &sealedRecords;
    LocalSecurityMaterial &material;
    OskelRelayClient &relay;
    OskelBridge &bridge;
    // False once the store is gone: work that resumes afterwards stops
    // before it touches anything.
    bool alive = true;

    StoreSkeleton skeleton{QStringLiteral("device registration")};
    // Owns the registration runs; cancelled when the application closes.
    TaskScope scope{QStringLiteral("Oskel")};
    SingleFlight<void> registration;

    // May be a random local id that the relay has not confirmed yet; a successful bootstrap
    // replaces it with the id from the answer.
    std::optional<qint64> deviceId;
    QString deviceMailboxId;
    std::optional<qint64> lastPreKeyUploadAtMs;
    // The user whose state is in memory (empty: none loaded, or no user).
    std::optional<QString> loadedUserId;
    bool bridgeMissingLogged = false;

    ValueNotifier<std::optional<qint64>> deviceIdNotifier;
    ValueNotifier<QString> deviceMailboxIdNotifier;
    ValueNotifier<std::optional<qint64>> lastPreKeyUploadAtMsNotifier;

    // Every step re-checks this after a wait: nothing is written once the
    // store is gone or closing.
    void requireAlive() const
    {
        if (!alive)
            throw CancelledError();
        scope.throwIfCancelled();
    }

    QString localUserId() const
    {
        // An identity that is not loaded yet looks the same as no user, so callers take an empty
        // id to mean there is nothing to do or to store.
        if (!identity.isLoaded())
            return {};
        return identity.publicId().trimmed();
    }

    // Both parts are needed, because a device id alone may be one that was drawn locally and not
    // registered.
    bool hasRegistration() const { return deviceId.has_value() && !deviceMailboxId.trimmed().isEmpty(); }
    bool hasPersistedSecureState() const
    {
        // Any single value is worth a record; with none of them, persistNow deletes the stored
        // one.
        return deviceId.has_value() || !deviceMailboxId.trimmed().isEmpty() || lastPreKeyUploadAtMs.has_value();
    }
    bool shouldRefreshPreKeys() const
    {
        // An unknown, zero or negative upload time counts as due, so a fresh registration gets its
        // pre-keys at once.
        if (!lastPreKeyUploadAtMs || *lastPreKeyUploadAtMs <= 0)
            return true;
        return Timestamp::now().millis() - *lastPreKeyUploadAtMs >= kPreKeyRefreshMs;
    }

    // Empties memory alone: the stored record, `loadedUserId` and the notifiers stay as they are,
    // so callers must set the user and publish themselves.
    void clear()
    {
        deviceId.reset();
        deviceMailboxId.clear();
        lastPreKeyUploadAtMs.reset();
    }

    void publishStatus()
    {
        deviceIdNotifier.setValue(deviceId);
        deviceMailboxIdNotifier.setValue(deviceMailboxId.trimmed());
        lastPreKeyUploadAtMsNotifier.setValue(lastPreKeyUploadAtMs);
    }

    // Unset values are left out instead of written as null, so a later load finds them missing and
    // leaves them unset. The member names must match those that load reads.
    Json persistedRecord() const
    {
        Json record = Json::object();
        if (deviceId)
            record["deviceId"] = *deviceId;
        if (!deviceMailboxId.trimmed().isEmpty())
            record["deviceMailboxId"] = JsonCodec::str(deviceMailboxId);
        if (lastPreKeyUploadAtMs)
            record["lastPreKeyUploadAtMs"] = *lastPreKeyUploadAtMs;
        return record;
    }
};

namespace {

using State = OskelStore::State;

QString contextFor(const QString &userId)
{
    return kContextPrefix + userId;
}

// The stored record of `userId`: none when nothing is stored. A record that
// is stored but does not open (not a sealed record, sealed under another
// context or another key, not an object) is set aside verbatim and reads as
// none too: this device then counts as not registered. A key or a secure
// store that does not answer fails, and nothing is set aside.
QCoro::Task<std::optional<Json>> readPersistedState(std::shared_ptr<State> s, QString userId)
{
    const std::optional<QString> text = co_await s->material.readOskelRegistrationState(NormalizedId(userId));
    s->requireAlive();
    if (!text)
        co_return std::nullopt;
    const SealedRecordReader::Result opened = co_await s->sealedRecords.open(*text, contextFor(userId));
    s->requireAlive();
    if (opened.outcome == SealedRecordReader::Result::Opened)
        co_return opened.record;
    co_await s->material.setAsideOskelRegistrationState(NormalizedId(userId));
    s->requireAlive();
    co_return std::nullopt;
}

// Copies the ids into plain preferences, where cachedPushDeviceId can read them without opening
// the sealed record. An unset id removes its key, so no stale value stays behind. A failed write
// is logged and not thrown, since the sealed record remains the source.
QCoro::Task<void> writePushRoutingCache(std::shared_ptr<State> s, QString userId)
{
    const QString deviceKey = kPushDeviceIdPrefix + userId;
    const QString mailboxKey = kPushMailboxIdPrefix + userId;
    const QString mailbox = s->deviceMailboxId.trimmed();
    bool deviceSaved = false;
    if (s->deviceId)
        deviceSaved = co_await s->preferences.setInt(deviceKey, *s->deviceId);
    else
        deviceSaved = co_await s->preferences.remove(deviceKey);
    s->requireAlive();
    bool mailboxSaved = false;
    if (!mailbox.isEmpty())
        mailboxSaved = co_await s->preferences.setString(mailboxKey, mailbox);
    else
        mailboxSaved = co_await s->preferences.remove(mailboxKey);
    s->requireAlive();
    if (!deviceSaved || !mailboxSaved)
        logLine(OskelLog::line(QStringLiteral("Oskel"), QStringLiteral("Push route cache not saved"),
                               QStringLiteral("preferences")));
}

// One persisting step: the values in memory when it runs, sealed, stored,
// read back and compared; then the push-routing cache.
QCoro::Task<void> persistNow(std::shared_ptr<State> s)
{
    // Memory and user are read when the step runs, not when it was queued, so a step that waited
    // writes the latest values.
    s->requireAlive();
    const QString userId = s->localUserId();
    if (userId.isEmpty())
        co_return;
    const NormalizedId user(userId);
    if (s->hasPersistedSecureState()) {
        // What cannot be read is kept aside before it is replaced.
        co_await readPersistedState(s, userId);
        const QString context = contextFor(userId);
        const QString sealed = co_await s->records.seal(s->persistedRecord(), context);
        s->requireAlive();
        co_await s->material.storeOskelRegistrationState(sealed, user);
        s->requireAlive();
        const std::optional<QString> stored = co_await s->material.readOskelRegistrationState(user);
        s->requireAlive();
        // A missing text differs from the sealed one too, so both a lost and an altered write
        // throw here, before the context is marked as protected and before the cache is touched.
        if (stored != sealed.trimmed())
            throw StateError(QStringLiteral("Protected device registration write was not verified."));
        co_await s->records.markProtected(context);
        s->requireAlive();
    } else {
        co_await s->material.deleteOskelRegistrationState(user);
        s->requireAlive();
    }
    // Called directly because this step already holds its turn on the write queue. It runs after a
    // deletion too, which clears the cached ids.
    co_await writePushRoutingCache(s, userId);
}

// Persisting steps run one at a time on the store's write queue.
QCoro::Task<void> persistState(std::shared_ptr<State> s)
{
    co_await s->skeleton.run<void>([s]() { return persistNow(s); });
}

qint64 newLocalDeviceId()
{
    // The added one keeps zero out, because ensureLocalDeviceId takes only ids above zero as
    // usable.
    return qint64(Bytes::randomUniform(quint32(OskelStore::kMaxDeviceId))) + 1;
}

// Replaces the state in memory with that of the current user: first the sealed record, then older
// preference values for what is still unset, then a new device id if the caller allows one. The
// notifiers are set last, so listeners see the finished state.
QCoro::Task<void> load(std::shared_ptr<State> s, bool existingOnly)
{
    if (!s->preferences.isLoaded())
        co_await s->preferences.reload();
    s->requireAlive();
    const QString userId = s->localUserId();
    if (userId.isEmpty()) {
        s->clear();
        // Empty but set, which equals localUserId() while there is no user; ensureLoaded then does
        // not load again until a user appears.
        s->loadedUserId = QString();
        s->publishStatus();
        co_return;
    }
    const std::optional<Json> record = co_await readPersistedState(s, userId);
    // An empty object counts as no record, and values left from a previously loaded user must not
    // stay in memory.
    if (!record || record->empty()) {
        s->clear();
    } else {
        s->deviceId = parseInt(*record, "deviceId");
        s->lastPreKeyUploadAtMs = parseInt(*record, "lastPreKeyUploadAtMs");
        s->deviceMailboxId = textForm(*record, "deviceMailboxId");
    }
    s->loadedUserId = userId;

    // Values of earlier versions, taken over once.
    std::optional<qint64> legacyDeviceId;
    // The first prefix that has a value wins, so an "oskel_" key goes before its "signal_"
    // counterpart.
    for (const QString &prefix : kLegacyDeviceIdPrefixes) {
        if (!legacyDeviceId)
            legacyDeviceId = s->preferences.getInt(prefix + userId);
    }
    QString legacyMailboxId;
    for (const QString &prefix : kLegacyMailboxIdPrefixes) {
        if (legacyMailboxId.isEmpty())
            legacyMailboxId = s->preferences.getString(prefix + userId).value_or(QString());
    }
    std::optional<qint64> legacyUpload;
    for (const QString &prefix : kLegacyUploadPrefixes) {
        if (!legacyUpload)
            legacyUpload = s->preferences.getInt(prefix + userId);
    }
    // Older values fill gaps and do not replace sealed ones: with device id 7 in the record and 12
    // in an old key, 7 stays.
    if (legacyDeviceId || !legacyMailboxId.trimmed().isEmpty() || legacyUpload) {
        if (!s->deviceId)
            s->deviceId = legacyDeviceId;
        if (s->deviceMailboxId.trimmed().isEmpty() && !legacyMailboxId.trimmed().isEmpty())
            s->deviceMailboxId = legacyMailboxId;
        if (!s->lastPreKeyUploadAtMs)
            s->lastPreKeyUploadAtMs = legacyUpload;
        // Must come before the old keys are removed below: if this write throws, they are still
        // there for the next load.
        co_await persistState(s);
    }
    // With `existingOnly` a device without an id stays without one; ensureLoaded relies on this,
    // so merely looking at the state enrols nothing.
    if (!s->deviceId && !existingOnly) {
        s->deviceId = newLocalDeviceId();
        co_await persistState(s);
    }
    const QStringList legacyKeys = {kLegacyDeviceIdPrefixes[0],  kLegacyDeviceIdPrefixes[1],
                                    kLegacyMailboxIdPrefixes[0], kLegacyMailboxIdPrefixes[1],
                                    kLegacyUploadPrefixes[0],    kLegacyUploadPrefixes[1]};
    for (const QString &prefix : legacyKeys) {
        co_await s->preferences.remove(prefix + userId);
        s->requireAlive();
    }
    // Written again even when nothing was persisted above, so the cache follows what was loaded.
    // It goes through the queue so that it cannot interleave with a persisting step.
    co_await s->skeleton.run<void>([s, userId]() { return writePushRoutingCache(s, userId); });
    s->publishStatus();
}

// The state of the current user in memory (loaded without creating
// anything when it is another user's or none was loaded yet).
QCoro::Task<void> ensureLoaded(std::shared_ptr<State> s)
{
    // An unset `loadedUserId` differs from any text, the empty one included, so the first call
    // loads even without a user.
    if (s->loadedUserId != s->localUserId())
        co_await load(s, true);
}

// A registration answer is taken only for this user, with a device id the
// relay's transcripts can carry; anything else counts as no answer.
bool isAcceptableRegistration(const OskelDeviceRegistration &registration, const QString &userId)
{
    const qint64 deviceId = registration.address.deviceId;
    return registration.address.userId == userId && deviceId >= 1 && deviceId <= OskelStore::kMaxRegisteredDeviceId;
}

// Uploads a fresh batch of pre-keys for an address that is already registered. Failures other than
// cancellation are logged and end here, so the registration stands without them. `given` takes the
// place of the store's own bridge when it is not null.
QCoro::Task<void> refreshPreKeys(std::shared_ptr<State> s, OskelBridge *given, OskelAddress address)
{
    try {
        OskelBridge &bridge = given ? *given : s->bridge;
        const OskelPreKeyUpload upload =
            co_await bridge.generatePreKeyUpload(address.userId, address.deviceId, OskelStore::kOneTimePreKeyCount);
        s->requireAlive();
        const OskelRelayResult<OskelPreKeyUploadResult> result = co_await s->relay.uploadPreKeys(upload);
        s->requireAlive();
        // The upload time moves only on a confirmed upload; after a refusal or a relay failure the
        // old time stays, so the keys remain due and a later bootstrap tries again.
        if (result && result->ok) {
            s->lastPreKeyUploadAtMs = Timestamp::now().millis();
            co_await persistState(s);
            s->publishStatus();
        }
    } catch (const CancelledError &) {
        // Handled ahead of the broader handlers below, so that a cancellation reaches the caller
        // and is not logged as a failed upload.
        throw;
    } catch (const OskelBridgeError &error) {
        if (error.bridgeCode() == QLatin1String("UNIMPLEMENTED")) {
            // The flag limits this message to one per store, as a platform without the bridge
            // would otherwise repeat it at each attempt.
            if (!s->alive || s->bridgeMissingLogged)
                co_return;
            s->bridgeMissingLogged = true;
            logLine(QStringLiteral("[Oskel] Native bridge unavailable; relay registration is ready but libsignal is "
                                   "not wired on this platform yet."));
            co_return;
        }
        logLine(QStringLiteral("[Oskel] Prekey bootstrap failed: ") + error.bridgeMessage().value_or(error.message()));
    } catch (const OskelError &error) {
        logLine(QStringLiteral("[Oskel] Prekey bootstrap failed: ") + error.message());
    } catch (const std::exception &error) {
        logLine(QStringLiteral("[Oskel] Prekey bootstrap failed: ") + QString::fromUtf8(error.what()));
    }
}

// Loads, registers, persists and then refreshes pre-keys if they are due. Without a user, a relay
// answer or an acceptable registration it returns without an error, so callers must look at
// hasRegistration() to learn the outcome.
QCoro::Task<void> performBootstrap(std::shared_ptr<State> s, OskelBridge *bridge)
{
    co_await ensureLoaded(s);
    s->requireAlive();
    const QString userId = s->localUserId();
    if (userId.isEmpty())
        co_return;
    // The device id may be unset here, since ensureLoaded creates none; the relay's answer then
    // supplies it.
    const OskelRelayResult<OskelDeviceRegistration> registration =
        co_await s->relay.registerDevice(s->deviceId, QString::fromLatin1(OskelStore::kDefaultDeviceLabel), userId);
    s->requireAlive();
    if (!registration)
        co_return;
    if (!isAcceptableRegistration(*registration, userId)) {
        logLine(OskelLog::line(QStringLiteral("Oskel"), QStringLiteral("Registration answer refused"),
                               QStringLiteral("mismatch")));
        co_return;
    }
    s->deviceId = registration->address.deviceId;
    s->deviceMailboxId = registration->deviceMailboxId;
    // Stored before the pre-key upload, so a failure there does not lose the registration, and
    // before publishing, so listeners are not told of ids whose write failed.
    co_await persistState(s);
    s->publishStatus();
    if (s->shouldRefreshPreKeys())
        co_await refreshPreKeys(s, bridge, registration->address);
}

} // namespace

OskelStore::OskelStore(Preferences &preferences, IdentityStore &identity, IntegrityProtectedJsonStore &records,
                       SealedRecordReader &sealedRecords, LocalSecurityMaterial &material, OskelRelayClient &relay,
                       OskelBridge &bridge)
    : d(std::make_shared<State>(preferences, identity, records, sealedRecords, material, relay, bridge))
{
}

OskelStore::~OskelStore()
{
    // Running coroutines hold their own reference to State, so it stays valid after this; the flag
    // makes their next requireAlive() throw CancelledError.
    d->alive = false;
}

QCoro::Task<void> OskelStore::init(bool existingOnly)
{
    co_await load(d, existingOnly);
}

QCoro::Task<qint64> OskelStore::ensureLocalDeviceId()
{
    // The copy in the coroutine frame keeps State alive across the waits, after which `this` may
    // be gone. The other coroutines below that go on after a wait do the same.
    const std::shared_ptr<State> s = d;
    if (s->localUserId().isEmpty())
        throw StateError(QStringLiteral("A Oskel identity is required before device enrollment."));
    co_await ensureLoaded(s);
    if (s->deviceId && *s->deviceId > 0)
        co_return *s->deviceId;
    const qint64 deviceId = newLocalDeviceId();
    // Set before the write is awaited, so a second call made meanwhile finds this id and does not
    // draw another.
    s->deviceId = deviceId;
    co_await persistState(s);
    s->publishStatus();
    co_return deviceId;
}

// Throws at once if the scope is already cancelled. `bridge` is a bare pointer that the run may
// use after several waits, so it must stay valid until the run ends; null selects the store's own
// bridge.
QCoro::Task<void> OskelStore::bootstrap(OskelBridge *bridge)
{
    const std::shared_ptr<State> s = d;
    s->scope.throwIfCancelled();
    // The run belongs to the scope; a caller's wait on it ends at once when
    // the scope is cancelled, the run itself at its next step.
    co_await s->scope.interruptible(
        s->registration.run([s, bridge]() { return s->scope.run(performBootstrap(s, bridge)); }));
}

void OskelStore::cancel()
{
    d->scope.cancel();
}

QCoro::Task<void> OskelStore::closed()
{
    const std::shared_ptr<State> s = d;
    co_await s->scope.closed();
}

QCoro::Task<bool> OskelStore::ensureReady(OskelBridge *bridge)
{
    const std::shared_ptr<State> s = d;
    if (s->localUserId().isEmpty())
        co_return false;
    // The quick path sends nothing to the relay: it needs this user's state in memory, both ids
    // and a recent pre-key upload.
    if (s->loadedUserId == s->localUserId() && s->hasRegistration() && !s->shouldRefreshPreKeys())
        co_return true;
    co_await bootstrap(bridge);
    s->requireAlive();
    // Tells whether the device is registered, not whether the pre-keys went up: a failed upload
    // still gives true.
    co_return s->hasRegistration();
}

// Needs just a user and a device id, so it can give an address with a locally drawn id before the
// relay has registered it.
std::optional<OskelAddress> OskelStore::localAddress() const
{
    const QString userId = d->localUserId();
    if (userId.isEmpty() || !d->deviceId)
        return std::nullopt;
    return OskelAddress{userId, *d->deviceId};
}

bool OskelStore::hasRegistration() const
{
    // Reads memory alone, so it is false until a load or a bootstrap has filled the state.
    return d->hasRegistration();
}

std::optional<qint64> OskelStore::deviceId() const
{
    return d->deviceId;
}

QString OskelStore::deviceMailboxId() const
{
    // Trimmed for callers, while the record keeps the text as it was received.
    return d->deviceMailboxId.trimmed();
}

std::optional<qint64> OskelStore::lastPreKeyUploadAtMs() const
{
    return d->lastPreKeyUploadAtMs;
}

ValueNotifier<std::optional<qint64>> &OskelStore::deviceIdNotifier()
{
    // The reference points into State, so it must not be used once the store and its running work
    // are gone.
    return d->deviceIdNotifier;
}

ValueNotifier<QString> &OskelStore::deviceMailboxIdNotifier()
{
    return d->deviceMailboxIdNotifier;
}

ValueNotifier<std::optional<qint64>> &OskelStore::lastPreKeyUploadAtMsNotifier()
{
    return d->lastPreKeyUploadAtMsNotifier;
}

// Works from preferences alone, without a store or the sealed record. `userId` must have the
// trimmed form that localUserId() gives, because the keys were written with it.
std::optional<qint64> OskelStore::cachedPushDeviceId(Preferences &preferences, const QString &userId)
{
    if (userId.isEmpty())
        return std::nullopt;
    // The current key comes first; the older ones serve until a load has taken their values over
    // and removed them. The first value found is returned without a range check.
    for (const QString &prefix : {kPushDeviceIdPrefix, kLegacyDeviceIdPrefixes[0], kLegacyDeviceIdPrefixes[1]}) {
        if (const std::optional<qint64> value = preferences.getInt(prefix + userId))
            return value;
    }
    return std::nullopt;
}
