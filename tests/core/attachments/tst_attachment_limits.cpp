/*
 * Exercises the checks AttachmentLimits puts on attachment data: bounded file reads, MIME types,
 * display names, SHA-256 texts, Base64 transfer fields and the retry window. Qt Test calls a _data
 * slot to build a table, then runs the slot of the same name once per row. Refusals arrive as
 * exceptions, which outcome() and coded() turn into strings, so one column can hold either an
 * accepted result or a refusal's code. Many rows sit just inside and just outside a limit, so
 * changing a limit means changing the lengths built here too.
 */
#include "core/attachments/attachment_limits.h"
#include "core/errors.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// "ok", the refusal's code, or "state" for a StateError.
QString outcome(const QString &path, qint64 maximum, std::optional<qint64> expected, QByteArray *read = nullptr)
{
    // An exception of another type is not caught and fails the running test, so it cannot pass for
    // a refusal. A refusal without a code gives an empty string, which matches no row.
    try {
        const QByteArray bytes = AttachmentLimits::readFileBoundedSync(path, maximum, expected);
        // Written only after the read has returned; on a refusal the caller's buffer keeps what it
        // held.
        if (read)
            *read = bytes;
        return QStringLiteral("ok");
    } catch (const AttachmentLimitException &error) {
        return error.code().value_or(QString());
    } catch (const StateError &) {
        return QStringLiteral("state");
    }
}

// "ok:<result>" or the refusal's code.
template<typename F>
QString coded(F &&f)
{
    // The prefix keeps accepted values apart from refusals: a value reading "invalid_mime" would
    // come out as "ok:invalid_mime".
    try {
        return QStringLiteral("ok:") + f();
    } catch (const AttachmentLimitException &error) {
        return error.code().value_or(QString());
    }
}

QString b64(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

// The canonical text with its last data character moved on by one: the same
// length and alphabet, but non-zero unused bits (or other bytes).
QString withUnusedBits(const QString &text)
{
    QString changed = text;
    // Steps back over the padding. "cc" encodes to "Y2M=": 4 - 1 - 1 gives index 2, and 'M' (12,
    // 001100) becomes 'N' (13, 001101), so the two low bits that carry no data are no longer zero.
    const qsizetype last = changed.size() - 1 - changed.count(QLatin1Char('='));
    // Moves to the next character code, not the next Base64 value. After 'Z', 'z' or '9' that
    // leaves the alphabet ('Z' gives '['), and a row would then test the alphabet check instead;
    // the inputs used here end in other letters.
    changed[last] = QChar(changed.at(last).unicode() + 1);
    return changed;
}

} // namespace

class AttachmentLimitsTest : public QObject
{
    Q_OBJECT

private slots:
    // The "file" rows read the 11 bytes of "hello world": an expected 11 passes, 12 does not, and
    // a maximum of 10 is one byte short.
    void boundedRead_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<qint64>("maximum");
        QTest::addColumn<qint64>("expected"); // 0: none
        QTest::addColumn<QString>("result");
        QTest::newRow("plain file") << "file" << qint64(100) << qint64(0) << "ok";
        QTest::newRow("expected length") << "file" << qint64(100) << qint64(11) << "ok";
        QTest::newRow("other length") << "file" << qint64(100) << qint64(12) << "file_size_rejected";
        QTest::newRow("over the maximum") << "file" << qint64(10) << qint64(0) << "file_size_rejected";
        QTest::newRow("bad maximum") << "file" << qint64(0) << qint64(0) << "invalid_file_read_limit";
        // The file is also longer than 5 bytes, yet the code is the one for the limits: an
        // expected length above the maximum can never be met.
        QTest::newRow("expected over maximum") << "file" << qint64(5) << qint64(11) << "invalid_file_read_limit";
        QTest::newRow("empty file") << "empty" << qint64(100) << qint64(0) << "file_size_rejected";
        QTest::newRow("missing") << "missing" << qint64(100) << qint64(0) << "state";
        // The link leads to the same 11 bytes that pass as a plain file, so the refusal comes from
        // the link itself.
        QTest::newRow("link to a file") << "link" << qint64(100) << qint64(0) << "state";
        // A plain blocking open of a pipe waits for a writer, and there is none here, so a reader
        // that opened it that way would hang instead of failing.
        QTest::newRow("pipe") << "fifo" << qint64(100) << qint64(0) << "state";
        QTest::newRow("directory") << "directory" << qint64(100) << qint64(0) << "state";
    }

    void boundedRead()
    {
        QFETCH(QString, kind);
        QFETCH(qint64, maximum);
        QFETCH(qint64, expected);
        QFETCH(QString, result);
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("target"));
        QFile file(dir.filePath(QStringLiteral("plain")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("hello world");
        // Closing flushes the bytes; the copy and the link below reach the file by name and could
        // otherwise find it empty.
        file.close();
        // The kind "missing" matches no branch, so its target never exists.
        if (kind == QLatin1String("file"))
            QVERIFY(QFile::copy(file.fileName(), target));
        else if (kind == QLatin1String("empty"))
            QVERIFY(QFile(target).open(QIODevice::WriteOnly));
        else if (kind == QLatin1String("link"))
            QCOMPARE(::symlink(qPrintable(file.fileName()), qPrintable(target)), 0);
        else if (kind == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(qPrintable(target), 0600), 0);
        else if (kind == QLatin1String("directory"))
            QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("target")));
        QByteArray read;
        const std::optional<qint64> expectedBytes = expected > 0 ? std::optional<qint64>(expected) : std::nullopt;
        QCOMPARE(outcome(target, maximum, expectedBytes, &read), result);
        if (result == QLatin1String("ok"))
            QCOMPARE(read, QByteArray("hello world"));
    }

    void mime_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("result");
        // Accepted types come back trimmed and in lower case, so callers need the returned text,
        // not the one they passed in.
        QTest::newRow("upper case") << "IMAGE/PNG" << "ok:image/png";
        QTest::newRow("trimmed") << "  video/mp4\n" << "ok:video/mp4";
        QTest::newRow("symbols") << "application/vnd.ms-excel+xml" << "ok:application/vnd.ms-excel+xml";
        QTest::newRow("parameters") << "text/plain; charset=utf-8" << "invalid_mime";
        QTest::newRow("no slash") << "image" << "invalid_mime";
        QTest::newRow("two slashes") << "image/png/x" << "invalid_mime";
        QTest::newRow("empty subtype") << "image/" << "invalid_mime";
        QTest::newRow("leading symbol") << "+image/png" << "invalid_mime";
        QTest::newRow("inner space") << "image /png" << "invalid_mime";
        QTest::newRow("non-ascii") << QStringLiteral("image/p\u00e9g") << "invalid_mime";
        QTest::newRow("empty") << "" << "invalid_mime";
        QTest::newRow("absent") << QString() << "invalid_mime";
        // "a/" and 125 letters make 127 bytes, the longest type accepted; one letter more is
        // refused.
        QTest::newRow("127 bytes") << "a/" + QString(125, QLatin1Char('b')) << "ok:a/" + QString(125, QLatin1Char('b'));
        QTest::newRow("128 bytes") << "a/" + QString(126, QLatin1Char('b')) << "invalid_mime";
    }
    void mime()
    {
        QFETCH(QString, type);
        QFETCH(QString, result);
        // A null QString stands for no type at all, which is a different input from the present
        // but empty one.
        const std::optional<QString> given = type.isNull() ? std::nullopt : std::optional<QString>(type);
        QCOMPARE(coded([&] { return AttachmentLimits::requireMime(given); }), result);
    }

    void displayFilename_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("result");
        // Shows that the limit counts UTF-8 bytes: 120 of these letters take 240 bytes and pass,
        // 121 take 242 and fail, although 240 one-byte letters pass.
        const QString e = QStringLiteral("\u00e9"); // two UTF-8 bytes
        QTest::newRow("plain") << " report.pdf " << "ok:report.pdf";
        // Separators and ".." come back unchanged, so an accepted name is text for display and is
        // not checked as a path.
        QTest::newRow("path characters") << "../a/b\\c.txt" << "ok:../a/b\\c.txt";
        QTest::newRow("240 bytes") << QString(240, QLatin1Char('n')) << "ok:" + QString(240, QLatin1Char('n'));
        QTest::newRow("241 bytes") << QString(241, QLatin1Char('n')) << "invalid_display_filename";
        QTest::newRow("240 bytes, two-byte letters") << e.repeated(120) << "ok:" + e.repeated(120);
        QTest::newRow("242 bytes, two-byte letters") << e.repeated(121) << "invalid_display_filename";
        QTest::newRow("tab inside") << "a\tb" << "invalid_display_filename";
        // The literal is split because \x takes in every hex digit that follows: "\x7fb" would be
        // a single escape.
        QTest::newRow("delete inside") << "a\x7f" "b" << "invalid_display_filename";
        QTest::newRow("blank") << " \t " << "invalid_display_filename";
        QTest::newRow("absent") << QString() << "invalid_display_filename";
    }
    void displayFilename()
    {
        QFETCH(QString, name);
        QFETCH(QString, result);
        const std::optional<QString> given = name.isNull() ? std::nullopt : std::optional<QString>(name);
        QCOMPARE(coded([&] { return AttachmentLimits::requireDisplayFilename(given); }), result);
    }

    void sha256_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("result");
        // Mostly letters, so that toUpper() really changes the text in the upper-case row.
        const QString digest = QString(63, QLatin1Char('a')) + QLatin1Char('0');
        QTest::newRow("lower case") << digest << "ok:" + digest;
        QTest::newRow("upper case, trimmed") << " " + digest.toUpper() + " " << "ok:" + digest;
        QTest::newRow("63 digits") << digest.left(63) << "invalid_attachment_hash";
        QTest::newRow("65 digits") << digest + "0" << "invalid_attachment_hash";
        QTest::newRow("not hex") << QString(64, QLatin1Char('g')) << "invalid_attachment_hash";
        QTest::newRow("absent") << QString() << "invalid_attachment_hash";
    }
    void sha256()
    {
        QFETCH(QString, text);
        QFETCH(QString, result);
        const std::optional<QString> given = text.isNull() ? std::nullopt : std::optional<QString>(text);
        QCOMPARE(coded([&] { return AttachmentLimits::requireSha256(given); }), result);
    }

    // The transfer fields: a length and alphabet check first, then the
    // decoded size, then the canonical form.
    void decoders_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("bytes"); // decoded size when accepted, else -1
        QTest::addColumn<QString>("code");
        const QByteArray key(32, '\x11');
        QTest::newRow("key") << "key" << b64(key) << 32 << "";
        QTest::newRow("key, trimmed") << "key" << " " + b64(key) + "\n" << 32 << "";
        QTest::newRow("key, unused bits") << "key" << withUnusedBits(b64(key)) << -1 << "invalid_attachment_key";
        QTest::newRow("key, 43 characters") << "key" << b64(key).left(43) << -1 << "invalid_attachment_key";
        // 32 bytes encode to 44 characters with one pad, but 33 bytes (no pad) and 31 bytes (two
        // pads) also give 44. Only the decoded size tells these two rows from a real key.
        QTest::newRow("key, 33 bytes") << "key" << b64(QByteArray(33, 'k')) << -1 << "invalid_attachment_key";
        QTest::newRow("key, 31 bytes") << "key" << b64(QByteArray(31, 'k')) << -1 << "invalid_attachment_key";
        // Bytes of 0xfb encode to a repeated "+/v7", which guarantees a '+' to replace; the length
        // stays right and only the alphabet is wrong.
        QTest::newRow("key, url-safe") << "key" << b64(QByteArray(32, '\xfb')).replace('+', '-') << -1
                                       << "invalid_attachment_key";

        const QString fullChunk = b64(QByteArray(49152, 'c'));
        // 49,152 / 3 * 4 = 65,536, with no padding. Three bytes more add one group of four, hence
        // the 65,540 characters refused below.
        QCOMPARE(fullChunk.size(), 65536);
        QTest::newRow("chunk, 65,536 characters") << "chunk" << fullChunk << 49152 << "";
        QTest::newRow("chunk, one byte") << "chunk" << b64("c") << 1 << "";
        QTest::newRow("chunk, 65,540 characters") << "chunk" << b64(QByteArray(49155, 'c')) << -1 << "invalid_encoded_chunk";
        QTest::newRow("chunk, empty") << "chunk" << "" << -1 << "invalid_encoded_chunk";
        QTest::newRow("chunk, line break") << "chunk" << "Y2Nj\nY2Nj" << -1 << "invalid_encoded_chunk";
        QTest::newRow("chunk, no padding") << "chunk" << "Y2M" << -1 << "invalid_encoded_chunk";
        QTest::newRow("chunk, three pads") << "chunk" << "Y===" << -1 << "invalid_encoded_chunk";
        QTest::newRow("chunk, inner pad") << "chunk" << "Y2==Y2Nj" << -1 << "invalid_encoded_chunk";
        // "Y2N=" passes the length and alphabet check. A chunk that is not canonical gets the size
        // code, while a voice text with the same flaw gets the encoding code, so callers cannot
        // treat the two fields alike.
        QTest::newRow("chunk, unused bits") << "chunk" << withUnusedBits(b64("cc")) << -1 << "invalid_chunk_size";

        const QString fullVoice = b64(QByteArray(563200, 'v'));
        QCOMPARE(fullVoice.size(), 750936);
        QTest::newRow("voice, 750,936 characters") << "voice" << fullVoice << 563200 << "";
        // 563,200 bytes fill 187,733 groups and one byte of the next, giving 187,734 * 4 = 750,936
        // characters. 563,201 bytes still fit that last group, so the text is no longer and only
        // the decoded size gives it away; 563,203 need another group, 750,940 characters, and fail
        // on the text.
        QTest::newRow("voice, one byte more") << "voice" << b64(QByteArray(563201, 'v')) << -1 << "invalid_voice_size";
        QTest::newRow("voice, over the text limit") << "voice" << b64(QByteArray(563203, 'v')) << -1
                                                    << "invalid_encoded_voice";
        QTest::newRow("voice, empty") << "voice" << "" << -1 << "invalid_encoded_voice";
        QTest::newRow("voice, unused bits") << "voice" << withUnusedBits(b64("vv")) << -1 << "invalid_encoded_voice";
        QTest::newRow("voice, bad alphabet") << "voice" << "dm9p_A==" << -1 << "invalid_encoded_voice";
    }
    void decoders()
    {
        QFETCH(QString, field);
        QFETCH(QString, text);
        QFETCH(int, bytes);
        QFETCH(QString, code);
        QByteArray decoded;
        // Stays empty when the text is accepted, which is what an empty code column expects.
        QString failure;
        try {
            if (field == QLatin1String("key"))
                decoded = AttachmentLimits::decodeAttachmentKey(text);
            else if (field == QLatin1String("chunk"))
                decoded = AttachmentLimits::decodeChunk(text);
            else
                decoded = AttachmentLimits::decodeVoice(text);
        } catch (const AttachmentLimitException &error) {
            failure = error.code().value_or(QString());
        }
        QCOMPARE(failure, code);
        if (bytes >= 0) {
            QCOMPARE(decoded.size(), bytes);
            // Encoding the bytes again must give back the trimmed input, so an accepted text is
            // the one canonical form of its bytes.
            QCOMPARE(QString::fromLatin1(decoded.toBase64()), text.trimmed());
        }
    }

    void retryWindow_data()
    {
        QTest::addColumn<qint64>("attempts");
        QTest::addColumn<qint64>("elapsedMicros"); // -2: no first attempt known
        QTest::addColumn<bool>("allowed");
        const qint64 day = Q_INT64_C(86400000000);
        QTest::newRow("5 attempts") << qint64(5) << qint64(0) << false;
        QTest::newRow("negative attempts") << qint64(-1) << qint64(0) << false;
        // With no first attempt known, the count alone decides: 4 passes and 5 does not.
        QTest::newRow("4 attempts, first unknown") << qint64(4) << qint64(-2) << true;
        QTest::newRow("5 attempts, first unknown") << qint64(5) << qint64(-2) << false;
        QTest::newRow("just now") << qint64(0) << qint64(0) << true;
        // The window includes its end: 86,400,000,000 microseconds pass, one more does not.
        QTest::newRow("exactly 24 hours") << qint64(1) << day << true;
        QTest::newRow("a microsecond later") << qint64(1) << day + 1 << false;
        // An elapsed time of -1 puts the first attempt one microsecond after now, which is why -2
        // marks an unknown one.
        QTest::newRow("first in the future") << qint64(1) << qint64(-1) << false;
    }
    void retryWindow()
    {
        QFETCH(qint64, attempts);
        QFETCH(qint64, elapsedMicros);
        QFETCH(bool, allowed);
        // A fixed moment keeps the rows independent of the clock.
        const Timestamp now = Timestamp::fromMicros(Q_INT64_C(1700000000000000), true);
        std::optional<Timestamp> first;
        if (elapsedMicros != -2) {
            // Taken in UTC: a first attempt in local time counts the same.
            first = Timestamp::fromMicros(now.micros() - elapsedMicros, false);
        }
        QCOMPARE(AttachmentLimits::mediaRetryAllowed(now, first, attempts), allowed);
    }
};

// The class is declared in a .cpp file, so its moc output has to be included after it.
QTEST_GUILESS_MAIN(AttachmentLimitsTest)
#include "tst_attachment_limits.moc"
