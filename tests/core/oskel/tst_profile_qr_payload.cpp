/*
 * Runs contact links through parseProfileQrPayload and fixes the status, the contact data and the
 * shortened id that come out. The largest part is a table of links, where neighbouring rows often
 * lie on either side of a limit, or one link has two problems and the row settles which is
 * reported. The status test holds the clock at a set time because expiry is judged against it; the
 * other tests use no expiry value.
 */
#include "core/oskel/profile_qr_payload.h"
#include "oskel_config.h"
#include "support/fake_clock.h"

#include <QtTest>

namespace {

// OSKEL_WEB_HOST has to expand to a string literal, as QStringLiteral takes nothing else.
QString site(const QString &rest)
{
    return QStringLiteral("https://") + QStringLiteral(OSKEL_WEB_HOST) + rest;
}

} // namespace

class TstProfileQrPayload : public QObject
{
    Q_OBJECT

private slots:
    void statuses_data();
    void statuses();
    void validPayload();
    void shortContactIds_data();
    void shortContactIds();
};

void TstProfileQrPayload::statuses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("status");

    const QString good = site(QStringLiteral("/contact?id=c1&userId=c1&displayName=Ann"));
    const QString host = QStringLiteral(OSKEL_WEB_HOST);
    QTest::newRow("good link") << good << "valid";
    QTest::newRow("blanks") << " \n " << "empty";
    // leftJustified fills the link up to an exact total, so the limit applies to the whole text,
    // host included: 2048 characters pass and 2049 do not.
    QTest::newRow("2049 characters") << (good + QStringLiteral("&n=")).leftJustified(2049, u'a') << "too_long";
    QTest::newRow("2048 characters") << (good + QStringLiteral("&s=")).leftJustified(2048, u'a') << "valid";
    QTest::newRow("bare id") << "c1" << "malformed";
    QTest::newRow("relative link") << "/contact?id=c1" << "malformed";
    // A raw space makes the text invalid as a URI. The a+b rows below do parse, and fail later
    // because the plus is read as a space inside the id.
    QTest::newRow("not a URI") << site("/contact?id=c 1") << "malformed";
    QTest::newRow("http") << "http://" + host + "/contact?id=c1" << "unsupported_scheme";
    QTest::newRow("another host") << "https://evil.test/contact?id=c1" << "unsupported_host";
    // Without the two slashes, "contact" is a path and the host is empty, so the host check
    // refuses it.
    QTest::newRow("scheme without host") << "https:contact?id=c1" << "unsupported_host";
    QTest::newRow("short invite link") << site("/c/osk_abcdefgh") << "short_invite";
    // A short link must be bare: a query, or the port in the next row, turns it into an
    // unsupported path.
    QTest::newRow("short link with a query") << site("/c/osk_abcdefgh?a=1") << "unsupported_path";
    QTest::newRow("short link with a port") << "https://" + host + ":8443/c/osk_abcdefgh" << "unsupported_path";
    QTest::newRow("other path") << site("/contact/?id=c1") << "unsupported_path";
    // The profile link's port, user info and fragment are not looked at.
    QTest::newRow("port, user info, fragment") << "https://me@" + host + ":8443/contact?id=c1#x" << "valid";
    // Risky keys are recognised despite capitals, a hyphen or outer blanks, and PRIVATE_KEY is
    // refused even with no value.
    QTest::newRow("key Message-Body") << good + "&Message-Body=1" << "private_risk";
    QTest::newRow("key fcm with blanks") << good + "&+fcm+=1" << "private_risk";
    QTest::newRow("key PRIVATE_KEY") << good + "&PRIVATE_KEY=" << "private_risk";
    // Accepted keys are matched by exact case: id is known, ID is not.
    QTest::newRow("key ID") << good + "&ID=c1" << "unknown_field";
    QTest::newRow("key signalDeviceId") << good + "&signalDeviceId=2" << "unknown_field";
    QTest::newRow("risk key before unknown key") << good + "&zz=1&token=1" << "unknown_field";
    QTest::newRow("name Token Bearer") << site("/contact?id=c1&displayName=Token+Bearer") << "private_risk";
    QTest::newRow("name Sender") << site("/contact?id=c1&n=Sender") << "private_risk";
    QTest::newRow("risk word in a seal") << site("/contact?id=c1&seal=my-secret") << "private_risk";
    // Ten digits would look like a phone number in a name or an id, but the values of d and x are
    // exempt from that test.
    QTest::newRow("device value not examined") << site("/contact?id=c1&d=5551234567") << "valid";
    QTest::newRow("expiry value not examined") << site("/contact?id=c1&x=1893456000") << "valid";
    QTest::newRow("name with e-mail") << site("/contact?id=c1&name=Ann+a.b%2Bc@mail.example") << "private_risk";
    // Decodes to "+1 (555) 010-9999", so signs, blanks and brackets between the digits do not hide
    // the number. The three digits of Room 101 are too few to count.
    QTest::newRow("name phone number") << site("/contact?id=c1&name=%2B1+(555)+010-9999") << "private_risk";
    QTest::newRow("name Room 101") << site("/contact?id=c1&name=Room+101") << "valid";
    // An id goes through the phone number test as well: eight digits are refused, six pass.
    QTest::newRow("id like a phone number") << site("/contact?id=12345678") << "private_risk";
    QTest::newRow("id of 6 digits") << site("/contact?id=123456") << "valid";
    QTest::newRow("id of 129 characters") << site("/contact?id=") + QString(129, u'a') << "unsafe_contact_id";
    QTest::newRow("id of 128 characters") << site("/contact?id=") + QString(128, u'a') << "valid";
    QTest::newRow("id with /") << site("/contact?id=a%2Fb") << "unsafe_contact_id";
    QTest::newRow("id with a space") << site("/contact?id=a+b") << "unsafe_contact_id";
    // One bad id spoils the link, even though the other could be used.
    QTest::newRow("bad user id next to a good id") << site("/contact?id=c1&userId=a+b") << "unsafe_contact_id";
    QTest::newRow("no id: whole link is unsafe") << site("/contact?name=Bo") << "unsafe_contact_id";
    // The link is both expired and badly formed in its id; expiry is reported first.
    QTest::newRow("expired before unsafe id") << site("/contact?id=a+b&expires=1600000000") << "expired";
    // The expiry second itself counts as expired: 1700000000 is exactly the clock's time.
    QTest::newRow("expires now") << site("/contact?id=c1&x=1700000000") << "expired";
    // An expiry that is not a number is treated as no expiry.
    QTest::newRow("expiry word") << site("/contact?id=c1&x=soon") << "valid";
}

void TstProfileQrPayload::statuses()
{
    // The clock stands at 1700000000 s.
    FakeClock clock(Timestamp::fromMillis(Q_INT64_C(1700000000000), true));
    QFETCH(QString, text);
    QFETCH(QString, status);
    const ProfileQrPayloadResult result = parseProfileQrPayload(text);
    QCOMPARE(profileQrPayloadStatusWord(result.status), status);
    // A payload is present for valid and for no other status; the token below is tied to
    // shortInvite in the same way.
    QCOMPARE(result.payload.has_value(), result.status == ProfileQrPayloadStatus::valid);
    QCOMPARE(result.shortInviteToken.has_value(), result.status == ProfileQrPayloadStatus::shortInvite);
    if (result.shortInviteToken)
        QCOMPARE(*result.shortInviteToken, QStringLiteral("osk_abcdefgh"));
}

void TstProfileQrPayload::validPayload()
{
    // The id has 13 characters, so its short form is the first six, three dots and the last four.
    // The pluses around Ann decode to blanks and are trimmed.
    const ProfileQrPayloadResult full =
        parseProfileQrPayload(site(QStringLiteral("/contact?id=abcdefghijklm&userId=u1&oskelDeviceId=2&displayName=+Ann+")));
    QVERIFY(full.payload);
    QCOMPARE(full.payload->contactId(), QStringLiteral("abcdefghijklm"));
    QCOMPARE(full.payload->shortContactId(), QStringLiteral("abcdef...jklm"));
    QCOMPARE(full.payload->displayName(), QStringLiteral("Ann"));
    QVERIFY(full.payload->oskelAddress());
    QCOMPARE(full.payload->oskelAddress()->userId, QStringLiteral("u1"));
    QCOMPARE(full.payload->oskelAddress()->deviceId, qint64(2));
    QVERIFY(!full.payload->link().relayResolved);

    // The short keys i and n stand in for id and displayName. A name of blanks falls back to a
    // fixed text, and without a user id and device id there is no address.
    const ProfileQrPayloadResult nameless = parseProfileQrPayload(site(QStringLiteral("/contact?i=u1&n=++")));
    QVERIFY(nameless.payload);
    QCOMPARE(nameless.payload->displayName(), QStringLiteral("Oskel Contact"));
    QCOMPARE(nameless.payload->contactId(), QStringLiteral("u1"));
    QVERIFY(!nameless.payload->oskelAddress());
}

void TstProfileQrPayload::shortContactIds_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("shown");
    QTest::newRow("12 characters") << "abcdefghijkl" << "abcdefghijkl";
    QTest::newRow("13 characters") << "abcdefghijklm" << "abcdef...jklm";
    // Trimming comes before counting: the 16 characters shrink to 12, which is still shown whole.
    QTest::newRow("trimmed first") << "  abcdefghijkl  " << "abcdefghijkl";
    QTest::newRow("empty") << "" << "";
}

void TstProfileQrPayload::shortContactIds()
{
    QFETCH(QString, id);
    // QTEST compares the result with the current row's value in the named column.
    QTEST(shortOskelContactId(id), "shown");
}

QTEST_GUILESS_MAIN(TstProfileQrPayload)
#include "tst_profile_qr_payload.moc"
