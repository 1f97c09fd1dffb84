/*
 * Tests the one-line text that stands for a message in a preview, and the reply preview built from
 * it. Small builders make messages of each kind, with the field that decides the outcome left
 * open, such as the sticker's pack or the voice file's path. The snip tests fix the trimming, line
 * break and length rules on bare strings, and the later tests show where these apply to bodies and
 * captions and where a fixed word or a file name is used instead.
 */
#include "core/messages/message_preview.h"

#include "models/chat_message.h"

#include <QtTest>

namespace {

const Timestamp kAt = Timestamp::fromMillis(1700000000000, true);

// The fields that every kind shares. Those not named here keep their defaults, and the builders
// below add what their kind needs.
ChatMessage::Fields base(const QString &type, const QString &body)
{
    return ChatMessage::Fields{.id = QStringLiteral("m1"), .chatId = QStringLiteral("c"), .senderId = QStringLiteral("alice"),
                               .type = type, .body = body, .createdAt = kAt};
}

ChatMessagePtr plain(const QString &body)
{
    return std::make_shared<const ChatMessage>(base(QStringLiteral("text"), body));
}

// A removed attachment has the flag set and no path, a present one has the path and no flag, so
// the two states are never mixed.
ChatMessagePtr attachment(const QString &body, const std::optional<QString> &name, bool removed = false)
{
    ChatMessage::Fields f = base(QStringLiteral("attachment"), body);
    f.attachmentId = QStringLiteral("att1");
    f.attachmentName = name;
    if (removed)
        f.localMediaRemoved = true;
    else
        f.attachmentPath = QStringLiteral("/data/att1");
    return std::make_shared<const ChatMessage>(f);
}

// The bodies tell a message that is not what its type says from one that is.
ChatMessagePtr sticker(const std::optional<QString> &pack)
{
    ChatMessage::Fields f = base(QStringLiteral("sticker"), QStringLiteral("waving hand"));
    f.stickerPackId = pack;
    // Set in both cases, so the pack id alone decides whether the message reads as a sticker.
    f.stickerId = QStringLiteral("wave");
    return std::make_shared<const ChatMessage>(f);
}

ChatMessagePtr voice(const std::optional<QString> &path)
{
    ChatMessage::Fields f = base(QStringLiteral("voice"), QStringLiteral("a voice memo"));
    f.voicePath = path;
    return std::make_shared<const ChatMessage>(f);
}

// The count is in UTF-16 units, the same unit as the limit under test.
QString repeated(char c, int n)
{
    return QString(n, QLatin1Char(c));
}

// U+1F600, two UTF-16 units.
const QString kGrin = QString::fromUtf8("\xF0\x9F\x98\x80");

} // namespace

class TestMessagePreview : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void snip_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");

        QTest::newRow("48 units whole") << repeated('a', 48) << repeated('a', 48);
        // The limit covers the kept text and not the dots, so a shortened result is up to 51 units
        // long.
        QTest::newRow("49 units cut") << repeated('a', 49) << repeated('a', 48) + "...";
        // 52 units come in, but trimming leaves 48, so nothing is cut.
        QTest::newRow("length counted after trimming") << "  " + repeated('a', 48) + "\n " << repeated('a', 48);
        // A carriage return followed by a line feed gives one space and not two.
        QTest::newRow("line breaks become spaces") << "one\ntwo\r\nthree\rfour" << "one two three four";
        // The text is 24 + 1 + 24 = 49 units, one too many. The break uses up one of the 48, which
        // leaves room for 23 of the second letter.
        QTest::newRow("breaks count toward the length") << repeated('a', 24) + "\n" + repeated('b', 24)
                                                        << repeated('a', 24) + " " + repeated('b', 23) + "...";
        // The pair would sit on units 48 and 49: the cut moves before it.
        QTest::newRow("pair across the cut") << repeated('a', 47) + kGrin + "b" << repeated('a', 47) + "...";
        // The pair fills units 47 and 48, so the cut falls right behind it and the pair is kept
        // whole.
        QTest::newRow("pair ends at the cut") << repeated('a', 46) + kGrin + "b" << repeated('a', 46) + kGrin + "...";
        QTest::newRow("pair just fits") << repeated('a', 46) + kGrin << repeated('a', 46) + kGrin;
        QTest::newRow("blank") << " \n\t " << "";
    }
    void snip()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        const QString out = MessagePreview::snip(input);
        QCOMPARE(out, expected);
        // Whatever the cut, the result is whole UTF-16 (it goes out as UTF-8).
        QCOMPARE(QString::fromUtf8(out.toUtf8()), out);
    }

    void text_data()
    {
        QTest::addColumn<ChatMessagePtr>("message");
        QTest::addColumn<QString>("expected");

        QTest::newRow("body") << plain(QStringLiteral("  hello\nthere  ")) << "hello there";
        QTest::newRow("long body") << plain(repeated('x', 60)) << repeated('x', 48) + "...";
        QTest::newRow("empty body") << plain(QStringLiteral(" \n ")) << "Message";
        QTest::newRow("sticker") << sticker(QStringLiteral("oskel")) << "Sticker";
        // Without its pack (or file) a message reads as its body.
        QTest::newRow("sticker without pack") << sticker(std::nullopt) << "waving hand";
        QTest::newRow("voice") << voice(QStringLiteral("/data/v.ogg")) << "Voice message";
        QTest::newRow("voice without its file") << voice(std::nullopt) << "a voice memo";
        // The body is only the word and the file name, which does not count as a caption. The name
        // is shown instead, trimmed.
        QTest::newRow("attachment, no caption") << attachment(QStringLiteral("Attachment: report.pdf"), QStringLiteral(" report.pdf "))
                                                << "report.pdf";
        QTest::newRow("attachment name of spaces") << attachment(QStringLiteral("Attachment"), QStringLiteral("   ")) << "Attachment";
        QTest::newRow("attachment without name") << attachment(QStringLiteral("Attachment"), std::nullopt) << "Attachment";
        // A file name is not put through the length limit; the caption two rows below is.
        QTest::newRow("long name unshortened") << attachment(QStringLiteral("Attachment"), repeated('n', 60)) << repeated('n', 60);
        QTest::newRow("caption with line breaks") << attachment(QStringLiteral("first line\nsecond\r\nthird"), QStringLiteral("a.png"))
                                                  << "first line second third";
        // 30 letters, one space for the break and 17 more letters make 48, and then the dots
        // follow.
        QTest::newRow("long caption") << attachment(repeated('c', 30) + "\n" + repeated('d', 30), QStringLiteral("a.png"))
                                      << repeated('c', 30) + " " + repeated('d', 17) + "...";
        QTest::newRow("removed media keeps its name") << attachment(QStringLiteral("Attachment"), QStringLiteral("clip.mp4"), true)
                                                      << "clip.mp4";
    }
    void text()
    {
        QFETCH(ChatMessagePtr, message);
        QFETCH(QString, expected);
        QCOMPARE(MessagePreview::text(*message), expected);
    }

    void replyPreview_data()
    {
        QTest::addColumn<std::optional<QString>>("protocolId");
        QTest::addColumn<QString>("messageId");

        QTest::newRow("protocol id") << std::optional<QString>(QStringLiteral("p-77")) << "p-77";
        QTest::newRow("no protocol id") << std::optional<QString>() << "m1";
        // A protocol id of spaces is treated as absent, so the preview points to the message's own
        // id.
        QTest::newRow("blank protocol id") << std::optional<QString>(QStringLiteral("  ")) << "m1";
    }
    void replyPreview()
    {
        QFETCH(std::optional<QString>, protocolId);
        QFETCH(QString, messageId);
        // Starts from a complete attachment and copies its fields, because the message itself is
        // const and the protocol id has to vary by row.
        ChatMessage::Fields f = attachment(QStringLiteral("look\nhere"), QStringLiteral("a.png"))->fields();
        f.protocolMessageId = protocolId;
        const MessageReplyPreview preview = MessagePreview::replyPreviewFor(ChatMessage(f));
        QCOMPARE(preview.messageId(), messageId);
        QCOMPARE(preview.senderId(), QStringLiteral("alice"));
        QCOMPARE(preview.type(), QStringLiteral("attachment"));
        // The caption goes through the same rules as in text(), so its line break has become a
        // space.
        QCOMPARE(preview.previewText(), QStringLiteral("look here"));
    }
};

QTEST_GUILESS_MAIN(TestMessagePreview)
#include "tst_message_preview.moc"
