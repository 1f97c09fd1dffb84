/*
 * Pins down how the model types read JSON and write it back. Reading is lenient with user ids and
 * strict with integers: a bad integer raises FormatError, while a member of the wrong shape raises
 * OskelTypeError. Most tests are tables of raw JSON text, decoded by JsonCodec, and two of them
 * carry a record name as a second column that selects the type to read. The last test covers
 * members that are missing or null, and what the writers make of them.
 */
#include "core/oskel/oskel_models.h"

#include <QtTest>

namespace {
Json parse(const char *text)
{
    return JsonCodec::decode(QByteArray(text));
}

// Stands in for both the signed and the kyber key, which have the same members. It is spliced into
// larger texts, so its member order and its lack of spaces matter to the byte comparison in
// roundTrips().
const char *const kSignedKey = R"({"keyId":4,"publicKeyB64":"cA==","signatureB64":"cw==","generatedAtMs":1700000000000})";
} // namespace

class TstOskelModels : public QObject
{
    Q_OBJECT

private slots:
    // These are unusual inputs that still read. A user id given as the number 5 becomes the text
    // "5", and null or a missing member becomes empty. Device -2 passes as it is, so the reader
    // checks the form of the number and not its range.
    void addressReading_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("userId");
        QTest::addColumn<qint64>("deviceId");
        QTest::newRow("device id as text") << QByteArray(R"({"userId":"u","deviceId":"7"})") << "u" << qint64(7);
        QTest::newRow("missing user id is empty") << QByteArray(R"({"deviceId":3})") << "" << qint64(3);
        QTest::newRow("number as user id") << QByteArray(R"({"userId":5,"deviceId":1})") << "5" << qint64(1);
        QTest::newRow("null user id") << QByteArray(R"({"userId":null,"deviceId":1})") << "" << qint64(1);
        QTest::newRow("text kept untrimmed") << QByteArray(R"({"userId":" u ","deviceId":-2})") << " u " << qint64(-2);
    }
    void addressReading()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, userId);
        QFETCH(qint64, deviceId);
        const OskelAddress address = OskelAddress::fromJson(JsonCodec::decode(json));
        QCOMPARE(address.userId, userId);
        QCOMPARE(address.deviceId, deviceId);
    }

    // deviceId has no fallback: missing or null is an error here, whereas userId turns empty.
    void integerMembersAreStrict_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("missing") << QByteArray(R"({"userId":"u"})");
        QTest::newRow("null") << QByteArray(R"({"userId":"u","deviceId":null})");
        QTest::newRow("real") << QByteArray(R"({"userId":"u","deviceId":1.5})");
        // The value is whole, but it is written as a real number, and the written form decides.
        QTest::newRow("whole real") << QByteArray(R"({"userId":"u","deviceId":2.0})");
        QTest::newRow("boolean") << QByteArray(R"({"userId":"u","deviceId":true})");
        // Plain "7" is accepted as text, so this row and the next two mark the bounds: no blanks,
        // no base prefix, and nothing beyond 64 bits. The value 99999999999999999999 is more than
        // ten times the largest qint64, 9223372036854775807.
        QTest::newRow("text with space") << QByteArray(R"({"userId":"u","deviceId":" 7"})");
        QTest::newRow("hex text") << QByteArray(R"({"userId":"u","deviceId":"0x7"})");
        QTest::newRow("too large") << QByteArray(R"({"userId":"u","deviceId":"99999999999999999999"})");
        QTest::newRow("list") << QByteArray(R"({"userId":"u","deviceId":[7]})");
    }
    void integerMembersAreStrict()
    {
        QFETCH(QByteArray, json);
        QVERIFY_THROWS_EXCEPTION(FormatError, OskelAddress::fromJson(JsonCodec::decode(json)));
    }

    void wrongShapesAreTypeErrors_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QByteArray>("record");
        QTest::newRow("record not an object") << QByteArray(R"([1])") << QByteArray("address");
        QTest::newRow("source not an object")
            << QByteArray(R"({"envelopeId":"e","source":"u","ciphertext":{},"serverTimestampMs":1})") << QByteArray("envelope");
        QTest::newRow("ciphertext missing")
            << QByteArray(R"({"envelopeId":"e","source":{"userId":"u","deviceId":1},"serverTimestampMs":1})") << QByteArray("envelope");
        // The keys in this row and the next lack their text members, which is allowed, as
        // optionalAndListMembers() shows. The one-time key list is thus the sole thing wrong.
        QTest::newRow("one-time keys not a list")
            << QByteArray(R"({"identity":{"address":{"userId":"u","deviceId":1},"registrationId":1},"signedPreKey":{"keyId":1,"generatedAtMs":1},"kyberPreKey":{"keyId":1,"generatedAtMs":1},"oneTimePreKeys":{}})")
            << QByteArray("upload");
        QTest::newRow("one-time key not an object")
            << QByteArray(R"({"identity":{"address":{"userId":"u","deviceId":1},"registrationId":1},"signedPreKey":{"keyId":1,"generatedAtMs":1},"kyberPreKey":{"keyId":1,"generatedAtMs":1},"oneTimePreKeys":[3]})")
            << QByteArray("upload");
    }
    void wrongShapesAreTypeErrors()
    {
        QFETCH(QByteArray, json);
        QFETCH(QByteArray, record);
        // Decoding happens outside the macros, so an exception from the decoder cannot pass for
        // the one expected from fromJson().
        const Json value = JsonCodec::decode(json);
        if (record == "address")
            QVERIFY_THROWS_EXCEPTION(OskelTypeError, OskelAddress::fromJson(value));
        else if (record == "envelope")
            QVERIFY_THROWS_EXCEPTION(OskelTypeError, OskelInboundEnvelope::fromJson(value));
        else
            QVERIFY_THROWS_EXCEPTION(OskelTypeError, OskelPreKeyUpload::fromJson(value));
    }

    // Writers emit exactly the members, in order, values unchanged.
    void roundTrips_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QByteArray>("record");
        QTest::newRow("envelope") << QByteArray(
            R"({"envelopeId":"e1","source":{"userId":"u","deviceId":2},"ciphertext":{"messageType":"prekey","ciphertextB64":"AQ=="},"serverTimestampMs":1700000000123})")
                                  << QByteArray("envelope");
        QTest::newRow("identity") << QByteArray(R"({"address":{"userId":"u","deviceId":1},"registrationId":77,"identityPublicKeyB64":"BQ=="})")
                                  << QByteArray("identity");
        QTest::newRow("fingerprint") << QByteArray(R"({"displayable":"12345","scannableFingerprintB64":"Cg=="})") << QByteArray("fingerprint");
        // The concatenation starts from a QByteArray because two string literals cannot be joined
        // with +.
        QTest::newRow("bundle with one-time key")
            << (QByteArray(R"({"address":{"userId":"u","deviceId":1},"registrationId":9,"identityPublicKeyB64":"BQ==","signedPreKey":)") + kSignedKey
                + R"(,"kyberPreKey":)" + kSignedKey + R"(,"oneTimePreKey":{"keyId":11,"publicKeyB64":"bw=="}})")
            << QByteArray("bundle");
        // With no one-time key the writer must leave the member out; writing null would break the
        // comparison.
        QTest::newRow("bundle without one-time key")
            << (QByteArray(R"({"address":{"userId":"u","deviceId":1},"registrationId":9,"identityPublicKeyB64":"BQ==","signedPreKey":)") + kSignedKey
                + R"(,"kyberPreKey":)" + kSignedKey + "}")
            << QByteArray("bundle");
        QTest::newRow("upload") << (QByteArray(R"({"identity":{"address":{"userId":"u","deviceId":1},"registrationId":9,"identityPublicKeyB64":"BQ=="},"signedPreKey":)")
                                    + kSignedKey + R"(,"kyberPreKey":)" + kSignedKey
                                    + R"(,"oneTimePreKeys":[{"keyId":1,"publicKeyB64":"AA=="},{"keyId":2,"publicKeyB64":"AQ=="}]})")
                                << QByteArray("upload");
    }
    void roundTrips()
    {
        QFETCH(QByteArray, json);
        QFETCH(QByteArray, record);
        const Json value = JsonCodec::decode(json);
        Json written;
        if (record == "envelope")
            written = OskelInboundEnvelope::fromJson(value).toJson();
        else if (record == "identity")
            written = OskelDeviceIdentity::fromJson(value).toJson();
        else if (record == "fingerprint")
            written = OskelFingerprint::fromJson(value).toJson();
        else if (record == "bundle")
            written = OskelPreKeyBundle::fromJson(value).toJson();
        else
            written = OskelPreKeyUpload::fromJson(value).toJson();
        // Compares bytes and not Json values, so a changed member order or a number turned into
        // text fails as well.
        QCOMPARE(JsonCodec::encode(written), json);
    }

    void optionalAndListMembers()
    {
        // Leaves the closing brace open so that one more member can be appended. The registration
        // id is given as text and the identity key is missing on purpose.
        const QByteArray base = QByteArray(R"({"address":{"userId":"u","deviceId":1},"registrationId":"9","signedPreKey":)") + kSignedKey
                                + R"(,"kyberPreKey":)" + kSignedKey;
        const OskelPreKeyBundle bundle = OskelPreKeyBundle::fromJson(JsonCodec::decode(base + R"(,"oneTimePreKey":null})"));
        QVERIFY(!bundle.oneTimePreKey);
        QCOMPARE(bundle.registrationId, 9);
        QCOMPARE(bundle.identityPublicKeyB64, QString());
        // An absent one-time key is left out when written, while a missing identity key comes back
        // as an empty string. The two kinds of absence are therefore written differently.
        QVERIFY(!bundle.toJson().contains("oneTimePreKey"));
        QCOMPARE(bundle.toJson()["identityPublicKeyB64"], "");

        const OskelPreKeyUpload upload = OskelPreKeyUpload::fromJson(parse(
            R"({"identity":{"address":{"userId":"u","deviceId":1},"registrationId":1},"signedPreKey":{"keyId":1,"generatedAtMs":1},"kyberPreKey":{"keyId":2,"generatedAtMs":"3"}})"));
        // A missing list reads as empty and is written as []. A member that is present but is no
        // list is an error, see wrongShapesAreTypeErrors_data().
        QVERIFY(upload.oneTimePreKeys.isEmpty());
        QCOMPARE(upload.kyberPreKey.generatedAtMs, 3);
        QCOMPARE(upload.toJson()["oneTimePreKeys"], Json::array());
    }
};

QTEST_GUILESS_MAIN(TstOskelModels)
#include "tst_oskel_models.moc"
