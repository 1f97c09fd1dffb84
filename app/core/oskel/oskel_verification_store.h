#pragma once

#include "core/oskel/oskel_models.h"
#include "core/oskel/oskel_verified_device.h"
#include "core/store/store_skeleton.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>
#include <optional>

class SecureStorageService;

// Device approvals and direct grants of peer devices, one secure-storage key
// each (OskelLocalTrust::device / direct). Writes run one at a time in call
// order on the store skeleton's queue; reads are not queued. A stored record
// that cannot be read, or that names another device than its key, is set
// aside under its side key (on the queue, so that no write of that device is
// lost) and reads as none. A secure store that does not answer fails the
// read.
class OskelVerificationStore
{
public:
    explicit OskelVerificationStore(SecureStorageService &secure) : m_secure(secure) { }
    OskelVerificationStore(const OskelVerificationStore &) = delete;
    OskelVerificationStore &operator=(const OskelVerificationStore &) = delete;

    // The direct grant when `directOnly`, else the device approval.
    QCoro::Task<std::optional<OskelVerifiedDevice>> getVerifiedDevice(QString userId, qint64 deviceId,
                                                                      bool directOnly = false);
    // The device approval, else (when allowed) the direct grant.
    QCoro::Task<std::optional<OskelVerifiedDevice>> forChat(OskelAddress address, bool allowDirectGrant);
    // Records the identity with the safety number computed for it, as a
    // direct grant when `directOnly`, else as a device approval; the other
    // family is left alone. ArgumentError "Invalid device verification" for
    // a blank user id, a device id below 1, no key or an empty fingerprint.
    QCoro::Task<void> markVerified(OskelDeviceIdentity identity, OskelFingerprint fingerprint, bool directOnly = false);
    // Removes the direct grant, then the device approval.
    QCoro::Task<void> clearVerified(QString userId, qint64 deviceId);

    // Whether the record names the identity's device and key (and, with a
    // fingerprint, the same safety number); compared in constant time.
    static bool matchesCurrentIdentity(const OskelDeviceIdentity &identity,
                                       const std::optional<OskelVerifiedDevice> &record,
                                       const std::optional<OskelFingerprint> &fingerprint = std::nullopt);

    // Moves on whenever a write of the store begins or ends.
    quint64 generation() const { return m_generation; }

private:
    QCoro::Task<void> setAside(QString key, QString text);

    SecureStorageService &m_secure;
    StoreSkeleton m_skeleton{QStringLiteral("device approvals")};
    quint64 m_generation = 0;
    // The record last read under each key, with the stored text it was read
    // from: a record is read several times per incoming envelope, and the
    // same text reads as the same record without parsing it again.
    struct Parsed
    {
        QString text;
        OskelVerifiedDevice record;
    };
    QHash<QString, Parsed> m_parsed;
    static constexpr qsizetype kMaxParsed = 256;
};
