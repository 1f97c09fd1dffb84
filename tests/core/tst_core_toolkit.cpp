/*
 * Checks the small helpers the rest of the program builds on: the JSON codec, base64, hex and
 * digests, strict UTF-8, timestamps, error and log texts, then notifiers, deadlines and work
 * queues. The conversions are tested with tables of input and expected output, including inputs
 * that must be refused. The asynchronous tests hold tasks at a Completer, look at the order of
 * events, then complete it and await the results. The last test runs the JSON conversion through
 * the command line tool.
 */
#include "core/async/async.h"
#include "core/bytes.h"
#include "core/constant_time.h"
#include "core/errors.h"
#include "core/json/json_codec.h"
#include "core/log.h"
#include "core/store/keyed_persistence_queue.h"
#include "core/store/store_persistence_queue.h"
#include "core/strict_utf8.h"
#include "core/timestamp.h"
#include "core/value_notifier.h"
#include "support/fake_clock.h"
#include "support/test_support.h"

using TestSupport::await;

namespace {

// "<category>|<text>" of every line written while capturing.
QStringList g_logged;
// A plain function, because Qt's message handler is a function pointer and cannot carry captures;
// that is why the lines go to a global list.
void captureLog(QtMsgType, const QMessageLogContext &context, const QString &text)
{
    g_logged.append(QString::fromLatin1(context.category) + QLatin1Char('|') + text);
}

// Swaps the message handler only while write runs and then puts the previous one back. Output that
// comes later is not caught, so a test with background work has to drain the events inside write.
QStringList logged(const std::function<void()> &write)
{
    g_logged.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureLog);
    write();
    qInstallMessageHandler(previous);
    return g_logged;
}

} // namespace

class TstCoreToolkit : public QObject
{
    Q_OBJECT

private slots:
    void jsonReencode_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("order kept") << QByteArray(R"({"b":1,"a":2})") << QByteArray(R"({"b":1,"a":2})");
        QTest::newRow("white space dropped") << QByteArray("{ \"a\" : [ 1 , 2 ] }") << QByteArray(R"({"a":[1,2]})");
        // A real keeps its fraction even when it is zero, so 1.0 does not turn into 1. An integer
        // -0 comes out as 0, and the last number checks a value beyond 32 bits.
        QTest::newRow("integer vs real") << QByteArray(R"([1,1.0,1.5,-0,12345678901234])")
                                         << QByteArray(R"([1,1.0,1.5,0,12345678901234])");
        // The raw character and its escape are the same text once decoded, and both are written as
        // the two UTF-8 bytes.
        QTest::newRow("raw utf-8 kept") << QByteArray("[\"\xc3\xa9\\u00e9\"]") << QByteArray("[\"\xc3\xa9\xc3\xa9\"]");
        QTest::newRow("slash not escaped") << QByteArray("[\"a\\/b\"]") << QByteArray("[\"a/b\"]");
        QTest::newRow("controls escaped") << QByteArray("[\"\\u0001\\n\\t\\\"\\\\\"]") << QByteArray("[\"\\u0001\\n\\t\\\"\\\\\"]");
        // The later value goes to the place of the first one, so a stays in front of b.
        QTest::newRow("duplicate key last wins") << QByteArray(R"({"a":1,"b":2,"a":3})") << QByteArray(R"({"a":3,"b":2})");
        QTest::newRow("duplicate key replaces an object") << QByteArray(R"({"a":{"x":1},"b":0,"a":2})")
                                                         << QByteArray(R"({"a":2,"b":0})");
        // The outer a is first 1 and is then replaced by the list. Inside the list's object a is
        // repeated again and ends as 2, still ahead of b.
        QTest::newRow("duplicate key in a nested object")
            << QByteArray(R"({"a":1,"a":[1,{"a":1,"b":1,"a":2}]})") << QByteArray(R"({"a":[1,{"a":2,"b":1}]})");
        // Large objects find repeated keys another way than small ones.
        QByteArray many = "{";
        QByteArray manyOnce = "{";
        for (int i = 0; i < 40; ++i) {
            many += "\"k" + QByteArray::number(i) + "\":" + QByteArray::number(i) + ",";
            // The expected text has the final values in their original places: 103 at k3 and 135
            // at k35.
            manyOnce += "\"k" + QByteArray::number(i) + "\":" + QByteArray::number(i == 3 ? 103 : i == 35 ? 135 : i) + ",";
        }
        // The loop left a trailing comma, so the repeats simply follow. k35 comes back once and k3
        // twice, where only the last value, 103, may survive.
        many += "\"k35\":135,\"k3\":3,\"k3\":103}";
        manyOnce.back() = '}';
        QTest::newRow("duplicate keys in a large object") << many << manyOnce;
    }
    void jsonReencode()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        QCOMPARE(JsonCodec::encode(JsonCodec::decode(input)), expected);
    }

    void jsonRejectsMalformed_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("empty") << QByteArray("");
        QTest::newRow("truncated") << QByteArray(R"({"a":)");
        QTest::newRow("invalid utf-8") << QByteArray("[\"\xff\"]");
        // These two bytes are a longer spelling of the slash, which UTF-8 forbids although the
        // bits would decode.
        QTest::newRow("overlong utf-8") << QByteArray("[\"\xc0\xaf\"]");
        // The escape is well formed, but half of a surrogate pair has no UTF-8 form and could not
        // be written out again.
        QTest::newRow("lone surrogate escape") << QByteArray("[\"\\ud800\"]");
        QTest::newRow("trailing garbage") << QByteArray("[1] x");
    }
    void jsonRejectsMalformed()
    {
        QFETCH(QByteArray, input);
        QVERIFY_THROWS_EXCEPTION(FormatError, JsonCodec::decode(input));
    }

    void jsonNestingDepth_data()
    {
        // For depth 2 with square brackets this gives [[1]], so the depth is exactly the number of
        // open containers around the 1.
        const auto nested = [](int depth, const QByteArray &open, const QByteArray &close) {
            return open.repeated(depth) + "1" + close.repeated(depth);
        };
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("arrays at the limit") << nested(JsonCodec::kMaxDepth, "[", "]") << true;
        QTest::newRow("arrays past the limit") << nested(JsonCodec::kMaxDepth + 1, "[", "]") << false;
        QTest::newRow("objects at the limit") << nested(JsonCodec::kMaxDepth, "{\"a\":", "}") << true;
        QTest::newRow("objects past the limit") << nested(JsonCodec::kMaxDepth + 1, "{\"a\":", "}") << false;
        // Each repeat opens two levels. Half the limit plus one repeats therefore pass it for an
        // even and for an odd limit: with a limit of 10, 6 repeats make 12 levels.
        QTest::newRow("mixed past the limit") << nested(JsonCodec::kMaxDepth / 2 + 1, "[{\"a\":", "}]") << false;
        QTest::newRow("150000 levels") << nested(150000, "[", "]") << false;
        // The closing brackets are missing too, yet the error has to be about nesting. The limit
        // must therefore act while the text is read, before its end is reached.
        QTest::newRow("150000 levels, unterminated") << QByteArray("[").repeated(150000) << false;
    }
    void jsonNestingDepth()
    {
        QFETCH(QByteArray, input);
        QFETCH(bool, accepted);
        if (accepted) {
            QCOMPARE(JsonCodec::encode(JsonCodec::decode(input)), input);
            return;
        }
        // Caught by hand because the message matters: a different FormatError, such as one for
        // truncated text, would not show that the depth limit did its work.
        try {
            JsonCodec::decode(input);
            QFAIL("accepted");
        } catch (const FormatError &error) {
            QVERIFY2(error.message().contains(QStringLiteral("nesting")), qPrintable(error.message()));
        }
    }

    // A million members: the parse stays linear in the text's size (it took
    // minutes when every member was looked up among the earlier ones).
    void jsonLargeObject()
    {
        constexpr int kMembers = 1000000;
        QByteArray input = "{";
        QByteArray expected = "{";
        for (int i = 0; i < kMembers; ++i) {
            const QByteArray member = "\"k" + QByteArray::number(i) + "\":";
            input += member + QByteArray::number(i) + ",";
            // The repeated key keeps its place in the middle and takes the last value, -1.
            expected += member + QByteArray::number(i == 500000 ? -1 : i) + ",";
        }
        input += "\"k500000\":-1}";
        expected.back() = '}';
        const Json value = JsonCodec::decode(input);
        // The text names a million and one members, but the repeated key must be counted once.
        QCOMPARE(value.size(), std::size_t(kMembers));
        QCOMPARE(JsonCodec::encode(value), expected);
    }

    void base64Strict()
    {
        // The last six bits of "hi?" are all ones, value 63, which the two alphabets write
        // differently: a slash in the standard one, an underscore in the URL one.
        QCOMPARE(Bytes::toBase64("hi?"), QStringLiteral("aGk/"));
        QCOMPARE(Bytes::toBase64Url("hi?"), QStringLiteral("aGk_"));
        QCOMPARE(Bytes::fromBase64(QStringLiteral("aGk=")), QByteArray("hi"));
        QCOMPARE(Bytes::fromBase64(QString()), QByteArray());
        // Each text comes close to a valid one. In "aGl=" the l sets a bit that belongs to no
        // byte; the k of "aGk=" leaves it clear.
        for (const char *bad : {"aGk", "aGl=", "aG k=", "aGk_", "aGk=\n", "====", "aGk==="})
            QVERIFY2(!Bytes::isCanonicalBase64(QString::fromLatin1(bad)), bad);
        // The URL form is strict the other way round: it refuses the standard alphabet's slash and
        // also any padding.
        QVERIFY_THROWS_EXCEPTION(FormatError, Bytes::fromBase64Url(QStringLiteral("aGk/")));
        QVERIFY_THROWS_EXCEPTION(FormatError, Bytes::fromBase64Url(QStringLiteral("aGk=")));
        QCOMPARE(Bytes::fromBase64Url(QStringLiteral("aGk")), QByteArray("hi"));
        // The length is given because the literal starts with a NUL, where a C string would end.
        QCOMPARE(Bytes::toHex(QByteArray("\x00\xff", 2)), QStringLiteral("00ff"));
        QVERIFY_THROWS_EXCEPTION(FormatError, Bytes::fromHex(QStringLiteral("0g")));
        // The argument counts bytes, and each byte gives two hex digits.
        QCOMPARE(Bytes::randomHex(12).size(), 24);
    }

    // Both base64 codecs: the constant-time one for secrets and the fast
    // one for other bytes (with its text as a QString or as ASCII bytes)
    // give and take exactly the same texts.
    void base64KnownAnswers_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QByteArray() << QString();
        QTest::newRow("f") << QByteArray("f") << QStringLiteral("Zg==");
        QTest::newRow("fo") << QByteArray("fo") << QStringLiteral("Zm8=");
        QTest::newRow("foo") << QByteArray("foo") << QStringLiteral("Zm9v");
        QTest::newRow("foob") << QByteArray("foob") << QStringLiteral("Zm9vYg==");
        QTest::newRow("fooba") << QByteArray("fooba") << QStringLiteral("Zm9vYmE=");
        QTest::newRow("foobar") << QByteArray("foobar") << QStringLiteral("Zm9vYmFy");
        // Three bytes of ones make four times the value 63, and the next three make four times 62,
        // so the two characters that are neither letter nor digit are both covered.
        QTest::newRow("all bits") << QByteArray("\xff\xff\xff\xfb\xef\xbe", 6) << QStringLiteral("////++++");
        QTest::newRow("zero bytes") << QByteArray(5, '\0') << QStringLiteral("AAAAAAA=");
    }
    void base64KnownAnswers()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QCOMPARE(Bytes::toBase64(bytes), text);
        QCOMPARE(Bytes::toBase64NonSecret(bytes), text);
        QCOMPARE(Bytes::fromBase64(text), bytes);
        QCOMPARE(Bytes::fromBase64NonSecret(text), bytes);
        QCOMPARE(Bytes::toBase64NonSecretAscii(bytes), text.toLatin1());
        QCOMPARE(Bytes::fromBase64NonSecretAscii(text.toLatin1()), bytes);
    }

    void base64RefusesNonCanonical_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("missing padding") << QStringLiteral("Zg");
        QTest::newRow("short padding") << QStringLiteral("Zg=");
        QTest::newRow("too much padding") << QStringLiteral("Zg===");
        QTest::newRow("three padding characters") << QStringLiteral("Z===");
        QTest::newRow("padding only") << QStringLiteral("====");
        QTest::newRow("padding inside") << QStringLiteral("Zg==Zm8=");
        QTest::newRow("padding before data") << QStringLiteral("Zm=v");
        // One byte fills two characters with four bits to spare, and those must be zero. "Zg==" is
        // the letter f; the h sets the lowest spare bit, so the text would decode to the same f in
        // a second spelling.
        QTest::newRow("trailing bits after one byte") << QStringLiteral("Zh==");
        QTest::newRow("trailing bits after two bytes") << QStringLiteral("Zm9=");
        QTest::newRow("space") << QStringLiteral("Zm9 ");
        QTest::newRow("line break") << QStringLiteral("Zm9v\nZm8");
        QTest::newRow("carriage return and line feed") << QStringLiteral("Zm9vYg==\r\n");
        QTest::newRow("tab") << QStringLiteral("\tZm9vZm8");
        QTest::newRow("url alphabet") << QStringLiteral("-_-_");
        QTest::newRow("non-ASCII") << QString::fromUtf8("Zm9\xc3\xa9");
        // A decoder that stopped at the NUL would see the valid "Zm9v" and accept the text.
        QTest::newRow("NUL") << QString(QStringLiteral("Zm9v") + QChar(0) + QStringLiteral("m8="));
    }
    void base64RefusesNonCanonical()
    {
        QFETCH(QString, text);
        QVERIFY_THROWS_EXCEPTION(FormatError, Bytes::fromBase64(text));
        QVERIFY_THROWS_EXCEPTION(FormatError, Bytes::fromBase64NonSecret(text));
        QVERIFY_THROWS_EXCEPTION(FormatError, Bytes::fromBase64NonSecretAscii(text.toUtf8()));
        QVERIFY(!Bytes::isCanonicalBase64(text));
    }

    void base64CodecsAgree()
    {
        // The lengths from 0 to 299 meet each of the three padding cases a hundred times, and the
        // random bytes differ from run to run.
        for (int length = 0; length < 300; ++length) {
            const QByteArray bytes = Bytes::randomBytes(length);
            const QString text = Bytes::toBase64(bytes);
            QCOMPARE(Bytes::toBase64NonSecret(bytes), text);
            QCOMPARE(Bytes::fromBase64NonSecret(text), bytes);
            QCOMPARE(Bytes::toBase64NonSecretAscii(bytes), text.toLatin1());
            QCOMPARE(Bytes::fromBase64NonSecretAscii(text.toLatin1()), bytes);
        }
    }

    // The fast decoders accept exactly what the strict one accepts: every
    // byte value in every place of a valid text, and the usual spoilers.
    void base64FastDecodersAcceptWhatTheStrictOneDoes()
    {
        // Turns a refusal into an empty optional, so two decoders agree when both refuse or both
        // return the same bytes. Any other exception passes through and fails the test.
        const auto outcome = [](const std::function<QByteArray()> &decode) -> std::optional<QByteArray> {
            try {
                return decode();
            } catch (const FormatError &) {
                return std::nullopt;
            }
        };
        QList<QByteArray> texts = {"Zg==", "Zh==", "Zm8=", "Zm9=", "Zg=", "Zg", "Z===", "====", "Zm9v\n", " Zm9v",
                                   "Zm-v", "Zm_v", "Zm=v", "=Zm9", "Zm9vYg=a", "Zm9vYmFy", QByteArray("Zm9v\0mFy", 8)};
        // Ten bytes give 16 characters, the last two of them padding. With 256 values in each
        // place that makes 4096 changed texts, which cover data and padding places alike.
        const QByteArray valid = Bytes::toBase64NonSecretAscii(Bytes::randomBytes(10));
        for (int at = 0; at < valid.size(); ++at) {
            for (int c = 0; c < 256; ++c) {
                QByteArray changed = valid;
                changed[at] = char(c);
                texts.append(changed);
            }
        }
        for (const QByteArray &text : std::as_const(texts)) {
            // Latin-1 maps each byte to the character with the same number, so bytes above 127 and
            // NUL reach the text decoders as one character each.
            const std::optional<QByteArray> strict = outcome([&] { return Bytes::fromBase64(QString::fromLatin1(text)); });
            QVERIFY2(outcome([&] { return Bytes::fromBase64NonSecretAscii(text); }) == strict, text.toHex().constData());
            QVERIFY2(outcome([&] { return Bytes::fromBase64NonSecret(QString::fromLatin1(text)); }) == strict,
                     text.toHex().constData());
        }
        // A character past Latin-1 is refused, not folded into one that fits.
        QVERIFY_THROWS_EXCEPTION(FormatError, Bytes::fromBase64NonSecret(QStringLiteral("Zm9") + QChar(0x0176)));
    }

    void digests()
    {
        QCOMPARE(Bytes::sha256Hex("abc"), QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
        // RFC 4231 test case 2.
        QCOMPARE(Bytes::toHex(Bytes::hmacSha256("Jefe", "what do ya want for nothing?")),
                 QStringLiteral("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
    }

    void constantTime()
    {
        QVERIFY(ConstantTime::equalsBytes({}, {}));
        QVERIFY(!ConstantTime::equalsBytes({}, QByteArray(1, '\0')));
        QVERIFY(!ConstantTime::equalsBytes("abc", "abd"));
        QVERIFY(ConstantTime::equalsBytes("abc", "abc"));
        // The same letter, once as a single character and once as e with a combining accent. They
        // look alike, but the bytes differ and nothing is normalized before the comparison.
        QVERIFY(!ConstantTime::equalsUtf8(QString::fromUtf8("\xc3\xa9"), QString::fromUtf8("e\xcc\x81")));
    }

    void strictUtf8_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QByteArray() << true << QString();
        QTest::newRow("ascii and multi-byte") << QByteArray("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80") << true
                                              << QString::fromUtf8("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
        QTest::newRow("nul kept") << QByteArray("a\0b", 3) << true << QString::fromUtf16(u"a\u0000b", 3);
        // The mark at the start is text like any other and must come back as U+FEFF. The literal
        // is split because the a would otherwise be read as part of the hex escape.
        QTest::newRow("leading BOM kept") << QByteArray("\xef\xbb\xbf" "a") << true << QString(QChar(0xFEFF)) + QLatin1Char('a');
        QTest::newRow("invalid byte") << QByteArray("a\xff" "b") << false << QString();
        QTest::newRow("stray continuation") << QByteArray("\x80") << false << QString();
        QTest::newRow("truncated at the end") << QByteArray("a\xe2\x82") << false << QString();
        QTest::newRow("truncated in the middle") << QByteArray("\xe2\x82" "a") << false << QString();
        QTest::newRow("overlong") << QByteArray("\xc0\xaf") << false << QString();
        QTest::newRow("overlong three bytes") << QByteArray("\xe0\x80\xaf") << false << QString();
        // The three bytes spell U+D800, half of a surrogate pair, which UTF-8 does not allow. The
        // next row spells U+110000, the first value past the end of Unicode.
        QTest::newRow("encoded surrogate") << QByteArray("\xed\xa0\x80") << false << QString();
        QTest::newRow("beyond U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << false << QString();
    }

    void strictUtf8()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, valid);
        QFETCH(QString, text);
        // The optional tells a refused input from valid empty text, which also decodes to an empty
        // string.
        const std::optional<QString> decoded = StrictUtf8::decode(bytes);
        QCOMPARE(decoded.has_value(), valid);
        if (decoded)
            QCOMPARE(*decoded, text);
    }

    void timestampForms_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("iso");
        QTest::newRow("utc millis") << "2024-03-05T07:08:09.123Z" << "2024-03-05T07:08:09.123Z";
        QTest::newRow("micros kept") << "2024-03-05T07:08:09.123456Z" << "2024-03-05T07:08:09.123456Z";
        QTest::newRow("no fraction") << "2024-03-05T07:08:09Z" << "2024-03-05T07:08:09.000Z";
        // 07:08:09 in a zone two hours ahead is 05:08:09 in UTC, and the result is always written
        // in UTC with a Z.
        QTest::newRow("offset to utc") << "2024-03-05T07:08:09+02:00" << "2024-03-05T05:08:09.000Z";
        // February 2024 has 29 days, so the 30th is carried over to the first of March instead of
        // being refused.
        QTest::newRow("day rolls over") << "2024-02-30T00:00:00Z" << "2024-03-01T00:00:00.000Z";
        QTest::newRow("epoch") << "1970-01-01T00:00:00.000Z" << "1970-01-01T00:00:00.000Z";
        // One millisecond before the epoch is a negative time, where rounding towards zero would
        // land in the wrong second.
        QTest::newRow("before epoch") << "1969-12-31T23:59:59.999Z" << "1969-12-31T23:59:59.999Z";
    }
    void timestampForms()
    {
        QFETCH(QString, input);
        QFETCH(QString, iso);
        QCOMPARE(Timestamp::parse(input).toIso8601(), iso);
    }

    void timestampLocalRoundTrip()
    {
        // Without a zone the time counts as local and is written back without one, so the expected
        // text does not depend on the time zone of the machine.
        const Timestamp local = Timestamp::parse(QStringLiteral("2024-06-01T12:00:00.500"));
        QVERIFY(!local.isUtc());
        QCOMPARE(local.toIso8601(), QStringLiteral("2024-06-01T12:00:00.500"));
        QVERIFY(!Timestamp::tryParse(QStringLiteral("yesterday")));
        QVERIFY_THROWS_EXCEPTION(FormatError, Timestamp::parse(QStringLiteral("")));
    }

    void errorTextForms()
    {
        QCOMPARE(describeError(std::make_exception_ptr(StateError(QStringLiteral("x")))).text, QStringLiteral("Bad state: x"));
        QCOMPARE(describeError(std::make_exception_ptr(FormatError(QStringLiteral("y")))).text, QStringLiteral("FormatException: y"));
        const auto coded = describeError(std::make_exception_ptr(CodedError(QStringLiteral("c"), QStringLiteral("m"))));
        QCOMPARE(coded.code.value_or(QString()), QStringLiteral("c"));
    }

    void logReduction()
    {
        // Letters become lower case, and the space and the two signs become one underscore each;
        // neighbouring underscores are not joined.
        QCOMPARE(OskelLog::safe(QStringLiteral("Hello World!/x")), QStringLiteral("hello_world__x"));
        QCOMPARE(OskelLog::safe(QString()), QStringLiteral("none"));
        // Only the last part is reduced, "A b" to "a_b". The tag and the event are written as
        // given.
        QCOMPARE(OskelLog::line(QStringLiteral("Tag"), QStringLiteral("ev"), QStringLiteral("A b")),
                 QStringLiteral("[Tag] ev category=a_b"));
    }

    void logAreas_data()
    {
        QTest::addColumn<OskelLog::Area>("area");
        QTest::addColumn<QString>("name");
        QTest::newRow("main") << OskelLog::Area::Main << QStringLiteral("oskel.main");
        QTest::newRow("storage") << OskelLog::Area::Storage << QStringLiteral("oskel.storage");
        QTest::newRow("security") << OskelLog::Area::Security << QStringLiteral("oskel.security");
        QTest::newRow("engine") << OskelLog::Area::Engine << QStringLiteral("oskel.engine");
        QTest::newRow("state") << OskelLog::Area::State << QStringLiteral("oskel.state");
        QTest::newRow("host") << OskelLog::Area::Host << QStringLiteral("oskel.host");
    }
    void logAreas()
    {
        QFETCH(OskelLog::Area, area);
        QFETCH(QString, name);
        QCOMPARE(QString::fromLatin1(OskelLog::category(area).categoryName()), name);
        // Both ways of writing are checked: debug puts the line together and reduces its last
        // part, while debugLine passes a finished line through unchanged.
        const QStringList lines = logged([&] {
            OskelLog::debug(area, QStringLiteral("Tag"), QStringLiteral("ev"), QStringLiteral("Some Word!"));
            OskelLog::debugLine(area, QStringLiteral("[Tag] composed"));
        });
        QCOMPARE(lines, (QStringList{name + QStringLiteral("|[Tag] ev category=some_word_"), name + QStringLiteral("|[Tag] composed")}));
    }

    // One area is switched off by the usual rules; the others still write.
    // Failures of tasks started without waiting are the main area's.
    void logAreaSwitchedOff()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("oskel.engine.debug=false"));
        const QStringList lines = logged([] {
            OskelLog::debug(OskelLog::Area::Engine, QStringLiteral("E"), QStringLiteral("ev"), QStringLiteral("x"));
            OskelLog::debug(OskelLog::Area::Storage, QStringLiteral("S"), QStringLiteral("ev"), QStringLiteral("x"));
            OskelLog::debug(OskelLog::Area::Main, QStringLiteral("M"), QStringLiteral("ev"), QStringLiteral("x"));
            Async::startLogged([]() -> QCoro::Task<void> {
                throw StateError(QStringLiteral("secret words"));
                // Never reached, but the keyword makes this lambda a coroutine. Without it the
                // exception would be thrown at the caller before startLogged was given a task.
                co_return;
            }(), QStringLiteral("Work"), QStringLiteral("Save"));
            // Has to run before the capture ends, so that the line about the failed task is still
            // caught.
            TestSupport::drainEvents();
        });
        // The filter rules hold for the whole process, so they are cleared again for the tests
        // that follow.
        QLoggingCategory::setFilterRules(QString());
        // The error's own text, "secret words", must not reach the log; only its type does.
        QCOMPARE(lines, (QStringList{QStringLiteral("oskel.storage|[S] ev category=x"), QStringLiteral("oskel.main|[M] ev category=x"),
                                     QStringLiteral("oskel.main|[Work] Save failed type=stateerror category=failure")}));
    }

    void valueNotifier()
    {
        ValueNotifier<int> notifier(1);
        int calls = 0;
        const int id = notifier.addListener([&] { ++calls; });
        // Setting the value it already has tells nobody, so of these two calls only the second
        // counts.
        notifier.setValue(1);
        notifier.setValue(2);
        QCOMPARE(calls, 1);
        notifier.removeListener(id);
        notifier.setValue(3);
        QCOMPARE(calls, 1);
        {
            // This listener is tied to the object's life. The value 4 is still counted, the value
            // 5 after the block is not, and no entry for it is left in the list.
            QObject context;
            notifier.addListener(&context, [&] { ++calls; });
            notifier.setValue(4);
        }
        notifier.setValue(5);
        QCOMPARE(calls, 2);
        QCOMPARE(notifier.listenerCount(), 0);
    }

    void deadlineAndDelay()
    {
        FakeClock clock;
        Completer<int> never;
        // The future is a parameter and not a capture: a coroutine keeps its parameters in its own
        // frame, so the task does not depend on the lambda staying alive.
        auto waiting = [](SharedFuture<int> f) -> QCoro::Task<int> { co_return co_await f; };
        bool timedOut = false;
        auto check = [&]() -> QCoro::Task<void> {
            try {
                co_await Async::withDeadline(waiting(never.future()), 30000, QStringLiteral("slow"));
            } catch (const TimeoutError &e) {
                timedOut = e.message() == QStringLiteral("slow");
            }
        };
        auto task = check();
        // One millisecond short of the deadline. The fake clock makes both sides of the limit
        // testable without waiting, and the events are drained so that a timeout fired too early
        // would be seen.
        clock.advance(29999);
        TestSupport::drainEvents();
        QVERIFY(!timedOut);
        clock.advance(1);
        TestSupport::drainEvents();
        QVERIFY(timedOut);
        // A result within the deadline passes through.
        Completer<int> soon;
        // Completed before anyone waits for it, so the result must come through without the clock
        // moving.
        soon.complete(7);
        QCOMPARE(await(Async::withDeadline(waiting(soon.future()), 10)), 7);
    }

    void deadlineOnTheSystemClock()
    {
        using Value = std::shared_ptr<int>;
        auto waiting = [](SharedFuture<Value> f) -> QCoro::Task<Value> { co_return co_await f; };
        // A task done within its deadline: the deadline lets go of it at
        // once and does not keep its result (or a timer) until the time
        // would have run out.
        std::weak_ptr<int> held;
        {
            Completer<Value> later;
            auto value = std::make_shared<int>(7);
            // A weak pointer does not keep the value alive, so it shows when the last owner has
            // let go.
            held = value;
            auto task = Async::withDeadline(waiting(later.future()), 600000);
            // Moved in, so that the test keeps no reference of its own that would hide one left in
            // the deadline.
            later.complete(std::move(value));
            QCOMPARE(*await(std::move(task)), 7);
        }
        TestSupport::drainEvents();
        // The deadline was ten minutes. Had its timer kept the task's result, the value would
        // still be alive here.
        QVERIFY(held.expired());
        // A task that never completes still runs out its deadline.
        Completer<Value> never;
        bool timedOut = false;
        try {
            await(Async::withDeadline(waiting(never.future()), 20, QStringLiteral("slow")));
        } catch (const TimeoutError &e) {
            timedOut = e.message() == QStringLiteral("slow");
        }
        QVERIFY(timedOut);
    }

    void singleFlightSharesOneRun()
    {
        SingleFlight<int> flight;
        int starts = 0;
        Completer<int> gate;
        auto start = [&]() -> QCoro::Task<int> {
            ++starts;
            co_return co_await gate.future();
        };
        auto a = flight.run(start);
        // The first run has already started and waits at the gate, so this call joins it instead
        // of starting another.
        auto b = flight.run(start);
        QCOMPARE(starts, 1);
        gate.complete(5);
        QCOMPARE(await(std::move(a)), 5);
        QCOMPARE(await(std::move(b)), 5);
        QVERIFY(!flight.isRunning());
        Completer<int> second;
        second.complete(6);
        // Once the shared run has ended, its result is not reused: the next call starts anew,
        // which brings the count to 2.
        auto again = [&]() -> QCoro::Task<int> {
            ++starts;
            co_return co_await second.future();
        };
        QCOMPARE(await(flight.run(again)), 6);
        QCOMPARE(starts, 2);
    }

    void persistenceQueueOrdersAndIsolatesFailures()
    {
        StorePersistenceQueue queue;
        QStringList log;
        Completer<void> firstGate;
        bool firstStarted = false;
        auto first = queue.run<int>([&]() -> QCoro::Task<int> {
            firstStarted = true;
            log << QStringLiteral("first-start");
            co_await firstGate.future();
            log << QStringLiteral("first-fail");
            throw StateError(QStringLiteral("save failed"));
        });
        QVERIFY(firstStarted); // an idle queue starts the action before run() returns
        auto second = queue.run<int>([&]() -> QCoro::Task<int> {
            log << QStringLiteral("second");
            co_return 2;
        });
        auto drained = queue.drain();
        TestSupport::drainEvents();
        // The events were drained, yet the second action has not begun: it waits for the first to
        // finish, not just for the event loop.
        QCOMPARE(log, QStringList{QStringLiteral("first-start")});
        firstGate.complete();
        // The failure reaches only the caller of the first action. The second one still runs and
        // returns its 2, and the drain ends without an error.
        QVERIFY_THROWS_EXCEPTION(StateError, await(std::move(first)));
        QCOMPARE(await(std::move(second)), 2);
        await(std::move(drained));
        QCOMPARE(log, (QStringList{QStringLiteral("first-start"), QStringLiteral("first-fail"), QStringLiteral("second")}));
        QVERIFY(queue.isIdle());
        bool startedAtOnce = false;
        auto third = queue.run<void>([&]() -> QCoro::Task<void> {
            startedAtOnce = true;
            co_return;
        });
        // The earlier failure leaves nothing behind: the queue is idle again and starts an action
        // at once.
        QVERIFY(startedAtOnce);
        await(std::move(third));
    }

    void keyedQueueChainsPerKeyAndForgetsIdleKeys()
    {
        KeyedPersistenceQueue queue;
        QStringList log;
        Completer<void> gate;
        auto a1 = queue.run<int>(QStringLiteral("a"), [&]() -> QCoro::Task<int> {
            log << QStringLiteral("a1-start");
            co_await gate.future();
            log << QStringLiteral("a1-fail");
            throw StateError(QStringLiteral("write failed"));
        });
        auto a2 = queue.run<int>(QStringLiteral("a"), [&]() -> QCoro::Task<int> {
            log << QStringLiteral("a2");
            co_return 2;
        });
        // Another key does not wait for "a".
        auto b = queue.run<int>(QStringLiteral("b"), [&]() -> QCoro::Task<int> {
            log << QStringLiteral("b");
            co_return 3;
        });
        TestSupport::drainEvents();
        // b ran while a1 was held at its gate, but a2 shares the key of a1 and has to wait.
        QCOMPARE(log, (QStringList{QStringLiteral("a1-start"), QStringLiteral("b")}));
        QCOMPARE(await(std::move(b)), 3);
        QVERIFY(queue.isIdle(QStringLiteral("b")));
        QVERIFY(!queue.isIdle(QStringLiteral("a")));
        // The finished key b is already forgotten; only a, with its held action, still counts.
        QCOMPARE(queue.activeKeys(), qsizetype(1));
        gate.complete();
        QVERIFY_THROWS_EXCEPTION(StateError, await(std::move(a1)));
        QCOMPARE(await(std::move(a2)), 2);
        QCOMPARE(log, (QStringList{QStringLiteral("a1-start"), QStringLiteral("b"), QStringLiteral("a1-fail"), QStringLiteral("a2")}));
        QVERIFY(queue.isIdle(QStringLiteral("a")));
        // Keys are dropped once their work is done, also after a failure, so the queue does not
        // grow with the number of keys used.
        QCOMPARE(queue.activeKeys(), qsizetype(0));
    }

    void devtoolJsonReencode()
    {
        // In the raw literal the escape is six plain characters. The tool must write it as UTF-8,
        // drop the white space, and keep z before a and the 1.0 a real.
        const auto result = TestSupport::runDevtool({QStringLiteral("json-reencode")}, R"({ "z" : 1.0, "a" : "\u00e9" })");
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out, QByteArray("{\"z\":1.0,\"a\":\"\xc3\xa9\"}"));
        const auto bad = TestSupport::runDevtool({QStringLiteral("json-reencode")}, "{");
        // A refused input ends with exit code 1 and a JSON object on the normal output that names
        // the error type. Its code is null, since a format error carries none.
        QCOMPARE(bad.exitCode, 1);
        const Json error = JsonCodec::decode(bad.out);
        QCOMPARE(QString::fromStdString(error["type"].get<std::string>()), QStringLiteral("FormatException"));
        QVERIFY(error["code"].is_null());
    }
};

QTEST_GUILESS_MAIN(TstCoreToolkit)
#include "tst_core_toolkit.moc"
