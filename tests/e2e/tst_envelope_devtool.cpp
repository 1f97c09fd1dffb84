#include "support/test_support.h"

#include <QtTest>

// oskel-devtool envelope-decode: the envelope from stdin through the
// context's decoder with this device's address.
class TstEnvelopeDevtool : public QObject
{
    Q_OBJECT

    TestSupport::DevtoolHome m_home;

    std::pair<int, Json> decode(const QByteArray &input) { return m_home.run({QStringLiteral("envelope-decode")}, input); }

private slots:
    void refusalsAndBadInput()
    {
        const Json envelope{{"envelopeId", "env-1"},
                            {"source", Json{{"userId", "peer"}, {"deviceId", 0}}},
                            {"ciphertext", Json{{"messageType", "1"}, {"ciphertextB64", "AAAA"}}},
                            {"serverTimestampMs", 1700000000000}};
        const auto [exit, out] = decode(JsonCodec::encode(envelope));
        QCOMPARE(exit, 0);
        QCOMPARE(JsonCodec::encode(out), QByteArray(R"({"ok":false,"encrypted":true,"message":null})"));

        // A device this one has not approved is refused before the engine
        // is asked (no helper runs in this test).
        Json fromPeer = envelope;
        fromPeer["source"]["deviceId"] = 3;
        const auto [peerExit, peerOut] = decode(JsonCodec::encode(fromPeer));
        QCOMPARE(peerExit, 0);
        QCOMPARE(peerOut["ok"], false);

        const auto [listExit, listOut] = decode("[1]");
        QCOMPARE(listExit, 1);
        QCOMPARE(listOut["type"], "TypeError");
        Json badDevice = envelope;
        badDevice["source"]["deviceId"] = "three";
        const auto [badExit, badOut] = decode(JsonCodec::encode(badDevice));
        QCOMPARE(badExit, 1);
        QCOMPARE(badOut["type"], "FormatException");
        QCOMPARE(decode("not json").first, 1);
        QCOMPARE(m_home.run({QStringLiteral("envelope-decode"), QStringLiteral("extra")}).first, 1);
    }
};

QTEST_GUILESS_MAIN(TstEnvelopeDevtool)
#include "tst_envelope_devtool.moc"
