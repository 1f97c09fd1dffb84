/*
 * Runs the devtool's fn subcommand over a table of inputs and compares the exit code and the exact
 * output, then checks an unknown function name and an enrolment without an identity. Success gives
 * exit code 0 and a "result"; failure gives 1 and an object with a "type".
 */
#include "support/test_support.h"

#include <QtTest>

// The devtool's relay subcommands: functions by name and their failures.
class TestRelayDevtool : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before functions() and runs that test once for each row.
    void functions_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("output");
        // Scheme and host are dropped and the query is sorted, so "b=2&a=1" becomes "a=1&b=2".
        QTest::newRow("normalizedTarget") << QStringList{"fn", "normalizedTarget"}
                                          << QByteArray("{\"uri\":\"https://relay.oskel.test/v1/x?b=2&a=1\"}") << 0
                                          << QByteArray("{\"result\":\"/v1/x?a=1&b=2\"}");
        QTest::newRow("tokenHash") << QStringList{"fn", "tokenHash"} << QByteArray("{\"credential\":\"access-credential-1\"}")
                                   << 0 << QByteArray("{\"result\":\"EMaiyMP19RhwaOr0QHNI27uogR5s8ZaWv2FFEj1bgBc\"}");
        // The transcript carries the hash of the credential, never the credential itself; it is
        // the value of the row above, as the credential is the same. The order of the lines is
        // fixed and does not follow the order of the input's keys.
        QTest::newRow("refreshTranscript")
            << QStringList{"fn", "refreshTranscript"}
            << QByteArray("{\"proofId\":\"refresh_x\",\"refreshCredential\":\"access-credential-1\",\"timestampMs\":5}") << 0
            << QByteArray("{\"result\":\"oskel-relay-refresh-v1\\nrefreshTokenHash=EMaiyMP19RhwaOr0QHNI27uogR5s8ZaWv2FFEj1bgBc"
                          "\\ntimestampMs=5\\nproofId=refresh_x\"}");
        // A check that passes has nothing to return, hence null. The explicit port 443 is
        // accepted.
        QTest::newRow("validateRelayHttp passes") << QStringList{"fn", "validateRelayHttp"}
                                                  << QByteArray("{\"uri\":\"https://relay.oskel.test:443/v1\"}") << 0
                                                  << QByteArray("{\"result\":null}");
        QTest::newRow("validateExternalHttps refuses")
            << QStringList{"fn", "validateExternalHttps"} << QByteArray("{\"uri\":\"https://a@example.org/\"}") << 1
            << QByteArray("{\"error\":\"FormatException: External HTTPS endpoint URI must not contain user information.\",\"type\":\"FormatException\",\"code\":null}");
        // The other fields are filled in, so the refusal can only come from the device id 0.
        QTest::newRow("device id 0")
            << QStringList{"fn", "sessionTranscript"}
            << QByteArray("{\"canonicalOrigin\":\"o\",\"challengeId\":\"c\",\"clientNonceB64\":\"n\",\"deviceId\":0,\"expiresAtMs\":1,\"keyThumbprint\":\"k\",\"serverNonceB64\":\"s\",\"userId\":\"u\"}")
            << 1 << QByteArray("{\"error\":\"FormatException: Relay device identifier is invalid.\",\"type\":\"FormatException\",\"code\":null}");
    }
    void functions()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, input);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, output);
        const auto result = TestSupport::runDevtool(args, input);
        QCOMPARE(result.exitCode, exitCode);
        // Only surrounding whitespace is ignored; the order of the keys in the output counts too.
        QCOMPARE(result.out.trimmed(), output);
    }

    void unknownFunctionIsAUsageError()
    {
        const auto result = TestSupport::runDevtool({"fn", "noSuchFunction"}, "{}");
        QCOMPARE(result.exitCode, 1);
        QVERIFY(result.out.contains("\"type\""));
    }

    void enrolmentWithoutIdentityIsUnavailable()
    {
        // A new home in which neither identity-init nor seed has run.
        TestSupport::DevtoolHome home;
        const auto [code, out] = home.run({"relay-enroll"});
        QCOMPARE(code, 1);
        QCOMPARE(JsonCodec::toQString(out["type"]), QStringLiteral("RelayAuthenticationUnavailable"));
    }
};

QTEST_GUILESS_MAIN(TestRelayDevtool)
#include "tst_relay_devtool.moc"
