/*
 * Drives the free functions that read, judge and build contact and invite links, mostly through
 * QtTest tables in which each row is one input and its expected reading. Most links are built on
 * the configured web host, so the expectations follow the host the build sets. Parsing is lenient
 * and falls back to the whole text, while the safety, risk, expiry and short-token checks answer
 * unreadable input with the cautious result. The last test closes the loop by feeding a built link
 * to the parser and the safety check.
 */
#include "core/oskel/contact_link.h"
#include "core/strict_uri.h"
#include "features/invites/profile_invite_link.h"
#include "oskel_config.h"
#include "support/fake_clock.h"

#include <QtTest>

namespace {

// The argument has to bring its own leading slash, since nothing is put between host and rest.
// OSKEL_WEB_HOST must be a string literal for QStringLiteral to accept it.
QString site(const QString &rest)
{
    return QStringLiteral("https://") + QStringLiteral(OSKEL_WEB_HOST) + rest;
}

const QString kToken8 = QStringLiteral("osk_abcd-_89");
// The prefix plus exactly 43 characters; the short-token rows chop one off to show that 42 are
// refused.
const QString kCommitment = QStringLiteral("ok1.") + QString(43, u'A');

} // namespace

class TstContactLink : public QObject
{
    Q_OBJECT

private slots:
    void parsesEveryForm_data();
    void parsesEveryForm();
    void expiry_data();
    void expiry();
    void expiredAgainstTheClock_data();
    void expiredAgainstTheClock();
    void safeProfileLinks_data();
    void safeProfileLinks();
    void privateRiskKeys_data();
    void privateRiskKeys();
    void shortInviteTokens_data();
    void shortInviteTokens();
    void builtLinkReadsBackAndIsSafe();
};

// The fallback order shows across the rows: a key in the query, then the last path segment, then
// the whole trimmed text. A name survives the whole-text fallback, but a device and a seal do not.
void TstContactLink::parsesEveryForm_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("contactId"); // "=" stands for the whole trimmed text
    QTest::addColumn<QString>("displayName");
    QTest::addColumn<QString>("userId"); // null: absent
    QTest::addColumn<qint64>("deviceId"); // -1: absent
    QTest::addColumn<bool>("hasAddress");
    QTest::addColumn<QString>("seal"); // null: absent

    // A default QString is null, whereas the literal "" in a row becomes an empty but non-null
    // one; the test tells absent from empty by that difference.
    const QString none;
    QTest::newRow("blanks") << "   " << "" << "" << none << qint64(-1) << false << none;
    QTest::newRow("bare id") << " abc123 " << "abc123" << "" << none << qint64(-1) << false << none;
    QTest::newRow("bare id that is no URI") << "a b:c" << "=" << "" << none << qint64(-1) << false << none;
    QTest::newRow("relative path") << "x/y/z" << "z" << "" << none << qint64(-1) << false << none;
    QTest::newRow("scheme, no query") << "ab:cd" << "cd" << "" << none << qint64(-1) << false << none;
    QTest::newRow("unparseable with a slash") << site("/c/%zz") << "=" << "" << none << qint64(-1) << false << none;
    QTest::newRow("name only: whole text") << site("/contact?name=Bo") << "=" << "Bo" << none << qint64(-1) << false << none;
    // id is present though empty, so contactId=abc is not looked at and the whole text becomes the
    // id.
    QTest::newRow("empty id stops the fallback")
        << site("/contact?id=&contactId=abc") << "=" << "" << none << qint64(-1) << false << none;
    QTest::newRow("i alone") << site("/contact?i=u1") << "u1" << "" << "u1" << qint64(-1) << false << none;
    QTest::newRow("i feeds user, id wins") << site("/contact?i=u1&id=c2") << "c2" << "" << "u1" << qint64(-1) << false << none;
    QTest::newRow("full profile link")
        << site("/contact?id=c1&userId=u1&d=3&displayName=Ann+Lee") << "c1" << "Ann Lee" << "u1" << qint64(3) << true << none;
    QTest::newRow("device 0: no address") << site("/contact?id=c1&userId=u1&d=0") << "c1" << "" << "u1" << qint64(0) << false << none;
    QTest::newRow("device not a number") << site("/contact?id=c1&userId=u1&d=abc") << "c1" << "" << "u1" << qint64(-1) << false
                                          << none;
    QTest::newRow("first present device key wins")
        << site("/contact?id=c1&userId=u1&deviceId=x&d=3") << "c1" << "" << "u1" << qint64(-1) << false << none;
    // %2B7 decodes to +7, which reads as 7. With no id key, userId supplies the contact id as
    // well.
    QTest::newRow("signed device, old alias")
        << site("/contact?userId=u1&signalDeviceId=%2B7") << "u1" << "" << "u1" << qint64(7) << true << none;
    QTest::newRow("short keys") << "oskel:add?i=%20u1%20&n=Ann&d=2&s=+sx+" << "u1" << "Ann" << "u1" << qint64(2) << true << "sx";
    QTest::newRow("blank seal") << site("/contact?id=c1&seal=++") << "c1" << "" << none << qint64(-1) << false << none;
    QTest::newRow("present empty name wins") << site("/contact?id=c1&displayName=&name=B") << "c1" << "" << none << qint64(-1)
                                               << false << none;
    QTest::newRow("repeated key: last value") << site("/contact?id=a&id=b") << "b" << "" << none << qint64(-1) << false << none;
    // The last segment id%207 decodes to the id "id 7". The empty userId counts as absent, so
    // device 5 stays but has no user to form an address with.
    QTest::newRow("path id keeps device, drops user")
        << "/p/id%207?d=5&userId=&s=q" << "id 7" << "" << none << qint64(5) << false << "q";
    // The slash leaves an empty last segment, so the whole text is used and both the device and
    // the seal are dropped.
    QTest::newRow("trailing slash: whole text") << site("/contact/?d=5&s=q") << "=" << "" << none << qint64(-1) << false << none;
    QTest::newRow("join segment: whole text") << "/JOIN?n=Z" << "=" << "Z" << none << qint64(-1) << false << none;
}

void TstContactLink::parsesEveryForm()
{
    QFETCH(QString, text);
    QFETCH(QString, contactId);
    QFETCH(QString, userId);
    QFETCH(qint64, deviceId);
    QFETCH(QString, seal);
    const ParsedContactLink link = parseContactLink(text);
    QCOMPARE(link.contactId, contactId == QLatin1String("=") ? text.trimmed() : contactId);
    QTEST(link.displayName, "displayName");
    // Null and empty QStrings compare equal, so the value check on the next line cannot tell
    // absent from present but empty; presence is compared on its own.
    QCOMPARE(link.userId.has_value(), !userId.isNull());
    QCOMPARE(link.userId.value_or(QString()), userId.isNull() ? QString() : userId);
    QCOMPARE(link.deviceId.value_or(-1), deviceId);
    QTEST(link.oskelAddress().has_value(), "hasAddress");
    if (link.oskelAddress())
        QCOMPARE(link.oskelAddress()->userId, userId);
    QCOMPARE(link.seal.has_value(), !seal.isNull());
    QCOMPARE(link.seal.value_or(QString()), seal.isNull() ? QString() : seal);
    // Validity asks only for some text: even an unparseable link is valid, with its whole text as
    // the id.
    QCOMPARE(link.isValid(), !text.trimmed().isEmpty());
    QVERIFY(!link.relayResolved);
    QVERIFY(!link.expectedCommitment);
}

// 1893456000 s is 2030-01-01T00:00:00Z, so the first three rows name one instant in three
// notations: 01:00 at offset +01:00 is midnight UTC.
void TstContactLink::expiry_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<qint64>("epochSeconds"); // -1: no expiry

    QTest::newRow("unix seconds") << "1893456000" << qint64(1893456000);
    QTest::newRow("ISO date-time UTC") << "2030-01-01T00:00:00Z" << qint64(1893456000);
    QTest::newRow("ISO with offset") << "2030-01-01T01:00:00+01:00" << qint64(1893456000);
    QTest::newRow("zero") << "0" << qint64(-1);
    QTest::newRow("negative") << "-5" << qint64(-1);
    QTest::newRow("word") << "soon" << qint64(-1);
    QTest::newRow("blank") << "  " << qint64(-1);
    // 9000000000000 s is 9e18 microseconds, which still fits a signed 64-bit number, so the
    // refusal cannot be left to overflow and needs a range check.
    QTest::newRow("beyond the date range") << "9000000000000" << qint64(-1);
    QTest::newRow("too many digits") << "99999999999999999999999" << qint64(-1);
}

void TstContactLink::expiry()
{
    QFETCH(QString, value);
    QFETCH(qint64, epochSeconds);
    const std::optional<Timestamp> expiry = parseInviteExpiry(value);
    QCOMPARE(expiry.has_value(), epochSeconds >= 0);
    if (expiry) {
        QCOMPARE(expiry->micros(), epochSeconds * 1'000'000);
        QVERIFY(!expiry->isUtc());
    }
    // The same value through a link, under either key.
    const ParsedContactLink link = parseContactLink(site("/contact?id=c1&x=") + formEncode(value));
    // formEncode matters for the row with an offset: a raw + in the query would be read as a blank
    // and spoil +01:00.
    QCOMPARE(link.expiresAt, expiry);
}

void TstContactLink::expiredAgainstTheClock_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("expired");

    // The clock stands at 1700000000 s.
    QTest::newRow("a second before now") << site("/contact?id=c1&expires=1699999999") << true;
    // The comparison includes equality: a link expires at its second, not after it.
    QTest::newRow("equal to now") << site("/contact?id=c1&x=1700000000") << true;
    QTest::newRow("a second after now") << site("/contact?id=c1&x=1700000001") << false;
    // expires is present and unreadable, which means no expiry; x=1, long past, is not consulted.
    QTest::newRow("first present key wins") << site("/contact?id=c1&expires=soon&x=1") << false;
    QTest::newRow("zero: no expiry") << site("/contact?id=c1&x=0") << false;
    QTest::newRow("word: no expiry") << site("/contact?id=c1&x=soon") << false;
    QTest::newRow("no expiry key") << site("/contact?id=c1") << false;
    // A link that cannot be parsed counts as expired rather than open-ended.
    QTest::newRow("unparseable") << site("/contact?id=c1&x=%zz") << true;
}

void TstContactLink::expiredAgainstTheClock()
{
    // 1700000000000 ms is the 1700000000 s of the rows. The clock is not passed on; it takes
    // effect by being constructed, so it must exist before the check and stay alive during it.
    FakeClock clock(Timestamp::fromMillis(Q_INT64_C(1700000000000), true));
    QFETCH(QString, text);
    QTEST(profileInviteLinkIsExpired(text), "expired");
}

void TstContactLink::safeProfileLinks_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("safe");

    const QString query = QStringLiteral("/contact?id=c1&userId=c1&displayName=Ann");
    QTest::newRow("good") << site(query) << true;
    QTest::newRow("blanks around") << QStringLiteral("  ") + site(query) + QStringLiteral(" ") << true;
    QTest::newRow("port 443") << QStringLiteral("https://%1:443%2").arg(QStringLiteral(OSKEL_WEB_HOST), query) << true;
    QTest::newRow("host in capitals") << QStringLiteral("HTTPS://") + QStringLiteral(OSKEL_WEB_HOST).toUpper() + query << true;
    QTest::newRow("port 8443") << QStringLiteral("https://%1:8443%2").arg(QStringLiteral(OSKEL_WEB_HOST), query) << false;
    QTest::newRow("user info") << QStringLiteral("https://me@%1%2").arg(QStringLiteral(OSKEL_WEB_HOST), query) << false;
    QTest::newRow("fragment") << site(query + QStringLiteral("#x")) << false;
    QTest::newRow("bare #") << site(query + QStringLiteral("#")) << false;
    QTest::newRow("risk key") << site(query + QStringLiteral("&Share_d_Secret=1")) << false;
    // leftJustified pads with a up to the full length given and does not shorten, so this link is
    // exactly 2049 characters, one over the limit of 2048.
    QTest::newRow("2049 characters") << site(query + QStringLiteral("&n=")).leftJustified(2049, u'a') << false;
    QTest::newRow("2048 characters") << site(query + QStringLiteral("&n=")).leftJustified(2048, u'a') << true;
    // 2047 characters plus two blanks make 2049: length is measured before trimming, although
    // blanks around a shorter link are allowed.
    QTest::newRow("2049 with the blanks") << (site(query + QStringLiteral("&n=")).leftJustified(2047, u'a') + "  ") << false;
    QTest::newRow("another host") << QStringLiteral("https://evil.test") + query << false;
    QTest::newRow("http") << QStringLiteral("http://") + QStringLiteral(OSKEL_WEB_HOST) + query << false;
    QTest::newRow("other path") << site(QStringLiteral("/contact/?id=c1")) << false;
    // Stricter than parsing, which would take u1 as the contact id.
    QTest::newRow("user id only") << site(QStringLiteral("/contact?userId=u1")) << false;
    QTest::newRow("empty id before contactId") << site(QStringLiteral("/contact?id=+&contactId=c1")) << false;
    QTest::newRow("contactId") << site(QStringLiteral("/contact?contactId=c1")) << true;
    QTest::newRow("short invite link") << site(QStringLiteral("/c/") + kToken8) << true;
    QTest::newRow("not a URI") << site(QStringLiteral("/contact?id=c 1")) << false;
}

void TstContactLink::safeProfileLinks()
{
    QFETCH(QString, text);
    QTEST(isSafeProfileInviteLink(text), "safe");
}

// Keys are decoded, trimmed, lower-cased and stripped of underscores before they are matched, so
// Share_d_Secret is matched as sharedsecret.
void TstContactLink::privateRiskKeys_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("risky");

    QTest::newRow("plain keys") << "id=c1&displayName=token&n=secret" << false; // values are not examined
    QTest::newRow("underscores stripped") << "id=c1&Share_d_Secret=1" << true;
    QTest::newRow("trimmed and lower-cased") << "id=c1&+EMAIL+=1" << true;
    QTest::newRow("FCM_TOKEN") << "FCM_TOKEN=1" << true;
    QTest::newRow("only underscores are stripped") << "e-mail=1" << false;
    QTest::newRow("fcm is no key word here") << "fcm=1" << false;
    QTest::newRow("key without value") << "private_key" << true;
    QTest::newRow("encoded key") << "to%6Ben=1" << true;
}

void TstContactLink::privateRiskKeys()
{
    QFETCH(QString, query);
    QTEST(profileInviteLinkHasPrivateRiskFields(site(QStringLiteral("/contact?")) + query), "risky");
    // Keys of an unparseable link cannot be examined, so it is reported as risky. This does not
    // depend on the row.
    QVERIFY(profileInviteLinkHasPrivateRiskFields(QStringLiteral("https://h/%zz")));
}

void TstContactLink::shortInviteTokens_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("token"); // null: no short link

    const QString none;
    const QString host = QStringLiteral(OSKEL_WEB_HOST);
    const QString token64 = QStringLiteral("osk_") + QString(64, u'z');
    QTest::newRow("c and 8 characters") << site("/c/" + kToken8) << kToken8;
    QTest::newRow("C in capitals") << site("/C/" + kToken8) << kToken8;
    QTest::newRow("i and 64 characters") << site("/i/" + token64) << token64;
    QTest::newRow("65 characters") << site("/i/" + token64 + "z") << none;
    QTest::newRow("7 characters") << site("/c/osk_abcdefg") << none;
    QTest::newRow("prefix in capitals") << site("/c/OSK_abcdefgh") << none;
    // The dot makes up the eighth character, so the length is right and the character set alone
    // causes the refusal.
    QTest::newRow("character outside the set") << site("/c/osk_abcdefg.") << none;
    QTest::newRow("trimmed segment") << site("/c/%20" + kToken8 + "%20") << kToken8;
    QTest::newRow("with commitment") << site("/c/" + kToken8 + "#" + kCommitment) << kToken8;
    QTest::newRow("short commitment") << site("/c/" + kToken8 + "#" + kCommitment.chopped(1)) << none;
    // A fragment must be a full commitment, and an empty one is not.
    QTest::newRow("bare #") << site("/c/" + kToken8 + "#") << none;
    QTest::newRow("any query") << site("/c/" + kToken8 + "?a=1") << none;
    QTest::newRow("query without parameters") << site("/c/" + kToken8 + "?") << kToken8;
    QTest::newRow("extra segment before") << site("/x/c/" + kToken8) << none;
    QTest::newRow("trailing slash") << site("/c/" + kToken8 + "/") << none;
    QTest::newRow("other first segment") << site("/contact/" + kToken8) << none;
    QTest::newRow("port 443") << QStringLiteral("https://%1:443/c/%2").arg(host, kToken8) << kToken8;
    QTest::newRow("port 8443") << QStringLiteral("https://%1:8443/c/%2").arg(host, kToken8) << none;
    QTest::newRow("user info") << QStringLiteral("https://a@%1/c/%2").arg(host, kToken8) << none;
    QTest::newRow("http") << QStringLiteral("http://%1/c/%2").arg(host, kToken8) << none;
    QTest::newRow("another host") << QStringLiteral("https://evil.test/c/") + kToken8 << none;
    QTest::newRow("relative") << QStringLiteral("/c/") + kToken8 << none;
}

void TstContactLink::shortInviteTokens()
{
    QFETCH(QString, text);
    QFETCH(QString, token);
    const std::optional<QString> found = shortContactInviteTokenFromLink(text);
    QCOMPARE(found.has_value(), !token.isNull());
    QCOMPARE(found.value_or(QString()), token.isNull() ? QString() : token);
    QCOMPARE(isOskelShortContactInviteLink(text), !token.isNull());
}

void TstContactLink::builtLinkReadsBackAndIsSafe()
{
    // A blank name is replaced by a fixed default, and the user id is trimmed and written under
    // both id and userId.
    QCOMPARE(buildProfileInviteLink(QStringLiteral("  "), QStringLiteral(" u1 ")),
             site(QStringLiteral("/contact?id=u1&userId=u1&displayName=Ardented")));
    // The whole text is compared, so the escaping itself is fixed: a slash becomes %2F and a blank
    // +, while the apostrophe, parentheses and exclamation mark stay as they are.
    QCOMPARE(buildProfileInviteLink(QString::fromUtf8("Zo\u00eb O'Neil (x)!"), QStringLiteral("u/1")),
             site(QStringLiteral("/contact?id=u%2F1&userId=u%2F1&displayName=Zo%C3%AB+O'Neil+(x)!")));

    // The name holds characters that structure a query: an unescaped & would end it after Ann, and
    // an unescaped + would come back as a blank.
    const QString name = QString::fromUtf8("Ann & Bo = 100% +1 #\u263a");
    const QString link = buildProfileInviteLink(name, QStringLiteral("u-1.b_c~"));
    const ParsedContactLink parsed = parseContactLink(link);
    QCOMPARE(parsed.contactId, QStringLiteral("u-1.b_c~"));
    QCOMPARE(parsed.userId, QStringLiteral("u-1.b_c~"));
    QCOMPARE(parsed.displayName, name);
    QVERIFY(!parsed.deviceId && !parsed.expiresAt && !parsed.seal);
    QVERIFY(isSafeProfileInviteLink(link));
}

QTEST_GUILESS_MAIN(TstContactLink)
#include "tst_contact_link.moc"
