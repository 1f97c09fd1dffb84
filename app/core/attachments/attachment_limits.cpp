/*
 * Checks and normalises attachment fields, decodes base64 keys, chunks and voice notes, reads
 * files within a size limit and decides whether a media send may be retried. The text checks trim
 * first, judge the trimmed text and return that normalised text, so callers should keep the result
 * and not their input. The decoders test length and shape before decoding, and refusals leave
 * through reject with a code. Nothing is kept between calls apart from compiled patterns.
 */
#include "core/attachments/attachment_limits.h"

#include "core/bytes.h"
#include "platform/file_system.h"

#include <QRegularExpression>

namespace {

[[noreturn]] void reject(const char *code)
{
    throw AttachmentLimitException(QString::fromLatin1(code));
}

// The number of bytes a text of canonical shape decodes to.
qsizetype decodedSize(const QString &text)
{
    // The "==" test comes first because such a text also ends with a single "=". "QUJD" gives 4 /
    // 4 * 3 = 3 bytes and "QQ==" gives 3 - 2 = 1.
    const qsizetype padding = text.endsWith(QLatin1String("==")) ? 2 : text.endsWith(QLatin1Char('=')) ? 1 : 0;
    return text.size() / 4 * 3 - padding;
}

// Decodes a text of canonical shape; none when its bytes do not encode back
// to the same text (non-zero unused bits).
std::optional<QByteArray> decodeStrictly(const QString &text)
{
    try {
        return Bytes::fromBase64NonSecret(text);
    } catch (const FormatError &) {
        return std::nullopt;
    }
}

} // namespace

QString AttachmentLimits::requireMime(const std::optional<QString> &mime)
{
    static const QRegularExpression grammar(
        QStringLiteral("^[a-z0-9][a-z0-9!#$&^_.+-]*/[a-z0-9][a-z0-9!#$&^_.+-]*$"));
    const QString type = mime.value_or(QString()).trimmed().toLower();
    // A type with parameters such as "image/png; q=1" fails, because neither ";" nor a space is in
    // the grammar.
    if (type.isEmpty() || type.toUtf8().size() > kMaxMimeBytes || !grammar.match(type).hasMatch())
        reject("invalid_mime");
    return type;
}

QString AttachmentLimits::requireDisplayFilename(const std::optional<QString> &name)
{
    const QString trimmed = name.value_or(QString()).trimmed();
    // The limit counts UTF-8 bytes, not characters: "é" repeated 121 times is 242 bytes and is
    // refused.
    if (trimmed.isEmpty() || trimmed.toUtf8().size() > kMaxDisplayFilenameBytes)
        reject("invalid_display_filename");
    // Trimming clears white space at the ends only, so a tab or line break inside the name is
    // caught here.
    for (const QChar c : trimmed) {
        if (c.unicode() < 32 || c.unicode() == 127)
            reject("invalid_display_filename");
    }
    return trimmed;
}

bool AttachmentLimits::isCanonicalBase64Shape(const QString &text)
{
    static const QRegularExpression alphabet(QStringLiteral("^[A-Za-z0-9+/]*={0,2}$"));
    // Empty text passes, since 0 % 4 is 0, so callers check the length themselves. The shape also
    // admits "QR==", although its byte encodes back to "QQ==".
    return text.size() % 4 == 0 && alphabet.match(text).hasMatch();
}

QByteArray AttachmentLimits::decodeAttachmentKey(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.size() != kAttachmentKeyChars || !isCanonicalBase64Shape(trimmed))
        reject("invalid_attachment_key");
    QByteArray key;
    try {
        // The secret codec: its time does not depend on the key.
        key = Bytes::fromBase64(trimmed);
    } catch (const FormatError &) {
        reject("invalid_attachment_key");
    }
    key.detach();
    // 44 characters hold 33 bytes without padding, 32 with "=" and 31 with "==", so the size still
    // has to be checked after decoding.
    if (key.size() != kAttachmentKeyBytes || Bytes::toBase64(key) != trimmed) {
        // Has to come before reject, which throws and leaves no later chance to wipe.
        Bytes::wipe(key);
        reject("invalid_attachment_key");
    }
    return key;
}

QString AttachmentLimits::requireSha256(const std::optional<QString> &hex)
{
    static const QRegularExpression digest(QStringLiteral("^[a-f0-9]{64}$"));
    const QString text = hex.value_or(QString()).trimmed().toLower();
    if (!digest.match(text).hasMatch())
        reject("invalid_attachment_hash");
    return text;
}

QByteArray AttachmentLimits::decodeChunk(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > kMaxChunkChars || !isCanonicalBase64Shape(trimmed))
        reject("invalid_encoded_chunk");
    // The longest text allowed, 65,536 characters, gives 65,536 / 4 * 3 = 49,152 bytes, exactly
    // the byte limit.
    const qsizetype size = decodedSize(trimmed);
    if (size < 1 || size > kMaxChunkBytes)
        reject("invalid_chunk_size");
    std::optional<QByteArray> bytes = decodeStrictly(trimmed);
    if (!bytes)
        reject("invalid_chunk_size");
    return std::move(*bytes);
}

QByteArray AttachmentLimits::decodeVoice(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > kMaxVoiceChars || !isCanonicalBase64Shape(trimmed))
        reject("invalid_encoded_voice");
    // 750,936 characters stand for 563,202 bytes less padding, so a text of full length fits the
    // limit of 563,200 only when it ends in "==".
    const qsizetype size = decodedSize(trimmed);
    if (size < 1 || size > kMaxVoiceBytes)
        reject("invalid_voice_size");
    std::optional<QByteArray> bytes = decodeStrictly(trimmed);
    if (!bytes)
        reject("invalid_encoded_voice");
    return std::move(*bytes);
}


QByteArray AttachmentLimits::readFileBoundedSync(const QString &path, qint64 maximumBytes,
                                                 std::optional<qint64> expectedBytes)
{
    if (maximumBytes < 1 || (expectedBytes && (*expectedBytes < 1 || *expectedBytes > maximumBytes)))
        throw AttachmentLimitException(QStringLiteral("invalid_file_read_limit"));
    // Never follows a link in the file's place and never waits on a pipe.
    FileSystem::ReadableFile file = FileSystem::openFileNoFollow(path);
    switch (file.status()) {
    case FileSystem::ReadableFile::Status::Opened:
        break;
    case FileSystem::ReadableFile::Status::Missing:
        throw StateError(QStringLiteral("Cannot open file: the file does not exist"));
    case FileSystem::ReadableFile::Status::Link:
        throw StateError(QStringLiteral("Cannot open file: a link is in its place"));
    case FileSystem::ReadableFile::Status::NotPlainFile:
        throw StateError(QStringLiteral("Cannot open file: not a plain file"));
    }
    const qint64 length = file.size();
    if (length < 1 || length > maximumBytes || (expectedBytes && length != *expectedBytes))
        throw AttachmentLimitException(QStringLiteral("file_size_rejected"));
    std::optional<QByteArray> collected = file.readAll(maximumBytes);
    if (!collected)
        throw AttachmentLimitException(QStringLiteral("file_size_rejected"));
    // With a maximum of 200, a file that grows from 100 to 120 bytes during the read passes
    // readAll and is refused here.
    if (collected->size() != length || (expectedBytes && collected->size() != *expectedBytes)) {
        Bytes::wipe(*collected);
        throw AttachmentLimitException(QStringLiteral("file_size_changed"));
    }
    return std::move(*collected);
}

QCoro::Task<QByteArray> AttachmentLimits::readFileBounded(QString path, qint64 maximumBytes,
                                                          std::optional<qint64> expectedBytes)
{
    // Nothing is awaited, so the read runs to its end on the calling thread. The path is taken by
    // value so that it lives in the coroutine frame.
    co_return readFileBoundedSync(path, maximumBytes, expectedBytes);
}

bool AttachmentLimits::mediaRetryAllowed(const Timestamp &now, const std::optional<Timestamp> &firstAttempt, qint64 attempts)
{
    if (attempts < 0 || attempts > kMaxMediaRetryAttempts)
        return false;
    // Without a known first attempt there is no window to measure, and the count alone decides.
    if (!firstAttempt)
        return true;
    const qint64 elapsed = now.toUtc().micros() - firstAttempt->toUtc().micros();
    return elapsed >= 0 && elapsed <= kMediaRetryWindowMicroseconds;
}
