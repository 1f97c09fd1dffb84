/*
 * Stands in for the encryption engine and the trust records, so that envelope handling can be
 * tested without either. A test fills in callbacks, sets and flags first; the code under test then
 * calls the fakes, which answer from those values and keep counters or argument lists for the test
 * to compare afterwards. Engine operations outside this use throw StateError. Two helpers build
 * the matching data: decrypted bytes as the engine returns them, and a ready text message.
 */
#pragma once

#include "core/oskel/oskel_bridge.h"
#include "core/oskel/oskel_envelope_trust.h"
#include "core/relay/relay_client.h"

#include <QSet>
#include <functional>

// An engine whose decrypt and encrypt answer as a test tells them; every
// other operation is refused.
class FakeEnvelopeBridge : public OskelBridge
{
public:
    // Must be set before a decrypt reaches the fake: it is called without a check, and an empty
    // std::function throws std::bad_function_call. The same holds for onEncrypt.
    std::function<QList<qint64>(const OskelInboundEnvelope &)> onDecrypt;
    std::function<OskelCiphertext(const OskelAddress &destination)> onEncrypt;
    std::function<void()> onProcessPreKeyBundle;
    int decrypts = 0;
    int encrypts = 0;
    int archives = 0;
    int sessionsBuilt = 0;
    OskelAddress lastLocalAddress;

    QCoro::Task<QList<qint64>> decrypt(OskelAddress localAddress, OskelInboundEnvelope envelope) override
    {
        // Counted before the callback runs, so an attempt whose callback throws is counted too.
        ++decrypts;
        lastLocalAddress = localAddress;
        co_return onDecrypt(envelope);
    }
    QCoro::Task<OskelCiphertext> encrypt(OskelAddress, OskelAddress destination, QByteArray) override
    {
        ++encrypts;
        co_return onEncrypt(destination);
    }
    // With no co_return in its body this is a plain function, so the error is thrown at the call
    // itself and not when the task is awaited.
    QCoro::Task<OskelDeviceIdentity> getOrCreateIdentity(QString, qint64) override { throw StateError("unused"); }
    QCoro::Task<OskelPreKeyUpload> generatePreKeyUpload(QString, qint64, qint64) override { throw StateError("unused"); }
    QCoro::Task<void> processPreKeyBundle(OskelAddress, OskelPreKeyBundle) override
    {
        ++sessionsBuilt;
        // This hook may stay empty; a test sets it to throw or to change state while the session
        // is being built.
        if (onProcessPreKeyBundle)
            onProcessPreKeyBundle();
        co_return;
    }
    QCoro::Task<OskelFingerprint> generateFingerprint(OskelAddress, OskelDeviceIdentity) override { throw StateError("unused"); }
    QCoro::Task<void> requireRemoteIdentity(OskelAddress, OskelAddress, QString) override { throw StateError("unused"); }
    QCoro::Task<void> archiveSession(OskelAddress, OskelAddress) override
    {
        ++archives;
        co_return;
    }
    QCoro::Task<QString> createIdentityBootstrapProof(QString, qint64, QString, QByteArray) override { throw StateError("unused"); }
    QCoro::Task<Json> exportState() override { throw StateError("unused"); }
    QCoro::Task<void> importState(Json) override { throw StateError("unused"); }
    QCoro::Task<void> validateImportState(Json) override { throw StateError("unused"); }
    QCoro::Task<void> reset() override { throw StateError("unused"); }
};

// Trust records as a test sets them: devices with a device approval, devices
// that pin (approval or direct grant), and the chat-level answer.
class FakeEnvelopeTrust : public OskelEnvelopeTrust
{
public:
    QSet<QString> approved;  // "user:device"
    // Counts in pin() for direct envelopes alone. With "bob:2" here and not in approved, pin()
    // gives true for direct and false otherwise, and getVerifiedDevice() gives false.
    QSet<QString> pinnable;  // "user:device"
    bool allowIncoming = true;
    QStringList allowsIncomingCalls; // "chatId|payloadContactId|sender user"
    QList<QPair<OskelAddress, QString>> peerAddresses;

    static QString key(const QString &userId, qint64 deviceId) { return userId + QLatin1Char(':') + QString::number(deviceId); }

    QCoro::Task<bool> getVerifiedDevice(QString userId, qint64 deviceId) override
    {
        co_return approved.contains(key(userId, deviceId));
    }
    QCoro::Task<bool> pin(OskelAddress, OskelAddress peerAddress, bool direct) override
    {
        const QString k = key(peerAddress.userId, peerAddress.deviceId);
        co_return approved.contains(k) || (direct && pinnable.contains(k));
    }
    QCoro::Task<bool> allowsIncoming(QString chatId, QString payloadContactId, OskelAddress, OskelAddress sender) override
    {
        // Noted before the answer, so refused calls are listed as well.
        allowsIncomingCalls << chatId + QLatin1Char('|') + payloadContactId + QLatin1Char('|') + sender.userId;
        co_return allowIncoming;
    }
    QCoro::Task<void> setForContact(OskelAddress address, QString contactId) override
    {
        peerAddresses.append({address, contactId});
        co_return;
    }
};

// The engine's answer for a plaintext: one value per byte.
inline QList<qint64> plaintextValues(const QByteArray &bytes)
{
    // The quint8 cast keeps values in 0 to 255: byte 0xFF becomes 255, where a signed char would
    // give -1.
    QList<qint64> values;
    values.reserve(bytes.size());
    for (const char byte : bytes)
        values.append(quint8(byte));
    return values;
}

// The id and the time are fixed, so two messages from here share "m-1" unless the test changes
// one.
inline RelayMessage textMessage(const QString &chatId, const QString &senderId, const QString &body = QStringLiteral("hello"))
{
    RelayMessage message;
    message.messageId = QStringLiteral("m-1");
    message.chatId = chatId;
    message.senderId = senderId;
    message.body = body;
    message.createdAt = Timestamp::fromMillis(1700000000000, true);
    return message;
}
