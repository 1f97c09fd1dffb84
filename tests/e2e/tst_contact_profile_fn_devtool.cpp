/*
 * Checks the texts shown on device cards by passing JSON arguments to the devtool's formatting
 * functions and comparing the results. The table and the test body follow one convention: an empty
 * expected result stands for exit code 1 with an ArgumentError. The time zone is set for each run,
 * so the formatted times do not depend on the machine.
 */
#include "support/test_support.h"

#include <QtTest>

// oskel-devtool fn over the texts of a contact's device cards, in a zone
// half an hour off a whole hour; argument errors.
class TstContactProfileFnDevtool : public QObject
{
    Q_OBJECT

    TestSupport::DevtoolHome m_home;

private slots:
    void functions_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QByteArray>("args");
        // The result as JSON; empty when an argument error is expected.
        QTest::addColumn<QByteArray>("result");
        // Spaces are removed first, then the 11 digits are cut into fives: 5 + 5 + 1.
        QTest::newRow("grouped") << "formatFingerprint" << QByteArray(R"({"text":" 1234 5678 901 "})")
                                 << QByteArray(R"("12345 67890 1")");
        // With no digits to group, the text comes back unchanged, blanks included.
        QTest::newRow("blank number") << "formatFingerprint" << QByteArray(R"({"text":"  "})") << QByteArray(R"("  ")");
        QTest::newRow("number missing") << "formatFingerprint" << QByteArray("{}") << QByteArray();
        QTest::newRow("evening") << "formatVerifiedAt" << QByteArray(R"({"time":"2026-03-04T21:07:00.000"})")
                                 << QByteArray(R"("03/04/2026 9:07 PM")");
        QTest::newRow("midnight hour") << "formatVerifiedAt" << QByteArray(R"({"time":"2026-03-04T00:05:00"})")
                                       << QByteArray(R"("03/04/2026 12:05 AM")");
        // 06:30 UTC plus 5:30 is noon; the rows without a "Z" are taken as local time and are not
        // shifted.
        QTest::newRow("utc moment") << "formatVerifiedAt" << QByteArray(R"({"time":"2026-03-04T06:30:00Z"})")
                                    << QByteArray(R"("03/04/2026 12:00 PM")");
        QTest::newRow("time unreadable") << "formatVerifiedAt" << QByteArray(R"({"time":"yesterday"})") << QByteArray();
        // Twelve characters are kept at each end. The literal is split after \xA6 because the "0c"
        // that follows would otherwise be read as part of the hex escape.
        QTest::newRow("long key") << "shortIdentityKey" << QByteArray(R"({"key":"BXq5T0u2sE2yH0Tq4y0dB9mS6K3p1a8W0cZr7nJ4vL2="})")
                                  << QByteArray("\"BXq5T0u2sE2y\xE2\x80\xA6" "0cZr7nJ4vL2=\"");
        // At 24 characters, twice twelve, nothing would be left out, so the key stays whole.
        QTest::newRow("key of 24") << "shortIdentityKey" << QByteArray(R"({"key":"ABCDEFGHIJKLMNOPQRSTUVWX"})")
                                   << QByteArray(R"("ABCDEFGHIJKLMNOPQRSTUVWX")");
        QTest::newRow("key as number") << "shortIdentityKey" << QByteArray(R"({"key":7})") << QByteArray();
    }
    void functions()
    {
        QFETCH(QString, function);
        QFETCH(QByteArray, args);
        QFETCH(QByteArray, result);
        QProcessEnvironment env = m_home.env();
        // In this notation the sign is reversed: -5:30 means ahead of UTC.
        env.insert(QStringLiteral("TZ"), QStringLiteral("XST-5:30"));
        const TestSupport::ProcessResult run = TestSupport::runDevtool({QStringLiteral("fn"), function}, args, env);
        const Json out = JsonCodec::decode(run.out.trimmed());
        if (result.isEmpty()) {
            QCOMPARE(run.exitCode, 1);
            QCOMPARE(out["type"], "ArgumentError");
            return;
        }
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(JsonCodec::encode(out["result"]), JsonCodec::encode(JsonCodec::decode(result)));
    }
};

QTEST_GUILESS_MAIN(TstContactProfileFnDevtool)
#include "tst_contact_profile_fn_devtool.moc"
