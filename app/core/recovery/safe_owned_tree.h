#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <functional>

// Deletes and clears the application's own files without ever following a
// link: a link met on the way is removed as a link and what it points to
// stays. Every operation names its owner, and nothing outside the owner is
// touched. Below the owner everything is reached through directory handles,
// one level at a time, never by path: a directory replaced by a link while
// it is being deleted is not entered, and a link anywhere between the owner
// and the target leads out of the owner ("outside_owner"). Refusals are
// OskelOwnedFileException; file-system failures pass through as StateError.
class SafeOwnedTree
{
public:
    // Holds no state but a test's hook: whoever deletes files owns one.
    SafeOwnedTree() = default;

    // Every owner root (and every directory to clear) must be non-empty,
    // not a file-system root and have a last component: "unsafe_root".
    //
    // Removes `target` and everything in it. The target is the owner root
    // itself or lies inside it ("outside_owner"); a link in its place is
    // removed as a link; a file there is "unexpected_target_type".
    QCoro::Task<void> deleteTree(QString target, QString ownerRoot) const;
    // Removes one file (or a link in its place) strictly inside the owner.
    QCoro::Task<void> deleteFile(QString file, QString ownerRoot) const;
    // Removes everything inside `directory` and keeps the directory. A
    // missing directory is fine; a link in its place is refused.
    QCoro::Task<void> clearChildren(QString directory) const;
    // As clearChildren, keeping the direct children named in `keep` (matched
    // ignoring letter case); a kept path that is not a direct child is
    // "unsafe_preserved_child".
    QCoro::Task<void> clearChildrenExcept(QString directory, QStringList keep) const;

    // Tests only: called with a directory's path after its type was read and
    // before it is entered, so a test can swap it meanwhile. Empty to remove.
    void setBeforeDescendingHookForTests(std::function<void(const QString &)> hook);

private:
    std::function<void(const QString &)> m_beforeDescending;
};
