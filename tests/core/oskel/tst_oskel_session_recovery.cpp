#include "core/oskel/oskel_bridge_error.h"
#include "core/oskel/oskel_session_recovery.h"
#include "core/oskel/envelope_test_fakes.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

class TstOskelSessionRecovery : public QObject
{
    Q_OBJECT

private slots:
    void rebuildsOnce_data()
    {
        QTest::addColumn<QString>("firstError");  // "" for none
        QTest::addColumn<bool>("bundleAvailable"); // whether the reset can set up a new session
        QTest::addColumn<bool>("stillBroken");     // the new session fails as well
        QTest::addColumn<QString>("outcome");      // "ciphertext", "none" or the error code
        QTest::addColumn<int>("encrypts");
        QTest::addColumn<int>("archives");
        QTest::addColumn<int>("sessionsBuilt");

        QTest::newRow("session in order") << "" << true << false << "ciphertext" << 1 << 0 << 0;
        QTest::newRow("no session") << "oskel_no_session" << true << false << "ciphertext" << 2 << 1 << 1;
        QTest::newRow("invalid key id") << "oskel_invalid_key_id" << true << false << "ciphertext" << 2 << 1 << 1;
        QTest::newRow("reused base key") << "oskel_reused_base_key" << true << false << "ciphertext" << 2 << 1 << 1;
        QTest::newRow("reset fails") << "oskel_reused_base_key" << false << false << "none" << 1 << 1 << 0;
        QTest::newRow("second encryption fails") << "oskel_no_session" << true << true << "oskel_no_session" << 2 << 1 << 1;
        QTest::newRow("other engine error") << "oskel_bridge_error" << true << false << "oskel_bridge_error" << 1 << 0 << 0;
        QTest::newRow("no engine") << "UNIMPLEMENTED" << true << false << "UNIMPLEMENTED" << 1 << 0 << 0;
    }
    void rebuildsOnce()
    {
        QFETCH(QString, firstError);
        QFETCH(bool, bundleAvailable);
        QFETCH(bool, stillBroken);
        QFETCH(QString, outcome);
        QFETCH(int, encrypts);
        QFETCH(int, archives);
        QFETCH(int, sessionsBuilt);

        FakeEnvelopeBridge bridge;
        QString brokenWith = firstError;
        bridge.onEncrypt = [&](const OskelAddress &) {
            if (!brokenWith.isEmpty())
                throw OskelBridgeError(brokenWith);
            return OskelCiphertext{QStringLiteral("whisper"), QStringLiteral("AAEC")};
        };
        bridge.onProcessPreKeyBundle = [&] {
            if (!stillBroken)
                brokenWith.clear();
        };
        const OskelAddress me{QStringLiteral("me"), 1};
        const OskelAddress peer{QStringLiteral("peer"), 7};
        // What the senders' reset does: archive, then a session from a
        // fresh bundle when the relay has one.
        const auto reset = [&]() -> QCoro::Task<bool> {
            co_await bridge.archiveSession(me, peer);
            if (!bundleAvailable)
                co_return false;
            co_await bridge.processPreKeyBundle(me, OskelPreKeyBundle());
            co_return true;
        };
        const auto encryptOnce = [&]() { return bridge.encrypt(me, peer, QByteArray("payload")); };

        QString got;
        try {
            const std::optional<OskelCiphertext> ciphertext = await(OskelSessionRecovery::encrypt(encryptOnce, reset));
            got = ciphertext ? QStringLiteral("ciphertext") : QStringLiteral("none");
            if (ciphertext)
                QCOMPARE(ciphertext->ciphertextB64, QStringLiteral("AAEC"));
        } catch (const OskelBridgeError &error) {
            got = error.bridgeCode();
        }
        QCOMPARE(got, outcome);
        QCOMPARE(bridge.encrypts, encrypts);
        QCOMPARE(bridge.archives, archives);
        QCOMPARE(bridge.sessionsBuilt, sessionsBuilt);
    }

    void otherFailuresPassOn()
    {
        const auto failing = []() -> QCoro::Task<OskelCiphertext> {
            throw StateError(QStringLiteral("broken"));
            co_return OskelCiphertext();
        };
        int resets = 0;
        const auto reset = [&]() -> QCoro::Task<bool> {
            ++resets;
            co_return true;
        };
        QCOMPARE(TestSupport::failureOf(OskelSessionRecovery::encrypt(failing, reset)), QStringLiteral("Bad state: broken"));
        QCOMPARE(resets, 0);
    }
};

QTEST_GUILESS_MAIN(TstOskelSessionRecovery)
#include "tst_oskel_session_recovery.moc"
