/*
 * Gives trust tests an in-memory secure store and an engine with predictable safety numbers. The
 * store is installed behind the test context and handed back to the test, which can seed or
 * inspect its map directly. The engine derives fingerprints from plain strings, so a test changes
 * a key field and sees the number change with it. Identity, fingerprint and pin requests are
 * logged in call order; the remaining operations succeed with empty results.
 */
#pragma once

#include "core/oskel/oskel_bridge.h"
#include "platform/secure_store_backend.h"
#include "support/test_context.h"

#include <QMap>
#include <QStringList>
#include <memory>

// A secure store in memory, installed behind the test context for the
// fixture's lifetime.
class MemorySecureStore : public SecureStoreBackend
{
public:
    QMap<QString, QString> values;

    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        // Checked apart from the lookup, because value() gives an empty string for a missing key
        // and a stored empty string must stay distinguishable from no entry.
        if (!values.contains(key))
            co_return std::nullopt;
        co_return values.value(key);
    }
    QCoro::Task<void> write(QString key, QString value) override
    {
        values.insert(key, value);
        co_return;
    }
    QCoro::Task<void> remove(QString key) override
    {
        values.remove(key);
        co_return;
    }
    QCoro::Task<bool> containsKey(QString key) override { co_return values.contains(key); }
    QCoro::Task<QMap<QString, QString>> readAll() override
    {
        QMap<QString, QString> copy = values; // QCoro's return_value moves from any non-const lvalue
        co_return copy;
    }
    QCoro::Task<void> removeAll() override
    {
        values.clear();
        co_return;
    }

    // The pointer returned is the installed object itself, so what the code under test writes
    // appears in values at once.
    static std::shared_ptr<MemorySecureStore> install()
    {
        auto store = std::make_shared<MemorySecureStore>();
        TestSupport::installSecureStore(store);
        return store;
    }
};

// An engine that computes a safety number from the two keys it is given
// (so a changed local or remote key changes it) and records every pin.
class FakeTrustBridge : public OskelBridge
{
public:
    // Feeds the fingerprints, while identityKey feeds the answer of getOrCreateIdentity();
    // changing one leaves the other as it is.
    QString localKey = QStringLiteral("local-key");
    QStringList pins; // "<user>:<device>=<key>"
    QStringList calls;
    bool failPin = false;

    // With "local-key" and "k1" this gives "num:local-key|k1" and "scan:local-key|k1". It is
    // static so that a test can compute the expected value without going through the engine.
    static OskelFingerprint fingerprintFor(const QString &localKey, const QString &remoteKey)
    {
        return {QStringLiteral("num:") + localKey + QLatin1Char('|') + remoteKey,
                QStringLiteral("scan:") + localKey + QLatin1Char('|') + remoteKey};
    }

    QCoro::Task<OskelDeviceIdentity> getOrCreateIdentity(QString userId, qint64 deviceId) override
    {
        calls.append(QStringLiteral("getOrCreateIdentity"));
        co_return OskelDeviceIdentity{{userId, deviceId}, 1, identityKey};
    }
    QCoro::Task<OskelPreKeyUpload> generatePreKeyUpload(QString, qint64, qint64) override { co_return {}; }
    QCoro::Task<void> processPreKeyBundle(OskelAddress, OskelPreKeyBundle) override { co_return; }
    QCoro::Task<OskelCiphertext> encrypt(OskelAddress, OskelAddress, QByteArray) override { co_return {}; }
    QCoro::Task<QList<qint64>> decrypt(OskelAddress, OskelInboundEnvelope) override { co_return {}; }
    QCoro::Task<OskelFingerprint> generateFingerprint(OskelAddress, OskelDeviceIdentity remoteIdentity) override
    {
        calls.append(QStringLiteral("generateFingerprint"));
        co_return fingerprintFor(localKey, remoteIdentity.identityPublicKeyB64);
    }
    QCoro::Task<void> requireRemoteIdentity(OskelAddress, OskelAddress remoteAddress, QString key) override
    {
        // The call is logged before the failure is thrown, but the pin is not: with failPin set,
        // calls grows and pins stays unchanged.
        calls.append(QStringLiteral("requireRemoteIdentity"));
        if (failPin)
            throw OskelBridgeError(QStringLiteral("oskel_bridge_error"), QStringLiteral("pin failed"));
        // Pinning "k1" for device 2 of bob adds "bob:2=k1"; repeated pins are kept as separate
        // entries.
        pins.append(remoteAddress.userId + QLatin1Char(':') + QString::number(remoteAddress.deviceId) + QLatin1Char('=')
                    + key);
        co_return;
    }
    QCoro::Task<void> archiveSession(OskelAddress, OskelAddress) override { co_return; }
    QCoro::Task<QString> createIdentityBootstrapProof(QString, qint64, QString, QByteArray) override { co_return {}; }
    QCoro::Task<Json> exportState() override { co_return Json::object(); }
    QCoro::Task<void> importState(Json) override { co_return; }
    QCoro::Task<void> validateImportState(Json) override { co_return; }
    QCoro::Task<void> reset() override { co_return; }

    QString identityKey;
};
