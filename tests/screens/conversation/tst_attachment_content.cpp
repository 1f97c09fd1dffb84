/*
 * Builds chat messages with a chosen type, path and removal flag, reads them into
 * AttachmentContent and compares the result with fixed expectations. Qt Test runs each function
 * ending in _data first and then calls the function of the same name once per row, so the columns
 * added in one must match the QFETCH names in the other. A further pair checks the arithmetic of
 * AttachmentMediaSizes. Each test makes its own input, so the tests share no state and may run in
 * any order.
 */
#include "models/chat_message.h"
#include "screens/conversation/attachment_content.h"

#include <QtTest>

// What an attachment bubble shows: the values read from the message with
// their fallbacks, the kind of content, the cache keys and the media sizes.
class TstAttachmentContent : public QObject
{
    Q_OBJECT

    using Kind = AttachmentContent::Kind;

    static ChatMessage message(std::optional<QString> mime, std::optional<QString> path, bool removed = false)
    {
        ChatMessage::Fields f;
        f.id = QStringLiteral("m1");
        f.chatId = QStringLiteral("c1");
        f.senderId = QStringLiteral("ann");
        f.type = QStringLiteral("attachment");
        // An absent value stays an empty optional and a blank one stays a string of spaces, so the
        // rows can tell the two cases apart.
        f.attachmentMime = std::move(mime);
        f.attachmentPath = std::move(path);
        f.localMediaRemoved = removed;
        f.createdAt = Timestamp::fromMillis(1700000000000, true);
        return ChatMessage(f);
    }

private slots:
    void kinds_data()
    {
        QTest::addColumn<std::optional<QString>>("mime");
        QTest::addColumn<std::optional<QString>>("path");
        QTest::addColumn<bool>("removed");
        // The kind travels as an int, so a mismatch is reported as two plain numbers.
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("opens");

        const std::optional<QString> none;
        const std::optional<QString> stored = QStringLiteral("/objects/a.bin");
        QTest::newRow("image") << std::optional<QString>(QStringLiteral("image/png")) << stored << false << int(Kind::Image) << true;
        // Both values carry spaces at their ends and still count as an image with a stored file,
        // so trimming has to come before the type is matched.
        QTest::newRow("image, padded") << std::optional<QString>(QStringLiteral(" image/jpeg ")) << std::optional<QString>(QStringLiteral(" /o/x "))
                                       << false << int(Kind::Image) << true;
        QTest::newRow("video") << std::optional<QString>(QStringLiteral("video/mp4")) << stored << false << int(Kind::Video) << true;
        // Without a stored file an image or video is only a file card.
        QTest::newRow("image without path") << std::optional<QString>(QStringLiteral("image/png")) << none << false << int(Kind::File)
                                            << false;
        QTest::newRow("image with blank path") << std::optional<QString>(QStringLiteral("image/png"))
                                               << std::optional<QString>(QStringLiteral("   ")) << false << int(Kind::File) << false;
        QTest::newRow("video without path") << std::optional<QString>(QStringLiteral("video/mp4")) << none << false << int(Kind::File)
                                            << false;
        // A stored file alone does not open a preview: the kind decides, and a file card does not
        // open one.
        QTest::newRow("pdf") << std::optional<QString>(QStringLiteral("application/pdf")) << stored << false << int(Kind::File) << false;
        QTest::newRow("no type") << none << stored << false << int(Kind::File) << false;
        // The match on the type is case-sensitive, so IMAGE/PNG ends up as a file card although
        // its file is stored.
        QTest::newRow("type in capitals") << std::optional<QString>(QStringLiteral("IMAGE/PNG")) << stored << false << int(Kind::File)
                                          << false;
        // Removed media comes first, whatever the type.
        QTest::newRow("removed image") << std::optional<QString>(QStringLiteral("image/png")) << stored << true
                                       << int(Kind::RemovedMedia) << false;
    }
    void kinds()
    {
        QFETCH(std::optional<QString>, mime);
        QFETCH(std::optional<QString>, path);
        QFETCH(bool, removed);
        QFETCH(int, kind);
        QFETCH(bool, opens);
        const ChatMessage m = message(mime, path);
        // Removal reaches the content through this argument; the message itself was built with
        // localMediaRemoved false.
        const AttachmentContent content = AttachmentContent::of(m, removed);
        QCOMPARE(int(content.kind), kind);
        QCOMPARE(content.opensPreview(), opens);
    }

    // Texts are trimmed; absent values fall back; the id falls back to the
    // message's; the two keys order their parts differently.
    void valuesAndKeys()
    {
        ChatMessage::Fields f;
        f.id = QStringLiteral("m7");
        f.chatId = QStringLiteral("c1");
        f.type = QStringLiteral("attachment");
        f.createdAt = Timestamp::fromMillis(1700000000000, true);
        // Converting a copy of the fields leaves f usable, so the second half adds the attachment
        // values to the same message.
        const AttachmentContent bare = AttachmentContent::of(ChatMessage(f), false);
        QCOMPARE(bare.mime, QString());
        QCOMPARE(bare.name, QStringLiteral("Attachment"));
        QCOMPARE(bare.size, qint64(0));
        QCOMPARE(bare.path, QString());
        QCOMPARE(bare.attachmentId, QStringLiteral("m7"));

        f.attachmentId = QStringLiteral(" att-1 ");
        f.attachmentName = QStringLiteral(" trip.png ");
        f.attachmentMime = QStringLiteral(" image/png ");
        f.attachmentSize = 1536;
        f.attachmentPath = QStringLiteral(" /objects/k.bin ");
        const AttachmentContent full = AttachmentContent::of(ChatMessage(f), false);
        QCOMPARE(full.name, QStringLiteral("trip.png"));
        QCOMPARE(full.size, qint64(1536));
        // The parts are joined after trimming, id first here and path first in the thumbnail key.
        // One attachment therefore gives two different strings, and swapping the order in either
        // would make the keys equal.
        QCOMPARE(full.previewKey(), QStringLiteral("att-1|/objects/k.bin|image/png"));
        QCOMPARE(full.thumbnailKey(), QStringLiteral("/objects/k.bin|att-1|image/png"));
    }

    void sizes_data()
    {
        QTest::addColumn<qreal>("width");
        QTest::addColumn<qreal>("media");
        QTest::addColumn<qreal>("image");
        QTest::addColumn<qreal>("thumbnail");

        // The expected figures fit an image height of 0.88 and a thumbnail height of 0.58 times
        // the media width. For 480 the media width is 192, giving 168.96 and 111.36. For 300 it is
        // held at 164, where 0.58 × 164 = 95.12 is raised to the thumbnail's own minimum of 98.
        QTest::newRow("300 (lower clamps)") << 300.0 << 164.0 << 144.32 << 98.0;
        QTest::newRow("1000 (upper clamp)") << 1000.0 << 212.0 << 186.56 << 122.96;
        QTest::newRow("480 (between)") << 480.0 << 192.0 << 168.96 << 111.36;
        QTest::newRow("tiny") << 10.0 << 164.0 << 144.32 << 98.0;
    }
    void sizes()
    {
        QFETCH(qreal, width);
        QFETCH(qreal, media);
        QFETCH(qreal, image);
        QFETCH(qreal, thumbnail);
        const AttachmentMediaSizes sizes = AttachmentMediaSizes::forWidth(width);
        // Products such as 0.88 × 164 need not equal the decimal literal to the last bit, hence a
        // tolerance instead of an exact comparison.
        QVERIFY(qAbs(sizes.mediaWidth - media) < 1e-9);
        QVERIFY(qAbs(sizes.imageHeight - image) < 1e-9);
        QVERIFY(qAbs(sizes.thumbnailHeight - thumbnail) < 1e-9);
    }
};

// This main creates no GUI application, so a test that needs a widget cannot be added here without
// changing it.
QTEST_GUILESS_MAIN(TstAttachmentContent)
#include "tst_attachment_content.moc"
