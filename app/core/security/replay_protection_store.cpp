#include "core/security/replay_protection_store.h"

#include "core/async/clock.h"
#include "core/async/off_loop.h"
#include "core/errors.h"
#include "core/json/json_codec.h"
#include "core/preferences/preferences.h"
#include "core/security/integrity_protected_json_store.h"
#include "core/store/sealed_record_reader.h"
#include "core/store/set_aside.h"
#include "core/store/store_skeleton.h"

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

namespace {

using Entries = std::map<QString, qint64>;

struct RuntimeCache
{
    std::optional<Entries> entries;
    std::optional<QString> text;
    // The stored bytes last found to be `text`, when storage holds the
    // record as UTF-8: the next check knows them by their buffer.
    std::optional<QByteArray> utf8;

    void setText(std::optional<QString> value)
    {
        text = std::move(value);
        utf8.reset();
    }
};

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
    RuntimeCache cache;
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
        Json value;
        try {
            value = JsonCodec::decode(*text);
        } catch (const FormatError &) {
        }
        out.migrationPending = !IntegrityProtectedJsonStore::isCurrentEnvelope(value);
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

    std::optional<Entries> read = readEntries(entries);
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

// Whether `stored` is the record text the cache holds. Checked once per
// envelope, so the usual answer comes from the buffer's address; otherwise
// the text is compared in the form storage holds it (a record read back from
// the file is UTF-8 and is not widened for the check).
bool isCachedRecord(RuntimeCache &cache, const std::optional<StoredPreferenceValue> &stored)
{
    if (!cache.text || !stored)
        return !cache.text && !stored;
    if (const auto *text = std::get_if<QString>(&*stored))
        return text->size() == cache.text->size()
               && (text->constData() == cache.text->constData() || *text == *cache.text);
    const auto *utf8 = std::get_if<Utf8Text>(&*stored);
    if (!utf8)
        return false;
    const QByteArray &bytes = utf8->bytes;
    if (cache.utf8 && cache.utf8->size() == bytes.size() && cache.utf8->constData() == bytes.constData())
        return true;
    const QByteArray expected = cache.utf8 ? *cache.utf8 : cache.text->toUtf8();
    if (bytes != expected)
        return false;
    cache.utf8 = bytes;
    return true;
}

// Whether a held value is exactly `text`: the same buffer answers without
// reading it, and a value held as UTF-8 is compared as such.
bool holdsText(const std::optional<StoredPreferenceValue> &stored, const QString &text)
{
    if (!stored)
        return false;
    if (const auto *held = std::get_if<QString>(&*stored))
        return held->size() == text.size() && (held->constData() == text.constData() || *held == text);
    if (const auto *utf8 = std::get_if<Utf8Text>(&*stored))
        return utf8->bytes == text.toUtf8();
    return false;
}

// Whether the stored value is still `expected`; the cache answers when
// `expected` is its text.
bool storedIs(Preferences &prefs, RuntimeCache &cache, const std::optional<PreferenceValue> &expected)
{
    const QString *text = expected ? std::get_if<QString>(&*expected) : nullptr;
    if (!text)
        return prefs.get(context()) == expected;
    const std::optional<StoredPreferenceValue> stored = prefs.getStored(context());
    if (cache.text && cache.text->constData() == text->constData() && cache.text->size() == text->size())
        return isCachedRecord(cache, stored);
    return holdsText(stored, *text);
}

// Writes `next` only while the stored value is still `expected`; false when
// another writer came first.
QCoro::Task<bool> compareAndSet(Preferences &prefs, RuntimeCache &cache, std::optional<PreferenceValue> expected,
                                QString next)
{
    co_await prefs.reload();
    if (!storedIs(prefs, cache, expected))
        co_return false;
    if (!co_await prefs.setString(context(), next))
        throw StateError(QStringLiteral("Replay metadata could not be saved."));
    co_await prefs.reload();
    if (!holdsText(prefs.getStored(context()), next))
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
    RuntimeCache &cache = s->cache;
    Preferences &prefs = s->prefs;
    co_await markWhenStored(s);
    for (int attempt = 0; attempt < ReplayProtectionStore::kMaxWriteAttempts; ++attempt) {
        co_await prefs.reload();
        std::optional<PreferenceValue> stored;
        Decoded current;
        if (cache.entries && isCachedRecord(cache, prefs.getStored(context()))) {
            if (cache.text)
                stored = PreferenceValue(*cache.text);
            current.entries = *cache.entries;
        } else {
            stored = prefs.get(context());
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
            const bool same = isCachedRecord(cache, prefs.getStored(context()));
            cache.entries = entries;
            if (!same)
                cache.setText(stored ? std::optional<QString>(std::get<QString>(*stored)) : std::nullopt);
            co_return entries;
        }

        // A full guard is 10,000 entries: its record is built off the loop.
        Json map = entries.size() > 256 ? co_await Async::offLoop([entries]() { return recordOf(entries); })
                                        : recordOf(entries);
        const QString sealed = co_await s->records.seal(std::move(map), context());
        if (!co_await s->records.openSealed(sealed, context()))
            throw StateError(QStringLiteral("Replay metadata encryption readback failed."));
        if (!co_await compareAndSet(s->prefs, s->cache, stored, sealed))
            continue;

        if (prefs.isHeld(context()))
            s->markPending = true;
        else
            co_await s->records.markProtected(context());
        cache.entries = entries;
        cache.setText(sealed);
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
    // The common case, the stored record still the one the cache holds, is
    // answered from the cache in place: an entry past its age counts as gone,
    // as the prune of a full read would have dropped it.
    co_await s->prefs.reload();
    co_await markWhenStored(s);
    RuntimeCache &cache = s->cache;
    const qint64 oldest = nowMillis() - ReplayProtectionStore::kMaxAgeMillis;
    if (cache.entries && cache.text && isCachedRecord(cache, s->prefs.getStored(context())))
        co_return seenIn(*cache.entries, oldest, scope, envelopeId, messageId, senderId);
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

QCoro::Task<void> ReplayProtectionStore::clearRuntimeCache()
{
    const StatePtr s = d;
    co_await s->skeleton.run<void>([s]() -> QCoro::Task<void> {
        s->cache = RuntimeCache{};
        co_return;
    });
}
