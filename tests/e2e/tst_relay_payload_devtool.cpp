/*
 * Checks payload, delay and release-gate functions by name, through exit codes and JSON replies.
 * Each call passes its arguments as encoded JSON to one devtool home; exit 0 carries the answer
 * under "result", while exit 1 describes the failure in "type" or "error". The payload test chains
 * its calls, feeding the encoder's text to both decoders.
 */
#include "core/bytes.h"
#include "support/test_support.h"

#include <QtTest>

// oskel-devtool fn over the relay payload, the Retry-After delay and the
// release gate.
class TstRelayPayloadDevtool : public QObject
{
    Q_OBJECT

    std::pair<int, Json> fn(const char *name, const Json &args)
    {
        return m_home.run({QStringLiteral("fn"), QString::fromLatin1(name)}, JsonCodec::encode(args));
    }

    TestSupport::DevtoolHome m_home;

private slots:
    void encodeThenDecode()
    {
        const Json payload{{"chatId", "c"}, {"senderId", "s"}, {"messageId", "m"}, {"body", "hi"}, {"timestamp", 1700000000000}};
        const auto [encodedExit, encoded] = fn("encodePaddedClearPayload", Json{{"payload", payload}, {"directRecipient", "bob"}});
        QCOMPARE(encodedExit, 0);
        const QString text = JsonCodec::toQString(encoded["result"]);
        // The size is counted in UTF-8 bytes, not QString characters, because padding has to fix
        // the length that is sent.
        QCOMPARE(text.toUtf8().size(), 256);

        // Both fallbacks differ from the payload's own values, so the 1700000000000 expected below
        // can't have come from the 2020 fallback.
        const auto [decodedExit, decoded] = fn("decodeClearPayload", Json{{"text", text.toStdString()},
                                                                          {"fallbackTime", "2020-01-01T00:00:00.000Z"},
                                                                          {"fallbackMessageId", "f"}});
        QCOMPARE(decodedExit, 0);
        QCOMPARE(decoded["result"]["encrypted"], false);
        // The peer is the direct recipient given to the encoder, not the payload's chatId "c" or
        // senderId "s".
        QCOMPARE(decoded["result"]["message"]["peerId"], "bob");
        QCOMPARE(decoded["result"]["message"]["body"], "hi");
        QCOMPARE(decoded["result"]["message"]["timestamp"], 1700000000000);

        // The same payload as bytes gives an equal message, but this entry point reports it as
        // encrypted.
        const auto [bytesExit, fromBytes] = fn("decodePayloadBytes", Json{{"bytesB64", Bytes::toBase64(text.toUtf8()).toStdString()},
                                                                          {"fallbackTime", 0},
                                                                          {"fallbackMessageId", "f"}});
        QCOMPARE(bytesExit, 0);
        QCOMPARE(fromBytes["result"]["encrypted"], true);
        QCOMPARE(fromBytes["result"]["message"], decoded["result"]["message"]);

        const auto [refusedExit, refused] = fn("decodePayloadBytes", Json{{"bytesB64", ""}, {"fallbackTime", 0}, {"fallbackMessageId", "f"}});
        QCOMPARE(refusedExit, 0);
        // Empty input is an ordinary result, not an error. Comparing encoded text also pins the
        // key order.
        QCOMPARE(JsonCodec::encode(refused["result"]), QByteArray(R"({"message":null,"encrypted":false})"));

        const auto [badExit, bad] = fn("encodePaddedClearPayload", Json{{"payload", Json{{"chatId", "c"}}}});
        QCOMPARE(badExit, 1);
        QCOMPARE(bad["type"], "FormatException");
    }

    void retryAfterAndReleaseGate()
    {
        QCOMPARE(fn("retryAfter", Json{{"header", " 7 "}, {"now", 0}}).second["result"], 7000);
        QCOMPARE(fn("retryAfter", Json{{"header", nullptr}, {"now", 0}}).second["result"], nullptr);
        // The date is 22:13:30 and now is 22:13:20, so the delay is 10 s, or 10000 ms.
        QCOMPARE(fn("retryAfter", Json{{"header", "Tue, 14 Nov 2023 22:13:30 GMT"}, {"now", "2023-11-14T22:13:20Z"}}).second["result"],
                 10000);

        // A blank credential counts as none. The extra parentheses keep the comma in the pair's
        // template arguments from splitting the macro's arguments.
        QCOMPARE(fn("relayReleaseGate", Json{{"credential", "  "}}), (std::pair<int, Json>(0, Json{{"result", nullptr}})));
        const auto [exitCode, refused] = fn("relayReleaseGate", Json{{"credential", "legacy"}});
        QCOMPARE(exitCode, 1);
        QCOMPARE(refused["error"], "Bad state: Release rejected: a legacy shared relay credential was configured.");

        const auto [unknownExit, unknown] = fn("noSuchFunction", Json::object());
        QCOMPARE(unknownExit, 1);
        QCOMPARE(unknown["type"], "ArgumentError");
    }
};

QTEST_GUILESS_MAIN(TstRelayPayloadDevtool)
#include "tst_relay_payload_devtool.moc"
