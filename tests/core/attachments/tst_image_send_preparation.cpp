/*
 * Feeds pictures built in memory to the image preparation, the EXIF reader and the caption
 * thumbnail, and checks what comes out. Helpers draw a picture whose colours reveal its
 * orientation, encode it with Qt and splice in EXIF blocks, WebP chunks or animation frames by
 * hand. The policy constants select scaling or stripping, and the tests decode the output without
 * applying any orientation, then look at size, pixels and leftover metadata bytes. WebP support
 * must be present in Qt, since the data functions encode such files.
 */
#include "core/attachments/attachment_content_policy.h"
#include "core/attachments/image_send_preparation.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QtEndian>
#include <QtTest>

using namespace ImageSendPreparation;

namespace {

// A picture whose orientation shows: red on the left half, blue on the
// right, and a green top row.
QImage picture(int width, int height, bool alpha = false)
{
    // The alpha flag changes only the pixel format; the pixels drawn below are opaque either way.
    QImage image(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    // The green band is an eighth of the height but at least one row: a picture of 160x80 has ten
    // green rows, then red for x below 80 and blue from there on.
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, y < std::max(1, height / 8) ? qRgb(0, 200, 0) : x < width / 2 ? qRgb(220, 0, 0) : qRgb(0, 0, 220));
    }
    return image;
}

QByteArray encoded(const QImage &image, const char *format, int quality = -1)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    // A quality of -1 leaves the choice to the format's default.
    writer.setQuality(quality);
    // Stops the whole run, because an empty input would make later checks fail for the wrong
    // reason.
    if (!writer.write(image))
        qFatal("could not encode a test picture");
    return bytes;
}

QByteArray be16(quint16 v)
{
    QByteArray out(2, '\0');
    qToBigEndian(v, out.data());
    return out;
}

QByteArray be32(quint32 v)
{
    QByteArray out(4, '\0');
    qToBigEndian(v, out.data());
    return out;
}

QByteArray le32(quint32 v)
{
    QByteArray out(4, '\0');
    qToLittleEndian(v, out.data());
    return out;
}

QByteArray le24(quint32 v)
{
    // The value must fit in 24 bits, as the highest byte is simply cut off: 159 becomes 9f 00 00.
    return le32(v).left(3);
}

// A big-endian TIFF block whose first directory holds only the orientation.
QByteArray exifBlock(int orientation)
{
    // The explicit length keeps the zero byte inside the literal. The offset 8 points right behind
    // this eight-byte header, where the count of one entry follows.
    QByteArray tiff = QByteArray("MM\0*", 4) + be32(8) + be16(1);
    // Tag 0x0112 with type 3, a 16-bit number, and count 1. The value field is four bytes wide and
    // a short value sits at its front, so two zero bytes fill it up.
    tiff += be16(0x0112) + be16(3) + be32(1) + be16(quint16(orientation)) + be16(0);
    // No further directory follows. The block is 8 + 2 + 12 + 4 = 26 bytes long.
    tiff += be32(0);
    return tiff;
}

// The CRC-32 that PNG prescribes, computed bit by bit. The mask in the inner loop is all ones when
// the lowest bit is set and zero otherwise, so the polynomial is applied without a branch.
quint32 crc32(const QByteArray &data)
{
    quint32 crc = 0xffffffffu;
    for (const char c : data) {
        crc ^= quint8(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xffffffffu;
}

// The PNG with an "eXIf" chunk right after its header chunk.
QByteArray pngWithExif(const QByteArray &png, int orientation)
{
    const QByteArray exif = exifBlock(orientation);
    const QByteArray body = QByteArray("eXIf") + exif;
    // The length counts the data alone, while the checksum covers the type and the data; a decoder
    // may reject the chunk if either is off.
    const QByteArray chunk = be32(quint32(exif.size())) + body + be32(crc32(body));
    // Eight bytes of signature, then the header chunk: 4 for its length, 4 for its type, 13 of
    // data and 4 of checksum.
    const qsizetype afterHeader = 8 + 25;
    return png.left(afterHeader) + chunk + png.mid(afterHeader);
}

// The JPEG with an APP1 EXIF segment right after its start marker.
QByteArray jpegWithExif(const QByteArray &jpeg, int orientation)
{
    const QByteArray payload = QByteArray("Exif\0\0", 6) + exifBlock(orientation);
    // The segment length includes its own two bytes but not the marker: 6 + 26 bytes of payload
    // give 34.
    const QByteArray segment = QByteArray("\xff\xe1", 2) + be16(quint16(payload.size() + 2)) + payload;
    return jpeg.left(2) + segment + jpeg.mid(2);
}

QByteArray riffChunk(const char *type, const QByteArray &data)
{
    // The size field states the real length; the padding byte that evens out odd data is not
    // counted in it.
    QByteArray chunk = QByteArray(type, 4) + le32(quint32(data.size())) + data;
    if (data.size() % 2)
        chunk.append('\0');
    return chunk;
}

QByteArray riff(const QByteArray &chunks)
{
    // The extra 4 is for "WEBP", which lies inside the RIFF payload.
    return QByteArray("RIFF") + le32(quint32(chunks.size() + 4)) + QByteArray("WEBP") + chunks;
}

// The image chunk ("VP8 " or "VP8L") of a simple WebP file.
QByteArray webpImageChunk(const QByteArray &webp)
{
    // Skips "RIFF", the size and "WEBP", four bytes each. What remains is the image chunk alone
    // only if the file is in the simple form.
    return webp.mid(12);
}

QByteArray vp8x(quint8 flags, int width, int height)
{
    // One byte of flags, three reserved bytes, then width and height stored less one: 64x48 is
    // written as 63 and 47.
    return riffChunk("VP8X", QByteArray(1, char(flags)) + QByteArray(3, '\0') + le24(quint32(width - 1)) + le24(quint32(height - 1)));
}

// A still WebP in the extended form, with an EXIF chunk after the image.
QByteArray webpWithExif(const QImage &image, int orientation)
{
    const QByteArray simple = encoded(image, "webp", 100);
    // The flag 0x08 announces the EXIF chunk that is appended last.
    return riff(vp8x(0x08, image.width(), image.height()) + webpImageChunk(simple) + riffChunk("EXIF", exifBlock(orientation)));
}

// A WebP of two frames of the picture.
QByteArray animatedWebp(const QImage &image)
{
    const QByteArray frame = webpImageChunk(encoded(image, "webp", 100));
    // The flag 0x02 marks the file as animated.
    QByteArray chunks = vp8x(0x02, image.width(), image.height());
    // Four bytes of background colour and two of loop count, where zero means endless.
    chunks += riffChunk("ANIM", le32(0) + QByteArray(2, '\0'));
    for (int i = 0; i < 2; ++i) {
        // The sixteen bytes before each frame's image: its position, its size less one, a duration
        // of 100 ms and a byte of flags, each number in 24 bits.
        const QByteArray header = le24(0) + le24(0) + le24(quint32(image.width() - 1)) + le24(quint32(image.height() - 1))
                                + le24(100) + QByteArray(1, '\0');
        chunks += riffChunk("ANMF", header + frame);
    }
    return riff(chunks);
}

// The header of a GIF of that size (a GIF is never decoded here).
QByteArray gif(int width, int height)
{
    QByteArray size(4, '\0');
    qToLittleEndian(quint16(width), size.data());
    qToLittleEndian(quint16(height), size.data() + 2);
    return QByteArray("GIF89a") + size + QByteArray(3, '\0') + QByteArray(";");
}

QImage decoded(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // With the transform on, an orientation left in the output would be applied here and hide that
    // the pixels were not turned.
    reader.setAutoTransform(false);
    return reader.read();
}

// Whether the pixel is mostly of the given channel.
bool isRed(QRgb p) { return qRed(p) > 150 && qBlue(p) < 100 && qGreen(p) < 100; }
// The bounds leave room for lossy coding: the blue is drawn at 220 and only has to stay above 150.
bool isBlue(QRgb p) { return qBlue(p) > 150 && qRed(p) < 100 && qGreen(p) < 100; }
bool isGreen(QRgb p) { return qGreen(p) > 150 && qRed(p) < 100 && qBlue(p) < 100; }

const MediaSendPolicy kDefault{};
const MediaSendPolicy kStrip{MediaQualityPreset::original, true, false};
const MediaSendPolicy kSmall{MediaQualityPreset::small, false, false};
const MediaSendPolicy kLarge{MediaQualityPreset::large, false, false};

} // namespace

Q_DECLARE_METATYPE(MediaSendPolicy)

class TstImageSendPreparation : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Checked first because a failure here stops the run with a clear message, whereas a
        // missing WebP writer would end in the qFatal of encoded.
        QVERIFY(QImageReader::supportedImageFormats().contains("webp"));
        QVERIFY(QImageWriter::supportedImageFormats().contains("webp"));
    }

    // What comes out of the preparation: its type, its size, and whether
    // the input passed byte for byte.
    void preparationTable_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("mime");
        QTest::addColumn<MediaSendPolicy>("policy");
        QTest::addColumn<QString>("outMime");
        QTest::addColumn<QSize>("outSize");
        QTest::addColumn<bool>("untouched");

        const QByteArray bigJpeg = jpegWithExif(encoded(picture(5000, 3000), "jpeg", 60), 6);
        // An invalid size means the output is not decoded; being equal to the input is enough.
        QTest::newRow("default policy passes a JPEG with its EXIF") << bigJpeg << "image/jpeg" << kDefault << "image/jpeg" << QSize() << true;
        // The longer edge goes to 1920, a factor of 0.48, and 3000 x 0.48 = 1440.
        QTest::newRow("large scales a 4000x3000 JPEG")
            << encoded(picture(4000, 3000), "jpeg", 60) << "image/jpeg" << kLarge << "image/jpeg" << QSize(1920, 1440) << false;
        // Its longer edge is below 1920, so it is not enlarged, yet its bytes still change.
        QTest::newRow("large re-encodes a smaller JPEG at its size")
            << encoded(picture(1000, 800), "jpeg", 95) << "image/jpeg" << kLarge << "image/jpeg" << QSize(1000, 800) << false;
        // Here the height is the longer edge: 3000 x 720 / 4000 = 540.
        QTest::newRow("small scales a tall PNG by its height")
            << encoded(picture(3000, 4000), "png") << "image/png" << kSmall << "image/png" << QSize(540, 720) << false;
        QTest::newRow("small scales a square WebP to a PNG")
            << encoded(picture(2000, 2000), "webp", 80) << "image/webp" << kSmall << "image/png" << QSize(720, 720) << false;
        QTest::newRow("small leaves a GIF as it is") << gif(1500, 900) << "image/gif" << kSmall << "image/gif" << QSize() << true;
        // The literal is split because a hex escape takes in all hex digits that follow, and the
        // "f" of "ftyp" is one.
        QTest::newRow("a video goes as it is") << QByteArray("\0\0\0\x18" "ftypmp42rest", 16) << "video/mp4" << kLarge
                                               << "video/mp4" << QSize() << true;
        QImage titled = picture(300, 200, true);
        titled.setText(QStringLiteral("Title"), QStringLiteral("Holiday"));
        QTest::newRow("stripping keeps a PNG's size")
            << encoded(titled, "png") << "image/png" << kStrip << "image/png" << QSize(300, 200) << false;
    }
    void preparationTable()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, mime);
        QFETCH(MediaSendPolicy, policy);
        QFETCH(QString, outMime);
        QFETCH(QSize, outSize);
        QFETCH(bool, untouched);

        const PreparedImage out = prepareImageForSending(input, mime, policy);
        QCOMPARE(out.mime, outMime);
        QCOMPARE(out.bytes == input, untouched);
        if (outSize.isValid()) {
            const QImage image = decoded(out.bytes);
            QCOMPARE(image.size(), outSize);
            // The detected type is the one it claims.
            QCOMPARE(AttachmentContentPolicy::detectImageType(out.bytes), std::optional<QString>(outMime));
        }
    }

    void refusals_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("mime");
        QTest::addColumn<MediaSendPolicy>("policy");
        const QByteArray animated = animatedWebp(picture(64, 48));
        QTest::newRow("animated WebP, strip") << animated << "image/webp" << kStrip;
        // Refused even without stripping, whereas a GIF under the same policy passes untouched.
        QTest::newRow("animated WebP, scale only") << animated << "image/webp" << kSmall;
        QTest::newRow("GIF, strip") << gif(40, 30) << "image/gif" << kStrip;
        QTest::newRow("video, strip") << QByteArray("\0\0\0\x18" "ftypmp42rest", 16) << "video/mp4" << kStrip;
        // It begins with the PNG signature but has no valid chunks after it.
        QTest::newRow("PNG that does not decode") << QByteArray("\x89PNG\r\n\x1a\n garbage", 17) << "image/png" << kStrip;
    }
    void refusals()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, mime);
        QFETCH(MediaSendPolicy, policy);
        QVERIFY_THROWS_EXCEPTION(ImagePreparationException, prepareImageForSending(input, mime, policy));
    }

    // A quarter turn clockwise in the EXIF orientation comes out upright:
    // the green top row becomes the right column, width and height swap.
    void orientationIsBaked_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("mime");
        QTest::addColumn<QString>("outMime");
        const QImage source = picture(160, 80);
        QTest::newRow("JPEG") << jpegWithExif(encoded(source, "jpeg", 95), 6) << "image/jpeg" << "image/jpeg";
        QTest::newRow("PNG") << pngWithExif(encoded(source, "png"), 6) << "image/png" << "image/png";
        QTest::newRow("WebP") << webpWithExif(source, 6) << "image/webp" << "image/png";
    }
    void orientationIsBaked()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, mime);
        QFETCH(QString, outMime);
        // A reader that reports no orientation for a format is accepted here; one that reports
        // anything but 6 is not.
        QCOMPARE(embeddedExifOrientation(input).value_or(6), 6);
        const PreparedImage out = prepareImageForSending(input, mime, kStrip);
        QCOMPARE(out.mime, outMime);
        const QImage image = decoded(out.bytes);
        QCOMPARE(image.size(), QSize(80, 160));
        // A clockwise turn moves the source pixel (x, y) to (79 - y, x). The ten green rows become
        // columns 70 to 79, so 77 is green; rows 0 to 79 come from the red half and the rest from
        // the blue one.
        QVERIFY(isGreen(image.pixel(77, 80)));
        QVERIFY(isRed(image.pixel(30, 20)));
        QVERIFY(isBlue(image.pixel(30, 140)));
        // Nothing says to turn it again.
        QCOMPARE(embeddedExifOrientation(out.bytes), std::nullopt);
        QVERIFY(!out.bytes.contains("Exif"));
    }

    void exifReader_data()
    {
        QTest::addColumn<QByteArray>("block");
        QTest::addColumn<int>("orientation");
        for (int value = 1; value <= 8; ++value)
            QTest::addRow("big endian %d", value) << exifBlock(value) << value;
        QByteArray little = QByteArray("II*\0", 4) + QByteArray("\x08\0\0\0", 4) + QByteArray("\x02\0", 2);
        // The first entry carries tag 0x010f, so the reader has to step over its twelve bytes to
        // find the orientation in the second.
        little += QByteArray("\x0f\x01\x02\0\x01\0\0\0\0\0\0\0", 12);
        little += QByteArray("\x12\x01\x03\0\x01\0\0\0\x08\0\0\0", 12);
        QTest::newRow("little endian, second entry, after the Exif header") << QByteArray("Exif\0\0", 6) + little << 8;
        QTest::newRow("out of range") << exifBlock(9) << 0;
        // Fourteen bytes end four bytes into the only entry, before its value.
        QTest::newRow("truncated") << exifBlock(6).left(14) << 0;
        QTest::newRow("not TIFF") << QByteArray("XX*\0\0\0\0\x08", 8) << 0;
        // The offset 0xffff points far beyond the eight bytes there are.
        QTest::newRow("directory past the end") << QByteArray("MM\0*\0\0\xff\xff", 8) << 0;
    }
    void exifReader()
    {
        QFETCH(QByteArray, block);
        QFETCH(int, orientation);
        // No value and 0 look the same here, which is how the rows express that nothing usable was
        // found.
        QCOMPARE(exifOrientation(block).value_or(0), orientation);
    }

    // Stripping drops the EXIF block, the colour profile and text keys.
    void strippingDropsMetadata()
    {
        QImage source = picture(120, 90);
        source.setText(QStringLiteral("Author"), QStringLiteral("Someone"));
        source.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
        // Orientation 1 means upright, so the EXIF block is there to be dropped without causing a
        // turn.
        const QByteArray png = pngWithExif(encoded(source, "png"), 1);
        // Makes sure the markers are in the input, since their absence from the output would
        // otherwise prove nothing.
        QVERIFY(png.contains("iCCP") && png.contains("Author") && png.contains("eXIf"));
        const QByteArray out = prepareImageForSending(png, QStringLiteral("image/png"), kStrip).bytes;
        QVERIFY(!out.contains("iCCP"));
        QVERIFY(!out.contains("Author"));
        QVERIFY(!out.contains("eXIf"));
        QVERIFY(!decoded(out).colorSpace().isValid());

        const QByteArray jpeg = jpegWithExif(encoded(source, "jpeg", 90), 1);
        const QByteArray strippedJpeg = prepareImageForSending(jpeg, QStringLiteral("image/jpeg"), kStrip).bytes;
        QVERIFY(!strippedJpeg.contains("Exif"));
        QVERIFY(!strippedJpeg.contains("ICC_PROFILE"));
        QVERIFY(!strippedJpeg.contains("Someone"));
    }

    void thumbnail()
    {
        const std::optional<QByteArray> wide = photoCaptionThumbnail(encoded(picture(1280, 640), "png"), QStringLiteral("image/png"));
        QVERIFY(wide);
        // The longer edge is brought down to 640; the smaller picture below keeps its 200x300.
        QCOMPARE(decoded(*wide).size(), QSize(640, 320));
        QCOMPARE(AttachmentContentPolicy::detectImageType(*wide), std::optional<QString>(QStringLiteral("image/png")));
        const std::optional<QByteArray> smallOne = photoCaptionThumbnail(encoded(picture(200, 300), "jpeg"), QStringLiteral("image/jpeg"));
        QVERIFY(smallOne);
        QCOMPARE(decoded(*smallOne).size(), QSize(200, 300));

        // Types that are not pictures give no thumbnail rather than an exception.
        QCOMPARE(photoCaptionThumbnail(QByteArray("\0\0\0\x18" "ftypmp42rest", 16), QStringLiteral("video/mp4")), std::nullopt);
        QCOMPARE(photoCaptionThumbnail(QByteArray("plain text"), QStringLiteral("text/plain")), std::nullopt);
        // Content that is not what its type says is refused as the content check refuses it.
        QVERIFY_THROWS_EXCEPTION(AttachmentContentException,
                                 photoCaptionThumbnail(encoded(picture(20, 20), "png"), QStringLiteral("image/jpeg")));
    }

    void presetNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("edge");
        // Spaces around a name are ignored, but its case is not.
        QTest::newRow("small") << " small " << 720;
        QTest::newRow("medium") << "medium" << 1280;
        QTest::newRow("large") << "large" << 1920;
        // An edge of 0 stands for no scaling, and an unknown or empty name ends up there as well.
        QTest::newRow("original") << "original" << 0;
        QTest::newRow("upper case is unknown") << "LARGE" << 0;
        QTest::newRow("empty") << "" << 0;
    }
    void presetNames()
    {
        QFETCH(QString, name);
        QFETCH(int, edge);
        QCOMPARE(mediaQualityLongestEdge(mediaQualityPresetFromName(name)), edge);
    }
};

QTEST_GUILESS_MAIN(TstImageSendPreparation)
#include "tst_image_send_preparation.moc"
