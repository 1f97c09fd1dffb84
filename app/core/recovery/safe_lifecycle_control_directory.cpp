/*
 * Keeps small marker files in one directory directly below a root. open() does the shared work of
 * openExisting() and ensure(): it reads the type of root and control directory without following
 * links, then compares their resolved forms. Marker paths are to be built with file() from the
 * resolved directory that open() returns, because deleteFile() compares them with the resolved
 * root. Nothing is cached, so every call looks at the disk again.
 */
#include "core/recovery/safe_lifecycle_control_directory.h"

#include "core/attachments/attachment_limits.h"
#include "core/bytes.h"
#include "core/recovery/oskel_owned_file_exception.h"
#include "core/recovery/safe_owned_tree.h"
#include "platform/file_system.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

using FileSystem::EntryType;

namespace {

[[noreturn]] void refuseDirectory()
{
    throw OskelOwnedFileException(QStringLiteral("unsafe_control_directory"));
}

[[noreturn]] void refuseFile()
{
    throw OskelOwnedFileException(QStringLiteral("unsafe_control_file"));
}

} // namespace

std::optional<QString> SafeLifecycleControlDirectory::open(bool create) const
{
    // An empty path must not be normalised into the working directory.
    if (m_root.isEmpty() || m_controlDirectory.isEmpty())
        refuseDirectory();
    const QString root = FileSystem::absoluteNormalised(m_root);
    const QString control = FileSystem::absoluteNormalised(m_controlDirectory);
    // Compared as text before the disk is touched, so a control path outside the root never causes
    // a directory to be created.
    if (!FileSystem::isStrictlyInside(control, root))
        refuseDirectory();

    // The type is read again after creating, so what is really there decides. A root that is
    // itself a link is refused below; links further up are resolved.
    EntryType rootType = FileSystem::entryTypeNoFollow(root);
    if (rootType == EntryType::NotFound && create) {
        FileSystem::createDirectories(root);
        rootType = FileSystem::entryTypeNoFollow(root);
    }
    if (rootType == EntryType::NotFound)
        return std::nullopt;
    if (rootType != EntryType::Directory)
        refuseDirectory();
    const QString resolvedRoot = FileSystem::resolveLinks(root);

    EntryType controlType = FileSystem::entryTypeNoFollow(control);
    if (controlType == EntryType::NotFound && create) {
        // Not with missing parents: the control directory is the root's own
        // child, so its parent exists. A failure shows in the type below.
        FileSystem::createDirectory(control);
        controlType = FileSystem::entryTypeNoFollow(control);
    }
    if (controlType == EntryType::NotFound)
        return std::nullopt;
    if (controlType != EntryType::Directory)
        refuseDirectory();

    // Example: if /data/app resolves to /mnt/app, the control path /data/app/control must resolve
    // to /mnt/app/control. A deeper path such as /data/app/a/control fails, since only its last
    // name is joined to the resolved root. An empty result of either resolution is refused too.
    const QString resolved = FileSystem::resolveLinks(control);
    if (resolvedRoot.isEmpty() || resolved.isEmpty()
        || !FileSystem::samePath(resolved, QDir(resolvedRoot).filePath(QFileInfo(control).fileName()))
        || !FileSystem::isStrictlyInside(resolved, resolvedRoot))
        refuseDirectory();
    return resolved;
}

QCoro::Task<std::optional<QString>> SafeLifecycleControlDirectory::openExisting() const
{
    co_return open(false);
}

QCoro::Task<QString> SafeLifecycleControlDirectory::ensure() const
{
    // Even with creation allowed the result can be absent, when the directory could not be made or
    // vanished again.
    const std::optional<QString> directory = open(true);
    if (!directory)
        throw OskelOwnedFileException(QStringLiteral("control_directory_missing"));
    co_return *directory;
}

QString SafeLifecycleControlDirectory::file(const QString &directory, const QString &name) const
{
    // One leading letter or digit plus up to 127 more characters, so at most 128. "marker.json"
    // passes; ".hidden", ".." and "a/b" do not. The anchored form also refuses a trailing line
    // break.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("[A-Za-z0-9][A-Za-z0-9._-]{0,127}")));
    if (name.isEmpty() || QFileInfo(name).fileName() != name || !pattern.match(name).hasMatch())
        refuseFile();
    if (directory.isEmpty())
        refuseFile();
    const QString base = FileSystem::absoluteNormalised(directory);
    const QString path = FileSystem::absoluteNormalised(QDir(base).filePath(name));
    if (!FileSystem::isStrictlyInside(path, base))
        refuseFile();
    return path;
}

QCoro::Task<bool> SafeLifecycleControlDirectory::fileExists(QString file) const
{
    switch (FileSystem::entryTypeNoFollow(file)) {
    case EntryType::NotFound:
        co_return false;
    case EntryType::File:
        co_return true;
    case EntryType::Directory:
    case EntryType::Link:
    case EntryType::Other:
        break;
    }
    // Does not return, so the coroutine cannot end without a value.
    refuseFile();
}

QCoro::Task<QByteArray> SafeLifecycleControlDirectory::readFile(QString file, qint64 maximumLength) const
{
    if (!co_await fileExists(file))
        throw OskelOwnedFileException(QStringLiteral("control_file_missing"));
    // Checked again on the open file, so that nothing put in its place
    // meanwhile is read (or waited on, as a pipe would be).
    FileSystem::ReadableFile opened = FileSystem::openFileNoFollow(file);
    // Missing means the file went away after fileExists() saw it, and gives the same error as a
    // file that was never there.
    switch (opened.status()) {
    case FileSystem::ReadableFile::Status::Opened:
        break;
    case FileSystem::ReadableFile::Status::Missing:
        throw OskelOwnedFileException(QStringLiteral("control_file_missing"));
    case FileSystem::ReadableFile::Status::Link:
    case FileSystem::ReadableFile::Status::NotPlainFile:
        refuseFile();
    }
    // Checked before reading, so an oversized file is refused without loading it.
    const qint64 length = opened.size();
    if (length < 1 || length > maximumLength)
        throw OskelOwnedFileException(QStringLiteral("invalid_control_file"));
    // Bounded while read, with the bounded reader's refusals.
    std::optional<QByteArray> bytes = opened.readAll(maximumLength);
    if (!bytes)
        throw AttachmentLimitException(QStringLiteral("file_size_rejected"));
    // A file measured at 100 bytes that yields 80 or 120 is refused, even when both sizes are
    // within the limit. The bytes are wiped first because they never reach a caller.
    if (bytes->size() != length) {
        Bytes::wipe(*bytes);
        throw AttachmentLimitException(QStringLiteral("file_size_changed"));
    }
    co_return std::move(*bytes);
}

QCoro::Task<void> SafeLifecycleControlDirectory::deleteFile(QString file) const
{
    // A missing file counts as deleted. A link is refused here by fileExists(), although the
    // tree's own deleteFile() would remove it.
    if (!co_await fileExists(file))
        co_return;
    // Reached from the root without following a link on the way, so a
    // control directory swapped for a link meanwhile leads nowhere.
    const QString resolvedRoot = FileSystem::resolveLinks(FileSystem::absoluteNormalised(m_root));
    // The path must be in resolved form: with a root resolving to /mnt/app, /data/app/control/m is
    // refused even if it names the same file.
    if (resolvedRoot.isEmpty() || !FileSystem::isStrictlyInside(file, resolvedRoot))
        refuseFile();
    co_await m_tree.deleteFile(file, resolvedRoot);
}

QCoro::Task<void> SafeLifecycleControlDirectory::deleteDirectoryIfEmpty(QString directory) const
{
    // A single remaining entry, whatever its name, keeps the directory.
    if (FileSystem::listNames(directory).isEmpty())
        FileSystem::removeEmptyDirectory(directory);
    co_return;
}
