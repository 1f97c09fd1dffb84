#include "core/security/replay_protection_store.h"

#include "core/async/clock.h"
#include "core/async/off_loop.h"
#include "core/errors.h"
#include "core/json/json_codec.h"
#include "core/preferences/preferences.h"
#include "core/security/integrity_protected_json_store.h"
#include "core/security/secure_storage_service.h"
#include "core/store/sealed_record_reader.h"
#include "core/store/set_aside.h"
#include "core/store/store_skeleton.h"
#include "core/store/stored_copy.h"

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

namespace {

using Entries = std::map<QString, qint64>;

} // namespace

struct ReplayProtectionStore::State
{
    State(Preferences &prefs, IntegrityProtectedJsonStore &records, SealedRecordReader &sealedRecords)
        : prefs(prefs), records(records), sealedRecords(sealedRecords)
    {
    }

    Preferences &prefs;
    IntegrityProtectedJsonStore &records;
    SealedRecordReader &sealedRecords;
    // The entries last read or written, with the sealed text they stand for.
    StoredCopy<Entries> copy;
    // The record was written and is held for a write group: it is marked
    // protected once it is stored, never before.
    bool markPending = false;
    // Its queue is the serial chain every operation runs on.
    StoreSkeleton skeleton{QStringLiteral("replay metadata")};
};

namespace {

using StatePtr = std::shared_ptr<ReplayProtectionStore::State>;

QString context()
{
    return ReplayProtectionStore::preferenceKey();
}

// The key store the copy was opened under.
quint64 keyGeneration(const StatePtr &s)
{
    return s->records.secureStorageService().backendGeneration();
}

// The copy when storage still holds the text it came from.
const Entries *heldEntries(const StatePtr &s)
{
    return s->copy.valueFor(s->prefs.getUtf8(context()), keyGeneration(s));
}

// Only a stored text is recorded: "absent" is also what getUtf8() says of a
// value that is no text, which must be read (and set aside) again.
void recordCopy(const StatePtr &s, const Entries &entries, quint64 keys)
{
    std::optional<QByteArray> stored = s->prefs.getUtf8(context());
    if (stored)
        s->copy.record(entries, std::move(stored), keys);
    else
        s->copy.drop();
}

qint64 nowMillis()
{
    return Clock::instance().now().millis();
}

struct Decoded
{
    Entries entries;
    bool migrationPending = false;
    // Present but unreadable: it is set aside and the guard starts empty.
    bool damaged = false;
};

Decoded damaged()
{
    Decoded out;
    out.damaged = true;
    return out;
}

// The entries of a record's map; none when a key is no text or a time is
// no non-negative integer.
std::optional<Entries> readEntries(const Json &entries)
{
    Entries out;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        const Json &time = it.value();
        const bool valid = (time.is_number_unsigned()
                            && time.get<quint64>() <= quint64(std::numeric_limits<qint64>::max()))
            || (time.is_number_integer() && time.get<qint64>() >= 0);
        if (!valid)
            return std::nullopt;
        out[QString::fromStdString(it.key())] = time.get<qint64>();
    }
    return out;
}

// Reads the stored value. A key or secure store that does not answer fails;
// anything stored that cannot be read as a guard is reported damaged.
QCoro::Task<Decoded> decode(StatePtr s, std::optional<PreferenceValue> stored)
{
    Decoded out;
    if (!stored) {
        // Once sealed, the record vanishing is an error, unless it was set
        // aside as damaged (then the guard carries on empty).
        if (co_await s->records.isMarkedProtected(context()) && !SetAside::hasPreferenceCopies(s->prefs, context()))
            throw StateError(QStringLiteral("Protected replay metadata is missing."));
        co_return out;
    }
    const QString *text = std::get_if<QString>(&*stored);
    if (!text)
        co_return damaged();

    const SealedRecordReader::Result opened = co_await s->sealedRecords.open(*text, context());
    Json entries;
    bool sealed = false;
    switch (opened.outcome) {
    case SealedRecordReader::Result::Damaged:
        co_return damaged();
    case SealedRecordReader::Result::Opened: {
        const Json &map = opened.record;
        if (map.size() != 2 || !map.contains("version") || !map.contains("entries") || !map["version"].is_number_integer()
            || map["version"] != 2 || !map["entries"].is_object())
            co_return damaged();
        entries = map["entries"];
        sealed = true;
        // An envelope of an earlier form is sealed again in the current one.
        out.migrationPending = !opened.currentEnvelope;
        break;
    }
    case SealedRecordReader::Result::NotSealed: {
        // A plain record of an earlier version, taken while the context has
        // never been sealed; plaintext put back after that is damaged.
        if (!co_await s->records.canMigrateLegacy(*text, context()))
            co_return damaged();
        const Json value = JsonCodec::decode(*text); // canMigrateLegacy has parsed it already
        if (!value.is_object())
            co_return damaged();
        entries = value;
        out.migrationPending = true;
        break;
    }
    }

    // A full guard (thousands of entries) is read on the thread pool.
    constexpr size_t kOffLoopEntries = 1000;
    std::optional<Entries> read = entries.size() > kOffLoopEntries
        ? co_await Async::offLoop([entries = std::move(entries)]() { return readEntries(entries); })
        : readEntries(entries);
    if (!read)
        co_return damaged();
    out.entries = std::move(*read);

    if (sealed && !co_await s->records.isMarkedProtected(context()))
        co_await s->records.markProtected(context());
    co_return out;
}

void prune(Entries &entries, qint64 now)
{
    const qint64 oldest = now - ReplayProtectionStore::kMaxAgeMillis;
    std::erase_if(entries, [oldest](const auto &entry) { return entry.second < oldest; });
    if (entries.size() <= size_t(ReplayProtectionStore::kMaxEntries))
        return;
    std::vector<std::pair<qint64, QString>> byTime;
    byTime.reserve(entries.size());
    for (const auto &[key, time] : entries)
        byTime.emplace_back(time, key);
    const size_t excess = entries.size() - size_t(ReplayProtectionStore::kMaxEntries);
    std::nth_element(byTime.begin(), byTime.begin() + qsizetype(excess), byTime.end());
    for (size_t i = 0; i < excess; ++i)
        entries.erase(byTime[i].second);
}

Json recordOf(const Entries &entries)
{
    Json map = Json::object();
    map["version"] = 2;
    Json members = Json::object();
    for (const auto &[key, time] : entries)
        members[key.toStdString()] = time;
    map["entries"] = std::move(members);
    return map;
}

// Writes `next` only while the stored value is still `expected`; false when
// another writer came first.
QCoro::Task<bool> compareAndSet(Preferences &prefs, std::optional<PreferenceValue> expected, QString next)
{
    co_await prefs.reload();
    if (prefs.get(context()) != expected)
        co_return false;
    if (!co_await prefs.setString(context(), next))
        throw StateError(QStringLiteral("Replay metadata could not be saved."));
    co_await prefs.reload();
    if (prefs.get(context()) != std::optional<PreferenceValue>(next))
        throw StateError(QStringLiteral("Replay metadata write was not verified."));
    co_return true;
}

// Reads the record, merges `additions`, prunes, and writes it back when it
// changed or still has to be sealed.
// Marks the record protected once a held write of it has been stored.
QCoro::Task<void> markWhenStored(StatePtr s)
{
    if (!s->markPending || s->prefs.isHeld(context()) || !s->prefs.containsKey(context()))
        co_return;
    s->markPending = false;
    co_await s->records.markProtected(context());
}

QCoro::Task<Entries> latest(StatePtr s, Entries additions)
{
    Preferences &prefs = s->prefs;
    co_await markWhenStored(s);
    for (int attempt = 0; attempt < ReplayProtectionStore::kMaxWriteAttempts; ++attempt) {
        co_await prefs.reload();
        std::optional<PreferenceValue> stored = prefs.get(context());
        const quint64 keys = keyGeneration(s);

        Decoded current;
        if (const Entries *held = heldEntries(s)) {
            current.entries = *held;
        } else {
            s->copy.drop();
            s->copy.countStorageRead();
            current = co_await decode(s, stored);
        }
        if (current.damaged) {
            // Kept aside; the guard starts again from nothing, and a fresh
            // record is written now so that it exists from here on.
            co_await SetAside::preference(prefs, context(), *stored);
            stored = prefs.get(context());
            current = Decoded{};
            current.migrationPending = true;
        }

        Entries entries = std::move(current.entries);
        for (const auto &[key, time] : additions) {
            auto [it, inserted] = entries.emplace(key, time);
            if (!inserted)
                it->second = std::max(it->second, time);
        }
        prune(entries, nowMillis());

        if (additions.empty() && !current.migrationPending) {
            // Storage may have moved on while the record was opened.
            if (prefs.get(context()) == stored)
                recordCopy(s, entries, keys);
            co_return entries;
        }

        // A full guard is 10,000 entries: its record is built off the loop.
        Json map = entries.size() > 256 ? co_await Async::offLoop([entries]() { return recordOf(entries); })
                                        : recordOf(entries);
        const QString sealed = co_await s->records.seal(std::move(map), context());
        if (!co_await s->records.openSealed(sealed, context()))
            throw StateError(QStringLiteral("Replay metadata encryption readback failed."));
        s->copy.drop();
        if (!co_await compareAndSet(s->prefs, stored, sealed))
            continue;

        if (prefs.isHeld(context()))
            s->markPending = true;
        else
            co_await s->records.markProtected(context());
        if (prefs.get(context()) == std::optional<PreferenceValue>(sealed))
            recordCopy(s, entries, keys);
        co_return entries;
    }
    throw StateError(QStringLiteral("Replay metadata is busy. Retry without acknowledging delivery."));
}


bool hasPipe(const QString &text)
{
    return text.contains(QLatin1Char('|'));
}

bool seenIn(const Entries &entries, qint64 oldest, const QString &scope, const QString &envelopeId,
            const QString &messageId, const QString &senderId)
{
    const auto contains = [&entries, oldest](const QString &key) {
        const auto it = entries.find(key);
        return it != entries.end() && it->second >= oldest;
    };
    if (contains(ReplayProtectionStore::envelopeKey(scope, envelopeId)))
        return true;
    if (!hasPipe(scope) && !hasPipe(envelopeId) && contains(QStringLiteral("env|") + scope + QLatin1Char('|') + envelopeId))
        return true;
    if (senderId.isEmpty() || messageId.isEmpty())
        return false;
    if (contains(ReplayProtectionStore::messageKey(scope, senderId, messageId)))
        return true;
    if (hasPipe(scope) || hasPipe(senderId) || hasPipe(messageId))
        return false;
    return contains(QStringLiteral("msg|") + scope + QLatin1Char('|') + senderId + QLatin1Char('|') + messageId);
}

QCoro::Task<bool> hasSeenNow(StatePtr s, QString scope, QString envelopeId, QString messageId, QString senderId)
{
    // The common case, the stored record still the one the copy stands for,
    // is answered from the copy in place: an entry past its age counts as gone,
    // as the prune of a full read would have dropped it.
    co_await s->prefs.reload();
    co_await markWhenStored(s);
    const qint64 oldest = nowMillis() - ReplayProtectionStore::kMaxAgeMillis;
    if (const Entries *held = heldEntries(s))
        co_return seenIn(*held, oldest, scope, envelopeId, messageId, senderId);
    const Entries entries = co_await latest(s, Entries{});
    co_return seenIn(entries, oldest, scope, envelopeId, messageId, senderId);
}

void addEntries(Entries &additions, qint64 now, const QString &scope, const QString &envelopeId,
                const QString &messageId, const QString &senderId)
{
    additions[ReplayProtectionStore::envelopeKey(scope, envelopeId)] = now;
    if (!senderId.isEmpty() && !messageId.isEmpty())
        additions[ReplayProtectionStore::messageKey(scope, senderId, messageId)] = now;
}

QCoro::Task<void> rememberNow(StatePtr s, QString scope, QString envelopeId, QString messageId, QString senderId)
{
    Entries additions;
    addEntries(additions, nowMillis(), scope, envelopeId, messageId, senderId);
    co_await latest(s, std::move(additions));
}

} // namespace

ReplayProtectionStore::ReplayProtectionStore(Preferences &prefs, IntegrityProtectedJsonStore &records,
                                             SealedRecordReader &sealedRecords)
    : d(std::make_shared<State>(prefs, records, sealedRecords))
{
}

ReplayProtectionStore::~ReplayProtectionStore() = default;

QString ReplayProtectionStore::envelopeKey(const QString &scope, const QString &envelopeId)
{
    Json key = Json::array();
    key.push_back("env");
    key.push_back(JsonCodec::str(scope));
    key.push_back(JsonCodec::str(envelopeId));
    return JsonCodec::encodeToString(key);
}

QString ReplayProtectionStore::messageKey(const QString &scope, const QString &senderId, const QString &messageId)
{
    Json key = Json::array();
    key.push_back("msg");
    key.push_back(JsonCodec::str(scope));
    key.push_back(JsonCodec::str(senderId));
    key.push_back(JsonCodec::str(messageId));
    return JsonCodec::encodeToString(key);
}

QCoro::Task<bool> ReplayProtectionStore::hasSeen(NormalizedId scopeId, NormalizedId envelope,
                                                 std::optional<NormalizedId> messageId,
                                                 std::optional<NormalizedId> senderId)
{
    const QString scope = scopeId;
    const QString envelopeId = envelope;
    if (scope.isEmpty() || envelopeId.isEmpty())
        co_return false;
    const QString message = messageId.value_or(NormalizedId());
    const QString sender = senderId.value_or(NormalizedId());
    const StatePtr s = d;
    co_return co_await s->skeleton.run<bool>([=]() { return hasSeenNow(s, scope, envelopeId, message, sender); });
}

QCoro::Task<void> ReplayProtectionStore::remember(NormalizedId scopeId, NormalizedId envelope,
                                                  std::optional<NormalizedId> messageId,
                                                  std::optional<NormalizedId> senderId)
{
    const QString scope = scopeId;
    const QString envelopeId = envelope;
    if (scope.isEmpty() || envelopeId.isEmpty())
        co_return;
    const QString message = messageId.value_or(NormalizedId());
    const QString sender = senderId.value_or(NormalizedId());
    const StatePtr s = d;
    co_await s->skeleton.run<void>([=]() { return rememberNow(s, scope, envelopeId, message, sender); });
}

QCoro::Task<void> ReplayProtectionStore::rememberAll(QList<Processed> processed)
{
    const qint64 now = nowMillis();
    Entries additions;
    for (const Processed &entry : std::as_const(processed)) {
        const QString &scope = entry.scope;
        const QString &envelopeId = entry.envelopeId;
        if (scope.isEmpty() || envelopeId.isEmpty())
            continue;
        addEntries(additions, now, scope, envelopeId, entry.messageId.value_or(NormalizedId()),
                   entry.senderId.value_or(NormalizedId()));
    }
    if (additions.empty())
        co_return;
    const StatePtr s = d;
    co_await s->skeleton.run<void>([s, additions = std::move(additions)]() -> QCoro::Task<void> {
        co_await latest(s, additions);
    });
}

quint64 ReplayProtectionStore::storageReads() const
{
    return d->copy.storageReads();
}

QCoro::Task<void> ReplayProtectionStore::clearRuntimeCache()
{
    const StatePtr s = d;
    co_await s->skeleton.run<void>([s]() -> QCoro::Task<void> {
        s->copy.drop();
        co_return;
    });
}
