#pragma once

#include "core/oskel/oskel_models.h"
#include "core/store/store_skeleton.h"
#include "core/store/stored_copy.h"

#include <QCoro/QCoroTask>
#include <optional>

class IntegrityProtectedJsonStore;
class Preferences;
class SealedRecordReader;

// The address of each contact's approved device, for when the relay's
// directory cannot be read: one sealed preference "oskel_peer_addresses_v1"
// holding a map from contact id to {"userId","deviceId"}, where every entry
// names its own contact and a device id of at least 1. A plain map of an
// earlier version is sealed on first read while the context may still be
// migrated. Writes run one at a time in call order on the store skeleton's
// queue; reads are not queued. The map last read or written is kept with the
// stored text it came from and answers while storage holds that text.
//
// A stored value that cannot be read as such a map (no text, a sealed value
// that does not open under its context, plaintext put back after the map
// was sealed, a map with an entry that breaks the rule above) is set aside
// under its side key, and the store carries on with an empty map. A key or
// secure store that does not answer fails the read, and nothing is written.
class OskelPeerStore
{
public:
    static constexpr const char *kKey = "oskel_peer_addresses_v1";

    OskelPeerStore(Preferences &preferences, IntegrityProtectedJsonStore &records, SealedRecordReader &sealedRecords)
        : m_preferences(preferences), m_records(records), m_sealedRecords(sealedRecords)
    {
    }
    OskelPeerStore(const OskelPeerStore &) = delete;
    OskelPeerStore &operator=(const OskelPeerStore &) = delete;

    // None for a blank id, no entry, or any failure to read the map.
    QCoro::Task<std::optional<OskelAddress>> getForContact(QString contactId);
    // ArgumentError "Cached device address must match its contact." unless
    // the address names the (trimmed) contact and a device id of at least 1;
    // a blank contact id does nothing.
    QCoro::Task<void> setForContact(OskelAddress address, QString contactId);
    QCoro::Task<void> clearForContact(QString contactId);

private:
    QCoro::Task<Json> readMap();
    // Seals and stores `map`, and keeps it as the copy.
    QCoro::Task<void> writeMap(Json map, std::optional<QString> expectedOriginal = std::nullopt);
    quint64 keyGeneration() const;

    Preferences &m_preferences;
    IntegrityProtectedJsonStore &m_records;
    SealedRecordReader &m_sealedRecords;
    StoreSkeleton m_skeleton{QStringLiteral("peer addresses")};
    StoredCopy<Json> m_copy;
};
