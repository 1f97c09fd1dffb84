#include "state/tone_storage.h"

#include "core/errors.h"
#include "core/log.h"
#include "core/recovery/oskel_data_roots.h"
#include "core/recovery/oskel_platform_storage.h"
#include "platform/file_system.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

namespace {

const QString kTag = QStringLiteral("Tone");

void log(const QString &event, const QString &category)
{
    OskelLog::debug(OskelLog::Area::State, kTag, event, category);
}

// The text after the last "." when that dot is neither the first nor the
// last character, trimmed. An extension that would hold a path separator
// came from a dotted folder name, not from the file: it counts as none.
QString extensionOf(const QString &text)
{
    const qsizetype dot = text.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == text.size() - 1)
        return QString();
    const QString extension = text.mid(dot + 1).trimmed();
    if (extension.contains(QLatin1Char('/')) || extension.contains(QLatin1Char('\\')))
        return QString();
    return extension;
}

// Reads a picked file of at most the limit; nothing when it is larger or
// cannot be read.
std::optional<QByteArray> readPicked(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    if (file.size() > ToneStorage::kMaxToneBytes)
        return std::nullopt;
    QByteArray bytes = file.read(ToneStorage::kMaxToneBytes + 1);
    if (file.error() != QFileDevice::NoError || bytes.size() > ToneStorage::kMaxToneBytes)
        return std::nullopt;
    return bytes;
}

// Writes the tone in its place: whatever file or link held the name goes
// first (a link is never written through), then the bytes are written and
// flushed to disk.
void writeTone(const QString &path, const QByteArray &bytes)
{
    FileSystem::removeFileOrLink(path);
    FileSystem::writeNewFile(path, bytes);
}

QString toneDirectoryUnder(const QString &support)
{
    // Only the support directory matters for the tone directory.
    return OskelDataRoots(QString(), support, QString(), QString(), std::nullopt, std::nullopt).supportTones();
}

// A reference as a local path: a plain path as it is; a "file" URI turned
// into one; nothing for any other URI or one that names no local file.
std::optional<QString> localPathOf(const QString &reference)
{
#ifdef Q_OS_WIN
    static const QRegularExpression drive(QStringLiteral("^[a-zA-Z]:[\\\\/]"));
    if (drive.match(reference).hasMatch())
        return reference;
#endif
    const QUrl url(reference, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return reference;
    if (url.scheme().compare(QLatin1String("file"), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    const QString local = url.toLocalFile();
    if (local.isEmpty())
        return std::nullopt;
    return local;
}

} // namespace

QString ToneStorage::safeSlot(const QString &slot)
{
    QString safe = slot;
    for (QChar &c : safe) {
        const char16_t u = c.unicode();
        const bool kept = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
        if (!kept)
            c = QLatin1Char('_');
    }
    return safe;
}

QString ToneStorage::deriveExtension(const QString &path, const QString &name)
{
    QString extension = extensionOf(name);
    if (extension.isEmpty()) {
        const qsizetype query = path.indexOf(QLatin1Char('?'));
        extension = extensionOf((query < 0 ? path : path.left(query)).trimmed());
    }
    extension.remove(QLatin1Char('.'));
    return extension;
}

QCoro::Task<QString> ToneStorage::appOwnedToneDirectory()
{
    const QString support = co_await m_storage.applicationSupportDirectory();
    co_return toneDirectoryUnder(support);
}

QCoro::Task<std::optional<StoredTone>> ToneStorage::storePickedTone(PickedFile file, QString slot)
{
    const QString trimmedName = file.name.trimmed();
    const QString name = trimmedName.isEmpty() ? QStringLiteral("tone") : trimmedName;
    const QString pickedPath = file.path.trimmed();

    std::optional<QByteArray> bytes = std::move(file.bytes);
    if (!bytes && !pickedPath.isEmpty())
        bytes = readPicked(pickedPath);

    const QString directory = co_await appOwnedToneDirectory();
    const QString extension = deriveExtension(file.path, name);
    const QString fileName = safeSlot(slot) + (extension.isEmpty() ? QString() : QStringLiteral(".") + extension);
    FileSystem::createDirectories(directory);
    const QString output = QDir(directory).filePath(fileName);

    if (!bytes) {
        if (pickedPath.isEmpty()) {
            log(QStringLiteral("Tone not stored"), QStringLiteral("empty"));
            co_return std::nullopt;
        }
        // The picked file could not be read whole: copy it across, or keep
        // referring to it where it is.
        try {
            if (QFileInfo(pickedPath).size() > kMaxToneBytes) {
                log(QStringLiteral("Tone not stored"), QStringLiteral("too_large"));
                co_return std::nullopt;
            }
            QFile source(pickedPath);
            if (!source.open(QIODevice::ReadOnly))
                throw StateError(QStringLiteral("The picked tone could not be read."));
            const QByteArray copied = source.read(kMaxToneBytes + 1);
            if (source.error() != QFileDevice::NoError || copied.size() > kMaxToneBytes)
                throw StateError(QStringLiteral("The picked tone could not be read."));
            writeTone(output, copied);
            co_return StoredTone{output, name};
        } catch (const std::exception &) {
            log(QStringLiteral("Tone copy failed"), QStringLiteral("kept_in_place"));
            co_return StoredTone{file.path, name};
        }
    }
    if (bytes->size() > kMaxToneBytes) {
        log(QStringLiteral("Tone not stored"), QStringLiteral("too_large"));
        co_return std::nullopt;
    }
    writeTone(output, *bytes);
    co_return StoredTone{output, name};
}

QCoro::Task<void> ToneStorage::deleteOwnedTone(QString slot, std::optional<QString> reference)
{
    const QString trimmed = reference.value_or(QString()).trimmed();
    if (trimmed.isEmpty())
        co_return;
    const std::optional<QString> local = localPathOf(trimmed);
    if (!local)
        co_return;
    const QString safe = safeSlot(slot);
    if (safe.isEmpty())
        co_return;
    const QString directory = co_await appOwnedToneDirectory();
    if (FileSystem::entryTypeNoFollow(directory) != FileSystem::EntryType::Directory)
        co_return;

    const QString root = FileSystem::absoluteNormalised(directory);
    const QString target = FileSystem::absoluteNormalised(*local);
    if (!FileSystem::isStrictlyInside(target, root))
        co_return;
    const QString base = QFileInfo(target).fileName();
    if (base != safe && !base.startsWith(safe + QLatin1Char('.')))
        co_return;

    switch (FileSystem::entryTypeNoFollow(target)) {
    case FileSystem::EntryType::NotFound:
        co_return;
    case FileSystem::EntryType::File:
        break;
    default:
        log(QStringLiteral("Tone cleanup refused"), QStringLiteral("unsafe_file"));
        throw StateError(QStringLiteral("Oskel tone cleanup rejected an unsafe file."));
    }
    const QString resolvedRoot = FileSystem::resolveLinks(root);
    const QString resolvedParent = FileSystem::resolveLinks(QFileInfo(target).absolutePath());
    const QString resolvedTarget = FileSystem::resolveLinks(target);
    if (resolvedRoot.isEmpty() || resolvedParent != resolvedRoot || !FileSystem::isStrictlyInside(resolvedTarget, resolvedRoot)) {
        log(QStringLiteral("Tone cleanup refused"), QStringLiteral("unsafe_path"));
        throw StateError(QStringLiteral("Oskel tone cleanup rejected an unsafe path."));
    }
    FileSystem::removeFileOrLink(resolvedTarget);
    log(QStringLiteral("Tone deleted"), QStringLiteral("owned"));
}
