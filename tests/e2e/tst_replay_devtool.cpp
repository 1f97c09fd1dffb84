/*
 * Checks replay records and one-time codes through devtool commands, comparing the exit code
 * together with the JSON reply. The replay test depends on its order: it asks, remembers one
 * message, then asks again with one part of the identity changed at a time, relying on the home to
 * keep the record between runs. The code tests are table-driven and need no earlier state.
 */
#include "core/json/json_codec.h"
#include "support/test_support.h"

#include <QDir>
#include <QtTest>

// The devtool's replay-guard and authenticator subcommands over the storage
// root of a temporary home (master key in the key file, no session bus).
class TstReplayDevtool : public QObject
{
    Q_OBJECT

    TestSupport::DevtoolHome m_home;

    std::pair<int, Json> run(const QStringList &args, const QByteArray &input = {}) { return m_home.run(args, input); }
    static Json seen(bool value)
    {
        Json out = Json::object();
        out["seen"] = value;
        return out;
    }

private slots:
    void replayGuardAcrossRuns()
    {
        const QStringList has = {QStringLiteral("replay-has-seen"), QStringLiteral("chat:1"), QStringLiteral("env-1"),
                                 QStringLiteral("alice"), QStringLiteral("msg-1")};
        // Nothing is remembered yet, so this must run before replay-remember; the same query turns
        // true after it.
        QCOMPARE(run(has), std::make_pair(0, seen(false)));
        QCOMPARE(run({QStringLiteral("replay-remember"), QStringLiteral("chat:1"), QStringLiteral("env-1"),
                      QStringLiteral("alice"), QStringLiteral("msg-1")}),
                 std::make_pair(0, seen(true)));
        QCOMPARE(run(has), std::make_pair(0, seen(true)));
        // The message again inside another envelope; another sender's message id.
        QCOMPARE(run({QStringLiteral("replay-has-seen"), QStringLiteral("chat:1"), QStringLiteral("env-2"),
                      QStringLiteral("alice"), QStringLiteral("msg-1")}),
                 std::make_pair(0, seen(true)));
        // Only the sender differs from the query above. A false here also shows that asking about
        // env-2 did not record that envelope.
        QCOMPARE(run({QStringLiteral("replay-has-seen"), QStringLiteral("chat:1"), QStringLiteral("env-2"),
                      QStringLiteral("bob"), QStringLiteral("msg-1")}),
                 std::make_pair(0, seen(false)));
        // Envelope, sender and message all match the remembered entry, so only the chat separates
        // them: records are kept per chat.
        QCOMPARE(run({QStringLiteral("replay-has-seen"), QStringLiteral("chat:2"), QStringLiteral("env-1"),
                      QStringLiteral("alice"), QStringLiteral("msg-1")}),
                 std::make_pair(0, seen(false)));
        // Leaving out the envelope, sender and message id is a failure, not an unseen message.
        QCOMPARE(run({QStringLiteral("replay-has-seen"), QStringLiteral("chat:1")}).first, 1);
    }

    void totpCodes_data()
    {
        QTest::addColumn<QString>("seconds");
        QTest::addColumn<QString>("code");
        // With the usual 30-second step, 59 is the last second of step 1 (59 / 30 rounded down),
        // so rounding up would give another code.
        QTest::newRow("59") << "59" << "287082";
        QTest::newRow("2000000000") << "2000000000" << "279037";
    }
    void totpCodes()
    {
        QFETCH(QString, seconds);
        QFETCH(QString, code);
        Json expected = Json::object();
        expected["code"] = JsonCodec::str(code);
        QCOMPARE(run({QStringLiteral("totp"), QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"), seconds}),
                 std::make_pair(0, expected));
    }

    void totpRefusesBadInput_data()
    {
        QTest::addColumn<QStringList>("args");
        // The secret in the two time rows is valid base32, which leaves the time as the only
        // reason to refuse.
        QTest::newRow("negative time") << QStringList{QStringLiteral("totp"), QStringLiteral("GEZDGNBV"), QStringLiteral("-1")};
        QTest::newRow("time not a number") << QStringList{QStringLiteral("totp"), QStringLiteral("GEZDGNBV"), QStringLiteral("soon")};
        // Base32 uses A-Z and 2-7, so none of 0, 1, 8 and 9 counts and no key is left.
        QTest::newRow("no base32 in secret") << QStringList{QStringLiteral("totp"), QStringLiteral("0189"), QStringLiteral("59")};
    }
    void totpRefusesBadInput()
    {
        QFETCH(QStringList, args);
        const auto result = run(args);
        QCOMPARE(result.first, 1);
        // Exit code 1 alone doesn't tell which failure occurred, so the type is checked too.
        QCOMPARE(JsonCodec::toQString(result.second["type"]), QStringLiteral("ArgumentError"));
    }
};

QTEST_GUILESS_MAIN(TstReplayDevtool)
#include "tst_replay_devtool.moc"
