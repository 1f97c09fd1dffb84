#pragma once

#include "core/normalized_id.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

class IntegrityProtectedJsonStore;
class Preferences;
class SealedRecordReader;

// Remembers which relay envelopes and which messages this device has already
// processed, so that an envelope fetched twice, or a message sent again
// inside a new envelope, is not applied twice.
//
// The record is the preference "am_replay_guard_v1": a sealed JSON record
// (context "am_replay_guard_v1") {"version":2,"entries":{key: millis}} with
// envelope keys ["env",scope,envelopeId] and message keys
// ["msg",scope,senderId,messageId] in compact JSON. Entries older than 90
// days are dropped, at most 10,000 remain. An older plaintext object of
// "env|scope|id" / "msg|scope|sender|id" keys is still read and sealed at
// the first access while the context has never been sealed.
//
// Every operation runs after the previous one has finished (the queue of the
// store skeleton); writes are compare-and-set against the value read, sealed,
// read back and verified. The entries last read or written are kept with the
// sealed text they came from and answer while storage holds that text under
// the same keys; any other text is opened again.
//
// A stored value that cannot be read as a guard (no text, no JSON, a sealed
// record that does not open or is of another shape, plaintext put back after
// the record was sealed, an entry of a bad time) is set aside under its side
// key, and the guard carries on empty with a fresh sealed record. A key or
// secure store that does not answer fails the operation, and nothing is
// written. A sealed record that has vanished is an error, unless a damaged
// one was set aside.
class ReplayProtectionStore
{
public:
    ReplayProtectionStore(Preferences &prefs, IntegrityProtectedJsonStore &records, SealedRecordReader &sealedRecords);
    ~ReplayProtectionStore();
    ReplayProtectionStore(const ReplayProtectionStore &) = delete;
    ReplayProtectionStore &operator=(const ReplayProtectionStore &) = delete;

    static QString preferenceKey() { return QStringLiteral("am_replay_guard_v1"); }
    static constexpr qint64 kMaxAgeMillis = Q_INT64_C(7776000000);
    static constexpr int kMaxEntries = 10000;
    static constexpr int kMaxWriteAttempts = 12;

    QCoro::Task<bool> hasSeen(NormalizedId scope, NormalizedId envelopeId,
                              std::optional<NormalizedId> messageId = std::nullopt,
                              std::optional<NormalizedId> senderId = std::nullopt);
    QCoro::Task<void> remember(NormalizedId scope, NormalizedId envelopeId,
                               std::optional<NormalizedId> messageId = std::nullopt,
                               std::optional<NormalizedId> senderId = std::nullopt);
    // One processed envelope (and its message) to remember.
    struct Processed
    {
        NormalizedId scope;
        NormalizedId envelopeId;
        std::optional<NormalizedId> messageId;
        std::optional<NormalizedId> senderId;
    };
    // Remembers every one of them with one write of the record (a mailbox
    // page's group commit); completes once the write is verified.
    QCoro::Task<void> rememberAll(QList<Processed> processed);

    // Forgets the record held in memory (before backup, restore or wipe
    // change the data).
    QCoro::Task<void> clearRuntimeCache();
    // Tests and benchmarks: how often the stored record was opened.
    quint64 storageReads() const;

    // The entry keys as stored.
    static QString envelopeKey(const QString &scope, const QString &envelopeId);
    static QString messageKey(const QString &scope, const QString &senderId, const QString &messageId);

    // The memory copy and the chain, shared with the work queued on the store.
    struct State;

private:
    std::shared_ptr<State> d;
};
