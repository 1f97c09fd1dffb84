/*
 * Checks rule functions through the devtool's fn command, one table row per call. functions_data
 * fills three columns, the function name, its JSON arguments and the expected JSON, and Qt Test
 * runs functions once for each row. An empty expected value switches a row to the failure path,
 * where exit code 1 and an ArgumentError are required; otherwise the exit code must be 0 and the
 * result must match. All rows use the same devtool home.
 */
#include "support/test_support.h"

#include <QtTest>

// oskel-devtool fn over the conversation's pure rules: emoji-only text,
// readable colours and message previews, with their argument errors.
class TstConversationFnDevtool : public QObject
{
    Q_OBJECT

    TestSupport::DevtoolHome m_home;

    static QByteArray args(const Json &object) { return JsonCodec::encode(object); }

private slots:
    void functions_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QByteArray>("args");
        // The result as JSON; empty when an argument error is expected.
        QTest::addColumn<QByteArray>("result");

        // Spaces are not counted, and the flag's two regional indicators make one cluster, so the
        // count is 2.
        QTest::newRow("two emoji") << "emojiOnlyClusterCount" << args(Json{{"text", " 😀 🇫🇷 "}}) << QByteArray("2");
        // Three people joined by zero-width joiners count as one cluster.
        QTest::newRow("family") << "emojiOnlyClusterCount" << args(Json{{"text", "👨‍👩‍👧"}}) << QByteArray("1");
        QTest::newRow("letter") << "emojiOnlyClusterCount" << args(Json{{"text", "x"}}) << QByteArray("0");
        QTest::newRow("no text") << "emojiOnlyClusterCount" << args(Json{{"text", 7}}) << QByteArray();

        QTest::newRow("size one") << "emojiOnlyFontSizeForCount" << args(Json{{"count", 1}, {"textScale", 1.5}})
                                  << QByteArray("84");
        QTest::newRow("size three") << "emojiOnlyFontSizeForCount" << args(Json{{"count", 3}, {"textScale", 1}})
                                    << QByteArray("36");
        // Four emoji have no special size: null is a valid result here, and as the text null it is
        // not empty, so the row still expects exit code 0.
        QTest::newRow("size four") << "emojiOnlyFontSizeForCount" << args(Json{{"count", 4}, {"textScale", 1}})
                                   << QByteArray("null");
        QTest::newRow("count as text") << "emojiOnlyFontSizeForCount" << args(Json{{"count", "1"}, {"textScale", 1}})
                                       << QByteArray();
        QTest::newRow("no scale") << "emojiOnlyFontSizeForCount" << args(Json{{"count", 1}}) << QByteArray();

        // 21 is the highest contrast ratio of the WCAG formula: (1 + 0.05) / (0 + 0.05). The row
        // also mixes a six-digit and an eight-digit colour.
        QTest::newRow("contrast") << "readabilityContrast" << args(Json{{"a", "#000000"}, {"b", "#ffffffff"}})
                                  << QByteArray("21");
        QTest::newRow("contrast ignores alpha") << "readabilityContrast"
                                                << args(Json{{"a", "#00000000"}, {"b", "#10FFFFFF"}}) << QByteArray("21");
        QTest::newRow("short colour") << "readabilityContrast" << args(Json{{"a", "#000"}, {"b", "#FFFFFF"}})
                                      << QByteArray();
        QTest::newRow("named colour") << "readabilityContrast" << args(Json{{"a", "black"}, {"b", "#FFFFFF"}})
                                      << QByteArray();
        QTest::newRow("not hex") << "readabilityContrast" << args(Json{{"a", "#GG0000"}, {"b", "#FFFFFF"}})
                                 << QByteArray();
        QTest::newRow("no hash") << "readabilityContrast" << args(Json{{"a", "000000"}, {"b", "#FFFFFF"}})
                                 << QByteArray();

        // Eight digits put alpha first. 0x80 is 128 of 255, so over white the green and blue
        // channels become 255 * 127 / 255 = 127, which is 7F, red stays FF and the result is
        // opaque.
        QTest::newRow("surface") << "readabilitySurface" << args(Json{{"colour", "#80ff0000"}, {"base", "#FFFFFF"}})
                                 << QByteArray("\"#FFFF7F7F\"");
        QTest::newRow("surface, no base") << "readabilitySurface" << args(Json{{"colour", "#80FF0000"}})
                                          << QByteArray();

        // White is readable on the dark blue, so it comes back unchanged except for the added
        // alpha digits.
        QTest::newRow("foreground kept") << "readabilityForeground"
                                         << args(Json{{"surface", "#0B2A4A"}, {"colour", "#FFFFFF"}})
                                         << QByteArray("\"#FFFFFFFF\"");
        // White on this yellow has a contrast of only about 1.2, against about 17 for black, so
        // black replaces it.
        QTest::newRow("foreground on light accent") << "readabilityForeground"
                                                    << args(Json{{"surface", "#FFEB3B"}, {"colour", "#FFFFFF"}})
                                                    << QByteArray("\"#FF000000\"");
        QTest::newRow("foreground, colour as number") << "readabilityForeground"
                                                      << args(Json{{"surface", "#FFEB3B"}, {"colour", 16777215}})
                                                      << QByteArray();

        // Lays the row's fields over a message with an id, chat, sender and time. There is no
        // default type, so rows that leave it out also check the preview of an untyped message.
        const auto message = [](Json fields) {
            Json m{{"id", "m1"}, {"chatId", "c1"}, {"senderId", "alice"}, {"createdAt", "2023-11-14T22:13:20.000Z"}};
            m.update(fields);
            return Json{{"message", m}};
        };
        const std::string a48(48, 'a');
        QTest::newRow("preview, 48 units") << "messagePreviewText" << args(message(Json{{"type", "text"}, {"body", a48}}))
                                           << QByteArray("\"" + QByteArray::fromStdString(a48) + "\"");
        // After trimming, 49 units remain, one over the limit: the first 48 are kept and the dots
        // are added on top of them.
        QTest::newRow("preview, 49 units") << "messagePreviewText" << args(message(Json{{"body", " " + a48 + "b\n"}}))
                                           << QByteArray("\"" + QByteArray::fromStdString(a48) + "...\"");
        // The line break becomes a space, and the word with that space takes 5 units, leaving 43
        // of the 48 for the letters.
        QTest::newRow("preview, long body across lines") << "messagePreviewText"
                                           << args(message(Json{{"type", "text"}, {"body", " line\n" + a48}}))
                                           << QByteArray("\"line " + QByteArray::fromStdString(a48.substr(0, 43)) + "...\"");
        QTest::newRow("preview, sticker") << "messagePreviewText"
                                          << args(message(Json{{"type", "sticker"}, {"body", "x"}, {"stickerPackId", "p"},
                                                               {"stickerId", "s"}}))
                                          << QByteArray("\"Sticker\"");
        // A name of spaces counts as no name, so the generic word is shown.
        QTest::newRow("preview, unnamed attachment") << "messagePreviewText"
                                                     << args(message(Json{{"type", "attachment"}, {"body", "Attachment"},
                                                                          {"attachmentName", "   "}, {"attachmentPath", "/f"}}))
                                                     << QByteArray("\"Attachment\"");
        QTest::newRow("preview, empty body") << "messagePreviewText" << args(message(Json{{"body", "  "}}))
                                             << QByteArray("\"Message\"");
        QTest::newRow("preview, message as text") << "messagePreviewText" << args(Json{{"message", "hello"}}) << QByteArray();
        QTest::newRow("preview, no message") << "messagePreviewText" << args(Json::object()) << QByteArray();

        // U+1F600 on units 48 and 49: the cut moves before it.
        const std::string a47(47, 'a');
        QTest::newRow("snip, pair at the cut") << "snip" << args(Json{{"text", a47 + "\xF0\x9F\x98\x80" + "b"}})
                                               << QByteArray("\"" + QByteArray::fromStdString(a47) + "...\"");
        // The pair of carriage return and line feed collapses to one space, and the break at the
        // end is trimmed.
        QTest::newRow("snip, line breaks") << "snip" << args(Json{{"text", " a\r\nb\n"}}) << QByteArray("\"a b\"");
        QTest::newRow("snip, number") << "snip" << args(Json{{"text", 48}}) << QByteArray();
    }
    void functions()
    {
        QFETCH(QString, function);
        QFETCH(QByteArray, args);
        QFETCH(QByteArray, result);
        const auto [exit, out] = m_home.run({QStringLiteral("fn"), function}, args);
        if (result.isEmpty()) {
            QCOMPARE(exit, 1);
            QCOMPARE(out["type"], "ArgumentError");
            QVERIFY(out.contains("error") && out.contains("code"));
            return;
        }
        QCOMPARE(exit, 0);
        const Json expected = JsonCodec::decode(result);
        const Json &got = out["result"];
        // Numbers are compared by value within 1e-6, since 21 and 21.0 encode differently and
        // floating-point results can differ in the last digits.
        if (expected.is_number()) {
            QVERIFY2(got.is_number(), JsonCodec::encode(got).constData());
            QVERIFY2(qAbs(got.get<double>() - expected.get<double>()) < 1e-6, JsonCodec::encode(got).constData());
        } else {
            QCOMPARE(JsonCodec::encode(got), JsonCodec::encode(expected));
        }
    }
};

QTEST_GUILESS_MAIN(TstConversationFnDevtool)
#include "tst_conversation_fn_devtool.moc"
