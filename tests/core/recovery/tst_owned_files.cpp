/*
 * Exercises the file handling behind backup, restore and wipe against real directories: deletion
 * that does not go through links, mapping logical backup paths to targets, replacing the restored
 * files, the lifecycle control directory and the atomic backup writer. Tests that touch the disk
 * build a Sandbox, plant files and links in it, run one operation through await, and then compare
 * snapshots or contents. Refusals are read as short codes through failureCode, so one table can
 * list situations next to the code expected for them. A folder named "outside" serves as the
 * witness: links lead to it, and its snapshot taken before the operation must equal the one taken
 * after.
 */
#include "core/bytes.h"
#include "core/errors.h"
#include "core/recovery/atomic_oskel_backup_writer.h"
#include "core/recovery/oskel_backup_file_entry.h"
#include "core/recovery/oskel_data_roots.h"
#include "core/recovery/oskel_file_inventory.h"
#include "core/recovery/oskel_owned_file_exception.h"
#include "core/recovery/oskel_owned_file_store.h"
#include "core/recovery/safe_lifecycle_control_directory.h"
#include "core/recovery/safe_owned_tree.h"
#include "support/test_support.h"

#include <QDirIterator>
#include <QRegularExpression>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using TestSupport::await;

// Qt Test keeps the cells of a data table as variants, so a column of entry lists needs its type
// known to the meta-type system. The macro has to stand at global scope, which is why it comes
// ahead of the anonymous namespace, and before the addColumn and QFETCH that use the type.
Q_DECLARE_METATYPE(QList<OskelBackupFileEntry>)

namespace {

// The digest is computed from the same bytes, so an entry made here is consistent by construction.
// A test that wants a digest that does not match has to call the OskelBackupFileEntry constructor
// itself, as the "digest of other bytes" row does.
OskelBackupFileEntry entry(const QString &path, const QByteArray &bytes)
{
    return OskelBackupFileEntry(path, bytes, Bytes::sha256Hex(bytes));
}

// The code of the typed failure `run` raises; "no failure" when it returns.
template<typename F>
QString failureCode(F &&run)
{
    try {
        run();
    } catch (const OskelError &e) {
        // A failure that carries no code is reported by its type, so a StateError thrown from a
        // verify callback reads "untyped StateError", and the backup tables expect exactly that
        // text. An exception that is not an OskelError is not caught here and ends the test
        // instead of passing for a refusal.
        return e.code().value_or(QStringLiteral("untyped ") + e.typeName());
    }
    return QStringLiteral("no failure");
}

// Creates missing parent directories first, so callers can name a deep path directly. Opening with
// WriteOnly truncates, which lets a test call it again on the same path to change a file's size.
// The result is false when the file cannot be opened or takes fewer bytes than given, so set-up
// calls are wrapped in QVERIFY.
bool put(const QString &path, const QByteArray &bytes = QByteArray("x"))
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The target is stored as given and need not exist, which is how the dangling links are made. The
// call fails if something already has the link's name. The POSIX function link from unistd.h has
// the same name; the QString parameters select this one.
bool link(const QString &target, const QString &linkPath)
{
    QDir().mkpath(QFileInfo(linkPath).absolutePath());
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(linkPath).constData()) == 0;
}

// The marker text keeps a file that cannot be opened apart from an empty one, which reads as an
// empty array. A comparison with expected bytes then fails visibly when the file is not there.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

bool exists(const QString &path)
{
    struct stat st;
    // lstat looks at the entry itself and does not follow a link, so a dangling link still counts
    // as existing. A check that followed links would report such a link as gone although it was
    // left behind.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Every entry below `directory`, links listed (never followed) with their
// targets and files with their content: equal snapshots mean nothing changed.
QMap<QString, QString> snapshot(const QString &directory)
{
    QMap<QString, QString> entries;
    // Without the FollowSymlinks flag the iterator lists a link to a directory but does not enter
    // it. Hidden brings in names with a leading full stop, such as the writer's temporaries, and
    // System brings in dangling links and pipes; without them a leftover of these kinds would be
    // missing from both snapshots and go unnoticed.
    QDirIterator it(directory, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        // Keys are relative to the directory given, so the snapshot of a directory taken at its
        // old path can be compared with one taken after it was moved. The swap test depends on
        // this.
        const QString key = QDir(directory).relativeFilePath(path);
        // The link test has to come first: isDir follows links, so a link to a folder would
        // otherwise be recorded as a plain directory and replacing one by the other would not
        // show. File contents are kept as hexadecimal, so arbitrary bytes survive in a QString.
        if (info.isSymLink())
            entries[key] = QStringLiteral("link to ") + info.symLinkTarget();
        else if (info.isDir())
            entries[key] = QStringLiteral("directory");
        else
            entries[key] = QString::fromLatin1(contents(path).toHex());
    }
    return entries;
}

// Finds temporaries by their ending ".writing", at any depth and including hidden ones. Tests
// expect an empty list after a restore, whether it succeeded or stopped half-way.
QStringList leftoverTemporaries(const QString &directory)
{
    QStringList found;
    QDirIterator it(directory, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(QLatin1String(".writing")))
            found << path;
    }
    return found;
}

// A sandbox with the data roots under one temporary folder, and a folder
// "outside" that no operation may ever change.
class Sandbox
{
public:
    Sandbox()
    {
        // The temporary folder may itself be reached through a link. The code under test returns
        // resolved paths in some places, for example from the control directory's ensure, and
        // these are compared with at(); starting from the canonical path makes both sides agree.
        m_base = QFileInfo(m_dir.path()).canonicalFilePath();
        for (const char *name : {"documents", "support", "cache", "temporary", "legacy", "outside"})
            QDir().mkpath(at(QLatin1String(name)));
        // One file lies directly in "outside" and one in a sub-folder, so links to a file and
        // links to a folder both lead to something that could be lost. With an empty folder, the
        // comparison of snapshots would prove nothing.
        put(at(QStringLiteral("outside/keep.txt")), "outside file");
        put(at(QStringLiteral("outside/folder/inner.txt")), "outside folder file");
    }

    QString base() const { return m_base; }
    // Only joins the text; it neither cleans the path nor needs it to exist. A ".." inside the
    // argument therefore reaches the code under test unchanged.
    QString at(const QString &relative) const { return QDir(m_base).filePath(relative); }
    // "@" at the start of a table's path stands for the sandbox.
    QString expand(const QString &path) const
    {
        // Plain concatenation keeps the path as the table wrote it: "@/documents/../outside"
        // becomes the base followed by "/documents/../outside", with the dot-dot still in place.
        // Values without the "@", such as "/" or an empty string, are passed on as they are.
        return path.startsWith(QLatin1Char('@')) ? m_base + path.mid(1) : path;
    }
    QMap<QString, QString> outside() const { return snapshot(at(QStringLiteral("outside"))); }

    // The external tone directory is named but not created by the sandbox; tests that need files
    // there create them. With a flag off the matching root is absent (nullopt) and not an empty
    // path, which is the case the fallback and "no legacy" checks rely on.
    OskelDataRoots roots(bool externalTones = false, bool legacy = true) const
    {
        return OskelDataRoots(at(QStringLiteral("documents")), at(QStringLiteral("support")),
                              at(QStringLiteral("cache")), at(QStringLiteral("temporary")),
                              externalTones ? std::optional<QString>(at(QStringLiteral("tones-elsewhere/tones")))
                                            : std::nullopt,
                              legacy ? std::optional<QString>(at(QStringLiteral("legacy"))) : std::nullopt);
    }
    OskelOwnedFileStore store(bool externalTones = false) const
    {
        // The store and its inventory receive roots built with the same flag. If they differed,
        // the store could clear one tone directory while the inventory sent the restored tones to
        // another.
        return OskelOwnedFileStore(roots(externalTones), OskelFileInventory(roots(externalTones)));
    }

private:
    // Owns the folder on disk and removes it with everything below when the sandbox goes out of
    // scope, so the rows of a table cannot see each other's files.
    QTemporaryDir m_dir;
    QString m_base;
};

} // namespace

// Qt Test runs a slot once for each row that the slot of the same name ending in _data has added.
// Rows hold paths relative to the sandbox or starting with "@", because the sandbox is created
// inside the test body, after the table has been filled.
class TstOwnedFiles : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init before and cleanup after each test function and each data row. Because
    // cleanup has emptied the pointer by then, a new TempHome is not constructed while the
    // previous one still exists.
    void init() { m_home.reset(new TestSupport::TempHome); }
    void cleanup() { m_home.reset(); }

    void exceptionTextForms()
    {
        // The exception is handed over as an exception_ptr without being thrown by the test. The
        // three checks tie the parts together: the code appears in brackets in the text and again
        // by itself, and it is this separate code that failureCode compares elsewhere.
        const ErrorDescription owned = describeError(std::make_exception_ptr(OskelOwnedFileException(QStringLiteral("unsafe_root"))));
        QCOMPARE(owned.text, QStringLiteral("Oskel file operation failed (unsafe_root)."));
        QCOMPARE(owned.type, QStringLiteral("OskelOwnedFileException"));
        QCOMPARE(owned.code, std::optional<QString>(QStringLiteral("unsafe_root")));
    }

    // Every link met while deleting or clearing goes as a link; nothing
    // behind it is touched.
    void deletionNeverFollowsLinks()
    {
        Sandbox box;
        // Taken before the links are made. The links themselves are put in documents and cache,
        // not in "outside", so this snapshot should stay valid to the end of the test.
        const QMap<QString, QString> outsideBefore = box.outside();
        const QString outsideFolder = box.at(QStringLiteral("outside/folder"));
        const QString outsideFile = box.at(QStringLiteral("outside/keep.txt"));
        // The attachments directory is itself a link to a folder elsewhere.
        QVERIFY(link(outsideFolder, box.at(QStringLiteral("documents/attachments"))));
        // A profile tree holding links to an outside folder and file, and a
        // dangling link in a sub-directory.
        QVERIFY(put(box.at(QStringLiteral("documents/profile/me.jpg"))));
        QVERIFY(link(outsideFolder, box.at(QStringLiteral("documents/profile/escape"))));
        QVERIFY(link(outsideFile, box.at(QStringLiteral("documents/profile/file-link"))));
        // Nothing creates "nowhere", so the link dangles. Code that asked whether its target
        // exists would take the entry for missing, leave it there, and then be unable to remove
        // the directory "sub" around it.
        QVERIFY(link(box.at(QStringLiteral("nowhere")), box.at(QStringLiteral("documents/profile/sub/dangling"))));
        // The cache holds a link to the outside folder too.
        QVERIFY(link(outsideFolder, box.at(QStringLiteral("cache/escape"))));

        const SafeOwnedTree tree;
        const QString documents = box.at(QStringLiteral("documents"));
        // Here the target itself is a link, and deleteTree accepts it and removes the link. That
        // differs from two cases in the refusal table: clearChildren refuses a link as its
        // directory, and a link in the middle of the path to a target is refused as outside the
        // owner.
        await(tree.deleteTree(box.at(QStringLiteral("documents/attachments")), documents));
        await(tree.deleteTree(box.at(QStringLiteral("documents/profile")), documents));
        await(tree.clearChildren(box.at(QStringLiteral("cache"))));
        // This file was not created. The call has to return without raising, since a missing
        // target counts as already deleted.
        await(tree.deleteFile(box.at(QStringLiteral("documents/missing.txt")), documents));

        QVERIFY(!exists(box.at(QStringLiteral("documents/attachments"))));
        QVERIFY(!exists(box.at(QStringLiteral("documents/profile"))));
        // clearChildren empties a directory and leaves the directory standing, whereas deleteTree
        // above removes its target as well. Both checks are needed: an empty snapshot alone would
        // also result if the cache directory had been deleted.
        QVERIFY(exists(box.at(QStringLiteral("cache"))));
        QCOMPARE(snapshot(box.at(QStringLiteral("cache"))), (QMap<QString, QString>()));
        QCOMPARE(box.outside(), outsideBefore);
    }

    void deleteFileRemovesALinkInItsPlace()
    {
        Sandbox box;
        const QMap<QString, QString> outsideBefore = box.outside();
        const QString file = box.at(QStringLiteral("legacy/shared_preferences.json"));
        QVERIFY(link(box.at(QStringLiteral("outside/keep.txt")), file));
        // For deleteFile a link in the file's place is as good as the file: it is unlinked and its
        // target stays. The control directory's deleteFile behaves differently and refuses a link
        // with unsafe_control_file.
        await(SafeOwnedTree().deleteFile(file, box.at(QStringLiteral("legacy"))));
        QVERIFY(!exists(file));
        QCOMPARE(box.outside(), outsideBefore);
    }

    void deleteTreeOfTheOwnerRootRemovesIt()
    {
        Sandbox box;
        const QString root = box.at(QStringLiteral("support"));
        QVERIFY(put(box.at(QStringLiteral("support/a/b/c.txt"))));
        // A tree may be the owner root itself, so the same path is valid for both arguments.
        // deleteFile has no such exception; the table below expects outside_owner when its target
        // equals the owner.
        await(SafeOwnedTree().deleteTree(root, root));
        QVERIFY(!exists(root));
        // A missing target is nothing to do.
        await(SafeOwnedTree().deleteTree(root, root));
    }

    // The meaning of the root column depends on the operation. For deleteTree and deleteFile it is
    // the owner the target must lie in, for clearChildrenExcept it is the one child to keep, and
    // for clearChildren it is left empty and not passed on.
    void ownedTreeRefusals_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("code");
        const QString deleteTree = QStringLiteral("deleteTree");
        const QString deleteFile = QStringLiteral("deleteFile");
        const QString clear = QStringLiteral("clearChildren");
        const QString clearExcept = QStringLiteral("clearChildrenExcept");
        QTest::newRow("file-system root as owner") << deleteTree << "@/documents/attachments" << "/" << "unsafe_root";
        // The root is compared after normalising: "/tmp/.." is not written as "/" but leads there,
        // so a check of the raw text would accept it as an owner and every absolute path would lie
        // inside it.
        QTest::newRow("root normalising to /") << deleteTree << "@/documents/attachments" << "/tmp/.." << "unsafe_root";
        QTest::newRow("empty owner") << deleteTree << "@/documents/attachments" << "" << "unsafe_root";
        QTest::newRow("deleteFile under /") << deleteFile << "@/documents/a.txt" << "/" << "unsafe_root";
        QTest::newRow("clearing /") << clear << "/" << "" << "unsafe_root";
        QTest::newRow("clearing an empty path") << clear << "" << "" << "unsafe_root";
        QTest::newRow("sibling of the owner") << deleteTree << "@/support" << "@/documents" << "outside_owner";
        // "@/documents-old" begins with the characters of "@/documents" but is its sibling. A
        // prefix comparison has to include the separator, or this directory would be treated as
        // owned.
        QTest::newRow("name sharing the owner's prefix") << deleteTree << "@/documents-old" << "@/documents"
                                                         << "outside_owner";
        // The raw text starts with the owner's path followed by a separator, so it would pass a
        // textual prefix check. Once the dot-dot is resolved it names "@/outside", which is why
        // normalising has to come before the comparison.
        QTest::newRow("dot-dot out of the owner") << deleteTree << "@/documents/../outside" << "@/documents"
                                                  << "outside_owner";
        // Where the file system distinguishes letter case, "Documents" is a separate directory, so
        // ownership is compared exactly. The comparison for children to keep ignores case instead;
        // in both places the choice leads to less being deleted.
        QTest::newRow("owner in other letter case") << deleteTree << "@/Documents" << "@/documents" << "outside_owner";
        QTest::newRow("empty target") << deleteTree << "" << "@/documents" << "outside_owner";
        QTest::newRow("deleteFile of the owner itself") << deleteFile << "@/documents" << "@/documents"
                                                        << "outside_owner";
        QTest::newRow("file where a tree was expected") << deleteTree << "@/documents/a.txt" << "@/documents"
                                                        << "unexpected_target_type";
        QTest::newRow("directory where a file was expected") << deleteFile << "@/documents/dir" << "@/documents"
                                                             << "unexpected_target_type";
        QTest::newRow("clearing a file") << clear << "@/documents/a.txt" << "" << "unexpected_target_type";
        // Clearing through this link would remove the files of the outside folder, so the
        // directory has to be a real one and is not resolved first.
        QTest::newRow("clearing a link to a directory") << clear << "@/documents/folder-link" << ""
                                                        << "unexpected_target_type";
        // Followed, the link would lead to the outside folder's file.
        QTest::newRow("link on the way to a file") << deleteFile << "@/documents/folder-link/inner.txt"
                                                   << "@/documents" << "outside_owner";
        // The target is a file where a tree is expected, yet the code is outside_owner and not
        // unexpected_target_type. The way to the target is judged before its kind, so nothing
        // behind the link decides the answer.
        QTest::newRow("link on the way to a tree") << deleteTree << "@/documents/folder-link/inner.txt"
                                                   << "@/documents" << "outside_owner";
        // A path to keep has to be a direct child of the directory being cleared. The rows cover
        // one level too deep, a path elsewhere, and the directory itself; quietly ignoring such a
        // path would delete something the caller asked to keep.
        QTest::newRow("keeping a grandchild") << clearExcept << "@/documents" << "@/documents/dir/inner.txt"
                                              << "unsafe_preserved_child";
        QTest::newRow("keeping a path elsewhere") << clearExcept << "@/documents" << "@/outside/keep.txt"
                                                  << "unsafe_preserved_child";
        QTest::newRow("keeping the directory itself") << clearExcept << "@/documents" << "@/documents"
                                                      << "unsafe_preserved_child";
    }
    // A refusal changes nothing anywhere.
    void ownedTreeRefusals()
    {
        QFETCH(QString, operation);
        QFETCH(QString, target);
        QFETCH(QString, root);
        QFETCH(QString, code);
        Sandbox box;
        // The sandbox paths named in the table are given something to find, because a missing
        // target raises nothing in deleteTree and deleteFile. Without these files a row could
        // return "no failure" for the wrong reason, and there would be nothing for a faulty
        // deletion to change.
        QVERIFY(put(box.at(QStringLiteral("documents/a.txt"))));
        QVERIFY(put(box.at(QStringLiteral("documents/dir/inner.txt"))));
        QVERIFY(put(box.at(QStringLiteral("documents/attachments/objects/ab.bin"))));
        QVERIFY(put(box.at(QStringLiteral("Documents/other.txt"))));
        QVERIFY(put(box.at(QStringLiteral("documents-old/old.txt"))));
        QVERIFY(link(box.at(QStringLiteral("outside/folder")), box.at(QStringLiteral("documents/folder-link"))));
        // Covers the whole sandbox, not just "outside": a refused call must not have deleted part
        // of the owner's own tree before it raised.
        const QMap<QString, QString> before = snapshot(box.base());

        const SafeOwnedTree tree;
        const QString t = box.expand(target);
        const QString r = box.expand(root);
        // The last branch passes r as the list of children to keep. An operation name misspelt in
        // the table would also end up there, so new operations need a branch of their own above
        // it.
        const QString raised = failureCode([&] {
            if (operation == QLatin1String("deleteTree"))
                await(tree.deleteTree(t, r));
            else if (operation == QLatin1String("deleteFile"))
                await(tree.deleteFile(t, r));
            else if (operation == QLatin1String("clearChildren"))
                await(tree.clearChildren(t));
            else
                await(tree.clearChildrenExcept(t, {r}));
        });
        QCOMPARE(raised, code);
        QCOMPARE(snapshot(box.base()), before);
    }

    // The rows place the swap at different depths, since the check between finding a directory and
    // entering it has to hold for the target, for its children and for what lies below them.
    void directorySwappedForALinkWhileDeleting_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("swapped"); // relative to the sandbox
        QTest::newRow("deleteTree, the target itself") << "deleteTree" << "documents/profile";
        QTest::newRow("deleteTree, a directory inside") << "deleteTree" << "documents/profile/sub";
        QTest::newRow("clearChildren, a child") << "clearChildren" << "cache/sub";
        QTest::newRow("clearChildren, a grandchild") << "clearChildren" << "cache/sub/deeper";
    }
    // A directory that is moved away and replaced by a link to an outside
    // folder after it was found to be a directory and before it is entered:
    // the link goes, and neither the outside folder nor the moved directory
    // loses anything.
    void directorySwappedForALinkWhileDeleting()
    {
        QFETCH(QString, operation);
        QFETCH(QString, swapped);
        Sandbox box;
        for (const char *file : {"documents/profile/me.jpg", "documents/profile/sub/a.txt",
                                 "documents/profile/sub/deeper/b.txt", "cache/c.bin", "cache/sub/a.txt",
                                 "cache/sub/deeper/b.txt"})
            QVERIFY(put(box.at(QLatin1String(file))));
        const QString swappedPath = box.at(swapped);
        // Lies directly in the sandbox, outside both "documents/profile" and "cache", so neither
        // operation has a proper way to reach it. Files missing from it afterwards were deleted
        // through a directory found before the move.
        const QString movedAway = box.at(QStringLiteral("moved-away"));
        // Has to be read before the operation starts, while the directory is still in its place.
        // Its relative keys make it comparable with the snapshot of moved-away at the end.
        const QMap<QString, QString> movedBefore = snapshot(swappedPath);
        const QMap<QString, QString> outsideBefore = box.outside();

        bool didSwap = false;
        SafeOwnedTree tree;
        // The hook is called with the path of a directory about to be entered, which is the moment
        // between the check and the use. For "documents/profile/sub" it moves sub with a.txt and
        // deeper/b.txt away and leaves a link to outside/folder under the old name; the walk then
        // has to remove that link and not enter it.
        tree.setBeforeDescendingHookForTests([&](const QString &path) {
            if (path != swappedPath || didSwap)
                return;
            // The link can be made only after the rename has freed the name, and && skips it if
            // the rename failed. didSwap becomes true when both worked, which also stops a second
            // swap on a later call for the same path.
            didSwap = QFile::rename(swappedPath, movedAway) && link(box.at(QStringLiteral("outside/folder")), swappedPath);
        });
        if (operation == QLatin1String("deleteTree"))
            await(tree.deleteTree(box.at(QStringLiteral("documents/profile")), box.at(QStringLiteral("documents"))));
        else
            await(tree.clearChildren(box.at(QStringLiteral("cache"))));

        // Checked first, so that a hook that did not fire or a swap that failed is reported as
        // such and not as files missing from moved-away.
        QVERIFY(didSwap);
        QVERIFY(!exists(swappedPath));
        QCOMPARE(box.outside(), outsideBefore);
        QCOMPARE(snapshot(movedAway), movedBefore);
        // The swap must not stop the operation either: the rest of the profile tree, or of the
        // cache's children, still has to go.
        if (operation == QLatin1String("deleteTree"))
            QVERIFY(!exists(box.at(QStringLiteral("documents/profile"))));
        else
            QCOMPARE(snapshot(box.at(QStringLiteral("cache"))), (QMap<QString, QString>()));
    }

    // Names are taken as the file system stores them: one that is not valid
    // UTF-8 still goes instead of blocking the removal of its directory.
    void namesThatAreNotUtf8AreRemoved()
    {
        Sandbox box;
        // The bytes 0xff and 0xfe do not occur in valid UTF-8. A name with them may not survive
        // the way through QString and back, so the entries are created with POSIX calls on byte
        // arrays, and the deletion has to work on the stored bytes as well.
        const QByteArray odd("odd-\xff\xfe");
        const QByteArray cache = QFile::encodeName(box.at(QStringLiteral("cache")));
        const QByteArray profile = QFile::encodeName(box.at(QStringLiteral("documents/profile")));
        QVERIFY(QDir().mkpath(box.at(QStringLiteral("documents/profile"))));
        QCOMPARE(::mkdir(cache + '/' + odd, 0700), 0);
        QCOMPARE(::mkdir(profile + '/' + odd, 0700), 0);
        // Covers an odd name inside an odd directory in the cache, an odd file directly in the
        // cache, and an odd directory in the profile tree. O_EXCL makes the set-up fail if a name
        // is already taken, so each open is known to have created a new entry.
        for (const QByteArray &file : {cache + '/' + odd + '/' + odd, cache + "/plain-" + odd, profile + '/' + odd + '/' + odd}) {
            const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            QVERIFY(fd >= 0);
            ::close(fd);
        }
        await(SafeOwnedTree().clearChildren(box.at(QStringLiteral("cache"))));
        await(SafeOwnedTree().deleteTree(box.at(QStringLiteral("documents/profile")),
                                                   box.at(QStringLiteral("documents"))));
        QCOMPARE(snapshot(box.at(QStringLiteral("cache"))), (QMap<QString, QString>()));
        // A directory with an entry left in it cannot be removed, so the disappearance of the
        // profile directory shows that the odd names inside it are gone too.
        QVERIFY(!exists(box.at(QStringLiteral("documents/profile"))));
    }

    void clearChildrenExceptKeepsTheControlDirectoryInAnyLetterCase()
    {
        Sandbox box;
        const QString support = box.at(QStringLiteral("support"));
        QVERIFY(put(box.at(QStringLiteral("support/oskel_lifecycle_control_v1/wipe-stage-1.done"))));
        QVERIFY(put(box.at(QStringLiteral("support/shared_preferences.json"))));
        QVERIFY(put(box.at(QStringLiteral("support/voice_notes/n.m4a"))));
        QVERIFY(put(box.at(QStringLiteral("support/.hidden"))));
        // The child to keep is given as "OSKEL_Lifecycle_Control_V1" while the directory on disk
        // has lower-case letters. It has to be recognised all the same; an exact comparison would
        // find no match and delete the control directory with its wipe marker.
        await(SafeOwnedTree().clearChildrenExcept(
            support, {box.at(QStringLiteral("support/OSKEL_Lifecycle_Control_V1"))}));
        // Hidden is included so that ".hidden" would show up if it had been left. The check after
        // it looks inside the kept directory, since its name alone would not tell whether its
        // contents survived.
        QCOMPARE(QDir(support).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("oskel_lifecycle_control_v1")});
        QVERIFY(exists(box.at(QStringLiteral("support/oskel_lifecycle_control_v1/wipe-stage-1.done"))));
    }

    void dataRoots()
    {
        Sandbox box;
        const OskelDataRoots roots = box.roots();
        QCOMPARE(roots.attachments(), box.at(QStringLiteral("documents/attachments")));
        QCOMPARE(roots.control(), box.at(QStringLiteral("support/oskel_lifecycle_control_v1")));
        QCOMPARE(roots.legacyWindowsVoice(), std::optional<QString>(box.at(QStringLiteral("legacy/voice_notes"))));
        QCOMPARE(roots.legacyWindowsPreferences(),
                 std::optional<QString>(box.at(QStringLiteral("legacy/shared_preferences.json"))));
        QVERIFY(!roots.externalToneDirectory());
        const OskelDataRoots noLegacy = box.roots(false, false);
        QVERIFY(!noLegacy.legacyWindowsTones() && !noLegacy.legacyWindowsSecureStorage());
        // The tone storage's own directory counts as external only when it is
        // not the support directory's tones, compared ignoring letter case.
        const OskelDataRoots sameTones(box.at(QStringLiteral("documents")), box.at(QStringLiteral("support")),
                                       box.at(QStringLiteral("cache")), box.at(QStringLiteral("temporary")),
                                       box.at(QStringLiteral("support/x/../TONES")), std::nullopt);
        // "support/x/../TONES" normalises to "support/TONES", which equals "support/tones" when
        // letter case is ignored. No directory "x" exists in the sandbox, so the path has to be
        // normalised as text and not resolved on disk.
        QVERIFY(!sameTones.externalToneDirectory());
        QCOMPARE(box.roots(true).externalToneDirectory(),
                 std::optional<QString>(box.at(QStringLiteral("tones-elsewhere/tones"))));
    }

    void targetPathForLogical_data()
    {
        QTest::addColumn<QString>("logical");
        QTest::addColumn<bool>("externalTones");
        QTest::addColumn<QString>("expected"); // relative to the sandbox, or the refusal's code
        QTest::newRow("object") << "attachments/objects/ab.bin" << false << "documents/attachments/objects/ab.bin";
        QTest::newRow("voice") << "attachments/voice/v.m4a" << false << "documents/attachments/voice/v.m4a";
        // Legacy attachments go straight into the attachments directory, beside the
        // sub-directories "objects" and "voice". A legacy file named "objects" would thus have the
        // path of a directory, the situation that replaceFilesStopsAtATakenTarget sets up.
        QTest::newRow("legacy attachment") << "legacy-attachments/a.bin" << false << "documents/attachments/a.bin";
        QTest::newRow("legacy voice") << "legacy-voice/n.m4a" << false << "support/voice_notes/n.m4a";
        QTest::newRow("profile") << "profile/me.jpg" << false << "documents/profile/me.jpg";
        QTest::newRow("support tone") << "tones/support/t.ogg" << false << "support/tones/t.ogg";
        // With no external tone directory these files fall back to the support tones. Entries from
        // tones/support and tones/external can then have the same target, which replaceFiles has
        // to catch as a collision.
        QTest::newRow("external tone without its directory") << "tones/external/x.ogg" << false
                                                             << "support/tones/x.ogg";
        QTest::newRow("external tone") << "tones/external/x.ogg" << true << "tones-elsewhere/tones/x.ogg";
        QTest::newRow("empty rest") << "attachments/objects/" << false << "unsafe_path";
        QTest::newRow("unknown prefix") << "stickers/a.webp" << false << "unsafe_path";
        QTest::newRow("prefix in other letter case") << "Profile/a.jpg" << false << "unsafe_path";
        // What follows the prefix has to be a single file name. A separator, a backslash, "." or
        // ".." is refused, because it would lead to another directory or name the directory
        // itself.
        QTest::newRow("nested file") << "attachments/objects/sub/x.bin" << false << "unsafe_path";
        QTest::newRow("backslash") << "profile/a\\b.jpg" << false << "unsafe_path";
        QTest::newRow("parent directory") << "legacy-attachments/.." << false << "unsafe_path";
        QTest::newRow("the directory itself") << "profile/." << false << "unsafe_path";
    }
    void targetPathForLogical()
    {
        QFETCH(QString, logical);
        QFETCH(bool, externalTones);
        QFETCH(QString, expected);
        Sandbox box;
        const OskelFileInventory inventory(box.roots(externalTones));
        // The expected column holds either a path or the refusal's code, and this text decides
        // which. Paths are compared only in the other branch, where a raised failure is not caught
        // and fails the row.
        if (expected == QLatin1String("unsafe_path"))
            QCOMPARE(failureCode([&] { inventory.targetPathForLogical(logical); }), expected);
        else
            QCOMPARE(inventory.targetPathForLogical(logical), box.at(expected));
    }

    void replaceFilesWritesEveryEntry()
    {
        Sandbox box;
        // Old files are put in the places a restore replaces, among them the external and legacy
        // tones, while the cache and the preferences file stand for data a restore has to leave
        // alone.
        QVERIFY(put(box.at(QStringLiteral("documents/attachments/objects/old.bin"))));
        QVERIFY(put(box.at(QStringLiteral("documents/profile/old.jpg"))));
        QVERIFY(put(box.at(QStringLiteral("support/voice_notes/old.m4a"))));
        QVERIFY(put(box.at(QStringLiteral("tones-elsewhere/tones/old.ogg"))));
        QVERIFY(put(box.at(QStringLiteral("legacy/tones/old.ogg"))));
        QVERIFY(put(box.at(QStringLiteral("cache/kept.bin"))));
        QVERIFY(put(box.at(QStringLiteral("support/shared_preferences.json"))));
        // Exactly the maximum size, which has to be accepted. The refusal table covers a file
        // above the limit.
        const QByteArray largest(int(OskelOwnedFileStore::maximumFileBytes), 'L');
        const QList<OskelBackupFileEntry> entries{
            entry(QStringLiteral("attachments/objects/ab.bin"), largest),
            entry(QStringLiteral("attachments/voice/v.m4a"), "voice"),
            entry(QStringLiteral("legacy-attachments/l.bin"), "legacy attachment"),
            entry(QStringLiteral("legacy-voice/n.m4a"), "legacy voice"),
            entry(QStringLiteral("profile/me.jpg"), "photo"),
            entry(QStringLiteral("tones/support/t.ogg"), "support tone"),
            entry(QStringLiteral("tones/external/e.ogg"), "external tone"),
        };
        // The external tone directory is switched on, so the last two entries go to different
        // directories. The legacy roots receive no entry, which is why legacy/tones is expected to
        // be gone as a directory, while the other places exist again with their new files.
        await(box.store(true).replaceFiles(entries));

        QCOMPARE(contents(box.at(QStringLiteral("documents/attachments/objects/ab.bin"))), largest);
        QCOMPARE(contents(box.at(QStringLiteral("documents/attachments/voice/v.m4a"))), QByteArray("voice"));
        QCOMPARE(contents(box.at(QStringLiteral("documents/attachments/l.bin"))), QByteArray("legacy attachment"));
        QCOMPARE(contents(box.at(QStringLiteral("support/voice_notes/n.m4a"))), QByteArray("legacy voice"));
        QCOMPARE(contents(box.at(QStringLiteral("documents/profile/me.jpg"))), QByteArray("photo"));
        QCOMPARE(contents(box.at(QStringLiteral("support/tones/t.ogg"))), QByteArray("support tone"));
        QCOMPARE(contents(box.at(QStringLiteral("tones-elsewhere/tones/e.ogg"))), QByteArray("external tone"));
        // The restorable files that were there are gone; the rest stays.
        for (const char *gone : {"documents/attachments/objects/old.bin", "documents/profile/old.jpg",
                                 "support/voice_notes/old.m4a", "tones-elsewhere/tones/old.ogg",
                                 "legacy/tones"})
            QVERIFY2(!exists(box.at(QLatin1String(gone))), gone);
        QVERIFY(exists(box.at(QStringLiteral("cache/kept.bin"))));
        QVERIFY(exists(box.at(QStringLiteral("support/shared_preferences.json"))));
        QCOMPARE(leftoverTemporaries(box.base()), QStringList());
    }

    void replaceFilesRefusalsDeleteNothing_data()
    {
        QTest::addColumn<QList<OskelBackupFileEntry>>("entries");
        QTest::addColumn<QString>("code");
        // A valid entry put ahead of the bad one in several rows. If entries were checked and
        // written one after another, this one would already have replaced the old profile before
        // the second was refused; the unchanged snapshot shows that the checks come first.
        const OskelBackupFileEntry fine = entry(QStringLiteral("profile/me.jpg"), "photo");
        const QByteArray sixteenMiB(16777216, 'a');
        // The two names would be one file on a file system that ignores letter case, and the
        // second would overwrite the first. They are refused on any system, so a backup does not
        // restore differently from one to another.
        QTest::newRow("paths differing only in letter case")
            << QList<OskelBackupFileEntry>{entry(QStringLiteral("profile/A.jpg"), "a"),
                                           entry(QStringLiteral("profile/a.jpg"), "b")}
            << "invalid_restore_file";
        QTest::newRow("empty file") << QList<OskelBackupFileEntry>{fine, entry(QStringLiteral("profile/e.jpg"), {})}
                                    << "invalid_restore_file";
        QTest::newRow("16777281 bytes")
            << QList<OskelBackupFileEntry>{fine, entry(QStringLiteral("profile/big.jpg"), QByteArray(16777281, 'b'))}
            << "invalid_restore_file";
        // Three entries of 16777216 bytes make 50331648, and the single byte of the fourth brings
        // the sum to 50331649. The row is about the total and not about one large file.
        QTest::newRow("50331649 bytes in all")
            << QList<OskelBackupFileEntry>{entry(QStringLiteral("attachments/objects/1"), sixteenMiB),
                                           entry(QStringLiteral("attachments/objects/2"), sixteenMiB),
                                           entry(QStringLiteral("attachments/objects/3"), sixteenMiB),
                                           entry(QStringLiteral("attachments/objects/4"), "x")}
            << "invalid_restore_file";
        QTest::newRow("digest of other bytes")
            << QList<OskelBackupFileEntry>{fine, OskelBackupFileEntry(QStringLiteral("profile/x.jpg"), "x",
                                                                      Bytes::sha256Hex("y"))}
            << "invalid_restore_file";
        // The logical paths differ in their prefix, so they are not duplicates of each other.
        // Without an external tone directory both lead to support/tones, as t.ogg and T.ogg, and
        // targets are compared ignoring letter case; hence a code of its own, restore_collision.
        QTest::newRow("two paths with one target")
            << QList<OskelBackupFileEntry>{entry(QStringLiteral("tones/support/t.ogg"), "a"),
                                           entry(QStringLiteral("tones/external/T.ogg"), "b")}
            << "restore_collision";
        QTest::newRow("path the inventory refuses")
            << QList<OskelBackupFileEntry>{fine, entry(QStringLiteral("profile/sub/x.jpg"), "x")} << "unsafe_path";
    }
    void replaceFilesRefusalsDeleteNothing()
    {
        QFETCH(QList<OskelBackupFileEntry>, entries);
        QFETCH(QString, code);
        Sandbox box;
        QVERIFY(put(box.at(QStringLiteral("documents/attachments/objects/old.bin"))));
        QVERIFY(put(box.at(QStringLiteral("documents/profile/old.jpg"))));
        QVERIFY(put(box.at(QStringLiteral("support/voice_notes/old.m4a"))));
        QVERIFY(put(box.at(QStringLiteral("support/tones/old.ogg"))));
        QVERIFY(put(box.at(QStringLiteral("legacy/voice_notes/old.m4a"))));
        const QMap<QString, QString> before = snapshot(box.base());
        // store() is called without external tones here, which the row with two paths for one
        // target needs: with that directory present the two files would have different targets.
        QCOMPARE(failureCode([&] { await(box.store().replaceFiles(entries)); }), code);
        QCOMPARE(snapshot(box.base()), before);
    }

    // Two entries whose targets differ only by one naming the other's
    // directory: the second finds its target taken and stops the restore.
    void replaceFilesStopsAtATakenTarget()
    {
        Sandbox box;
        // Writing the first entry creates documents/attachments/objects as a directory. The second
        // entry's target is that same path, as a file. The two target paths are different strings,
        // so the check for equal targets made in advance does not see the conflict and it surfaces
        // only while writing.
        const QList<OskelBackupFileEntry> entries{entry(QStringLiteral("attachments/objects/ab.bin"), "first"),
                                                  entry(QStringLiteral("legacy-attachments/objects"), "second")};
        QCOMPARE(failureCode([&] { await(box.store().replaceFiles(entries)); }), QStringLiteral("restore_collision"));
        // The first file stays in place after the failure, so a collision found this late leaves a
        // partly completed restore, unlike the refusals above that change nothing. What must not
        // remain is a temporary.
        QCOMPARE(contents(box.at(QStringLiteral("documents/attachments/objects/ab.bin"))), QByteArray("first"));
        QCOMPARE(leftoverTemporaries(box.base()), QStringList());
    }

    void replaceFilesRefusesALinkOnTheWay()
    {
        Sandbox box;
        // The documents directory is reached through a link.
        QVERIFY(link(box.at(QStringLiteral("documents")), box.at(QStringLiteral("documents-link"))));
        const OskelDataRoots roots(box.at(QStringLiteral("documents-link")), box.at(QStringLiteral("support")),
                                   box.at(QStringLiteral("cache")), box.at(QStringLiteral("temporary")), std::nullopt,
                                   std::nullopt);
        // Built by hand because Sandbox::store uses the real documents directory. The link leads
        // to a directory inside the sandbox, so it is refused for being a link on the way and not
        // for where it ends.
        const OskelOwnedFileStore store(roots, OskelFileInventory(roots));
        QCOMPARE(failureCode([&] { await(store.replaceFiles({entry(QStringLiteral("profile/me.jpg"), "photo")})); }),
                 QStringLiteral("unsafe_restore_parent"));
        // The list is empty both when the profile directory was not created and when it was
        // created but left empty. The test asks only that no file, finished or temporary, arrived
        // through the link.
        QCOMPARE(QDir(box.at(QStringLiteral("documents/profile"))).entryList(QDir::AllEntries | QDir::Hidden
                                                                                 | QDir::NoDotAndDotDot),
                 QStringList());
    }

    void clearingForAWipe_data()
    {
        QTest::addColumn<bool>("everything");
        QTest::newRow("restorable files only") << false;
        QTest::newRow("everything") << true;
    }
    void clearingForAWipe()
    {
        QFETCH(bool, everything);
        Sandbox box;
        const QMap<QString, QString> outsideBefore = box.outside();
        const QString outsideFolder = box.at(QStringLiteral("outside/folder"));
        for (const char *owned : {"documents/attachments/objects/a", "documents/profile/p", "support/voice_notes/v",
                                  "support/tones/t", "tones-elsewhere/tones/e", "legacy/voice_notes/v",
                                  "legacy/tones/t", "cache/c", "temporary/t", "support/shared_preferences.json",
                                  "support/oskel_lifecycle_control_v1/marker", "legacy/shared_preferences.json",
                                  "legacy/oskel_secure_storage.dat", "legacy/unrelated.txt",
                                  "documents/unrelated.txt", "tones-elsewhere/unrelated.txt"})
            QVERIFY(put(box.at(QLatin1String(owned))));
        // Each place that gets cleared also holds a link to the outside folder, including the
        // support directory itself, so both kinds of clearing meet links at their top level.
        for (const char *escape : {"documents/attachments/escape", "support/voice_notes/escape", "cache/escape",
                                   "temporary/escape", "support/escape"})
            QVERIFY(link(outsideFolder, box.at(QLatin1String(escape))));

        const OskelOwnedFileStore store = box.store(true);
        if (everything)
            await(store.clearAllForWipe());
        else
            await(store.clearRestorableAndEphemeralFiles(false));

        // These go in both rows. They are the restorable directories, and they are removed as a
        // whole, with the link planted in some of them.
        for (const char *gone : {"documents/attachments", "documents/profile", "support/voice_notes",
                                 "support/tones", "tones-elsewhere/tones", "legacy/voice_notes", "legacy/tones"})
            QVERIFY2(!exists(box.at(QLatin1String(gone))), gone);
        // These stay in both rows. Neighbours that do not belong to the app's known files are left
        // alone, the control marker outlives even the full wipe, and cache and temporary remain as
        // directories although their contents may go.
        for (const char *kept : {"legacy/unrelated.txt", "documents/unrelated.txt", "tones-elsewhere/unrelated.txt",
                                 "support/oskel_lifecycle_control_v1/marker", "cache", "temporary"})
            QVERIFY2(exists(box.at(QLatin1String(kept))), kept);
        // These depend on the row: after clearAllForWipe they have to be gone, and after
        // clearRestorableAndEphemeralFiles(false) they have to be there still, cache and temporary
        // files included.
        for (const char *cleared : {"cache/c", "cache/escape", "temporary/t", "temporary/escape",
                                    "support/shared_preferences.json", "support/escape",
                                    "legacy/shared_preferences.json", "legacy/oskel_secure_storage.dat"})
            QCOMPARE(exists(box.at(QLatin1String(cleared))), !everything);
        QCOMPARE(box.outside(), outsideBefore);
    }

    void controlFileNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("wipe stage marker") << "wipe-stage-3.done" << true;
        QTest::newRow("128 characters") << QString(128, QLatin1Char('a')) << true;
        QTest::newRow("129 characters") << QString(129, QLatin1Char('a')) << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("path separator") << "a/b" << false;
        QTest::newRow("backslash") << "a\\b" << false;
        QTest::newRow("leading full stop") << ".marker" << false;
        QTest::newRow("parent") << ".." << false;
        QTest::newRow("leading hyphen") << "-marker" << false;
        QTest::newRow("space") << "a b" << false;
        // In many regular expression dialects "$" also matches just before a final line feed, so a
        // pattern ending in it would accept this name. The row requires the match to reach the
        // very end of the text.
        QTest::newRow("trailing line feed") << "marker\n" << false;
        QTest::newRow("non-ASCII letter") << QStringLiteral("mark\u00e9r") << false;
    }
    void controlFileNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        Sandbox box;
        const SafeLifecycleControlDirectory control(box.at(QStringLiteral("support")),
                                                    box.at(QStringLiteral("support/oskel_lifecycle_control_v1")));
        const QString directory = box.at(QStringLiteral("support/oskel_lifecycle_control_v1"));
        // The control directory is not created in this test. file() has to judge the name and join
        // the path without needing anything on disk.
        if (accepted)
            QCOMPARE(control.file(directory, name), QDir(directory).filePath(name));
        else
            QCOMPARE(failureCode([&] { control.file(directory, name); }), QStringLiteral("unsafe_control_file"));
    }

    void controlDirectoryOpening_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("control"); // relative to the sandbox
        QTest::addColumn<QString>("openExisting");
        QTest::addColumn<QString>("ensure");
        // Answers: "absent", "opened" (the resolved control directory) or a code.
        QTest::newRow("missing") << "" << "support/ctl" << "absent" << "opened";
        // ensure creates the root as well as the control directory, while openExisting reports the
        // same state as absent and does not treat it as a failure.
        QTest::newRow("root missing too") << "no-root" << "support/ctl" << "absent" << "opened";
        QTest::newRow("present") << "ctl-dir" << "support/ctl" << "opened" << "opened";
        QTest::newRow("control is a link to a directory") << "ctl-link" << "support/ctl" << "unsafe_control_directory"
                                                          << "unsafe_control_directory";
        QTest::newRow("control is a file") << "ctl-file" << "support/ctl" << "unsafe_control_directory"
                                           << "unsafe_control_directory";
        QTest::newRow("root is a file") << "root-file" << "support/ctl" << "unsafe_control_directory"
                                        << "unsafe_control_directory";
        QTest::newRow("outside the root") << "" << "cache/ctl" << "unsafe_control_directory"
                                          << "unsafe_control_directory";
        QTest::newRow("root itself") << "" << "support" << "unsafe_control_directory" << "unsafe_control_directory";
        QTest::newRow("grandchild") << "nested" << "support/a/ctl" << "unsafe_control_directory"
                                    << "unsafe_control_directory";
        // With "support/a" missing, openExisting finds nothing and answers absent. ensure does not
        // fill in the missing level and raises control_directory_missing; once that level exists,
        // the row above shows both calls refusing the path because it is no direct child of the
        // root.
        QTest::newRow("grandchild whose parent is missing") << "" << "support/a/ctl" << "absent"
                                                            << "control_directory_missing";
    }
    void controlDirectoryOpening()
    {
        QFETCH(QString, setup);
        QFETCH(QString, control);
        QFETCH(QString, openExisting);
        QFETCH(QString, ensure);
        Sandbox box;
        const QString root = box.at(QStringLiteral("support"));
        if (setup == QLatin1String("no-root"))
            QVERIFY(QDir(root).removeRecursively());
        else if (setup == QLatin1String("ctl-dir"))
            QVERIFY(QDir().mkpath(box.at(QStringLiteral("support/ctl"))));
        else if (setup == QLatin1String("ctl-link"))
            QVERIFY(link(box.at(QStringLiteral("outside/folder")), box.at(QStringLiteral("support/ctl"))));
        else if (setup == QLatin1String("ctl-file"))
            QVERIFY(put(box.at(QStringLiteral("support/ctl"))));
        else if (setup == QLatin1String("root-file"))
            QVERIFY(QDir(root).removeRecursively() && put(root));
        else if (setup == QLatin1String("nested"))
            QVERIFY(QDir().mkpath(box.at(QStringLiteral("support/a/ctl"))));
        const SafeLifecycleControlDirectory directory(root, box.at(control));

        // Stays empty if openExisting raises, and an empty string matches neither "absent" nor a
        // path. A failure where a result was expected therefore makes the comparison fail without
        // a separate check.
        QString opened;
        const QString openCode = failureCode([&] {
            const std::optional<QString> result = await(directory.openExisting());
            opened = result ? *result : QStringLiteral("absent");
        });
        if (openExisting == QLatin1String("absent"))
            QCOMPARE(opened, openExisting);
        else if (openExisting == QLatin1String("opened"))
            QCOMPARE(opened, box.at(control));
        else
            QCOMPARE(openCode, openExisting);

        // ensure has to come after openExisting, because it may create the directory and would
        // turn the expected "absent" into "opened". Using the same object for both also shows that
        // an earlier answer does not hold back the later call.
        QString ensured;
        const QString ensureCode = failureCode([&] { ensured = await(directory.ensure()); });
        if (ensure == QLatin1String("opened")) {
            QCOMPARE(ensured, box.at(control));
            QCOMPARE(QFileInfo(ensured).isDir(), true);
        } else {
            QCOMPARE(ensureCode, ensure);
        }
    }

    // Links further up the root's path are resolved; the root itself must
    // be a directory, not a link to one.
    void controlDirectoryResolvesLinksAboveTheRoot()
    {
        Sandbox box;
        QVERIFY(QDir().mkpath(box.at(QStringLiteral("real/support"))));
        QVERIFY(link(box.at(QStringLiteral("real")), box.at(QStringLiteral("via"))));
        const SafeLifecycleControlDirectory throughParent(box.at(QStringLiteral("via/support")),
                                                          box.at(QStringLiteral("via/support/ctl")));
        // The result is the resolved path under "real" and not the one under "via" that was passed
        // in, so callers should work with what ensure returns.
        QCOMPARE(await(throughParent.ensure()), box.at(QStringLiteral("real/support/ctl")));

        QVERIFY(link(box.at(QStringLiteral("real/support")), box.at(QStringLiteral("support-link"))));
        const SafeLifecycleControlDirectory linkedRoot(box.at(QStringLiteral("support-link")),
                                                       box.at(QStringLiteral("support-link/ctl")));
        // The directory real/support/ctl exists by now, made by the ensure call above, and can be
        // reached through the link. The refusal therefore comes from the root being a link and
        // cannot be confused with a missing directory, which would read as absent.
        QCOMPARE(failureCode([&] { await(linkedRoot.openExisting()); }), QStringLiteral("unsafe_control_directory"));
    }

    void controlFiles()
    {
        Sandbox box;
        const SafeLifecycleControlDirectory control(box.at(QStringLiteral("support")),
                                                    box.at(QStringLiteral("support/ctl")));
        const QString directory = await(control.ensure());
        const QString marker = control.file(directory, QStringLiteral("marker.json"));
        auto codeOfRead = [&](qint64 maximum) {
            return failureCode([&] { await(control.readFile(marker, maximum)); });
        };

        QCOMPARE(await(control.fileExists(marker)), false);
        // A missing file is an ordinary answer for fileExists, but a failure for readFile, with a
        // code that sets it apart from a file whose size is not acceptable.
        QCOMPARE(codeOfRead(16), QStringLiteral("control_file_missing"));
        QVERIFY(put(marker, QByteArray()));
        QCOMPARE(codeOfRead(16), QStringLiteral("invalid_control_file"));
        // With a maximum of 16, a file of 17 bytes is refused and one of 16 is read in full, so
        // the limit is inclusive. An empty file is invalid too; readFile does not return an empty
        // array for it.
        QVERIFY(put(marker, QByteArray(17, 'm')));
        QCOMPARE(codeOfRead(16), QStringLiteral("invalid_control_file"));
        QVERIFY(put(marker, QByteArray(16, 'm')));
        QCOMPARE(await(control.readFile(marker, 16)), QByteArray(16, 'm'));

        // A full directory stays; an empty one goes.
        await(control.deleteDirectoryIfEmpty(directory));
        QVERIFY(exists(directory));
        await(control.deleteFile(marker));
        QVERIFY(!exists(marker));
        // Deleting the marker a second time has to pass quietly, so clean-up that was interrupted
        // can simply be run again.
        await(control.deleteFile(marker));
        await(control.deleteDirectoryIfEmpty(directory));
        QVERIFY(!exists(directory));
    }

    void controlFileOfTheWrongKind_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("link to an outside file") << "link";
        QTest::newRow("directory") << "directory";
        // Never opened: a pipe without a writer would hold a read forever.
        QTest::newRow("pipe") << "pipe";
    }
    void controlFileOfTheWrongKind()
    {
        QFETCH(QString, kind);
        Sandbox box;
        const QMap<QString, QString> outsideBefore = box.outside();
        const SafeLifecycleControlDirectory control(box.at(QStringLiteral("support")),
                                                    box.at(QStringLiteral("support/ctl")));
        const QString marker = control.file(await(control.ensure()), QStringLiteral("marker"));
        if (kind == QLatin1String("link"))
            QVERIFY(link(box.at(QStringLiteral("outside/keep.txt")), marker));
        else if (kind == QLatin1String("directory"))
            QVERIFY(QDir().mkdir(marker));
        else
            QCOMPARE(::mkfifo(QFile::encodeName(marker).constData(), 0600), 0);
        const QString unsafe = QStringLiteral("unsafe_control_file");
        // fileExists raises for an entry of the wrong kind and does not answer false. A caller
        // told "false" might go on as if the name were free, although a link, directory or pipe
        // occupies it.
        QCOMPARE(failureCode([&] { await(control.fileExists(marker)); }), unsafe);
        QCOMPARE(failureCode([&] { await(control.readFile(marker, 1024)); }), unsafe);
        QCOMPARE(failureCode([&] { await(control.deleteFile(marker)); }), unsafe);
        QVERIFY(exists(marker));
        QCOMPARE(box.outside(), outsideBefore);
    }

    void backupNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("letters, digits and hyphens") << "oskel-backup-2026-12-16.oskelbackup" << true;
        // The limit of 200 counts the stem without ".oskelbackup"; the next row is one character
        // longer and is refused.
        QTest::newRow("200-character stem") << QString(200, QLatin1Char('b')) + QStringLiteral(".oskelbackup") << true;
        QTest::newRow("201-character stem") << QString(201, QLatin1Char('b')) + QStringLiteral(".oskelbackup")
                                            << false;
        QTest::newRow("other extension") << "backup.zip" << false;
        QTest::newRow("extension in other letter case") << "backup.OSKELBACKUP" << false;
        QTest::newRow("extension alone") << ".oskelbackup" << false;
        QTest::newRow("leading full stop") << ".backup.oskelbackup" << false;
        QTest::newRow("space") << "my backup.oskelbackup" << false;
        QTest::newRow("path separator") << "sub/backup.oskelbackup" << false;
        QTest::newRow("trailing line feed") << "backup.oskelbackup\n" << false;
        QTest::newRow("empty") << "" << false;
    }
    void backupNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        Sandbox box;
        const QString folder = box.at(QStringLiteral("outside"));
        const AtomicOskelBackupWriter writer;
        QString written;
        const QString code = failureCode([&] {
            // The verify callback accepts whatever it is given, so a failure in this test can come
            // only from the writer, and for the rejected rows it has to be the name check.
            written = await(writer.write(folder, "backup", name, [](QByteArray) -> QCoro::Task<void> { co_return; }));
        });
        if (accepted) {
            QCOMPARE(code, QStringLiteral("no failure"));
            QCOMPARE(contents(written), QByteArray("backup"));
        } else {
            QCOMPARE(code, QStringLiteral("invalid_backup_name"));
            // The pattern has a wildcard after the extension as well, so it also catches
            // temporaries, which carry further text behind it. Name filters of QDir ignore letter
            // case unless told otherwise, so "backup.OSKELBACKUP" would be found too.
            QCOMPARE(QDir(folder).entryList(QStringList{QStringLiteral("*oskelbackup*")},
                                            QDir::AllEntries | QDir::Hidden),
                     QStringList());
        }
    }

    void backupWriteChecksWhatReachedTheDisk()
    {
        Sandbox box;
        // The picked folder is reached through a link further up its path.
        QVERIFY(QDir().mkpath(box.at(QStringLiteral("real/picked"))));
        QVERIFY(link(box.at(QStringLiteral("real")), box.at(QStringLiteral("via"))));
        const QByteArray bytes = Bytes::randomBytes(200000);
        QByteArray seen;
        QStringList duringVerify;
        const AtomicOskelBackupWriter writer;
        const QString written = await(writer.write(
            box.at(QStringLiteral("via/picked")), bytes, QStringLiteral("b.oskelbackup"),
            [&](QByteArray readBack) -> QCoro::Task<void> {
                // Makes a copy that owns its bytes, so the comparison after the write does not
                // depend on the buffer behind readBack outliving the callback.
                seen = QByteArray(readBack.constData(), readBack.size());
                duringVerify = QDir(box.at(QStringLiteral("real/picked"))).entryList(QDir::Files | QDir::Hidden);
                co_return;
            }));
        // The folder was given as via/picked, but the returned path is the resolved one. A link
        // further up is accepted here, whereas the failure table below refuses a picked folder
        // that is itself a link.
        QCOMPARE(written, box.at(QStringLiteral("real/picked/b.oskelbackup")));
        QCOMPARE(contents(written), bytes);
        QCOMPARE(seen, bytes);
        // While the check runs only the temporary exists.
        QCOMPARE(duringVerify.size(), 1);
        // The temporary's name is a full stop, the backup's name, 24 hexadecimal digits and
        // ".writing". Two digits stand for one byte, so the random part is 12 bytes, the length
        // the next test uses to predict the name.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\.b\\.oskelbackup\\.[0-9a-f]{24}\\.writing$"))
                     .match(duringVerify.at(0))
                     .hasMatch(),
                 qPrintable(duringVerify.at(0)));
        QCOMPARE(QDir(box.at(QStringLiteral("real/picked"))).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("b.oskelbackup")});
    }

    void backupWriteFailuresLeaveNothing_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("code");
        // The exception of the verify callback comes out of write as it was thrown. It has no
        // code, hence the "untyped" form.
        QTest::newRow("verify fails") << "verify-fails" << "untyped StateError";
        QTest::newRow("existing file") << "existing-file" << "destination_exists";
        QTest::newRow("existing directory") << "existing-directory" << "destination_exists";
        // A link whose target is missing still occupies the name. A check that followed links
        // would see a free destination here.
        QTest::newRow("existing dangling link") << "existing-link" << "destination_exists";
        // The destination is free when write begins and taken when verification ends, so a single
        // check at the start is not enough; the final step has to refuse to replace an existing
        // file.
        QTest::newRow("destination appears while verifying") << "appears" << "destination_exists";
        QTest::newRow("empty backup") << "empty" << "invalid_backup_size";
        QTest::newRow("one byte over 96 MiB") << "oversized" << "invalid_backup_size";
        QTest::newRow("folder missing") << "no-folder" << "invalid_destination";
        QTest::newRow("folder is a file") << "folder-file" << "invalid_destination";
        QTest::newRow("folder is a link") << "folder-link" << "invalid_destination";
        QTest::newRow("temporary name taken by a link") << "temporary-taken" << "untyped StateError";
    }
    // A failed write leaves no temporary, no backup, and whatever was in the
    // folder exactly as it was.
    void backupWriteFailuresLeaveNothing()
    {
        QFETCH(QString, situation);
        QFETCH(QString, code);
        Sandbox box;
        const QString folder = box.at(QStringLiteral("picked"));
        const QString name = QStringLiteral("b.oskelbackup");
        const QString destination = QDir(folder).filePath(name);
        QVERIFY(QDir().mkpath(folder));
        QByteArray bytes("backup");
        QString directory = folder;
        bool failVerify = false;
        bool appear = false;
        // Twelve equal bytes in place of random ones give a known temporary name:
        // ".b.oskelbackup." followed by "5a" twelve times and ".writing". The "temporary-taken"
        // row puts a link at just that name.
        const QByteArray fixedRandom(12, '\x5a');
        if (situation == QLatin1String("verify-fails"))
            failVerify = true;
        else if (situation == QLatin1String("existing-file"))
            QVERIFY(put(destination, "earlier backup"));
        else if (situation == QLatin1String("existing-directory"))
            QVERIFY(QDir().mkpath(destination));
        else if (situation == QLatin1String("existing-link"))
            QVERIFY(link(box.at(QStringLiteral("nowhere")), destination));
        else if (situation == QLatin1String("appears"))
            appear = true;
        else if (situation == QLatin1String("empty"))
            bytes.clear();
        else if (situation == QLatin1String("oversized"))
            bytes = QByteArray(int(AtomicOskelBackupWriter::maximumBackupBytes) + 1, 'o');
        else if (situation == QLatin1String("no-folder"))
            directory = box.at(QStringLiteral("missing"));
        else if (situation == QLatin1String("folder-file"))
            directory = box.at(QStringLiteral("outside/keep.txt"));
        else if (situation == QLatin1String("folder-link")) {
            QVERIFY(link(folder, box.at(QStringLiteral("picked-link"))));
            directory = box.at(QStringLiteral("picked-link"));
        } else if (situation == QLatin1String("temporary-taken")) {
            QVERIFY(link(box.at(QStringLiteral("outside/keep.txt")),
                         QDir(folder).filePath(QStringLiteral(".b.oskelbackup.") + Bytes::toHex(fixedRandom)
                                               + QStringLiteral(".writing"))));
        }
        // Taken after the row's set-up, so the planted files and links count as the state to
        // preserve. It spans the whole sandbox and would also show outside/keep.txt being written
        // through the planted link.
        const QMap<QString, QString> before = snapshot(box.base());

        const AtomicOskelBackupWriter writer([&](qsizetype) { return fixedRandom; });
        const QString raised = failureCode([&] {
            await(writer.write(directory, bytes, name, [&](QByteArray) -> QCoro::Task<void> {
                if (failVerify)
                    throw StateError(QStringLiteral("The backup did not open."));
                // Runs inside the callback, after the temporary has been written and read back but
                // before the backup gets its final name, which is the gap the "appears" row is
                // about.
                if (appear)
                    put(destination, "written meanwhile");
                co_return;
            }));
        });
        QCOMPARE(raised, code);
        QMap<QString, QString> expected = before;
        // The file that appeared meanwhile belongs to someone else and has to survive with its own
        // content. It is added in the form snapshot uses, a path relative to the base and the
        // bytes as hexadecimal.
        if (appear)
            expected.insert(QStringLiteral("picked/b.oskelbackup"), QString::fromLatin1(QByteArray("written meanwhile").toHex()));
        QCOMPARE(snapshot(box.base()), expected);
    }

private:
    // Held by pointer so that init and cleanup can create and destroy a separate one around each
    // test function and row.
    std::unique_ptr<TestSupport::TempHome> m_home;
};

// Supplies main with a QCoreApplication and no graphical parts, so the test runs without a
// display. The moc output has to be included after the class, because a class with Q_OBJECT is
// defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TstOwnedFiles)
#include "tst_owned_files.moc"
