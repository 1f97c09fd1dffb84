/*
 * Drives decrypt of the envelope decoder against a fake engine and a fake trust source, to pin
 * down which envelopes are refused before decryption, which after it, and which come out as a
 * message. A test enters the source device in m_trust, gives m_bridge the plaintext to answer
 * with, and then decrypts. The bridge counts its decrypts, which tells an early refusal from a
 * late one. init replaces both fakes and resets the context, so approvals and counts start from
 * nothing for each row.
 */
#include "core/oskel/oskel_envelope_decoder.h"
#include "core/oskel/oskel_bridge_error.h"
#include "main/app_context.h"
#include "core/oskel/envelope_test_fakes.h"
#include "support/secure_store_fixture.h"
#include "state/chat_store.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

namespace {

const QString kMe = QStringLiteral("me");
const QString kPeer = QStringLiteral("peer");
const QString kGroup = QStringLiteral("group-1");

OskelAddress address(const QString &userId, qint64 deviceId)
{
    return OskelAddress{userId, deviceId};
}

// Only the source and the length of the ciphertext vary. The text is a run of A, because the
// onDecrypt handlers below ignore the envelope and answer with a prepared plaintext.
OskelInboundEnvelope envelopeFrom(const OskelAddress &source, qsizetype ciphertextChars = 8)
{
    OskelInboundEnvelope envelope;
    envelope.envelopeId = QStringLiteral("env-1");
    envelope.source = source;
    envelope.ciphertext = OskelCiphertext{QStringLiteral("1"), QString(ciphertextChars, QLatin1Char('A'))};
    envelope.serverTimestampMs = 1700000000000;
    return envelope;
}

} // namespace

class TstOskelEnvelopeDecoder : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        m_prefs = MemoryPreferencesStore::install();
        m_secure.emplace();
        TestSupport::resetContext();
        await(chats().init());
        // The group rows need this chat to be known. The direct rows get no chat set up here and
        // are accepted all the same.
        QVERIFY(await(chats().upsertChatFromInvite(NormalizedId(kGroup), QStringLiteral("Group"))));
        m_bridge = FakeEnvelopeBridge();
        m_trust = FakeEnvelopeTrust();
    }
    void cleanup()
    {
        TestSupport::resetContext();
        m_secure.reset();
        TestSupport::uninstallPreferences();
    }

    void refusalTable_data()
    {
        QTest::addColumn<QString>("sourceUser");
        QTest::addColumn<qint64>("sourceDevice");
        QTest::addColumn<qint64>("localDevice");
        QTest::addColumn<qint64>("ciphertextChars");
        QTest::addColumn<QString>("trust"); // "approved", "grant" or "none"
        QTest::addColumn<QString>("senderId");
        QTest::addColumn<QString>("contactId"); // "-" for none
        QTest::addColumn<QString>("chatId");
        QTest::addColumn<bool>("chatAllows");
        QTest::addColumn<bool>("accepted");
        // Expected engine calls: 0 for a refusal before decryption, 1 once the engine was asked,
        // whether or not the message is then accepted.
        QTest::addColumn<int>("decrypts");

        const QString direct = QStringLiteral("direct:peer");
        // What is refused without asking the engine.
        QTest::newRow("source device 0") << kPeer << 0LL << 1LL << 8LL << "approved" << kPeer << kMe << direct << true << false << 0;
        QTest::newRow("local device 0") << kPeer << 1LL << 0LL << 8LL << "approved" << kPeer << kMe << direct << true << false << 0;
        // Two spaces trim to an empty name. refusalTable approves the trimmed name, so it is the
        // blank user that is refused here and not an unapproved device.
        QTest::newRow("blank source user") << "  " << 1LL << 1LL << 8LL << "approved" << kPeer << kMe << direct << true << false << 0;
        QTest::newRow("empty ciphertext") << kPeer << 1LL << 1LL << 0LL << "approved" << kPeer << kMe << direct << true << false << 0;
        // The limit is 2 * 1024 * 1024 = 2097152 characters. This row is one past it, and the
        // largest ciphertext row below sits on it and is accepted.
        QTest::newRow("oversized ciphertext") << kPeer << 1LL << 1LL << 2097153LL << "approved" << kPeer << kMe << direct << true << false << 0;
        QTest::newRow("device not approved") << kPeer << 1LL << 1LL << 8LL << "none" << kPeer << kMe << direct << true << false << 0;
        // Decrypted, then checked.
        QTest::newRow("largest ciphertext") << kPeer << 1LL << 1LL << 2097152LL << "approved" << kPeer << kMe << direct << true << true << 1;
        QTest::newRow("approved peer") << kPeer << 1LL << 1LL << 8LL << "approved" << kPeer << kMe << direct << true << true << 1;
        QTest::newRow("source user trimmed") << " peer " << 1LL << 1LL << 8LL << "approved" << kPeer << kMe << direct << true << true << 1;
        QTest::newRow("wrong sender") << kPeer << 1LL << 1LL << 8LL << "approved" << "mallory" << kMe << direct << true << false << 1;
        QTest::newRow("wrong addressee") << kPeer << 1LL << 1LL << 8LL << "approved" << kPeer << "someone" << direct << true << false << 1;
        QTest::newRow("approved member in group") << kPeer << 1LL << 1LL << 8LL << "approved" << kPeer << "-" << kGroup << true << true << 1;
        QTest::newRow("chat trust refuses") << kPeer << 1LL << 1LL << 8LL << "approved" << kPeer << kMe << direct << false << false << 1;
        // A grant carries less than an approval. In this table it lets a message through just
        // here: from another user, in a direct chat, addressed to this one. The next two rows take
        // away the addressee and then the direct chat, and both are refused.
        QTest::newRow("grant, direct to me") << kPeer << 1LL << 1LL << 8LL << "grant" << kPeer << kMe << direct << true << true << 1;
        QTest::newRow("grant, no addressee") << kPeer << 1LL << 1LL << 8LL << "grant" << kPeer << "-" << direct << true << false << 1;
        QTest::newRow("grant into a group chat") << kPeer << 1LL << 1LL << 8LL << "grant" << kPeer << kMe << kGroup << true << false << 1;
        // A message this user sent from another device: the sender is me, and the addressee is the
        // peer whose chat it belongs to. It takes an approval, since the two grant rows below are
        // refused whomever they address.
        QTest::newRow("own approved device names its peer") << kMe << 2LL << 1LL << 8LL << "approved" << kMe << kPeer << direct << true << true << 1;
        QTest::newRow("own device without approval") << kMe << 2LL << 1LL << 8LL << "grant" << kMe << kMe << QStringLiteral("direct:me") << true << false << 1;
        QTest::newRow("own device without approval, to peer") << kMe << 2LL << 1LL << 8LL << "grant" << kMe << kPeer << direct << true << false << 1;
    }
    void refusalTable()
    {
        QFETCH(QString, sourceUser);
        QFETCH(qint64, sourceDevice);
        QFETCH(qint64, localDevice);
        QFETCH(qint64, ciphertextChars);
        QFETCH(QString, trust);
        QFETCH(QString, senderId);
        QFETCH(QString, contactId);
        QFETCH(QString, chatId);
        QFETCH(bool, chatAllows);
        QFETCH(bool, accepted);
        QFETCH(int, decrypts);

        const QString trustKey = FakeEnvelopeTrust::key(sourceUser.trimmed(), sourceDevice);
        if (trust == QLatin1String("approved"))
            m_trust.approved << trustKey;
        else if (trust == QLatin1String("grant"))
            m_trust.pinnable << trustKey;
        m_trust.allowIncoming = chatAllows;
        const RelayMessage message = textMessage(chatId, senderId);
        // "-" becomes an optional holding an empty string, not an empty optional, so the encoder
        // is handed an addressee that is blank.
        const std::optional<QString> recipient = contactId == QLatin1String("-") ? std::optional<QString>(QString()) : contactId;
        const QByteArray plaintext = RelayClient::encodePaddedClearPayloadBytes(message, recipient);
        // The handler keeps a reference to the local plaintext. That holds because it is needed
        // only while the await below runs; init puts a new fake in place before the next row.
        m_bridge.onDecrypt = [&](const OskelInboundEnvelope &) { return plaintextValues(plaintext); };

        const RelayDecodeResult result =
            await(decoder().decrypt(envelopeFrom(address(sourceUser, sourceDevice), ciphertextChars), address(kMe, localDevice)));
        QCOMPARE(result.ok(), accepted);
        QVERIFY(result.encrypted);
        QCOMPARE(m_bridge.decrypts, decrypts);
        if (accepted) {
            QCOMPARE(result.message->body, QStringLiteral("hello"));
            // For an accepted message the chat trust is asked exactly once, with chat, addressee
            // and trimmed source user: "direct:peer|me|peer" for the approved peer,
            // "group-1||peer" for the group member.
            QCOMPARE(m_trust.allowsIncomingCalls,
                     QStringList{chatId + QLatin1Char('|') + (contactId == QLatin1String("-") ? QString() : contactId) + QLatin1Char('|') + sourceUser.trimmed()});
        }
    }

    void plaintextLimit_data()
    {
        QTest::addColumn<qsizetype>("size");
        QTest::addColumn<bool>("accepted");
        // 1048576 is 1024 * 1024 bytes, and the limit itself is still accepted.
        QTest::newRow("at the limit") << qsizetype(1048576) << true;
        QTest::newRow("one byte over") << qsizetype(1048577) << false;
    }
    void plaintextLimit()
    {
        QFETCH(qsizetype, size);
        QFETCH(bool, accepted);
        m_trust.approved << FakeEnvelopeTrust::key(kPeer, 1);
        Json map = RelayClient::payloadMapForMessage(textMessage(QStringLiteral("direct:peer"), kPeer));
        map["directPeerId"] = JsonCodec::str(kMe);
        // The empty _pad goes in before measuring, so that its key and quotes are part of bare.
        // Each x then adds exactly one byte: with a bare size of 300, the row at the limit would
        // get 1048276 of them.
        map["_pad"] = JsonCodec::str(QString());
        const qsizetype bare = JsonCodec::encode(map).size();
        map["_pad"] = JsonCodec::str(QString(size - bare, QLatin1Char('x')));
        const QByteArray plaintext = JsonCodec::encode(map);
        QCOMPARE(plaintext.size(), size);
        m_bridge.onDecrypt = [&](const OskelInboundEnvelope &) { return plaintextValues(plaintext); };

        const RelayDecodeResult result = await(decoder().decrypt(envelopeFrom(address(kPeer, 1)), address(kMe, 1)));
        QCOMPARE(result.ok(), accepted);
        QVERIFY(result.encrypted);
    }

    // The engine's values keep their low eight bits; a payload the relay
    // decoder refuses comes back as it refused it.
    void engineValuesAndRefusedPayloads()
    {
        m_trust.approved << FakeEnvelopeTrust::key(kPeer, 1);
        const QByteArray plaintext = RelayClient::encodePaddedClearPayloadBytes(textMessage(QStringLiteral("direct:peer"), kPeer), kMe);
        m_bridge.onDecrypt = [&](const OskelInboundEnvelope &) {
            QList<qint64> values = plaintextValues(plaintext);
            // 512 is twice 256, so the low eight bits stay as they were: 104, the letter h,
            // becomes 616, and 616 & 255 is 104 again.
            for (qint64 &value : values)
                value += 512;
            return values;
        };
        QVERIFY(await(decoder().decrypt(envelopeFrom(address(kPeer, 1)), address(kMe, 1))).ok());
        QCOMPARE(m_bridge.lastLocalAddress.userId, kMe);

        // Valid JSON with a type but nothing else of a message: the decoder answers with a failed
        // result and does not throw.
        m_bridge.onDecrypt = [](const OskelInboundEnvelope &) { return plaintextValues("{\"type\":\"text\"}"); };
        const RelayDecodeResult refused = await(decoder().decrypt(envelopeFrom(address(kPeer, 1)), address(kMe, 1)));
        QVERIFY(!refused.ok());
        QVERIFY(refused.encrypted);
    }

    // A failure in the engine is no refusal: the exception leaves decrypt with its code unchanged,
    // apart from any result that is not ok.
    void engineErrorsPassOn()
    {
        m_trust.approved << FakeEnvelopeTrust::key(kPeer, 1);
        m_bridge.onDecrypt = [](const OskelInboundEnvelope &) -> QList<qint64> {
            throw OskelBridgeError(QStringLiteral("oskel_invalid_argument"));
        };
        try {
            await(decoder().decrypt(envelopeFrom(address(kPeer, 1)), address(kMe, 1)));
            QFAIL("no failure");
        } catch (const OskelBridgeError &error) {
            QCOMPARE(error.bridgeCode(), QStringLiteral("oskel_invalid_argument"));
        }
    }

private:
    static ChatStore &chats() { return TestSupport::context().chatStore(); }
    // The decoder is a temporary that lives to the end of the full expression. Keep await in the
    // same statement as the call; a task stored and awaited later could run on after its decoder
    // is gone.
    OskelEnvelopeDecoder decoder() { return OskelEnvelopeDecoder(m_bridge, m_trust, chats()); }

    std::shared_ptr<MemoryPreferencesStore> m_prefs;
    std::optional<SecureStoreFixture> m_secure;
    FakeEnvelopeBridge m_bridge;
    FakeEnvelopeTrust m_trust;
};

QTEST_GUILESS_MAIN(TstOskelEnvelopeDecoder)
#include "tst_oskel_envelope_decoder.moc"
