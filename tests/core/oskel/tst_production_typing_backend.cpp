/*
 * Tests which typing envelopes ProductionTypingBackend::decrypt turns into a RelayMessage, and
 * which guards it consults on the way. A data row sets the payload size and the guards' answers; a
 * fake engine returns that payload as plaintext, while the pin and allowsIncoming links record
 * their calls. The order matters as much as the result: device approval comes before decryption,
 * the size limit and the chat check after it. At the end the engine is made to fail, and the error
 * must reach the caller.
 */
#include "core/oskel/oskel_bridge.h"
#include "core/oskel/oskel_ephemeral_client.h"
#include "core/oskel/production_typing_backend.h"
#include "core/relay/oskel_http_client.h"
#include "core/relay/relay_client.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

namespace {

// An engine that only decrypts: it answers the plaintext it is given.
class DecryptOnlyBridge : public OskelBridge
{
public:
    QByteArray plaintext;
    // Raised before the fail check, so a failed attempt counts too. The test therefore compares it
    // before it sets fail.
    int decrypts = 0;
    bool fail = false;

    // This is a coroutine, so its error is kept in the task and appears when the task is awaited.
    QCoro::Task<QList<qint64>> decrypt(OskelAddress, OskelInboundEnvelope) override
    {
        ++decrypts;
        if (fail)
            throw StateError(QStringLiteral("no session"));
        QList<qint64> bytes;
        // The quint8 step is needed because char may be signed: byte 0xE2 must become 226, not
        // -30.
        for (const char byte : plaintext)
            bytes.append(qint64(quint8(byte)));
        co_return bytes;
    }
    // This override and the ones below contain no co_return, so they are plain functions: a call
    // throws at once, before a task exists.
    QCoro::Task<OskelDeviceIdentity> getOrCreateIdentity(QString, qint64) override { throw StateError("unused"); }
    QCoro::Task<QString> createIdentityBootstrapProof(QString, qint64, QString, QByteArray) override { throw StateError("unused"); }
    QCoro::Task<OskelPreKeyUpload> generatePreKeyUpload(QString, qint64, qint64) override { throw StateError("unused"); }
    QCoro::Task<void> processPreKeyBundle(OskelAddress, OskelPreKeyBundle) override { throw StateError("unused"); }
    QCoro::Task<OskelCiphertext> encrypt(OskelAddress, OskelAddress, QByteArray) override { throw StateError("unused"); }
    QCoro::Task<OskelFingerprint> generateFingerprint(OskelAddress, OskelDeviceIdentity) override { throw StateError("unused"); }
    QCoro::Task<void> requireRemoteIdentity(OskelAddress, OskelAddress, QString) override { throw StateError("unused"); }
    QCoro::Task<void> archiveSession(OskelAddress, OskelAddress) override { throw StateError("unused"); }
    QCoro::Task<Json> exportState() override { throw StateError("unused"); }
    QCoro::Task<void> importState(Json) override { throw StateError("unused"); }
    QCoro::Task<void> validateImportState(Json) override { throw StateError("unused"); }
    QCoro::Task<void> reset() override { throw StateError("unused"); }
};

// The typing payload's JSON text, padded with white space to `size` bytes.
QByteArray typingPayload(qsizetype size)
{
    RelayMessage message;
    message.messageId = QStringLiteral("t1");
    // The test expects allowsIncoming to receive this id without its outer blanks, as [direct:me].
    message.chatId = QStringLiteral(" direct:me ");
    message.senderId = QStringLiteral("alice");
    message.directPeerId = QStringLiteral("me");
    message.payload = RelayTypingPayload{true};
    message.createdAt = Timestamp::fromMillis(1700000000000, true);
    QByteArray text = JsonCodec::encode(RelayClient::payloadMapForMessage(message));
    // The size is a minimum, since longer text is left as it is. White space after a JSON value is
    // legal, so padding changes the length but not the message.
    if (text.size() < size)
        text.append(QByteArray(size - text.size(), ' '));
    return text;
}

} // namespace

class TestProductionTypingBackend : public QObject
{
    Q_OBJECT

private slots:
    void decryptTakesOnlyApprovedSmallPayloads_data()
    {
        QTest::addColumn<bool>("approved");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<qsizetype>("size");
        QTest::addColumn<bool>("decrypted");
        QTest::addColumn<bool>("taken");
        // The casts give the value the column's exact type, which QtTest checks; a bare literal
        // would be an int. These two rows fix the limit: 12288 bytes are taken, while 12289 are
        // decrypted and then dropped.
        QTest::newRow("approved, 12288 bytes") << true << true << qsizetype(12288) << true << true;
        QTest::newRow("12289 bytes") << true << true << qsizetype(12289) << true << false;
        // A refused device never gets as far as the engine. In the next row the device passes, and
        // the chat check refuses a payload that has already been decrypted.
        QTest::newRow("no device approval") << false << true << qsizetype(300) << false << false;
        QTest::newRow("not for this chat") << true << false << qsizetype(300) << true << false;
    }
    void decryptTakesOnlyApprovedSmallPayloads()
    {
        QFETCH(bool, approved);
        QFETCH(bool, allowed);
        QFETCH(qsizetype, size);
        QFETCH(bool, decrypted);
        QFETCH(bool, taken);
        DecryptOnlyBridge bridge;
        bridge.plaintext = typingPayload(size);
        // The request factory throws when called, so decrypt must manage without asking this
        // client for a request.
        OskelEphemeralClient client(
            QUrl(QStringLiteral("https://relay.invalid/")),
            [](OskelHttpClient &, QString, QUrl) -> QCoro::Task<std::shared_ptr<OskelHttpRequest>> { throw StateError("unused"); },
            [](const QUrl &) { return std::make_unique<OskelHttpClient>(); });
        // Declared before the links and the backend because the lambdas keep a reference to it.
        QStringList asked;
        ProductionTypingBackend::Links links;
        links.localAddress = [] { return std::optional<OskelAddress>(OskelAddress{QStringLiteral("me"), 1}); };
        links.deviceMailboxId = [] { return QStringLiteral("mbx"); };
        links.pin = [&asked, approved](OskelAddress local, OskelAddress sender) -> QCoro::Task<bool> {
            asked.append(QStringLiteral("pin %1 %2:%3").arg(local.userId, sender.userId).arg(sender.deviceId));
            co_return approved;
        };
        links.allowsIncoming = [&asked, allowed](QString chatId, QString contactId, OskelAddress, OskelAddress sender) -> QCoro::Task<bool> {
            asked.append(QStringLiteral("allows [%1] [%2] %3").arg(chatId, contactId, sender.userId));
            co_return allowed;
        };
        links.sendTyping = [](RelayMessage, TypingIndicatorBackend::IsCurrent) -> QCoro::Task<bool> { co_return false; };
        ProductionTypingBackend backend(client, bridge, links);
        // The ciphertext stays unset: the fake engine ignores its arguments and answers with its
        // own plaintext.
        OskelInboundEnvelope envelope;
        envelope.envelopeId = QStringLiteral("e1");
        envelope.source = OskelAddress{QStringLiteral("alice"), 2};
        envelope.serverTimestampMs = 1700000000500;
        const auto message = await(backend.decrypt(OskelAddress{QStringLiteral("me"), 1}, envelope));
        QCOMPARE(message.has_value(), taken);
        QCOMPARE(bridge.decrypts, decrypted ? 1 : 0);
        // value(0) gives an empty string for an empty list, so a missing call fails the comparison
        // instead of reading out of range.
        QCOMPARE(asked.value(0), QStringLiteral("pin me alice:2"));
        // The chat and contact ids come from the decrypted payload, so allowsIncoming can only be
        // asked after decryption, and only for a payload within the limit. Otherwise the pin call
        // stands alone.
        if (decrypted && size <= ProductionTypingBackend::kMaxPlaintextBytes)
            QCOMPARE(asked.value(1), QStringLiteral("allows [direct:me] [me] alice"));
        else
            QCOMPARE(asked.size(), 1);
        if (message) {
            QCOMPARE(message->kindText(), QStringLiteral("typing"));
            QVERIFY(message->as<RelayTypingPayload>());
            QCOMPARE(message->as<RelayTypingPayload>()->active, true);
        }

        // An engine failure reaches the poll, which skips the envelope.
        bridge.fail = true;
        // Unapproved rows stop before the engine, so they could not meet its failure.
        if (approved)
            QVERIFY(!TestSupport::failureOf(backend.decrypt(OskelAddress{QStringLiteral("me"), 1}, envelope)).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestProductionTypingBackend)
#include "tst_production_typing_backend.moc"
