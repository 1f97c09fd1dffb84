/*
 * Checks that files are opened only when they are plain files in the named place, and that created
 * directories are open to their owner alone. The tests make real links, pipes, sockets and
 * permission bits with POSIX calls in temporary directories, then compare the status, the bytes or
 * the mode they get back. The last test starts a whole platform storage to show that its
 * directories end up with the same narrow permissions.
 */
#include "core/errors.h"
#include "core/recovery/oskel_platform_storage.h"
#include "platform/file_system.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using FileSystem::ReadableFile;
using TestSupport::await;

// Lets a status be stored in a test data column and fetched again. It has to stand at global
// scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(ReadableFile::Status)

namespace {

QString join(const QString &directory, const QString &name)
{
    return QDir(directory).filePath(name);
}

// Returns its result instead of checking it, so the QVERIFY at the call stops the test itself. The
// parent directory has to exist already.
bool put(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The permission bits of an entry itself (a link is not followed); -1 when
// it is missing.
int modeOf(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // The mask keeps the permission, set-id and sticky bits and drops the file type: a directory
    // with st_mode 040755 gives 0755.
    return int(st.st_mode & 07777);
}

// A bound socket file; it stays as an entry after the descriptor is closed.
bool makeSocket(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    // The name needs room for its closing zero byte, so a name exactly as long as sun_path is
    // refused too. The zero comes from the cleared structure.
    if (size_t(name.size()) >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Binding alone creates the entry in the file system, so no listen() is needed.
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return bound;
}

} // namespace

class TstSafeFileAccess : public QObject
{
    Q_OBJECT

private slots:
    void opening_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<ReadableFile::Status>("status");
        QTest::newRow("plain file") << "file" << ReadableFile::Status::Opened;
        QTest::newRow("missing") << "missing" << ReadableFile::Status::Missing;
        QTest::newRow("link to a plain file") << "link" << ReadableFile::Status::Link;
        // A pipe without a writer would hold a blocking open forever.
        QTest::newRow("pipe") << "pipe" << ReadableFile::Status::NotPlainFile;
        QTest::newRow("socket") << "socket" << ReadableFile::Status::NotPlainFile;
        QTest::newRow("directory") << "directory" << ReadableFile::Status::NotPlainFile;
        QTest::newRow("device") << "device" << ReadableFile::Status::NotPlainFile;
    }
    // Only a plain file in the named place is opened; everything else is
    // answered at once, and reading it is refused as an unreadable file.
    void opening()
    {
        QFETCH(QString, kind);
        QFETCH(ReadableFile::Status, status);
        QTemporaryDir dir;
        const QString target = join(dir.path(), QStringLiteral("target"));
        QVERIFY(put(target, "plain bytes"));
        // Nothing is created under this name for the "missing" row. The "file" and "device" rows
        // point the path elsewhere.
        QString path = join(dir.path(), QStringLiteral("entry"));
        if (kind == QLatin1String("file"))
            path = target;
        else if (kind == QLatin1String("link"))
            QVERIFY(QFile::link(target, path));
        else if (kind == QLatin1String("pipe"))
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else if (kind == QLatin1String("socket"))
            QVERIFY(makeSocket(path));
        else if (kind == QLatin1String("directory"))
            QVERIFY(QDir().mkdir(path));
        else if (kind == QLatin1String("device"))
            path = QStringLiteral("/dev/null");

        const ReadableFile opened = FileSystem::openFileNoFollow(path);
        QCOMPARE(opened.status(), status);
        if (status == ReadableFile::Status::Opened) {
            // "plain bytes" has 11 bytes. A limit of 11 still returns them, while 10 gives an
            // empty optional, so the limit is inclusive and a file that is too large does not
            // throw.
            QCOMPARE(opened.size(), qint64(11));
            QCOMPARE(FileSystem::readFileNoFollow(path, 11), std::optional<QByteArray>("plain bytes"));
            QCOMPARE(FileSystem::readFileNoFollow(path, 10), std::nullopt);
            return;
        }
        QVERIFY(!opened.isOpen());
        // A missing file throws here as well, so a caller who accepts absence has to look at the
        // status of openFileNoFollow() instead.
        QVERIFY_THROWS_EXCEPTION(StateError, FileSystem::readFileNoFollow(path, 1024));
    }

    // The same file is private with mode 0600 and no longer private once the group may read it
    // (0640).
    void privateFileIsOnlyTheUsers()
    {
        QTemporaryDir dir;
        const QString path = join(dir.path(), QStringLiteral("key"));
        QVERIFY(put(path, "k"));
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
        QVERIFY(FileSystem::openFileNoFollow(path).isPrivate());
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        QVERIFY(!FileSystem::openFileNoFollow(path).isPrivate());
    }

    // Created directories are only the user's; existing ones above them are
    // left as they are.
    void createdDirectoriesArePrivate()
    {
        QTemporaryDir dir;
        // QTemporaryDir makes its directory with 0700. Widening it first lets the check below tell
        // an untouched parent from a narrowed one.
        QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        FileSystem::createDirectories(join(dir.path(), QStringLiteral("a/b/c")));
        QCOMPARE(modeOf(join(dir.path(), QStringLiteral("a"))), 0700);
        QCOMPARE(modeOf(join(dir.path(), QStringLiteral("a/b/c"))), 0700);
        QCOMPARE(modeOf(dir.path()), 0755);
        QVERIFY(put(join(dir.path(), QStringLiteral("file")), "x"));
        // A plain file in the middle of the path cannot become a directory, and this is reported
        // by an exception and not by a silent return.
        QVERIFY_THROWS_EXCEPTION(StateError, FileSystem::createDirectories(join(dir.path(), QStringLiteral("file/sub"))));
    }

    // A private directory left open to others by an earlier version is
    // closed; one reached through a link in its place is not changed.
    void privateDirectoriesAreNarrowed()
    {
        QTemporaryDir dir;
        const QString open = join(dir.path(), QStringLiteral("open"));
        QVERIFY(QDir().mkdir(open));
        // The mode given by mkdir depends on the umask, so it is set explicitly to be open to
        // others before the call.
        QCOMPARE(::chmod(QFile::encodeName(open).constData(), 0755), 0);
        QVERIFY(FileSystem::createPrivateDirectories(open));
        QCOMPARE(modeOf(open), 0700);

        const QString elsewhere = join(dir.path(), QStringLiteral("elsewhere"));
        const QString viaLink = join(dir.path(), QStringLiteral("via-link"));
        QVERIFY(QDir().mkdir(elsewhere));
        QCOMPARE(::chmod(QFile::encodeName(elsewhere).constData(), 0755), 0);
        QVERIFY(QFile::link(elsewhere, viaLink));
        // The call succeeds for a link to a directory, but the directory behind it keeps 0755.
        QVERIFY(FileSystem::createPrivateDirectories(viaLink));
        QCOMPARE(modeOf(elsewhere), 0755);

        const QString file = join(dir.path(), QStringLiteral("file"));
        QVERIFY(put(file, "x"));
        // A plain file in the directory's place gives false, where createDirectories() above
        // throws for a file in its path.
        QVERIFY(!FileSystem::createPrivateDirectories(file));
    }

    void storageDirectoriesArePrivate_data()
    {
        QTest::addColumn<bool>("existedOpen");
        QTest::newRow("first start") << false;
        QTest::newRow("left open by an earlier version") << true;
    }
    void storageDirectoriesArePrivate()
    {
        QFETCH(bool, existedOpen);
        // This class has no initTestCase(), so the name is set before the storage is used.
        QCoreApplication::setApplicationName(QStringLiteral("the_oskel"));
        TestSupport::TempHome home;
        const QString root = join(home.path(), QStringLiteral("local/the_oskel"));
        const QStringList names{QStringLiteral("oskel_non_roaming_support_v1"), QStringLiteral("oskel_cache_v1"),
                                QStringLiteral("oskel_temporary_v1")};
        // The second row prepares the root and the three working directories with 0755, so the
        // start has to narrow existing directories and not only create new ones with 0700.
        if (existedOpen) {
            for (const QString &name : names) {
                QVERIFY(QDir().mkpath(join(root, name)));
                QCOMPARE(::chmod(QFile::encodeName(join(root, name)).constData(), 0755), 0);
            }
            QCOMPARE(::chmod(QFile::encodeName(root).constData(), 0755), 0);
        }
        OskelPlatformStorage storage;
        // The root is given directly and no legacy path is set. The storage is a local object and
        // not the one of a shared context, so each row starts with a new one.
        storage.overrideStandardPathsForTests(root, std::nullopt);
        await(storage.initialize());
        QCOMPARE(modeOf(root), 0700);
        for (const QString &name : names)
            QCOMPARE(modeOf(join(root, name)), 0700);
    }
};

QTEST_GUILESS_MAIN(TstSafeFileAccess)
#include "tst_safe_file_access.moc"
