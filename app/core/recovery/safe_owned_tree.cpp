#include "core/recovery/safe_owned_tree.h"

#include "core/recovery/oskel_owned_file_exception.h"
#include "platform/file_system.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

using FileSystem::EntryType;

namespace {

QString join(const QString &directory, const QString &name)
{
    return QDir(directory).filePath(name);
}

void deleteDirectoryNoFollow(const QString &directory);

// One entry, read without following links: a directory goes with its
// contents, a file or a link goes by itself, anything else stays.
void deleteEntityNoFollow(const QString &path)
{
    switch (FileSystem::entryTypeNoFollow(path)) {
    case EntryType::Directory:
        deleteDirectoryNoFollow(path);
        break;
    case EntryType::File:
    case EntryType::Link:
        FileSystem::removeFileOrLink(path);
        break;
    case EntryType::NotFound:
    case EntryType::Other:
        break;
    }
}

// The directory's entries one after another, then the directory itself (not
// recursively: anything left behind makes the removal fail).
void deleteDirectoryNoFollow(const QString &directory)
{
    for (const QString &name : FileSystem::listNames(directory))
        deleteEntityNoFollow(join(directory, name));
    FileSystem::removeEmptyDirectory(directory);
}

void deleteChildren(const QString &directory, const QSet<QString> &keptKeys)
{
    for (const QString &name : FileSystem::listNames(directory)) {
        const QString child = join(directory, name);
        if (keptKeys.contains(FileSystem::absoluteNormalised(child).toLower()))
            continue;
        deleteEntityNoFollow(child);
    }
}

// An owner root, absolute and normalised: non-empty (an empty path must not
// become the working directory), not a file-system root, with a last
// component; otherwise "unsafe_root".
QString requireSafeRoot(const QString &root)
{
    if (root.isEmpty())
        throw OskelOwnedFileException(QStringLiteral("unsafe_root"));
    const QString normalised = FileSystem::absoluteNormalised(root);
    if (normalised.isEmpty() || QDir(normalised).isRoot() || QFileInfo(normalised).fileName().isEmpty())
        throw OskelOwnedFileException(QStringLiteral("unsafe_root"));
    return normalised;
}

} // namespace

const SafeOwnedTree &SafeOwnedTree::instance()
{
    static const SafeOwnedTree tree;
    return tree;
}

QCoro::Task<void> SafeOwnedTree::deleteTree(QString target, QString ownerRoot) const
{
    const QString root = requireSafeRoot(ownerRoot);
    if (target.isEmpty())
        throw OskelOwnedFileException(QStringLiteral("outside_owner"));
    const QString path = FileSystem::absoluteNormalised(target);
    // The root itself may go. Where names differ only in letter case the
    // file system decides whether they are one entry.
    if (!FileSystem::sameEntryPath(path, root) && !FileSystem::isStrictlyInside(path, root))
        throw OskelOwnedFileException(QStringLiteral("outside_owner"));
    switch (FileSystem::entryTypeNoFollow(path)) {
    case EntryType::NotFound:
        co_return;
    case EntryType::Link:
        FileSystem::removeFileOrLink(path);
        co_return;
    case EntryType::Directory:
        deleteDirectoryNoFollow(path);
        co_return;
    case EntryType::File:
    case EntryType::Other:
        throw OskelOwnedFileException(QStringLiteral("unexpected_target_type"));
    }
}

QCoro::Task<void> SafeOwnedTree::deleteFile(QString file, QString ownerRoot) const
{
    const QString root = requireSafeRoot(ownerRoot);
    if (file.isEmpty())
        throw OskelOwnedFileException(QStringLiteral("outside_owner"));
    const QString path = FileSystem::absoluteNormalised(file);
    if (!FileSystem::isStrictlyInside(path, root))
        throw OskelOwnedFileException(QStringLiteral("outside_owner"));
    switch (FileSystem::entryTypeNoFollow(path)) {
    case EntryType::NotFound:
        co_return;
    case EntryType::Link:
    case EntryType::File:
        FileSystem::removeFileOrLink(path);
        co_return;
    case EntryType::Directory:
    case EntryType::Other:
        throw OskelOwnedFileException(QStringLiteral("unexpected_target_type"));
    }
}

QCoro::Task<void> SafeOwnedTree::clearChildren(QString directory) const
{
    co_await clearChildrenExcept(std::move(directory), {});
}

QCoro::Task<void> SafeOwnedTree::clearChildrenExcept(QString directory, QStringList keep) const
{
    const QString normalised = requireSafeRoot(directory);
    QSet<QString> keptKeys;
    for (const QString &kept : keep) {
        const QString path = FileSystem::absoluteNormalised(kept);
        if (QFileInfo(path).absolutePath() != normalised)
            throw OskelOwnedFileException(QStringLiteral("unsafe_preserved_child"));
        keptKeys.insert(path.toLower());
    }
    switch (FileSystem::entryTypeNoFollow(normalised)) {
    case EntryType::NotFound:
        co_return;
    case EntryType::Directory:
        deleteChildren(normalised, keptKeys);
        co_return;
    case EntryType::File:
    case EntryType::Link:
    case EntryType::Other:
        throw OskelOwnedFileException(QStringLiteral("unexpected_target_type"));
    }
}
