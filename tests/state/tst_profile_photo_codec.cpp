/*
 * Builds images in memory, encodes them with Qt's writers and feeds them to the photo normalizer,
 * then decodes the result and probes it. Inputs are flat colour blocks, so a wrong crop or a
 * missed turn shows as a wrong colour near a corner. Rejected inputs are told apart by the message
 * of the FormatError they raise. The last test takes the same normalizer through real files: it
 * copies photos into a temporary documents folder and expects file names derived from the
 * normalized bytes.
 */
#include "core/bytes.h"
#include "core/errors.h"
#include "state/profile_photo_codec.h"
#include "support/test_support.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

using TestSupport::await;

namespace {

QByteArray encode(const QImage &image, const char *format)
{
    // With no array of its own given, QBuffer writes to an internal one, which data() returns. A
    // format without a writer plugin leaves it empty and normalize refuses that, so the webp row
    // needs Qt's webp plugin.
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.write(image);
    return buffer.data();
}

// Left part, middle and right part in three colours (at a quarter, half
// and quarter of the width).
QImage bands(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int x = 0; x < width; ++x) {
        // For a width of 1024, red covers x 0 to 255, green 256 to 767 and blue 768 to 1023. Green
        // is then exactly the centred square of a 1024 x 512 image.
        const QRgb colour = x < width / 4 ? qRgb(255, 0, 0) : x < width * 3 / 4 ? qRgb(0, 255, 0) : qRgb(0, 0, 255);
        for (int y = 0; y < height; ++y)
            image.setPixel(x, y, colour);
    }
    return image;
}

QImage halves(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int x = 0; x < width; ++x) {
        for (int y = 0; y < height; ++y)
            image.setPixel(x, y, x < width / 2 ? qRgb(255, 0, 0) : qRgb(0, 0, 255));
    }
    return image;
}

// A JPEG whose EXIF block says "turn by 90 degrees clockwise to show".
QByteArray withOrientation(const QByteArray &jpeg, quint16 orientation)
{
    // A big-endian TIFF header: byte order, the magic number 42 and the offset 8 of the first
    // directory. The explicit length is needed because the literal contains zero bytes.
    QByteArray tiff("MM\0\x2a\0\0\0\x08", 8);
    // One directory entry: count 1, tag 0x0112 (orientation), type 3 (16-bit), one value. The
    // value sits at the front of its four-byte field, and the last four zeros say that no further
    // directory follows.
    const char ifd[] = {0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, char(orientation), 0, 0, 0, 0, 0, 0};
    tiff.append(ifd, sizeof ifd);
    QByteArray app1("\xff\xe1", 2);
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    // A JPEG segment length counts its own two bytes but not the marker. Here that is 6 + 8 + 18
    // bytes of payload plus 2, so 34.
    quint16 length = qToBigEndian<quint16>(quint16(payload.size() + 2));
    app1.append(reinterpret_cast<const char *>(&length), 2);
    app1.append(payload);
    // After the start of image and the JFIF block.
    const int app0Length = (quint8(jpeg[4]) << 8) | quint8(jpeg[5]);
    // Offset 4 is where the length field of the first segment starts, and the length counts from
    // there. A JFIF block of length 16 gives 20, the first byte behind it. This relies on the
    // writer putting that block directly after the start marker.
    const int at = 4 + app0Length;
    return jpeg.left(at) + app1 + jpeg.mid(at);
}

QImage decoded(const QByteArray &jpeg)
{
    QBuffer buffer;
    buffer.setData(jpeg);
    QImageReader reader(&buffer, "jpeg");
    return reader.read();
}

// JPEG is lossy, so colours are compared per channel with some slack. Pure red, green and blue
// differ by 255 in two channels, so 40 cannot confuse them.
bool near(QRgb a, QRgb b)
{
    return qAbs(qRed(a) - qRed(b)) < 40 && qAbs(qGreen(a) - qGreen(b)) < 40 && qAbs(qBlue(a) - qBlue(b)) < 40;
}

// Only FormatError is turned into text; another exception type escapes and fails the test. An
// accepted input gives a word that matches none of the expected messages.
QString refusal(const QByteArray &bytes)
{
    try {
        ProfilePhotoCodec::normalize(bytes);
    } catch (const FormatError &error) {
        return error.message();
    }
    return QStringLiteral("accepted");
}

} // namespace

class TstProfilePhotoCodec : public QObject
{
    Q_OBJECT

private slots:
    // Whatever comes in, one form goes out: a 256 x 256 JPEG of at most 64
    // KiB with no EXIF block, ICC profile or text.
    void normalizesToOneForm_data()
    {
        QTest::addColumn<QByteArray>("input");
        QImage tagged = bands(300, 200);
        tagged.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
        tagged.setText(QStringLiteral("Comment"), QStringLiteral("taken at home"));
        // One bit per pixel keeps this image at about 3 MB in memory although it has 25 million
        // pixels.
        QImage mono(5000, 5000, QImage::Format_Mono);
        mono.fill(1);
        QTest::newRow("1 x 1 png") << encode(QImage(1, 1, QImage::Format_ARGB32), "png");
        QTest::newRow("wide jpeg") << encode(bands(1200, 300), "jpeg");
        QTest::newRow("png with icc and text") << encode(tagged, "png");
        QTest::newRow("jpeg with exif") << withOrientation(encode(halves(200, 100), "jpeg"), 6);
        QTest::newRow("webp") << encode(bands(400, 400), "webp");
        QTest::newRow("25,000,000 pixels") << encode(mono, "png");
    }
    void normalizesToOneForm()
    {
        QFETCH(QByteArray, input);
        const QByteArray jpeg = ProfilePhotoCodec::normalize(input);
        QVERIFY(jpeg.size() <= 65536);
        QBuffer buffer;
        buffer.setData(jpeg);
        // No format is passed, so the reader has to recognise the JPEG from its bytes.
        QImageReader reader(&buffer);
        QCOMPARE(reader.format(), QByteArray("jpeg"));
        QVERIFY(reader.textKeys().isEmpty());
        const QImage image = reader.read();
        QCOMPARE(image.size(), QSize(256, 256));
        QVERIFY(!image.colorSpace().isValid());
        // These words open the EXIF and ICC segments, so their absence is checked in the raw bytes
        // as well as through the reader.
        QVERIFY(!jpeg.contains("Exif"));
        QVERIFY(!jpeg.contains("ICC_PROFILE"));
    }

    // The centred square of the shorter side, after the EXIF orientation.
    void cropsTheCentreAfterTurning_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QRgb>("topLeft");
        QTest::addColumn<QRgb>("topRight");
        QTest::addColumn<QRgb>("bottomLeft");
        const QRgb red = qRgb(255, 0, 0), green = qRgb(0, 255, 0), blue = qRgb(0, 0, 255);
        QTest::newRow("wide: the middle band") << encode(bands(1024, 512), "png") << green << green << green;
        // The crop keeps rows 256 to 767 at the full width of 512 and halves them. Probe x 8 comes
        // from about 16, which is red, and 247 from about 494, which is blue.
        QTest::newRow("tall: the middle rows") << encode(bands(512, 1024), "png") << red << blue << red;
        QTest::newRow("halves, as stored") << encode(halves(200, 100), "jpeg") << red << blue << red;
        // Orientation 6 moves the left edge to the top: 200 x 100 becomes 100 x 200 with red above
        // blue.
        QTest::newRow("halves, turned clockwise")
            << withOrientation(encode(halves(200, 100), "jpeg"), 6) << red << red << blue;
    }
    void cropsTheCentreAfterTurning()
    {
        QFETCH(QByteArray, input);
        QFETCH(QRgb, topLeft);
        QFETCH(QRgb, topRight);
        QFETCH(QRgb, bottomLeft);
        const QImage image = decoded(ProfilePhotoCodec::normalize(input));
        // The probes stay 8 pixels away from the edges, clear of effects at the border.
        QVERIFY(near(image.pixel(8, 8), topLeft));
        QVERIFY(near(image.pixel(247, 8), topRight));
        QVERIFY(near(image.pixel(8, 247), bottomLeft));
    }

    void refuses_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("message");
        // 4901 x 5101 is 25,000,001, one pixel more than the largest image the other test accepts.
        QImage mono(4901, 5101, QImage::Format_Mono);
        mono.fill(0);
        const QByteArray png = encode(QImage(64, 64, QImage::Format_RGB32), "png");
        QTest::newRow("empty") << QByteArray() << "Profile photo is too large.";
        // These bytes are no image either, so the size message shows that the length is checked
        // before the content.
        QTest::newRow("above 16 MiB") << QByteArray(16 * 1024 * 1024 + 1, 'x') << "Profile photo is too large.";
        QTest::newRow("not an image") << QByteArray("just some text, no picture") << "Unsupported profile photo.";
        QTest::newRow("25,000,001 pixels") << encode(mono, "png") << "Unsupported profile photo.";
        QByteArray broken = png;
        // Skips the chunk type and inverts the first eight bytes of compressed data. The PNG
        // header before it stays intact, so the dimensions can still be read and the failure comes
        // with the pixels.
        const qsizetype pixels = broken.indexOf("IDAT") + 4;
        for (qsizetype i = pixels; i < pixels + 8; ++i)
            broken[i] = char(~broken[i]);
        QTest::newRow("pixels do not decode") << broken << "Invalid profile photo.";
    }
    void refuses()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, message);
        QCOMPARE(refusal(input), message);
    }

    // The own photo lands once under the digest of its JPEG; what cannot be
    // stored gives nothing.
    void copiesTheOwnPhotoByContent()
    {
        QTemporaryDir dir;
        const QString documents = QDir(dir.path()).filePath(QStringLiteral("documents"));
        const QString source = QDir(dir.path()).filePath(QStringLiteral("me.png"));
        QVERIFY(bands(600, 400).save(source));
        // The leading blank must be trimmed for the source to be found. The documents folder does
        // not exist yet, so the copy has to create it.
        const std::optional<QString> stored = await(copyProfilePhotoToAppStorage(QStringLiteral(" ") + source, documents));
        QVERIFY(stored);
        QFile file(*stored);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray jpeg = file.readAll();
        QCOMPARE(*stored, QDir(documents).filePath(QStringLiteral("profile/avatar-") + Bytes::sha256Hex(jpeg) + ".jpg"));
        QFile original(source);
        QVERIFY(original.open(QIODevice::ReadOnly));
        // The name is a digest of the output, so storing a photo once depends on normalize giving
        // the same bytes for the same input.
        QCOMPARE(jpeg, ProfilePhotoCodec::normalize(original.readAll()));
        // The same photo again: found, not written again.
        const QDateTime written = QFileInfo(*stored).lastModified();
        QCOMPARE(await(copyProfilePhotoToAppStorage(source, documents)), stored);
        QCOMPARE(QFileInfo(*stored).lastModified(), written);
        // Another photo: a second file; the first stays.
        const QString other = QDir(dir.path()).filePath(QStringLiteral("other.png"));
        QVERIFY(halves(300, 300).save(other));
        const std::optional<QString> second = await(copyProfilePhotoToAppStorage(other, documents));
        QVERIFY(second && *second != *stored);
        QVERIFY(QFile::exists(*stored));
        QCOMPARE(QDir(QDir(documents).filePath(QStringLiteral("profile"))).entryList(QDir::Files).size(), 2);

        QFile text(QDir(dir.path()).filePath(QStringLiteral("notes.png")));
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("no picture");
        text.close();
        QCOMPARE(await(copyProfilePhotoToAppStorage(text.fileName(), documents)), std::nullopt);
        QCOMPARE(await(copyProfilePhotoToAppStorage(QStringLiteral("  "), documents)), std::nullopt);
        QCOMPARE(await(copyProfilePhotoToAppStorage(QDir(dir.path()).filePath(QStringLiteral("gone.png")), documents)),
                 std::nullopt);
        // "profile" taken by a file: nothing stored.
        const QString blocked = QDir(dir.path()).filePath(QStringLiteral("blocked"));
        QVERIFY(QDir().mkpath(blocked));
        // An ordinary file under the folder's name keeps the folder from being created.
        QFile occupant(QDir(blocked).filePath(QStringLiteral("profile")));
        QVERIFY(occupant.open(QIODevice::WriteOnly));
        occupant.close();
        QCOMPARE(await(copyProfilePhotoToAppStorage(source, blocked)), std::nullopt);
        // No temporary file is left anywhere.
        QVERIFY(QDir(QDir(documents).filePath(QStringLiteral("profile"))).entryList({QStringLiteral("*.writing")}).isEmpty());
    }
};

QTEST_MAIN(TstProfilePhotoCodec)
#include "tst_profile_photo_codec.moc"
