/*
 * Feeds a table of links and ids to the devtool's link functions and compares the JSON that comes
 * back. A row holds the function's name, its arguments as a JSON object and the expected result;
 * one test body runs them all through the same home. Unusable text is mostly an ordinary result
 * (false, null or a status), whereas a missing or wrongly typed argument ends the run with exit
 * code 1.
 */
#include "oskel_config.h"
#include "support/test_support.h"

#include <QtTest>

// oskel-devtool fn over contact links and scanned profile payloads: the
// records' shapes, and argument errors.
class TstContactLinksFnDevtool : public QObject
{
    Q_OBJECT

    TestSupport::DevtoolHome m_home;

    static QByteArray args(const Json &object) { return JsonCodec::encode(object); }
    // Links are built on the configured web host, so the table holds for whichever host the build
    // names.
    static std::string site(const std::string &rest) { return std::string("https://") + OSKEL_WEB_HOST + rest; }

private slots:
    void functions_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QByteArray>("args");
        // The result as JSON; empty when an argument error is expected.
        QTest::addColumn<QByteArray>("result");

        const std::string profile = site("/contact?id=c1&userId=u1&d=3&displayName=Ann");
        const std::string shortLink = site("/i/osk_abcdefgh");
        QTest::newRow("parse profile link")
            << "parseContactLink" << args(Json{{"text", profile}})
            << QByteArray(R"({"contactId":"c1","displayName":"Ann","userId":"u1","deviceId":3,"expiresAt":null,)"
                          R"("seal":null,"relayResolved":false,"expectedCommitment":null,"isValid":true,)"
                          R"("oskelAddress":{"userId":"u1","deviceId":3}})");
        // Blank text is still text: the call succeeds with an invalid, empty record, unlike the
        // next row, where the argument is missing.
        QTest::newRow("parse blanks")
            << "parseContactLink" << args(Json{{"text", "  "}})
            << QByteArray(R"({"contactId":"","displayName":"","userId":null,"deviceId":null,"expiresAt":null,)"
                          R"("seal":null,"relayResolved":false,"expectedCommitment":null,"isValid":false,)"
                          R"("oskelAddress":null})");
        QTest::newRow("parse without text") << "parseContactLink" << args(Json::object()) << QByteArray();
        QTest::newRow("safe") << "isSafeProfileInviteLink" << args(Json{{"text", profile}}) << QByteArray("true");
        // A bare "#" with nothing after it is enough to make an otherwise good link unsafe.
        QTest::newRow("unsafe fragment") << "isSafeProfileInviteLink" << args(Json{{"text", profile + "#"}})
                                         << QByteArray("false");
        // The key is recognised despite its capitals and the underscores that split the word.
        QTest::newRow("risk key") << "profileInviteLinkHasPrivateRiskFields"
                                  << args(Json{{"text", profile + "&Share_d_Secret=1"}}) << QByteArray("true");
        // The expiry is read from x, and 1 is long past; the same link without x, in the next row,
        // does not count as expired.
        QTest::newRow("expired") << "profileInviteLinkIsExpired" << args(Json{{"text", profile + "&x=1"}})
                                 << QByteArray("true");
        QTest::newRow("not expired") << "profileInviteLinkIsExpired" << args(Json{{"text", profile}})
                                     << QByteArray("false");
        QTest::newRow("short token") << "shortContactInviteTokenFromLink" << args(Json{{"text", shortLink}})
                                     << QByteArray("\"osk_abcdefgh\"");
        QTest::newRow("no short token") << "shortContactInviteTokenFromLink" << args(Json{{"text", profile}})
                                        << QByteArray("null");
        // The user id serves as the contact id too, its space is written as "+", and the blank
        // name gives way to a fallback.
        QTest::newRow("build") << "buildProfileInviteLink" << args(Json{{"displayName", " "}, {"userId", "u 1"}})
                               << QByteArray(("\"" + site("/contact?id=u+1&userId=u+1&displayName=Ardented") + "\"").c_str());
        QTest::newRow("build without user") << "buildProfileInviteLink" << args(Json{{"displayName", "A"}}) << QByteArray();
        // The empty n yields the default name. The id of 13 characters is shortened to its first
        // six and last four: abcdef...jklm.
        QTest::newRow("payload valid")
            << "parseProfileQrPayload" << args(Json{{"text", site("/contact?id=abcdefghijklm&userId=u1&d=2&n=")}})
            << QByteArray(R"({"status":"valid","shortInviteToken":null,"payload":{"contactId":"abcdefghijklm",)"
                          R"("displayName":"Oskel Contact","shortContactId":"abcdef...jklm",)"
                          R"("oskelAddress":{"userId":"u1","deviceId":2}}})");
        QTest::newRow("payload short invite")
            << "parseProfileQrPayload" << args(Json{{"text", shortLink}})
            << QByteArray(R"({"status":"short_invite","shortInviteToken":"osk_abcdefgh","payload":null})");
        // Key names are case-sensitive here: "ID" is not taken for "id". The refusal is a status
        // in a successful result, not an argument error.
        QTest::newRow("payload refused") << "parseProfileQrPayload" << args(Json{{"text", site("/contact?ID=c1")}})
                                         << QByteArray(R"({"status":"unknown_field","shortInviteToken":null,"payload":null})");
        // Blanks around the id are dropped before it is shortened, otherwise they would count
        // among the kept characters.
        QTest::newRow("short id") << "shortOskelContactId" << args(Json{{"id", " abcdefghijklm "}})
                                  << QByteArray("\"abcdef...jklm\"");
        QTest::newRow("short id as number") << "shortOskelContactId" << args(Json{{"id", 7}}) << QByteArray();
    }
    void functions()
    {
        QFETCH(QString, function);
        QFETCH(QByteArray, args);
        QFETCH(QByteArray, result);
        const auto [exit, out] = m_home.run({QStringLiteral("fn"), function}, args);
        // An empty result cannot be a JSON value, so it is free to mark the rows that expect an
        // error.
        if (result.isEmpty()) {
            QCOMPARE(exit, 1);
            QCOMPARE(out["type"], "ArgumentError");
            return;
        }
        QCOMPARE(exit, 0);
        // The expected text is decoded and encoded again, so its spacing in the table does not
        // matter and a mismatch prints both sides as text.
        QCOMPARE(JsonCodec::encode(out["result"]), JsonCodec::encode(JsonCodec::decode(result)));
    }
};

QTEST_GUILESS_MAIN(TstContactLinksFnDevtool)
#include "tst_contact_links_fn_devtool.moc"
