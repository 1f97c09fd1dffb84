/*
 * Checks how attachment and voice bytes are judged against their declared type: which type is
 * reported, whether a preview is allowed and which code a refusal carries. Small builders assemble
 * images, containers and audio headers in memory, so sizes and frame counts can sit exactly on a
 * limit. Each table row gives bytes, a declared type and an expected string; the test passes the
 * first two to the policy and flattens its result or exception into one string to compare.
 */
#include "core/attachments/attachment_content_policy.h"
#include "core/attachments/attachment_limits.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QtEndian>
#include <QtTest>

namespace {

// "ok:<mime>[:previewable]" or the refusal's code.
template<typename F>
QString outcome(F &&f)
{
    // The policy call has to happen inside f, within this try. The prefix tells the two exception
    // types apart, and a refusal without a code leaves the prefix alone.
    try {
        return QStringLiteral("ok:") + f();
    } catch (const AttachmentLimitException &error) {
        return QStringLiteral("limit:") + error.code().value_or(QString());
    } catch (const AttachmentContentException &error) {
        return QStringLiteral("content:") + error.code().value_or(QString());
    }
}

QByteArray encoded(const char *format, QSize size = QSize(3, 2))
{
    QImage image(size, QImage::Format_RGB32);
    // A new QImage holds uninitialised pixels; filling them keeps the encoded bytes the same from
    // run to run.
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    // qFatal ends the whole program, so a missing format plugin does not show up as a type
    // mismatch in some row.
    if (!writer.write(image))
        qFatal("cannot write %s: %s", format, qPrintable(writer.errorString()));
    return bytes;
}

quint32 crc32(const QByteArray &bytes)
{
    quint32 crc = 0xffffffffu;
    for (const char c : bytes) {
        crc ^= quint8(c);
        // One bit per turn, lowest first: 0u - 1u is all ones and lets the polynomial through,
        // while 0u - 0u is zero and leaves a plain shift.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

QByteArray be32(quint32 value)
{
    QByteArray bytes(4, '\0');
    // High byte first whatever the host's order: 8193 becomes 00 00 20 01.
    qToBigEndian(value, bytes.data());
    return bytes;
}

QByteArray le16(quint16 value)
{
    QByteArray bytes(2, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

QByteArray pngChunk(const QByteArray &type, const QByteArray &data)
{
    // The length counts the data alone, while the checksum covers type and data. The 13 data bytes
    // of IHDR therefore make a 25-byte chunk.
    return be32(quint32(data.size())) + type + data + be32(crc32(type + data));
}

// A PNG whose header claims `width` x `height`: only the header is read, so
// no pixels need to be there.
QByteArray pngHeaderOnly(quint32 width, quint32 height)
{
    const QByteArray ihdr = be32(width) + be32(height) + QByteArray("\x08\x02\x00\x00\x00", 5);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", QByteArray("\x78\x9c", 2))
        + pngChunk("IEND", QByteArray());
}

// A GIF of `frames` frames of `width` x `height` (frame data of one pixel:
// the header and frame count are all that is read).
QByteArray gif(int frames, quint16 width, quint16 height)
{
    QByteArray bytes("GIF89a");
    bytes += le16(width) + le16(height) + QByteArray("\x80\x00\x00", 3) + QByteArray("\xff\xff\xff\x00\x00\x00", 6);
    bytes += QByteArray("\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    for (int i = 0; i < frames; ++i) {
        bytes += QByteArray("\x21\xf9\x04\x00\x0a\x00\x00\x00", 8);
        // Each frame claims the full size but takes 23 bytes in all, so 100 frames of 1,000 square
        // claim 100,000,000 pixels in 2,300 bytes.
        bytes += QByteArray("\x2c\x00\x00\x00\x00", 5) + le16(width) + le16(height) + QByteArray(1, '\0');
        bytes += QByteArray("\x02\x02\x44\x01\x00", 5);
    }
    return bytes + ";";
}

QByteArray ftyp(const QByteArray &brand)
{
    // The literal is split because an f right after \x18 would be read as part of the escape. 0x18
    // is 24 bytes, 8 + 4 + 4 + 4 + 4, which holds only for a four-character brand; hence the two
    // spaces in "qt  ".
    return QByteArray("\x00\x00\x00\x18" "ftyp", 8) + brand + QByteArray("\x00\x00\x02\x00", 4) + brand + "mp41"
        + QByteArray(64, '\0');
}

QByteArray ebml(const QByteArray &docType)
{
    return QByteArray("\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x84", 12) + docType + QByteArray(200, '\0');
}

} // namespace

class TstAttachmentContentPolicy : public QObject
{
    Q_OBJECT

private slots:
    void inspectAttachment_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("declared");
        QTest::addColumn<QString>("result");
        const QByteArray png = encoded("png");
        // The declared type is matched without regard to case and reported in lower case.
        QTest::newRow("png") << png << "IMAGE/PNG" << "ok:image/png:previewable";
        QTest::newRow("jpeg") << encoded("jpeg") << "image/jpeg" << "ok:image/jpeg:previewable";
        QTest::newRow("webp") << encoded("webp") << "image/webp" << "ok:image/webp:previewable";
        QTest::newRow("gif") << gif(1, 4, 4) << "image/gif" << "ok:image/gif:previewable";
        QTest::newRow("png as jpeg") << png << "image/jpeg" << "content:image_type_mismatch";
        QTest::newRow("jpeg as png") << encoded("jpeg") << "image/png" << "content:image_type_mismatch";
        // Truthful declarations do not help bmp and heic: both are refused as a mismatch.
        QTest::newRow("bmp as bmp") << encoded("bmp") << "image/bmp" << "content:image_type_mismatch";
        QTest::newRow("heic as heic") << ftyp("heic") << "image/heic" << "content:image_type_mismatch";
        QTest::newRow("text as png") << QByteArray("not an image") << "image/png" << "content:image_type_mismatch";
        // Eight bytes are enough to recognise a PNG, so this row gets past the type check and
        // fails for want of a size.
        QTest::newRow("png signature, no header") << png.left(8) << "image/png" << "content:image_dimensions_rejected";
        // This is 67,108,864 pixels in one image and is refused, while 80 GIF frames totalling
        // 80,000,000 pass below; a single cap on total pixels could not give both results.
        QTest::newRow("8,192 square png") << pngHeaderOnly(8192, 8192) << "image/png" << "content:image_expansion_rejected";
        QTest::newRow("6,000 square png") << pngHeaderOnly(6000, 6000) << "image/png" << "ok:image/png:previewable";
        // Only 8,193 pixels in all, so the side length is what gets refused.
        QTest::newRow("8,193 wide png") << pngHeaderOnly(8193, 1) << "image/png" << "content:image_dimensions_rejected";
        QTest::newRow("120 frames") << gif(120, 10, 10) << "image/gif" << "ok:image/gif:previewable";
        // At 12,100 pixels in total, it is the frame count that is refused; 120 is the last
        // accepted.
        QTest::newRow("121 frames") << gif(121, 10, 10) << "image/gif" << "content:image_dimensions_rejected";
        QTest::newRow("80 frames of 1,000 square") << gif(80, 1000, 1000) << "image/gif" << "ok:image/gif:previewable";
        QTest::newRow("100 frames of 1,000 square") << gif(100, 1000, 1000) << "image/gif"
                                                    << "content:image_expansion_rejected";

        // The type found in the bytes replaces the declared one when the two are close: mp4 and
        // quicktime may each be declared as the other, and matroska as webm. Webm declared as mp4
        // is refused.
        QTest::newRow("mp4 as quicktime") << ftyp("isom") << "video/quicktime" << "ok:video/mp4:previewable";
        QTest::newRow("quicktime as mp4") << ftyp("qt  ") << "video/mp4" << "ok:video/quicktime:previewable";
        QTest::newRow("webm") << ebml("webm") << "video/webm" << "ok:video/webm:previewable";
        QTest::newRow("matroska as webm") << ebml("matroska") << "video/webm" << "ok:video/x-matroska:previewable";
        QTest::newRow("webm as mp4") << ebml("webm") << "video/mp4" << "content:video_type_mismatch";
        QTest::newRow("avi") << QByteArray("RIFF\x10\x00\x00\x00" "AVI LIST", 16) << "video/x-msvideo"
                             << "content:video_type_mismatch";
        // The brand fills bytes 8 to 11, so cutting at 11 bytes leaves it one character short.
        QTest::newRow("mp4, 11 bytes") << ftyp("isom").left(11) << "video/mp4" << "content:video_type_mismatch";

        // In these rows the bytes are not held against the declared type, and no preview is
        // offered.
        QTest::newRow("audio passes") << QByteArray("ID3 not checked") << "audio/mpeg" << "ok:audio/mpeg";
        QTest::newRow("document passes") << QByteArray("%PDF") << " Application/PDF " << "ok:application/pdf";
        QTest::newRow("bad type") << QByteArray("x") << "text/plain; charset=utf-8" << "limit:invalid_mime";
        QTest::newRow("empty") << QByteArray() << "text/plain" << "limit:invalid_plaintext_size";
        QTest::newRow("16 MiB") << QByteArray(16777216, 'x') << "application/octet-stream"
                                << "ok:application/octet-stream";
        QTest::newRow("16 MiB and a byte") << QByteArray(16777217, 'x') << "application/octet-stream"
                                           << "limit:invalid_plaintext_size";
    }
    void inspectAttachment()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, declared);
        QFETCH(QString, result);
        QCOMPARE(outcome([&] {
                     const AttachmentContentInspection found = AttachmentContentPolicy::inspectAttachment(bytes, declared);
                     return found.mime + (found.previewable ? QStringLiteral(":previewable") : QString());
                 }),
                 result);
    }

    void inspectVoice_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("declared");
        QTest::addColumn<QString>("result");
        // OpusHead starts at offset 28 here, well inside the searched range; in lateOpus the 4 +
        // 124 bytes before it push it to offset 128, the first one outside.
        const QByteArray opus = QByteArray("OggS\x00\x02", 6) + QByteArray(22, '\0') + "OpusHead" + QByteArray(60, '\1');
        const QByteArray vorbis = QByteArray("OggS\x00\x02", 6) + QByteArray(22, '\0') + "\x01vorbis" + QByteArray(60, '\1');
        // "OpusHead" beyond the first 128 bytes does not count.
        const QByteArray lateOpus = QByteArray("OggS") + QByteArray(124, '\0') + "OpusHead";
        const QByteArray adts("\xff\xf1\x50\x80\x02\x1f\xfc", 7);
        const QByteArray mp3("\xff\xfb\x90\x64\x00", 5);
        QTest::newRow("opus as ogg") << opus << "audio/ogg" << "ok:audio/opus";
        QTest::newRow("opus as opus") << opus << "audio/opus" << "ok:audio/opus";
        QTest::newRow("vorbis as opus") << vorbis << "audio/opus" << "ok:audio/ogg";
        QTest::newRow("opus head too late") << lateOpus << "audio/ogg" << "ok:audio/ogg";
        QTest::newRow("amr as 3gpp") << QByteArray("#!AMR\n\x3c", 7) << "audio/3gpp" << "ok:audio/amr";
        QTest::newRow("wav") << QByteArray("RIFF\x24\x00\x00\x00WAVEfmt ", 16) << "audio/wav" << "ok:audio/wav";
        // An MP4 container may be declared as aac, but not the reverse: ADTS data declared as
        // audio/mp4 is refused below.
        QTest::newRow("mp4 audio as aac") << ftyp("M4A ") << "audio/aac" << "ok:audio/mp4";
        QTest::newRow("mp4 audio as m4a") << ftyp("M4A ") << "audio/m4a" << "ok:audio/mp4";
        QTest::newRow("adts as aac") << adts << "audio/aac" << "ok:audio/aac";
        QTest::newRow("adts as mp4") << adts << "audio/mp4" << "content:voice_type_mismatch";
        QTest::newRow("mp4 as ogg") << ftyp("M4A ") << "audio/ogg" << "content:voice_type_mismatch";
        QTest::newRow("mp3") << mp3 << "audio/mpeg" << "content:voice_type_mismatch";
        QTest::newRow("opus as wav") << opus << "audio/wav" << "content:voice_type_mismatch";
        // A well-formed type outside audio gets a content code; one without a slash fails as a
        // limit error in the next row.
        QTest::newRow("video type") << ftyp("M4A ") << "video/mp4" << "content:invalid_voice_mime";
        QTest::newRow("bad type") << opus << "audio" << "limit:invalid_mime";
        QTest::newRow("empty") << QByteArray() << "audio/ogg" << "limit:invalid_voice_size";
        // Subtracting the 96 bytes of opus makes the total land exactly on the limit: 563,104
        // zeros here, one more in the next row.
        QTest::newRow("563,200 bytes") << opus + QByteArray(563200 - opus.size(), '\0') << "audio/ogg" << "ok:audio/opus";
        QTest::newRow("563,201 bytes") << opus + QByteArray(563201 - opus.size(), '\0') << "audio/ogg"
                                       << "limit:invalid_voice_size";
    }
    void inspectVoice()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, declared);
        QFETCH(QString, result);
        QCOMPARE(outcome([&] { return AttachmentContentPolicy::inspectVoice(bytes, declared); }), result);
    }

    // The webm marker counts only in the first 4,096 bytes.
    void webmMarkerWindow()
    {
        QByteArray late = ebml("matroska");
        // Padding to 4,092 bytes puts the marker at offsets 4092 to 4095, the last four of the
        // window.
        late.resize(4092, '\0');
        late += "WebM";
        QCOMPARE(AttachmentContentPolicy::detectVideoType(late), std::optional<QString>(QStringLiteral("video/webm")));
        // One more byte moves the marker's end to offset 4096, just outside. Inserting at 10
        // leaves the leading signature in place, so the data is still taken for Matroska.
        late.insert(10, '\0');
        QCOMPARE(AttachmentContentPolicy::detectVideoType(late), std::optional<QString>(QStringLiteral("video/x-matroska")));
    }
};

QTEST_MAIN(TstAttachmentContentPolicy)
#include "tst_attachment_content_policy.moc"
