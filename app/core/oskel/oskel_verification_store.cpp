/*
 * Keeps trust records of peer devices in secure storage and compares them with a device's present
 * identity. A read fetches the stored text, then takes the parsed record from m_parsed when the
 * text is unchanged, or parses it and sets aside what does not fit its key. The three operations
 * that change storage share one pattern: m_generation moves, the work runs as one step of
 * m_skeleton, and m_generation moves again when the coroutine ends. matchesCurrentIdentity()
 * touches no storage and works on a record the caller has already read.
 */
#include "core/oskel/oskel_verification_store.h"

#include "core/constant_time.h"
#include "core/oskel/oskel_local_trust.h"
#include "core/security/secure_storage_service.h"
#include "core/store/set_aside.h"

#include <QScopeGuard>

QCoro::Task<std::optional<OskelVerifiedDevice>> OskelVerificationStore::getVerifiedDevice(QString userId, qint64 deviceId,
                                                                                         bool directOnly)
{
    const QString key = directOnly ? OskelLocalTrust::direct(userId, deviceId) : OskelLocalTrust::device(userId, deviceId);
    // Storage is asked on each call and m_parsed only saves the parsing. That is why the writes
    // below need not touch m_parsed: a deleted key returns none before the lookup, and a rewritten
    // one has a different text.
    const std::optional<QString> text = co_await m_secure.read(key);
    if (!text)
        co_return std::nullopt;
    if (const auto it = m_parsed.constFind(key); it != m_parsed.cend() && it->text == *text
                                                  && it->record.userId == userId && it->record.deviceId == deviceId)
        co_return it->record;
    std::optional<OskelVerifiedDevice> record;
    try {
        record = OskelVerifiedDevice::fromJson(JsonCodec::decode(*text));
    } catch (const FormatError &) {
    } catch (const OskelTypeError &) {
    }
    // A record that parses but names another device is treated like an unreadable one, so an
    // approval stored under the wrong key does not count for the device asked about.
    if (!record || record->userId != userId || record->deviceId != deviceId) {
        co_await setAside(key, *text);
        co_return std::nullopt;
    }
    // Peers are few; a store that somehow met many starts its list again.
    if (m_parsed.size() >= kMaxParsed)
        m_parsed.clear();
    m_parsed.insert(key, Parsed{*text, *record});
    co_return record;
}

QCoro::Task<void> OskelVerificationStore::setAside(QString key, QString text)
{
    SecureStorageService &secure = m_secure;
    ++m_generation;
    // The guard runs on an exception too, so the generation moves by two per call, for example
    // from 4 to 5 at the start and to 6 at the end.
    const auto written = qScopeGuard([this] { ++m_generation; });
    co_await m_skeleton.run<void>([&secure, key, text]() -> QCoro::Task<void> {
        // A write queued before may have replaced it meanwhile.
        if (co_await secure.read(key) == std::optional<QString>(text))
            co_await SetAside::secure(secure, key, text);
    });
}

QCoro::Task<std::optional<OskelVerifiedDevice>> OskelVerificationStore::forChat(OskelAddress address,
                                                                               bool allowDirectGrant)
{
    std::optional<OskelVerifiedDevice> record = co_await getVerifiedDevice(address.userId, address.deviceId);
    // A direct grant is looked up only when no approval was found; a caller that passes false gets
    // none for a device that has just a grant.
    if (!record && allowDirectGrant)
        record = co_await getVerifiedDevice(address.userId, address.deviceId, true);
    co_return record;
}

QCoro::Task<void> OskelVerificationStore::markVerified(OskelDeviceIdentity identity, OskelFingerprint fingerprint,
                                                       bool directOnly)
{
    SecureStorageService &secure = m_secure;
    ++m_generation;
    const auto written = qScopeGuard([this] { ++m_generation; });
    co_await m_skeleton.run<void>([&secure, identity, fingerprint, directOnly]() -> QCoro::Task<void> {
        // The check runs inside the queued step, so a bad argument is reported only when its turn
        // comes, and the generation has moved by then although nothing is written.
        if (identity.address.userId.trimmed().isEmpty() || identity.address.deviceId <= 0
            || identity.identityPublicKeyB64.isEmpty() || fingerprint.displayable.isEmpty()
            || fingerprint.scannableFingerprintB64.isEmpty())
            throw ArgumentError(QStringLiteral("Invalid device verification"));
        OskelVerifiedDevice record;
        record.userId = identity.address.userId;
        record.deviceId = identity.address.deviceId;
        record.identityPublicKeyB64 = identity.identityPublicKeyB64;
        record.displayableFingerprint = fingerprint.displayable;
        record.scannableFingerprintB64 = fingerprint.scannableFingerprintB64;
        record.verifiedAt = Timestamp::now().toLocal();
        const QString key = directOnly ? OskelLocalTrust::direct(record.userId, record.deviceId)
                                       : OskelLocalTrust::device(record.userId, record.deviceId);
        co_await secure.write(key, JsonCodec::encodeToString(record.toJson()));
    });
}

QCoro::Task<void> OskelVerificationStore::clearVerified(QString userId, qint64 deviceId)
{
    SecureStorageService &secure = m_secure;
    ++m_generation;
    const auto written = qScopeGuard([this] { ++m_generation; });
    co_await m_skeleton.run<void>([&secure, userId, deviceId]() -> QCoro::Task<void> {
        // Both deletions are one queued step, so no markVerified() of this store lands between
        // them. If the second deletion throws, the direct grant is already gone and the approval
        // remains.
        co_await secure.deleteKey(OskelLocalTrust::direct(userId, deviceId));
        co_await secure.deleteKey(OskelLocalTrust::device(userId, deviceId));
    });
}

bool OskelVerificationStore::matchesCurrentIdentity(const OskelDeviceIdentity &identity,
                                                    const std::optional<OskelVerifiedDevice> &record,
                                                    const std::optional<OskelFingerprint> &fingerprint)
{
    if (!record)
        return false;
    if (record->userId != identity.address.userId || record->deviceId != identity.address.deviceId)
        return false;
    if (!ConstantTime::equalsUtf8(record->identityPublicKeyB64, identity.identityPublicKeyB64))
        return false;
    // Without a fingerprint the matching key is enough. With one, both its scannable and its
    // displayable form must match as well.
    if (!fingerprint)
        return true;
    return ConstantTime::equalsUtf8(record->scannableFingerprintB64, fingerprint->scannableFingerprintB64)
        && ConstantTime::equalsUtf8(record->displayableFingerprint, fingerprint->displayable);
}
