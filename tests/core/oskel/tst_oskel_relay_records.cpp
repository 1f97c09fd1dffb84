#include "core/oskel/oskel_outbound_envelope.h"
#include "core/oskel/oskel_relay_records.h"

#include <QtTest>

namespace {

const char *const kIdentity = R"({"address":{"userId":"u","deviceId":2},"registrationId":7,"identityPublicKeyB64":"BQ=="})";

// Reads `json` as `record` and writes it again.
Json reread(const QByteArray &record, const Json &json)
{
    if (record == "uploadResult")
        return OskelPreKeyUploadResult::fromJson(json).toJson();
    if (record == "registration")
        return OskelDeviceRegistration::fromJson(json).toJson();
    if (record == "devices")
        return OskelDevicesResponse::fromJson(json).toJson();
    if (record == "groupDevices")
        return OskelGroupDevicesResponse::fromJson(json).toJson();
    if (record == "group")
        return OskelGroupResponse::fromJson(json).toJson();
    if (record == "sendResult")
        return OskelSendResult::fromJson(json).toJson();
    if (record == "outbound")
        return OskelOutboundEnvelope::fromJson(json).toJson();
    return OskelMailboxFetch::fromJson(json, QStringLiteral("mb")).toJson();
}

QByteArray envelope(const char *id, const char *extra = "")
{
    return QByteArray(R"({"envelopeId":")") + id
           + R"(","source":{"userId":"alice","deviceId":3},"ciphertext":{"messageType":"whisper","ciphertextB64":"AQ=="},"serverTimestampMs":1700000000000)"
           + extra + "}";
}

QByteArray page(const QByteArray &envelopes)
{
    return R"({"ok":true,"mailboxId":"mb","envelopes":[)" + envelopes + "]}";
}

} // namespace

class TstOskelRelayRecords : public QObject
{
    Q_OBJECT

private slots:
    // Writers give exactly the members, in order, with the values read.
    void roundTrips_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("upload result") << QByteArray("uploadResult")
                                       << QByteArray(R"({"ok":true,"storedOneTimePreKeys":50,"minNextPreKeyCount":10})");
        QTest::newRow("registration") << QByteArray("registration")
                                      << QByteArray(R"({"address":{"userId":"u","deviceId":2147483646},"deviceMailboxId":" mb ","created":false})");
        QTest::newRow("devices") << QByteArray("devices")
                                 << (QByteArray(R"({"ok":true,"userId":"u","devices":[)") + kIdentity + "," + kIdentity
                                     + R"(],"identityChanged":true})");
        QTest::newRow("group devices") << QByteArray("groupDevices")
                                       << (QByteArray(R"({"ok":true,"groupId":"g","title":"Team","memberUserIds":["u"," v"],"devices":[)")
                                           + kIdentity + "]}");
        QTest::newRow("group") << QByteArray("group")
                               << QByteArray(R"({"ok":false,"groupId":"g","title":"","createdByUserId":"u","memberUserIds":[]})");
        QTest::newRow("send result") << QByteArray("sendResult")
                                     << QByteArray(R"({"ok":true,"accepted":[{"userId":"u","deviceId":1}],"rejected":[{"userId":"v","deviceId":9,"reason":"unknown_device"}]})");
        QTest::newRow("outbound envelope") << QByteArray("outbound")
                                           << QByteArray(R"({"destination":{"userId":"u","deviceId":300},"ciphertext":{"messageType":"prekey","ciphertextB64":"AQ=="}})");
        QTest::newRow("mailbox page") << QByteArray("mailbox") << page(envelope("e1") + "," + envelope("e2"));
    }
    void roundTrips()
    {
        QFETCH(QByteArray, record);
        QFETCH(QByteArray, json);
        QByteArray expected = json;
        if (record == "mailbox") // the page is written without the answer's "ok"
            expected.replace(R"("ok":true,)", "");
        QCOMPARE(JsonCodec::encode(reread(record, JsonCodec::decode(json))), expected);
    }

    // What lenient reading makes of odd but readable answers.
    void readings()
    {
        QVERIFY(!OskelPreKeyUploadResult::fromJson(
                     JsonCodec::decode(QByteArray(R"({"ok":"true","storedOneTimePreKeys":"5","minNextPreKeyCount":0})")))
                     .ok);
        const OskelGroupResponse group = OskelGroupResponse::fromJson(
            JsonCodec::decode(QByteArray(R"({"ok":1,"groupId":5,"memberUserIds":["a"," ",5,null,""]})")));
        QCOMPARE(group.memberUserIds, (QStringList{QStringLiteral("a"), QStringLiteral("5"), QStringLiteral("null")}));
        QVERIFY(!group.ok);
        QCOMPARE(group.groupId, QStringLiteral("5"));
        QCOMPARE(group.title, QString());
        const OskelDevicesResponse empty = OskelDevicesResponse::fromJson(JsonCodec::decode(QByteArray(R"({"devices":null})")));
        QVERIFY(empty.devices.isEmpty());
        QVERIFY(!empty.identityChanged);
        const OskelDeviceRegistration registration = OskelDeviceRegistration::fromJson(
            JsonCodec::decode(QByteArray(R"({"address":{"userId":"u","deviceId":"42"},"created":true})")));
        QCOMPARE(registration.address.deviceId, 42);
        QCOMPARE(registration.deviceMailboxId, QString());
        QVERIFY(registration.created);
    }

    void hostileAnswers_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("typeError");
        QTest::newRow("not an object") << QByteArray("devices") << QByteArray("[]") << true;
        QTest::newRow("count missing") << QByteArray("uploadResult") << QByteArray(R"({"ok":true,"storedOneTimePreKeys":1})") << false;
        QTest::newRow("count real") << QByteArray("uploadResult")
                                    << QByteArray(R"({"ok":true,"storedOneTimePreKeys":1.5,"minNextPreKeyCount":1})") << false;
        QTest::newRow("registration without address") << QByteArray("registration") << QByteArray(R"({"deviceMailboxId":"m"})") << true;
        QTest::newRow("registration device id missing") << QByteArray("registration")
                                                        << QByteArray(R"({"address":{"userId":"u"},"deviceMailboxId":"m"})") << false;
        QTest::newRow("devices not a list") << QByteArray("devices") << QByteArray(R"({"ok":true,"devices":{"a":1}})") << true;
        QTest::newRow("device not an object") << QByteArray("devices") << QByteArray(R"({"ok":true,"devices":["u"]})") << true;
        QTest::newRow("member ids not a list") << QByteArray("group") << QByteArray(R"({"memberUserIds":"a"})") << true;
        QTest::newRow("accepted element not an object") << QByteArray("sendResult") << QByteArray(R"({"accepted":[1]})") << true;
        QTest::newRow("rejected without device id") << QByteArray("sendResult")
                                                    << QByteArray(R"({"rejected":[{"userId":"u","reason":"x"}]})") << false;
        QTest::newRow("outbound without ciphertext") << QByteArray("outbound")
                                                     << QByteArray(R"({"destination":{"userId":"u","deviceId":1}})") << true;
    }
    void hostileAnswers()
    {
        QFETCH(QByteArray, record);
        QFETCH(QByteArray, json);
        QFETCH(bool, typeError);
        const Json value = JsonCodec::decode(json);
        if (typeError)
            QVERIFY_THROWS_EXCEPTION(OskelTypeError, reread(record, value));
        else
            QVERIFY_THROWS_EXCEPTION(FormatError, reread(record, value));
    }

    void mailboxPages_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("kept"); // envelope ids, or "invalid" for a refused page
        QTest::addColumn<int>("dropped");
        QTest::newRow("another mailbox") << QByteArray(R"({"ok":true,"mailboxId":"other","envelopes":[]})") << "invalid" << 0;
        QTest::newRow("mailbox id as a number") << QByteArray(R"({"ok":true,"mailboxId":5,"envelopes":[]})") << "invalid" << 0;
        QTest::newRow("ok missing") << QByteArray(R"({"mailboxId":"mb","envelopes":[]})") << "invalid" << 0;
        QTest::newRow("ok as text") << QByteArray(R"({"ok":"true","mailboxId":"mb","envelopes":[]})") << "invalid" << 0;
        QTest::newRow("envelopes null") << QByteArray(R"({"ok":true,"mailboxId":"mb","envelopes":null})") << "invalid" << 0;
        QTest::newRow("not an object") << QByteArray(R"([1])") << "invalid" << 0;
        QTest::newRow("empty page") << page("") << "" << 0;
        QTest::newRow("order kept") << page(envelope("b") + "," + envelope("a")) << "b,a" << 0;
        QTest::newRow("id with a space") << page(envelope(" e1") + "," + envelope("e2")) << "e2" << 1;
        QTest::newRow("empty id") << page(envelope("")) << "" << 1;
        QTest::newRow("element not an object") << page("7,null," + envelope("e")) << "e" << 2;
        QTest::newRow("time as text") << page(R"({"envelopeId":"t","source":{"userId":"alice","deviceId":3},"ciphertext":{"messageType":"whisper","ciphertextB64":"AQ=="},"serverTimestampMs":"123"})")
                                      << "t" << 0;
        QTest::newRow("negative time") << page(R"({"envelopeId":"t","source":{"userId":"alice","deviceId":3},"ciphertext":{"messageType":"whisper","ciphertextB64":"AQ=="},"serverTimestampMs":-1})")
                                       << "" << 1;
        QTest::newRow("time beyond the range") << page(R"({"envelopeId":"t","source":{"userId":"alice","deviceId":3},"ciphertext":{"messageType":"whisper","ciphertextB64":"AQ=="},"serverTimestampMs":8640000000000001})")
                                               << "" << 1;
        QTest::newRow("latest time") << page(R"({"envelopeId":"t","source":{"userId":"alice","deviceId":3},"ciphertext":{"messageType":"whisper","ciphertextB64":"AQ=="},"serverTimestampMs":8640000000000000})")
                                     << "t" << 0;
        QTest::newRow("time missing") << page(R"({"envelopeId":"t","source":{"userId":"alice","deviceId":3},"ciphertext":{"messageType":"whisper","ciphertextB64":"AQ=="}})")
                                      << "" << 1;
        QTest::newRow("source user id a number") << page(R"({"envelopeId":"t","source":{"userId":5,"deviceId":3},"ciphertext":{"messageType":"whisper","ciphertextB64":"AQ=="},"serverTimestampMs":1})")
                                                 << "" << 1;
        QTest::newRow("blank source user") << page(R"({"envelopeId":"t","source":{"userId":" ","deviceId":3},"ciphertext":{"messageType":"whisper","ciphertextB64":"AQ=="},"serverTimestampMs":1})")
                                           << "" << 1;
        QTest::newRow("device id zero") << page(R"({"envelopeId":"t","source":{"userId":"a","deviceId":0},"ciphertext":{"messageType":"whisper","ciphertextB64":"AQ=="},"serverTimestampMs":1})")
                                        << "" << 1;
        QTest::newRow("device id not a number") << page(R"({"envelopeId":"t","source":{"userId":"a","deviceId":"x"},"ciphertext":{"messageType":"whisper","ciphertextB64":"AQ=="},"serverTimestampMs":1})")
                                                << "" << 1;
        QTest::newRow("source a list") << page(R"({"envelopeId":"t","source":[],"ciphertext":{"messageType":"whisper","ciphertextB64":"AQ=="},"serverTimestampMs":1})")
                                       << "" << 1;
        QTest::newRow("empty ciphertext") << page(R"({"envelopeId":"t","source":{"userId":"a","deviceId":1},"ciphertext":{"messageType":"whisper","ciphertextB64":""},"serverTimestampMs":1})")
                                          << "" << 1;
        QTest::newRow("message type missing") << page(R"({"envelopeId":"t","source":{"userId":"a","deviceId":1},"ciphertext":{"ciphertextB64":"AQ=="},"serverTimestampMs":1})")
                                              << "" << 1;
    }
    void mailboxPages()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, kept);
        QFETCH(int, dropped);
        const Json response = JsonCodec::decode(json);
        if (kept == QLatin1String("invalid")) {
            try {
                OskelMailboxFetch::fromJson(response, QStringLiteral("mb"));
                QFAIL("page accepted");
            } catch (const FormatError &error) {
                QCOMPARE(error.message(), QStringLiteral("Invalid relay mailbox response."));
            }
            return;
        }
        const OskelMailboxFetch fetched = OskelMailboxFetch::fromJson(response, QStringLiteral("mb"));
        QStringList ids;
        for (const OskelInboundEnvelope &envelope : fetched.envelopes)
            ids.append(envelope.envelopeId);
        QCOMPARE(ids.join(QLatin1Char(',')), kept);
        QCOMPARE(fetched.droppedCount, dropped);
        QCOMPARE(fetched.mailboxId, QStringLiteral("mb"));
        QVERIFY(!fetched.toJson().contains("droppedCount"));
    }

    void mailboxAcknowledgements_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("sent");
        QTest::addColumn<bool>("successful");
        QTest::newRow("all") << QByteArray(R"({"ok":true,"acked":2})") << 2 << true;
        QTest::newRow("none") << QByteArray(R"({"ok":true,"acked":0})") << 2 << true;
        QTest::newRow("more than sent") << QByteArray(R"({"ok":true,"acked":3})") << 2 << false;
        QTest::newRow("negative") << QByteArray(R"({"ok":true,"acked":-1})") << 2 << false;
        QTest::newRow("count as text") << QByteArray(R"({"ok":true,"acked":"1"})") << 2 << false;
        QTest::newRow("count as real") << QByteArray(R"({"ok":true,"acked":1.0})") << 2 << false;
        QTest::newRow("count missing") << QByteArray(R"({"ok":true})") << 2 << false;
        QTest::newRow("ok false") << QByteArray(R"({"ok":false,"acked":1})") << 2 << false;
        QTest::newRow("ok as text") << QByteArray(R"({"ok":"true","acked":1})") << 2 << false;
        QTest::newRow("a list") << QByteArray(R"([{"ok":true,"acked":1}])") << 2 << false;
        QTest::newRow("huge count") << QByteArray(R"({"ok":true,"acked":18446744073709551615})") << 2 << false;
    }
    void mailboxAcknowledgements()
    {
        QFETCH(QByteArray, json);
        QFETCH(int, sent);
        QFETCH(bool, successful);
        QCOMPARE(isSuccessfulMailboxAck(JsonCodec::decode(json), sent), successful);
    }
};

QTEST_GUILESS_MAIN(TstOskelRelayRecords)
#include "tst_oskel_relay_records.moc"
