/*
 * Checks what becomes of an incoming envelope that decodes, that fails, and that keeps failing.
 * The service runs the decoder over a fake engine and a fake trust store, which by default approve
 * the peer and hand back a valid text message. Most failures are counted in the delivery journal,
 * and from a limit on the result says quarantined and the health record counts that too. A few
 * engine errors skip the counting and reach the caller as exceptions. Journal and health record
 * belong to the shared context, so it must be reset around every test.
 */
#include "core/oskel/oskel_bridge_error.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "main/app_context.h"
#include "core/oskel/envelope_test_fakes.h"
#include "support/secure_store_fixture.h"
#include "state/chat_store.h"
#include "state/notification_delivery_journal.h"
#include "state/stand_ins/notification_health.h"
#include "state/stand_ins/stand_in_calls.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

namespace {

const QString kMailbox = QStringLiteral("mailbox-1");
const OskelAddress kMe{QStringLiteral("me"), 1};
const OskelAddress kPeer{QStringLiteral("peer"), 4};

// The default id is the one the tests look up in the journal. The source is the address that init
// approves, and the ciphertext needs no real content because the handlers set on the fake engine
// ignore the envelope they get.
OskelInboundEnvelope envelope(const QString &id = QStringLiteral("env-1"))
{
    OskelInboundEnvelope e;
    e.envelopeId = id;
    e.source = kPeer;
    e.ciphertext = OskelCiphertext{QStringLiteral("1"), QStringLiteral("AAAA")};
    e.serverTimestampMs = 1700000000000;
    return e;
}

} // namespace

// Qt Test runs init and cleanup around each data row as well as each plain test, so failure counts
// start from zero in every row.
class TstOskelDeliveryDecoding : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        m_prefs = MemoryPreferencesStore::install();
        m_secure.emplace();
        TestSupport::resetContext();
        await(context().chatStore().init());
        // One test object serves all rows, so the fakes are replaced here; otherwise a throwing
        // handler, a cleared approval or an old decrypt count would carry over.
        m_bridge = FakeEnvelopeBridge();
        m_trust = FakeEnvelopeTrust();
        m_trust.approved << FakeEnvelopeTrust::key(kPeer.userId, kPeer.deviceId);
        const QByteArray plaintext =
            RelayClient::encodePaddedClearPayloadBytes(textMessage(QStringLiteral("direct:peer"), kPeer.userId), kMe.userId);
        // The bytes are captured by value because the handler is called long after init has
        // returned.
        m_bridge.onDecrypt = [plaintext](const OskelInboundEnvelope &) { return plaintextValues(plaintext); };
        // Tests alter m_bridge and m_trust after this point and the service follows, so the
        // decoder works on these members themselves and they have to outlive the service.
        m_service.emplace(m_calls, context().notificationDeliveryJournal(), context().notificationHealth(),
                          OskelEnvelopeDecoder(m_bridge, m_trust, context().chatStore()));
    }
    void cleanup()
    {
        // The service was built on the context's journal and health record, so it goes before the
        // context is reset.
        m_service.reset();
        TestSupport::resetContext();
        m_secure.reset();
        TestSupport::uninstallPreferences();
    }

    void acceptedMessageCountsNothing()
    {
        const OskelDeliveryDecodeResult result = await(m_service->decodeForDelivery(envelope(), kMe, kMailbox));
        QVERIFY(result.message);
        QCOMPARE(result.message->body, QStringLiteral("hello"));
        QVERIFY(!result.quarantined);
        QCOMPARE(journal().failureCount(QStringLiteral("env-1"), kMailbox), 0);
    }

    // quarantineAt is the first attempt that reports quarantine: 2 for permanent failures, 5 for
    // transient ones. An exception without an engine code, as in the "state" row, is recorded
    // under the general reason decrypt_failure.
    void failuresAreCountedUntilQuarantine_data()
    {
        QTest::addColumn<QString>("failure"); // "refused", "state" or an engine code
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("quarantineAt"); // 0: passes to the caller, nothing counted
        QTest::newRow("refused by the decoder") << "refused" << "decode_invalid" << 2;
        QTest::newRow("engine: invalid argument") << "oskel_invalid_argument" << "oskel_invalid_argument" << 2;
        QTest::newRow("engine: transport") << "oskel_bridge_error" << "oskel_bridge_error" << 5;
        QTest::newRow("engine: its own code") << "oskel_untrusted_identity" << "oskel_untrusted_identity" << 5;
        QTest::newRow("trust records failed") << "state" << "decrypt_failure" << 5;
        QTest::newRow("no engine") << "UNIMPLEMENTED" << "" << 0;
        QTest::newRow("engine storage unavailable") << "oskel_storage_unavailable" << "" << 0;
        QTest::newRow("engine request cancelled") << "cancelled" << "" << 0;
    }
    void failuresAreCountedUntilQuarantine()
    {
        QFETCH(QString, failure);
        QFETCH(QString, reason);
        QFETCH(int, quarantineAt);
        // A failure text that is not one of the three keywords is thrown as an engine code, so a
        // row for a new code needs no new branch.
        if (failure == QLatin1String("refused"))
            m_trust.approved.clear();
        else if (failure == QLatin1String("cancelled"))
            m_bridge.onDecrypt = [](const OskelInboundEnvelope &) -> QList<qint64> { throw CancelledError(); };
        else if (failure == QLatin1String("state"))
            m_bridge.onDecrypt = [](const OskelInboundEnvelope &) -> QList<qint64> { throw StateError(QStringLiteral("broken")); };
        else
            m_bridge.onDecrypt = [failure](const OskelInboundEnvelope &) -> QList<qint64> { throw OskelBridgeError(failure); };

        // Six attempts go one past the higher limit, which shows that quarantine both starts on
        // time and stays on.
        for (int attempt = 1; attempt <= 6; ++attempt) {
            if (quarantineAt == 0) {
                try {
                    await(m_service->decodeForDelivery(envelope(), kMe, kMailbox));
                    // QFAIL returns from the test, so this line is reached only if the call
                    // wrongly gave a result.
                    QFAIL("no failure");
                } catch (const OskelBridgeError &error) {
                    QCOMPARE(error.bridgeCode(), failure);
                } catch (const CancelledError &) {
                    QCOMPARE(failure, QStringLiteral("cancelled"));
                }
                continue;
            }
            // A counted failure does not throw. With a limit of 5, attempts 1 to 4 give neither a
            // message nor quarantine, and attempts 5 and 6 give quarantine.
            const OskelDeliveryDecodeResult result = await(m_service->decodeForDelivery(envelope(), kMe, kMailbox));
            QVERIFY(!result.message);
            QCOMPARE(result.quarantined, attempt >= quarantineAt);
        }
        // Counting goes on after quarantine, so all six attempts are in the journal.
        const int expectedCount = quarantineAt == 0 ? 0 : 6;
        QCOMPARE(journal().failureCount(QStringLiteral("env-1"), kMailbox), expectedCount);
        QCOMPARE(journal().lastFailureReason(QStringLiteral("env-1"), kMailbox), reason);
        // Each attempt from the limit to the sixth is one health event: a limit of 2 gives 7 - 2 =
        // 5 events, a limit of 5 gives 2.
        QCOMPARE(health().count(NotificationHealthEvent::envelopeQuarantined), quarantineAt == 0 ? 0 : 7 - quarantineAt);
        if (quarantineAt != 0)
            QCOMPARE(health().lastReason(NotificationHealthEvent::envelopeQuarantined), reason);
    }

    // Failures are counted per envelope and mailbox; a permanent failure
    // after transient ones quarantines at the second failure in all.
    void journalCountsPerEnvelopeAndMailbox()
    {
        // recordFailure answers whether the envelope is now quarantined. The first three calls hit
        // three different pairs, so even the permanent ones are first failures and answer false.
        QVERIFY(!await(journal().recordFailure(QStringLiteral("e"), QStringLiteral("a"), false, QStringLiteral("x"))));
        QVERIFY(!await(journal().recordFailure(QStringLiteral("e"), QStringLiteral("b"), true, QStringLiteral("x"))));
        QVERIFY(!await(journal().recordFailure(QStringLiteral("f"), QStringLiteral("a"), true, QStringLiteral("x"))));
        // The id is trimmed, so this is the second failure of "e" in "a", and being permanent it
        // quarantines.
        QVERIFY(await(journal().recordFailure(QStringLiteral(" e "), QStringLiteral("a"), true, QStringLiteral("x"))));
        // A third failure is below the transient limit of 5, yet the answer stays true: a later
        // transient failure does not lift the quarantine.
        QVERIFY(await(journal().recordFailure(QStringLiteral("e"), QStringLiteral("a"), false, QStringLiteral("x"))));
        // Mailbox "a" with envelope "e" is not mailbox "" with envelope "ae".
        QCOMPARE(journal().failureCount(QStringLiteral("ae"), QString()), 0);
        // The count stops at 100 however many failures follow, and the reason is stored in lower
        // case with the blank and the exclamation mark turned into underscores.
        for (int i = 0; i < 120; ++i)
            await(journal().recordFailure(QStringLiteral("g"), QStringLiteral("a"), false, QStringLiteral("Bad Code!")));
        QCOMPARE(journal().failureCount(QStringLiteral("g"), QStringLiteral("a")), 100);
        QCOMPARE(journal().lastFailureReason(QStringLiteral("g"), QStringLiteral("a")), QStringLiteral("bad_code_"));
    }

    // An engine passed with the call replaces the service's own for that call, as the two decrypt
    // counts show.
    void decodesWithTheGivenEngine()
    {
        FakeEnvelopeBridge other;
        other.onDecrypt = [](const OskelInboundEnvelope &) -> QList<qint64> { throw OskelBridgeError(QStringLiteral("UNIMPLEMENTED")); };
        QCOMPARE(TestSupport::failureOf(m_service->decodeForDelivery(envelope(), kMe, kMailbox, &other)).isEmpty(), false);
        QCOMPARE(other.decrypts, 1);
        QCOMPARE(m_bridge.decrypts, 0);
    }

    // The context's mailbox decodes through the context's decoder; with no
    // device trust yet, every envelope is refused before the engine.
    void contextWiresTheDecoder()
    {
        OskelMailboxSyncService &mailbox = context().oskelMailboxSyncService();
        const OskelDeliveryDecodeResult result = await(mailbox.decodeForDelivery(envelope(), kMe, kMailbox));
        QVERIFY(!result.message);
        QVERIFY(!result.quarantined);
        QCOMPARE(journal().lastFailureReason(QStringLiteral("env-1"), kMailbox), QStringLiteral("decode_invalid"));

        // A service built without a decoder reports the same code as a missing engine, and throws
        // it instead of counting.
        StandInCalls calls;
        OskelMailboxSyncService unwired(calls, journal(), health());
        try {
            await(unwired.decodeForDelivery(envelope(), kMe, kMailbox));
            QFAIL("no failure");
        } catch (const OskelBridgeError &error) {
            QCOMPARE(error.bridgeCode(), QStringLiteral("UNIMPLEMENTED"));
        }
    }

private:
    static AppContext &context() { return TestSupport::context(); }
    static NotificationDeliveryJournal &journal() { return context().notificationDeliveryJournal(); }
    static NotificationHealth &health() { return context().notificationHealth(); }

    std::shared_ptr<MemoryPreferencesStore> m_prefs;
    // Optional, so that init and cleanup decide when the fixture begins and ends, not the lifetime
    // of the test object.
    std::optional<SecureStoreFixture> m_secure;
    StandInCalls m_calls;
    FakeEnvelopeBridge m_bridge;
    FakeEnvelopeTrust m_trust;
    std::optional<OskelMailboxSyncService> m_service;
};

// The class with Q_OBJECT is defined in this source file, so its moc output has to be included
// after it.
QTEST_GUILESS_MAIN(TstOskelDeliveryDecoding)
#include "tst_oskel_delivery_decoding.moc"
