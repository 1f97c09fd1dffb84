/*
 * Checks protocol identifiers and turns them into names for stored files. An identifier passes a
 * chain of refusals first and is then hashed to a hex key, while a file extension comes from a
 * fixed MIME table. The functions share no changing state, and refusals are thrown as
 * AttachmentStorageException with a code.
 */
#include "core/attachments/attachment_storage_policy.h"

#include "core/bytes.h"

#include <QHash>
#include <QRegularExpression>

namespace {

[[noreturn]] void invalid()
{
    throw AttachmentStorageException(QStringLiteral("invalid_identifier"));
}

} // namespace

QString AttachmentStoragePolicy::requireProtocolIdentifier(const QString &identifier)
{
    if (identifier.isEmpty() || identifier.trimmed() != identifier)
        invalid();
    // The limit counts UTF-8 bytes, not characters: 200 letters of two bytes each make 400 bytes
    // and are refused.
    const qsizetype utf8Length = identifier.toUtf8().size();
    if (utf8Length < 1 || utf8Length > 256)
        invalid();
    if (identifier == QLatin1String(".") || identifier == QLatin1String("..") || identifier.startsWith(QLatin1Char('.'))
        || identifier.endsWith(QLatin1Char('.')) || identifier.startsWith(QLatin1Char(' '))
        || identifier.endsWith(QLatin1Char(' '))) {
        invalid();
    }
    // Besides the ASCII separators, the colon and the percent sign, the table lists Unicode
    // characters that look like a slash or backslash, such as the fraction slash 0x2044.
    static const char16_t forbidden[] = {u'/', u'\\', u':', u'%', 0x2215, 0x2044, 0x29F8, 0xFF0F, 0xFE68, 0xFF3C};
    for (const char16_t c : forbidden) {
        if (identifier.contains(QChar(c)))
            invalid();
    }
    static const QRegularExpression encodedPath(QStringLiteral("%(?:2e|2f|5c|25)"), QRegularExpression::CaseInsensitiveOption);
    // A device name counts only when a dot or the end follows it: "con" and "con.txt" are refused,
    // "console" and "com10" pass.
    static const QRegularExpression deviceName(QStringLiteral("^(con|prn|aux|nul|com[1-9]|lpt[1-9])(?:\\.|$)"),
                                               QRegularExpression::CaseInsensitiveOption);
    if (encodedPath.match(identifier).hasMatch() || deviceName.match(identifier).hasMatch())
        invalid();
    // Trimming looks at the ends only, so a tab or line break inside the identifier is caught
    // here.
    for (const QChar c : identifier) {
        if (c.unicode() < 32 || c.unicode() == 127)
            invalid();
    }
    return identifier;
}

bool AttachmentStoragePolicy::isValidProtocolIdentifier(const QString &identifier)
{
    try {
        requireProtocolIdentifier(identifier);
        return true;
    } catch (const AttachmentStorageException &) {
        return false;
    }
}

QString AttachmentStoragePolicy::storageKeyForProtocolIdentifier(const QString &identifier)
{
    return Bytes::sha256Hex(requireProtocolIdentifier(identifier).toUtf8());
}

QString AttachmentStoragePolicy::applicationControlledKey(const QString &nameSpace, const QString &value)
{
    const QString trimmed = nameSpace.trimmed();
    if (trimmed.isEmpty())
        throw AttachmentStorageException(QStringLiteral("invalid_namespace"));
    // The zero byte keeps the two parts apart: "ab" with "c" and "a" with "bc" would otherwise
    // hash the same bytes.
    QByteArray material = trimmed.toUtf8();
    material.append('\0');
    material.append(value.toUtf8());
    return Bytes::sha256Hex(material);
}

QString AttachmentStoragePolicy::trustedExtensionForMime(const std::optional<QString> &mime)
{
    static const QHash<QString, QString> extensions{
        {QStringLiteral("image/png"), QStringLiteral("png")},        {QStringLiteral("image/jpeg"), QStringLiteral("jpg")},
        {QStringLiteral("image/webp"), QStringLiteral("webp")},      {QStringLiteral("image/gif"), QStringLiteral("gif")},
        {QStringLiteral("video/mp4"), QStringLiteral("mp4")},        {QStringLiteral("video/quicktime"), QStringLiteral("mov")},
        {QStringLiteral("video/x-matroska"), QStringLiteral("mkv")}, {QStringLiteral("video/webm"), QStringLiteral("webm")},
        {QStringLiteral("audio/opus"), QStringLiteral("opus")},      {QStringLiteral("audio/ogg"), QStringLiteral("ogg")},
        {QStringLiteral("audio/3gpp"), QStringLiteral("3gp")},       {QStringLiteral("audio/amr"), QStringLiteral("amr")},
        {QStringLiteral("audio/mp4"), QStringLiteral("m4a")},        {QStringLiteral("audio/aac"), QStringLiteral("m4a")},
        {QStringLiteral("audio/wav"), QStringLiteral("wav")},
    };
    // The whole trimmed text must match, so a type followed by parameters, such as "audio/ogg;
    // codecs=opus", gives "bin".
    return extensions.value(mime.value_or(QString()).trimmed().toLower(), QStringLiteral("bin"));
}
