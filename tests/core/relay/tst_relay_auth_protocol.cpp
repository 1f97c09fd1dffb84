/*
 * Pins the exact bytes that relay authentication signs: digests, the normalized request target,
 * and the four transcripts made of one name=value pair per line. Both ends must build the same
 * bytes for a signature to match, so the expected texts are written out here and not computed with
 * the code under test. The last test covers the limits that make a transcript be refused. The
 * functions keep no state, so the tests can run in any order.
 */
#include "core/errors.h"
#include "core/relay/relay_auth_protocol.h"

#include <QtTest>

namespace {

// Builds an expected transcript: line breaks between the entries and none after the last.
QByteArray lines(const QStringList &list)
{
    return list.join(QLatin1Char('\n')).toUtf8();
}

const QString kAccessHash = QStringLiteral("EMtpwQM99QhdkXn9WPDX99lzzZ1e8DrQk2WKYb6xfSy"); // "access-credential-1"
const QString kSpkiB64 = QStringLiteral(
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==");
// The expected thumbprint of the key above, taken over the decoded bytes and not over the base64
// text.
const QString kSpkiThumbprint = QStringLiteral("ATHdqWVP74bVeBK5lg8mBSPCekDDoY-o7McwNRDnjCI");

// Returns the message of a FormatError, or an empty text if the call went through. Other
// exceptions are not caught and fail the test.
QString failure(const std::function<void()> &call)
{
    try {
        call();
    } catch (const FormatError &error) {
        return error.message();
    }
    return QString();
}

} // namespace

class TestRelayAuthProtocol : public QObject
{
    Q_OBJECT

private slots:
    void digests()
    {
        QCOMPARE(RelayAuthProtocol::tokenHash(QStringLiteral("access-credential-1")), kAccessHash);
        // The ü makes the result depend on the text encoding used before hashing, which plain
        // ASCII input would not reveal.
        QCOMPARE(RelayAuthProtocol::tokenHash(QStringLiteral("refresh-ü")),
                 QStringLiteral("kFBLAPkQOkJqcg_60wc1rZBDYo3oE9_wM8mVPJgrrus"));
        QCOMPARE(RelayAuthProtocol::keyThumbprint(QByteArray::fromBase64(kSpkiB64.toLatin1())), kSpkiThumbprint);
        // An empty key is not refused here. The length stays 43 because a digest of 32 bytes has
        // that length in base64 without padding, whatever went in.
        QCOMPARE(RelayAuthProtocol::keyThumbprint(QByteArray()).size(), 43);
    }

    // The target is the path plus a rebuilt query. The path keeps its encoding, while the query is
    // decoded, sorted and encoded again, so different spellings of one request give one target.
    void normalizedTarget_data()
    {
        QTest::addColumn<QString>("uri");
        QTest::addColumn<QString>("target");
        QTest::newRow("mailbox page") << "https://relay.oskel.test/v1/mailboxes/m1?limit=50" << "/v1/mailboxes/m1?limit=50";
        QTest::newRow("no leading slash") << "v1/x" << "/v1/x";
        QTest::newRow("empty path") << "https://relay.oskel.test" << "/";
        // Sorting by key alone would leave a=1 before a=0, as they came. The value has to decide
        // between equal keys.
        QTest::newRow("sorted by key then value") << "https://h/p?b=2&a=1&a=0" << "/p?a=0&a=1&b=2";
        QTest::newRow("blank, slash, tilde") << "https://h/p?q=a b/c~d" << "/p?q=a+b%2Fc~d";
        // A plus sign means a blank in a query, so it is decoded to one and written as a plus
        // again. It does not become %2B.
        QTest::newRow("plus decodes to blank") << "https://h/p?q=a+b" << "/p?q=a+b";
        QTest::newRow("key without value") << "https://h/p?flag&a=1" << "/p?a=1&flag=";
        QTest::newRow("non-ASCII re-encoded") << "https://h/p?n=%C3%BC" << "/p?n=%C3%BC";
        QTest::newRow("percent-encoded path kept") << "https://h/a%20b/c" << "/a%20b/c";
        // Escapes come out in upper case, so %2a becomes %2A, and the exclamation mark is escaped
        // although the input left it bare.
        QTest::newRow("reserved re-encoded") << "https://h/p?x=%2a&y=!" << "/p?x=%2A&y=%21";
        // A question mark with nothing after it disappears, so this target equals that of the
        // address without it.
        QTest::newRow("empty query") << "https://h/p?" << "/p";
    }
    void normalizedTarget()
    {
        QFETCH(QString, uri);
        QFETCH(QString, target);
        QCOMPARE(RelayAuthProtocol::normalizedTarget(QUrl(uri)), target);
    }

    void requestTranscript()
    {
        // The method is passed in lower case and must appear in upper case in the transcript.
        const QByteArray transcript = RelayAuthProtocol::requestTranscript(
            QStringLiteral("access-credential-1"), QStringLiteral("get"), QStringLiteral("proof_AAAAAAAAAAAAAAAAAAAAAAAA"),
            Q_INT64_C(1700000000123), QUrl(QStringLiteral("https://relay.oskel.test/v1/mailboxes/m1?limit=50")));
        QCOMPARE(transcript, lines({"oskel-relay-request-v1", "method=GET", "target=/v1/mailboxes/m1?limit=50",
                                    "accessTokenHash=" + kAccessHash, "timestampMs=1700000000123",
                                    "proofId=proof_AAAAAAAAAAAAAAAAAAAAAAAA"}));
        // The digest covers the complete byte sequence, so it would still catch a change if the
        // helper that builds the expected lines were altered along with the code.
        QCOMPARE(QCryptographicHash::hash(transcript, QCryptographicHash::Sha256).toHex(),
                 QByteArray("f8213a95fd2bd99d24fd81124ecc4f0f5c982f4eef7c6174e87d201fe06e964c"));
        // The credential is represented by its hash. The transcript must not carry the credential
        // itself.
        QVERIFY(!transcript.contains("access-credential-1"));
        QVERIFY(!transcript.endsWith('\n'));
    }

    void sessionTranscript()
    {
        // The arguments do not follow the order of the lines: the origin comes first here but near
        // the end of the transcript. The blanks around ch_1 are trimmed before the line is
        // written.
        const QByteArray transcript = RelayAuthProtocol::sessionTranscript(
            QStringLiteral("https://relay.oskel.test"), QStringLiteral(" ch_1 "), QStringLiteral("cn"), 42,
            Q_INT64_C(1700000060000), kSpkiThumbprint, QStringLiteral("sn"), QStringLiteral("user-1"));
        // Method, target and audience are not arguments. The function writes these lines itself,
        // so a session signature cannot be used for another endpoint.
        QCOMPARE(transcript, lines({"oskel-relay-session-v1", "challengeId=ch_1", "clientNonceB64=cn", "serverNonceB64=sn",
                                    "userId=user-1", "deviceId=42", "keyThumbprint=" + kSpkiThumbprint, "method=POST",
                                    "target=/v1/auth/sessions", "origin=https://relay.oskel.test", "audience=marsk-relay",
                                    "expiresAtMs=1700000060000"}));
    }

    void refreshTranscript()
    {
        // A refresh transcript has no user, device or target line. The hash of the refresh
        // credential ties it to the session.
        QCOMPARE(RelayAuthProtocol::refreshTranscript(QStringLiteral("refresh_BBBB"), QStringLiteral("refresh-ü"),
                                                      Q_INT64_C(1700000000000)),
                 lines({"oskel-relay-refresh-v1", "refreshTokenHash=kFBLAPkQOkJqcg_60wc1rZBDYo3oE9_wM8mVPJgrrus",
                        "timestampMs=1700000000000", "proofId=refresh_BBBB"}));
    }

    void identityBootstrapTranscript()
    {
        // Many arguments are texts, so a swapped pair would still compile. The distinct values for
        // the identity key and the server key make such a swap visible. The device id 2147483647
        // is the largest one accepted.
        const QByteArray transcript = RelayAuthProtocol::identityBootstrapTranscript(
            kSpkiThumbprint, kSpkiB64, QStringLiteral("https://relay.oskel.test"), QStringLiteral("ib_1"),
            QStringLiteral("cn"), 2147483647, Q_INT64_C(1700000060000), QStringLiteral("idthumb"),
            QStringLiteral("BQ=="), QStringLiteral("sn"), QStringLiteral("BR=="), QStringLiteral("user-1"));
        QCOMPARE(transcript,
                 lines({"oskel-relay-identity-bootstrap-v1", "protocolVersion=1", "purpose=initial", "challengeId=ib_1",
                        "clientNonceB64=cn", "serverNonceB64=sn", "userId=user-1", "deviceId=2147483647",
                        "identityKeyThumbprint=idthumb", "identityPublicKeyB64=BQ==", "authKeyThumbprint=" + kSpkiThumbprint,
                        "authPublicKeySpkiB64=" + kSpkiB64, "serverPublicKeyB64=BR==", "method=POST",
                        "target=/v1/auth/identity-bootstrap/complete", "origin=https://relay.oskel.test",
                        "audience=marsk-relay", "expiresAtMs=1700000060000"}));
    }

    // Checks each limit by making one field wrong and comparing the message, which tells a bad
    // field from a bad device id.
    void invalidFields()
    {
        const QString field = QStringLiteral("Relay authentication field is invalid.");
        const QString device = QStringLiteral("Relay device identifier is invalid.");
        // The leading slash counts too, so this target is 2049 characters long.
        const QUrl longTarget(QStringLiteral("https://h/") + QString(2048, QLatin1Char('a')));
        QCOMPARE(failure([&] { RelayAuthProtocol::requestTranscript("c", "GET", "p", 1, longTarget); }), field);
        // A proof id of 65 characters is refused, and the next line shows that 64 is still
        // accepted.
        QCOMPARE(failure([&] { RelayAuthProtocol::requestTranscript("c", "GET", QString(65, QLatin1Char('p')), 1, QUrl("https://h/")); }), field);
        QCOMPARE(failure([&] { RelayAuthProtocol::requestTranscript("c", "GET", QString(64, QLatin1Char('p')), 1, QUrl("https://h/")); }), QString());
        QCOMPARE(failure([&] { RelayAuthProtocol::requestTranscript("c", " ", "p", 1, QUrl("https://h/")); }), field);
        // A line break inside a field would add a line to the transcript, and one signed text
        // could then be read in two ways.
        QCOMPARE(failure([&] { RelayAuthProtocol::refreshTranscript(QStringLiteral("a\nb"), "c", 1); }), field);
        // Device ids run from 1 to 2147483647. This line tries the value just below that range and
        // the next one the value just above.
        QCOMPARE(failure([&] { RelayAuthProtocol::sessionTranscript("o", "c", "n", 0, 1, "k", "s", "u"); }), device);
        QCOMPARE(failure([&] { RelayAuthProtocol::sessionTranscript("o", "c", "n", Q_INT64_C(2147483648), 1, "k", "s", "u"); }), device);
        // Checked in line order: the challenge line comes before the device.
        QCOMPARE(failure([&] { RelayAuthProtocol::sessionTranscript("o", "", "n", 0, 1, "k", "s", "u"); }), field);
        QCOMPARE(failure([&] { RelayAuthProtocol::identityBootstrapTranscript("k", "s", "o", "c", "n", 0, 1, "i", "p", "sn", "sp", "u"); }), device);
        // The encoded key has a wider limit than the short fields: 1025 characters are refused
        // here, while the far longer than 64 character key in the transcript test passes.
        QCOMPARE(failure([&] { RelayAuthProtocol::identityBootstrapTranscript("k", QString(1025, QLatin1Char('s')), "o", "c", "n", 1, 1, "i", "p", "sn", "sp", "u"); }), field);
    }
};

QTEST_GUILESS_MAIN(TestRelayAuthProtocol)
#include "tst_relay_auth_protocol.moc"
