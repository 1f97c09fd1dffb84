/*
 * Pins the names of trust records, the commitment to a device key and the refusals of the approval
 * subcommands, all through devtool runs on one profile. The first two are computed by named
 * functions reached through fn, the last by the subcommands themselves. No step registers the
 * profile or adds a contact, and the approval rows depend on that.
 */
#include "support/test_support.h"

#include <QtTest>

// oskel-devtool over device trust: the record keys, the key commitment, and
// the approval subcommands' argument and failure paths.
class TstTrustDevtool : public QObject
{
    Q_OBJECT

    std::pair<int, Json> fn(const char *name, const Json &args)
    {
        return m_home.run({QStringLiteral("fn"), QString::fromLatin1(name)}, JsonCodec::encode(args));
    }

    // Qt Test runs all functions and data rows on one object, so they share this profile;
    // registering it in one test would change the errors the approval rows expect.
    TestSupport::DevtoolHome m_home;

private slots:
    void trustKeys()
    {
        // The key is a prefix for the kind, 64 hex digits and the device id. For the same user and
        // device the direct key below differs in its prefix alone, which keeps the two records
        // apart. A changed derivation would no longer find records saved under the old names.
        QCOMPARE(fn("trustKey", Json{{"kind", "device"}, {"userId", "alice"}, {"deviceId", 7}}).second["result"],
                 "oskel_local_device_approval_v2_18fa15c442adf6103060e7577e202b4581b185ac52897931ab76233cc5aecb0b_7");
        QCOMPARE(fn("trustKey", Json{{"kind", "direct"}, {"userId", "alice"}, {"deviceId", 7}}).second["result"],
                 "oskel_local_direct_grant_v1_18fa15c442adf6103060e7577e202b4581b185ac52897931ab76233cc5aecb0b_7");
        // A group key takes no device id. Four values go in besides the kind and three hex parts
        // come out, so the parts do not match the arguments one to one.
        QCOMPARE(fn("trustKey", Json{{"kind", "group"},
                                     {"localUserId", "me"},
                                     {"chatId", "chat-1"},
                                     {"chatCreatedAtMicros", 1700000000000000},
                                     {"memberUserId", "bob"}})
                     .second["result"],
                 "oskel_local_group_approval_v1_f0aab87656af0d7b8a028ce290a4591527f9afbbb90d861a527fbaae7b2e4ed1_"
                 "a6473beede26e0d79326b83ca29eff61c0da8c439e8b7ff38ee495948e851101_"
                 "f66a356712d109b9fbcae888a8abdc05fe334192de851838ea966e3bca0dadb1");
        const auto [badExit, bad] = fn("trustKey", Json{{"kind", "message"}, {"userId", "alice"}});
        QCOMPARE(badExit, 1);
        QCOMPARE(bad["type"], "ArgumentError");
        // The device id has to be a JSON number: the string "7" is refused, not converted.
        QCOMPARE(fn("trustKey", Json{{"kind", "device"}, {"userId", "alice"}, {"deviceId", "7"}}).first, 1);
    }

    void keyCommitment()
    {
        // The key is 44 base64 characters without padding, which is 33 bytes.
        const Json identity{{"address", {{"userId", "alice"}, {"deviceId", 7}}},
                            {"registrationId", 1},
                            {"identityPublicKeyB64", "BQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f"}};
        // The expected commitment is 43 characters of unpadded URL-safe base64, enough for 32
        // bytes.
        QCOMPARE(fn("keyCommitment", Json{{"identity", identity}}).second["result"], "10TFU3rDok-4O1h6mhmUE5yAYVqlaSbQ7OLfTHm7fG8");
        Json shortKey = identity;
        // Still valid base64, but the one padding sign makes it 32 bytes, so the refusal comes
        // from the length and not from the decoding.
        shortKey["identityPublicKeyB64"] = "BQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4=";
        const auto [exit, failure] = fn("keyCommitment", Json{{"identity", shortKey}});
        QCOMPARE(exit, 1);
        QCOMPARE(failure["error"], "FormatException: Invalid device key");
    }

    void approvalArguments_data()
    {
        // Each row holds a full command line and the exact error text it must give.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error");
        const QString approveUsage = QStringLiteral("Invalid argument(s): usage: oskel-devtool contact-approve USER_ID NAME");
        const QString verifyUsage = QStringLiteral("Invalid argument(s): usage: oskel-devtool contact-verify USER_ID");
        // The profile is unregistered in these rows too, yet they expect the usage text, so
        // arguments have to be checked before the registration. A user id of blanks counts as
        // missing.
        QTest::newRow("approve without name") << QStringList{"contact-approve", "bob"} << approveUsage;
        QTest::newRow("approve blank user") << QStringList{"contact-approve", "  ", "Bob"} << approveUsage;
        QTest::newRow("approve extra") << QStringList{"contact-approve", "bob", "Bob", "x"} << approveUsage;
        QTest::newRow("verify without user") << QStringList{"contact-verify"} << verifyUsage;
        // A fresh profile has no registered device: nothing is added.
        QTest::newRow("approve unregistered") << QStringList{"contact-approve", "bob", "Bob"}
                                              << "Bad state: Device registration is incomplete.";
        QTest::newRow("verify unregistered") << QStringList{"contact-verify", "bob"}
                                             << "Bad state: Device registration is incomplete.";
    }
    void approvalArguments()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        const auto [exit, out] = m_home.run(args);
        QCOMPARE(exit, 1);
        QCOMPARE(JsonCodec::toQString(out["error"]), error);
        QVERIFY(out.contains("type") && out.contains("code"));
        // Reads the contacts back in a separate run, so a refused command that had still saved
        // something would show up here.
        const auto [listExit, contacts] = m_home.run({QStringLiteral("contacts-list")});
        QCOMPARE(listExit, 0);
        QCOMPARE(contacts["contacts"].size(), size_t(0));
    }
};

QTEST_GUILESS_MAIN(TstTrustDevtool)
#include "tst_trust_devtool.moc"
