/*
 * Works out when a backup reminder is due and keeps the frequency and the device's times in two
 * preferences. init() reads both, sets aside what it cannot read and publishes the result; the
 * setters all go through update(), which derives the next state from the published one, writes the
 * preference concerned and only then publishes. Both run on the skeleton's queue and remember a
 * generation, so work overtaken by a later init() stops without publishing. After
 * suspendAndDrain() changes are refused until init() resumes the store.
 */
#include "state/backup_reminder_store.h"

#include "core/errors.h"
#include "core/json/json_codec.h"
#include "core/preferences/preferences.h"
#include "core/store/set_aside.h"
#include "core/store/store_skeleton.h"

#include <QDateTime>

namespace {

constexpr qint64 kDaySeconds = 86400;
constexpr qint64 kMicrosPerSecond = 1000000;

// A member of the device status: absent or null is no time; what else is
// not a UTC time of the years 2000 to 9999 is damage (nullopt).
std::optional<std::optional<Timestamp>> storedTime(const Json &object, const char *member)
{
    const auto it = object.find(member);
    // The result is an outer optional holding an empty time, which deviceStatus() accepts; the
    // bare nullopt returned further down makes it reject the whole record.
    if (it == object.end() || it->is_null())
        return std::optional<Timestamp>();
    if (!it->is_string())
        return std::nullopt;
    const std::optional<Timestamp> time = Timestamp::tryParse(JsonCodec::toQString(*it));
    if (!time || !time->isUtc())
        return std::nullopt;
    // The year is taken in UTC, so the device's time zone cannot move a time across the limits.
    const int year = QDateTime::fromMSecsSinceEpoch(time->millis(), Qt::UTC).date().year();
    if (year < 2000 || year > 9999)
        return std::nullopt;
    return time;
}

// Both times share one preference, so they are read, written and set aside together.
struct DeviceStatus
{
    std::optional<Timestamp> lastSuccessfulBackupUtc;
    std::optional<Timestamp> snoozedUntilUtc;
};

// The stored device status; nullopt when it is no JSON object text or one of
// its times is damaged.
std::optional<DeviceStatus> deviceStatus(const PreferenceValue &stored)
{
    const QString *text = std::get_if<QString>(&stored);
    if (!text)
        return std::nullopt;
    Json device;
    try {
        // Malformed text makes the decoder throw; here that counts as damage like any other, so
        // init() can set the value aside and go on.
        device = JsonCodec::decode(text->toUtf8());
    } catch (const std::exception &) {
        return std::nullopt;
    }
    if (!device.is_object())
        return std::nullopt;
    const auto last = storedTime(device, "lastSuccessfulBackupUtc");
    const auto snoozed = storedTime(device, "snoozedUntilUtc");
    // This tests the outer optionals only. One damaged time costs the other as well: a good backup
    // time is not used when the snooze end is unreadable.
    if (!last || !snoozed)
        return std::nullopt;
    return DeviceStatus{*last, *snoozed};
}

Json timeJson(const std::optional<Timestamp> &time)
{
    // A missing time is written as null, which storedTime() reads back as no time.
    return time ? JsonCodec::str(time->toUtc().toIso8601()) : Json(nullptr);
}

} // namespace

QString backupReminderFrequencyName(BackupReminderFrequency frequency)
{
    // Off leaves the switch and shares the final return, so a value outside the enumeration also
    // gives "off".
    switch (frequency) {
    case BackupReminderFrequency::Weekly:
        return QStringLiteral("weekly");
    case BackupReminderFrequency::Monthly:
        return QStringLiteral("monthly");
    case BackupReminderFrequency::Off:
        break;
    }
    return QStringLiteral("off");
}

std::optional<BackupReminderFrequency> backupReminderFrequencyFromName(const QString &name)
{
    // Looking the name up through backupReminderFrequencyName() keeps both directions in step. The
    // comparison is case-sensitive, and a new frequency must be added to this list as well as to
    // the switch.
    for (const auto f : {BackupReminderFrequency::Off, BackupReminderFrequency::Weekly, BackupReminderFrequency::Monthly}) {
        if (backupReminderFrequencyName(f) == name)
            return f;
    }
    return std::nullopt;
}

qint64 BackupReminderState::intervalSeconds() const
{
    // Off gets 7 days too, so callers must test for it first, as both methods below do. Monthly is
    // 2,592,000 seconds, weekly 604,800.
    return frequency == BackupReminderFrequency::Monthly ? 30 * kDaySeconds : 7 * kDaySeconds;
}

bool BackupReminderState::isDueAt(const Timestamp &time) const
{
    if (frequency == BackupReminderFrequency::Off)
        return false;
    const Timestamp now = time.toUtc();
    // The snooze is tested before the missing backup, so it also quiets a device that has never
    // been backed up. A snooze that ends exactly now no longer holds.
    if (snoozedUntilUtc && snoozedUntilUtc->isAfter(now))
        return false;
    if (!lastSuccessfulBackupUtc)
        return true;
    // The end of the interval itself counts as due: with a weekly reminder and a backup on 1 March
    // at 08:00, 8 March 07:59 is not due and 08:00 is.
    return !lastSuccessfulBackupUtc->addMicros(intervalSeconds() * kMicrosPerSecond).isAfter(now);
}

std::optional<Timestamp> BackupReminderState::nextReminderAfter(const Timestamp &time) const
{
    if (frequency == BackupReminderFrequency::Off || isDueAt(time))
        return std::nullopt;
    // Without a backup this point is reached only while a snooze is running, or isDueAt() would
    // have been true. The snooze end then lies after the candidate and is what gets returned.
    const Timestamp candidate =
        lastSuccessfulBackupUtc ? lastSuccessfulBackupUtc->addMicros(intervalSeconds() * kMicrosPerSecond).toUtc() : time.toUtc();
    // The later of the two times wins: with the interval ending on 8 March, a snooze until 5 March
    // changes nothing and one until 9 March gives 9 March.
    if (snoozedUntilUtc && snoozedUntilUtc->isAfter(candidate))
        return snoozedUntilUtc->toUtc();
    return candidate;
}

// Queued work holds this through a shared pointer, so it can finish after the store object is
// gone. The preferences are only referenced and must outlive that work.
struct BackupReminderStore::State
{
    explicit State(Preferences &prefs) : prefs(prefs) { }

    Preferences &prefs;
    ValueNotifier<BackupReminderState> notifier;
    StoreSkeleton skeleton{QStringLiteral("backup reminder")};
};

BackupReminderStore::BackupReminderStore(Preferences &prefs) : d(std::make_shared<State>(prefs)) { }

BackupReminderStore::~BackupReminderStore() = default;

ValueNotifier<BackupReminderState> &BackupReminderStore::stateNotifier()
{
    return d->notifier;
}

BackupReminderState BackupReminderStore::state() const
{
    return d->notifier.value();
}

QCoro::Task<void> BackupReminderStore::init()
{
    const std::shared_ptr<State> s = d;
    // Advancing before queueing makes changes and loads that are already waiting stale, so they
    // cannot publish over what this load reads.
    const quint64 generation = s->skeleton.advanceGeneration();
    co_await s->skeleton.run<void>([s, generation]() -> QCoro::Task<void> {
        if (!s->skeleton.isCurrent(generation))
            co_return;
        // A stored value that cannot be read is set aside and reads as off or
        // none.
        BackupReminderState loaded;
        Preferences &prefs = s->prefs;
        if (const std::optional<PreferenceValue> frequency = prefs.get(frequencyKey())) {
            const QString *name = std::get_if<QString>(&*frequency);
            const std::optional<BackupReminderFrequency> known =
                name ? backupReminderFrequencyFromName(*name) : std::nullopt;
            if (known)
                loaded.frequency = *known;
            else
                co_await SetAside::preference(prefs, frequencyKey(), *frequency);
        }
        if (const std::optional<PreferenceValue> stored = prefs.get(deviceKey())) {
            if (const std::optional<DeviceStatus> device = deviceStatus(*stored)) {
                loaded.lastSuccessfulBackupUtc = device->lastSuccessfulBackupUtc;
                loaded.snoozedUntilUtc = device->snoozedUntilUtc;
            } else {
                co_await SetAside::preference(prefs, deviceKey(), *stored);
            }
        }
        // Setting a value aside suspends this coroutine, and a newer init() may have started
        // meanwhile; its load is the one to publish.
        if (!s->skeleton.isCurrent(generation))
            co_return;
        // Publishing comes before resuming, so the first change accepted afterwards builds on the
        // loaded state.
        s->notifier.setValue(loaded);
        s->skeleton.resume();
        co_return;
    });
}

QCoro::Task<bool> BackupReminderStore::update(std::function<BackupReminderState(const BackupReminderState &)> change,
                                              bool writeDeviceStatus, bool writeFrequency)
{
    const std::shared_ptr<State> s = d;
    if (s->skeleton.isSuspended())
        co_return false;
    const quint64 generation = s->skeleton.generation();
    co_return co_await s->skeleton.run<bool>([s, generation, change, writeDeviceStatus, writeFrequency]() -> QCoro::Task<bool> {
        const auto current = [&] { return !s->skeleton.isSuspended() && s->skeleton.isCurrent(generation); };
        if (!current())
            co_return false;
        if (!s->prefs.isLoaded())
            co_await s->prefs.reload();
        // Asked again because the store may have been suspended or reloaded during the wait for
        // the preferences.
        if (!current())
            co_return false;
        // The change is applied at its turn in the queue, not at the call, so a snooze followed at
        // once by a new frequency keeps both.
        const BackupReminderState next = change(s->notifier.value());
        if (writeFrequency) {
            // A refused write throws before the notifier is touched, so listeners keep seeing the
            // previous state.
            if (!co_await s->prefs.setString(frequencyKey(), backupReminderFrequencyName(next.frequency)))
                throw StateError(QStringLiteral("Could not save backup reminder preference."));
        }
        if (writeDeviceStatus) {
            Json device = Json::object();
            device["lastSuccessfulBackupUtc"] = timeJson(next.lastSuccessfulBackupUtc);
            device["snoozedUntilUtc"] = timeJson(next.snoozedUntilUtc);
            if (!co_await s->prefs.setString(deviceKey(), QString::fromUtf8(JsonCodec::encode(device))))
                throw StateError(QStringLiteral("Could not save backup reminder status."));
        }
        // The preferences have already been written here; what a suspension or a newer init()
        // prevents is the publishing.
        if (!current())
            co_return false;
        s->notifier.setValue(next);
        co_return true;
    });
}

QCoro::Task<bool> BackupReminderStore::setFrequency(BackupReminderFrequency frequency)
{
    // The flags write the frequency alone and leave the device status untouched; the two methods
    // below do the reverse.
    return update(
        [frequency](const BackupReminderState &state) {
            BackupReminderState next = state;
            next.frequency = frequency;
            return next;
        },
        false, true);
}

QCoro::Task<bool> BackupReminderStore::snoozeForOneDay()
{
    return update(
        [](const BackupReminderState &state) {
            BackupReminderState next = state;
            // Counted from the moment the change runs on the queue, not from the call.
            next.snoozedUntilUtc = Timestamp::nowUtc().addMicros(kDaySeconds * kMicrosPerSecond);
            return next;
        },
        true, false);
}

QCoro::Task<bool> BackupReminderStore::recordSuccessfulBackup()
{
    return update(
        [](const BackupReminderState &state) {
            BackupReminderState next = state;
            next.lastSuccessfulBackupUtc = Timestamp::nowUtc();
            // A snooze left standing could push the next reminder past the interval that starts
            // with this backup.
            next.snoozedUntilUtc.reset();
            return next;
        },
        true, false);
}

QCoro::Task<void> BackupReminderStore::suspendAndDrain()
{
    co_await d->skeleton.suspendAndDrain();
}
