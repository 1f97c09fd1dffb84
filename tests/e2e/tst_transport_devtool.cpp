#include "support/test_support.h"

#include <QtTest>

// oskel-devtool transport-send: one own text message sent once through the
// outbound transport, outside the outbox.
class TstTransportDevtool : public QObject
{
    Q_OBJECT

    TestSupport::DevtoolHome m_home;

private slots:
    void sendsOnceAndNamesTheResult()
    {
        // A chat that does not exist: the message is stored, the send fails
        // before anything is asked of the relay.
        const auto [exit, out] = m_home.run({QStringLiteral("transport-send"), QStringLiteral("chat-1"),
                                             QStringLiteral("hello")});
        QCOMPARE(exit, 0);
        QVERIFY(out["messageId"].is_string());
        QCOMPARE(out["result"], Json("failed"));
        const auto [queueExit, queue] = m_home.run(
            {QStringLiteral("store-op"), QStringLiteral("outboxQueue"), QStringLiteral("loadAll")}, "{}");
        QCOMPARE(queueExit, 0);
        QCOMPARE(queue["state"].size(), 0u);

        const auto [usageExit, usage] = m_home.run({QStringLiteral("transport-send"), QStringLiteral("chat-1")});
        QCOMPARE(usageExit, 1);
        QVERIFY(usage["error"].is_string());
    }
};

QTEST_GUILESS_MAIN(TstTransportDevtool)
#include "tst_transport_devtool.moc"
