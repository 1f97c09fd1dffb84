/*
 * Runs the gate with different credentials and checks whether it throws StateError. An unset
 * credential or one of white space alone passes, while one with other characters in it is refused,
 * even with spaces around it. The static check is tried directly with both answers.
 */
#include "core/errors.h"
#include "core/relay/relay_release_gate.h"

#include <QtTest>

class TstRelayReleaseGate : public QObject
{
    Q_OBJECT

private slots:
    void legacyCredential_data()
    {
        QTest::addColumn<QString>("credential");
        QTest::addColumn<bool>("refused");
        QTest::newRow("none") << QString() << false;
        QTest::newRow("spaces only") << QStringLiteral(" \t ") << false;
        QTest::newRow("a credential") << QStringLiteral("shared-secret") << true;
        QTest::newRow("a credential in spaces") << QStringLiteral("  x  ") << true;
    }
    void legacyCredential()
    {
        QFETCH(QString, credential);
        QFETCH(bool, refused);
        const RelayReleaseGate gate(credential);
        try {
            gate.enforceForCurrentBuild();
            // Reached only when the gate did not throw. Without this check, a gate that let a
            // credential through would pass the rows that expect a refusal.
            QVERIFY(!refused);
        } catch (const StateError &error) {
            QVERIFY(refused);
            QCOMPARE(error.message(), QStringLiteral("Release rejected: a legacy shared relay credential was configured."));
        }
    }

    // This build carries no legacy credential, so it starts.
    void thisBuildPasses()
    {
        RelayReleaseGate().enforceForCurrentBuild();
        RelayReleaseGate::enforce(false);
        QVERIFY_THROWS_EXCEPTION(StateError, RelayReleaseGate::enforce(true));
    }
};

QTEST_GUILESS_MAIN(TstRelayReleaseGate)
#include "tst_relay_release_gate.moc"
