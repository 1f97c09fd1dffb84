#include "core/recovery/safe_owned_tree.h"

#include "core/errors.h"
#include "core/recovery/oskel_owned_file_exception.h"
#include "platform/file_system.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

using FileSystem::DirectoryHandle;
using FileSystem::EntryType;

namespace {

using Hook = std::function<void(const QString &)>;

QString join(const QString &directory, const QByteArray &name)
{
    return QDir(directory).filePath(QFile::decodeName(name));
}

[[noreturn]] void changedMeanwhile()
{
    throw StateError(QStringLiteral("A directory changed while it was being deleted."));
}

void deleteChildren(const DirectoryHandle &directory, const QString &path, const QSet<QString> &keptNames,
                    const Hook &hook);

// A directory entry of `parent`, read without following links: a directory
// goes with its contents, a file or a link goes by itself, anything else
// stays. Everything is reached through the handles of the directories above
// it, never by a path, so a directory that is swapped for a link meanwhile is
// never entered: the link is what gets removed. `path` only names the entry
// for the hook.
void deleteEntityNoFollow(const DirectoryHandle &parent, const QByteArray &name, const QString &path, const Hook &hook)
{
    switch (parent.entryType(name)) {
    case EntryType::Directory: {
        if (hook)
            hook(path);
        std::optional<DirectoryHandle> directory = parent.openChild(name);
        if (!directory) {
            // No longer a directory: whatever took its place is taken as it
            // is now, and a link there goes as a link.
            switch (parent.entryType(name)) {
            case EntryType::File:
            case EntryType::Link:
                parent.removeFileOrLink(name);
                return;
            case EntryType::Directory:
                changedMeanwhile();
            case EntryType::NotFound:
            case EntryType::Other:
                return;
            }
            return;
        }
        deleteChildren(*directory, path, {}, hook);
        // Not recursively: anything left behind makes the removal fail.
        parent.removeEmptyDirectory(name);
        return;
    }
    case EntryType::File:
    case EntryType::Link:
        parent.removeFileOrLink(name);
        return;
    case EntryType::NotFound:
    case EntryType::Other:
        return;
    }
}

// Kept names are compared ignoring letter case (of their text form).
void deleteChildren(const DirectoryHandle &directory, const QString &path, const QSet<QString> &keptNames,
                    const Hook &hook)
{
    for (const QByteArray &name : directory.names()) {
        if (!keptNames.contains(QFile::decodeName(name).toLower()))
            deleteEntityNoFollow(directory, name, join(path, name), hook);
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

// The directory that holds `path` and the entry's name in it. `path` is the
// owner root itself (reached through the root's parent, as the caller names
// it) or lies strictly inside it (reached from the root one directory at a
// time, never through a link). Absent when the path does not exist: a
// component on the way is missing or not a directory. A link on the way
// means the path leads out of the owner: "outside_owner".
struct Location
{
    DirectoryHandle parent;
    QByteArray name;
};

std::optional<Location> locate(const QString &path, const QString &root)
{
    if (FileSystem::sameEntryPath(path, root)) {
        const QFileInfo info(root);
        std::optional<DirectoryHandle> parent = DirectoryHandle::open(info.absolutePath());
        if (!parent)
            return std::nullopt;
        return Location{std::move(*parent), QFile::encodeName(info.fileName())};
    }
    std::optional<DirectoryHandle> directory = DirectoryHandle::open(root);
    if (!directory)
        return std::nullopt;
    const QList<QByteArray> components = QFile::encodeName(path.mid(root.size() + 1)).split('/');
    for (qsizetype i = 0; i + 1 < components.size(); ++i) {
        std::optional<DirectoryHandle> next = directory->openChild(components.at(i));
        if (!next) {
            switch (directory->entryType(components.at(i))) {
            case EntryType::Link:
                throw OskelOwnedFileException(QStringLiteral("outside_owner"));
            case EntryType::Directory:
                changedMeanwhile();
            case EntryType::NotFound:
            case EntryType::File:
            case EntryType::Other:
                return std::nullopt;
            }
        }
        directory = std::move(next);
    }
    return Location{std::move(*directory), components.last()};
}

} // namespace

void SafeOwnedTree::setBeforeDescendingHookForTests(std::function<void(const QString &)> hook)
{
    m_beforeDescending = std::move(hook);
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
    const std::optional<Location> location = locate(path, root);
    if (!location)
        co_return;
    switch (location->parent.entryType(location->name)) {
    case EntryType::NotFound:
        co_return;
    case EntryType::Link:
        location->parent.removeFileOrLink(location->name);
        co_return;
    case EntryType::Directory:
        deleteEntityNoFollow(location->parent, location->name, path, m_beforeDescending);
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
    const std::optional<Location> location = locate(path, root);
    if (!location)
        co_return;
    switch (location->parent.entryType(location->name)) {
    case EntryType::NotFound:
        co_return;
    case EntryType::Link:
    case EntryType::File:
        location->parent.removeFileOrLink(location->name);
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
    QSet<QString> keptNames;
    for (const QString &kept : keep) {
        const QString path = FileSystem::absoluteNormalised(kept);
        const QFileInfo info(path);
        if (info.absolutePath() != normalised)
            throw OskelOwnedFileException(QStringLiteral("unsafe_preserved_child"));
        keptNames.insert(info.fileName().toLower());
    }
    // The directory is its own owner: reached through its parent as named,
    // and it must be a directory itself, not a link to one.
    const std::optional<Location> location = locate(normalised, normalised);
    if (!location)
        co_return;
    switch (location->parent.entryType(location->name)) {
    case EntryType::NotFound:
        co_return;
    case EntryType::Directory:
        break;
    case EntryType::File:
    case EntryType::Link:
    case EntryType::Other:
        throw OskelOwnedFileException(QStringLiteral("unexpected_target_type"));
    }
    const std::optional<DirectoryHandle> opened = location->parent.openChild(location->name);
    if (!opened) {
        if (location->parent.entryType(location->name) == EntryType::NotFound)
            co_return;
        throw OskelOwnedFileException(QStringLiteral("unexpected_target_type"));
    }
    deleteChildren(*opened, normalised, keptNames, m_beforeDescending);
}
