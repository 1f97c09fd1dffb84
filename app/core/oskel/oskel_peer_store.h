#pragma once

#include "core/oskel/oskel_models.h"
#include "core/store/store_persistence_queue.h"

#include <QCoro/QCoroTask>
#include <optional>

class IntegrityProtectedJsonStore;
class Preferences;

// The address of each contact's approved device, for when the relay's
// directory cannot be read: one sealed preference "oskel_peer_addresses_v1"
// holding a map from contact id to {"userId","deviceId"}, where every entry
// names its own contact and a device id of at least 1. A plain map of an
// earlier version is sealed on first read while the context may still be
// migrated; a value that can be neither opened nor migrated is never
// overwritten ("Cached peer metadata requires recovery."). Writes run one
// at a time in call order; reads are not queued.
class OskelPeerStore
{
public:
    static constexpr const char *kKey = "oskel_peer_addresses_v1";

    OskelPeerStore(Preferences &preferences, IntegrityProtectedJsonStore &records)
        : m_preferences(preferences), m_records(records)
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

    Preferences &m_preferences;
    IntegrityProtectedJsonStore &m_records;
    StorePersistenceQueue m_writes;
};
