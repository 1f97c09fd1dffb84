/*
 * Tests the encrypted store on real files: entries survive in a second handle, the bytes on disk
 * show no names or values, and bad key or store files are refused. Each test builds its own
 * SecureStoreFixture, which supplies the paths and the store handles, so no setup is shared
 * between tests. The damage tests prepare the files first and open or use a store afterwards, then
 * check both the error text and that nothing on disk was created or replaced.
 */
#include "core/errors.h"
#include "core/recovery/oskel_platform_storage.h"
#include "secure_store_fixture.h"
#include "support/test_support.h"

#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using TestSupport::await;

namespace {

// Global because a Qt message handler is a plain function and cannot carry a capture.
QStringList g_logLines;

void collectLog(QtMsgType, const QMessageLogContext &, const QString &message)
{
    g_logLines.append(message);
}

int modeOf(const QString &path)
{
    struct stat st;
    // lstat looks at the path itself, so a link would show its own mode and not that of its
    // target. A path that cannot be examined gives -1.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 0777);
}

void writeRaw(const QString &path, const QByteArray &bytes, int mode)
{
    // Removing the old file first means a link at this path is replaced, and its target is not
    // written through.
    QFile::remove(path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    // Set explicitly because the process umask could otherwise remove bits that a test needs, such
    // as the group read bit in 0640.
    QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
}

// A file that cannot be opened gives an empty array, the same as an empty file.
QByteArray readRaw(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TstSecureStoreBackend : public QObject
{
    Q_OBJECT

private slots:
    void valuesSurviveAndStaySealed()
    {
        SecureStoreFixture fixture;
        g_logLines.clear();
        // From here until the handler is restored, every Qt message is collected, so the list
        // comparison below also fails on any extra line.
        const QtMessageHandler previous = qInstallMessageHandler(collectLog);
        await(fixture.store->write(QStringLiteral("oskel_a"), QStringLiteral("first secret")));
        // An empty value is a real entry: it must read back as an empty string, while a key that
        // was never written gives nullopt.
        await(fixture.store->write(QStringLiteral("oskel_b"), QString()));
        await(fixture.store->write(QStringLiteral("oskel_a"), QStringLiteral("second secret")));

        // A second handle (another process) reads the same entries.
        auto other = fixture.makeStore();
        QCOMPARE(await(other->read(QStringLiteral("oskel_a"))), std::optional<QString>(QStringLiteral("second secret")));
        QCOMPARE(await(other->read(QStringLiteral("oskel_b"))), std::optional<QString>(QString()));
        QCOMPARE(await(other->read(QStringLiteral("oskel_c"))), std::nullopt);
        QVERIFY(await(other->containsKey(QStringLiteral("oskel_b"))));
        // Writing oskel_a twice leaves one entry, not two.
        QCOMPARE(await(other->readAll()).keys(), QStringList({QStringLiteral("oskel_a"), QStringLiteral("oskel_b")}));
        QCOMPARE(other->chosenKind(), std::optional(SecureStoreKeySource::Kind::KeyFile));
        qInstallMessageHandler(previous);
        // Each store records its choice once, and nothing of the key.
        const QString line = QStringLiteral("[SecureStorage] backend selected category=key_file");
        QCOMPARE(g_logLines, QStringList({line, line}));

        const QByteArray file = readRaw(fixture.storeFile());
        // The sixth byte, at index 5, tells the key source; the damage test below changes it on
        // purpose.
        QVERIFY(file.startsWith("OSKS\x01\x02"));
        QVERIFY(!file.contains("secret"));
        QVERIFY(!file.contains("oskel_a"));
        QCOMPARE(modeOf(fixture.storeFile()), 0600);
        QCOMPARE(modeOf(fixture.keyFile()), 0600);
        QCOMPARE(QFileInfo(fixture.keyFile()).size(), 32);
        // Writes leave no temporary file behind.
        QCOMPARE(QDir(fixture.supportDirectory()).entryList(QDir::Files | QDir::Hidden),
                 QStringList(OskelPlatformStorage::secureStorageFileName()));

        await(other->remove(QStringLiteral("oskel_a")));
        // Removing a key that does not exist is not an error.
        await(other->remove(QStringLiteral("oskel_missing")));
        // The first handle sees a removal made through the second, so it cannot rely on entries it
        // held from its own writes.
        QCOMPARE(await(fixture.store->readAll()).keys(), QStringList(QStringLiteral("oskel_b")));
        await(fixture.store->removeAll());
        QVERIFY(await(fixture.store->readAll()).isEmpty());
    }

    void unsafeKeyFileIsRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("group readable") << "mode0640" << "The secure storage key file is unsafe.";
        QTest::newRow("world readable") << "mode0604" << "The secure storage key file is unsafe.";
        QTest::newRow("link to a key") << "link" << "The secure storage key file is unsafe.";
        QTest::newRow("directory") << "directory" << "The secure storage key file is unsafe.";
        QTest::newRow("other owner") << "owner" << "The secure storage key file is unsafe.";
        QTest::newRow("short") << "short" << "The secure storage key file is damaged.";
        QTest::newRow("long") << "long" << "The secure storage key file is damaged.";
    }
    void unsafeKeyFileIsRefused()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        SecureStoreFixture fixture;
        QDir().mkpath(QFileInfo(fixture.keyFile()).absolutePath());
        // A key of the right size, so in the rows about mode, link and owner only that one
        // property is wrong.
        const QByteArray key(32, 'k');
        if (kind == QLatin1String("mode0640")) {
            writeRaw(fixture.keyFile(), key, 0640);
        } else if (kind == QLatin1String("mode0604")) {
            writeRaw(fixture.keyFile(), key, 0604);
        } else if (kind == QLatin1String("link")) {
            const QString target = fixture.dir.filePath(QStringLiteral("elsewhere.key"));
            // The target would be accepted in its own right, with mode 0600 and 32 bytes; being
            // reached through a link is what gets it refused.
            writeRaw(target, key, 0600);
            QVERIFY(QFile::link(target, fixture.keyFile()));
        } else if (kind == QLatin1String("directory")) {
            QVERIFY(QDir().mkpath(fixture.keyFile()));
        } else if (kind == QLatin1String("owner")) {
            writeRaw(fixture.keyFile(), key, 0600);
            // Only a privileged test run can hand a file to another user.
            if (::chown(QFile::encodeName(fixture.keyFile()).constData(), ::geteuid() + 1, gid_t(-1)) != 0)
                QSKIP("cannot give the key file to another user here");
        } else if (kind == QLatin1String("short")) {
            // One byte under the 32 that a key needs; the last case is one byte over. Both have
            // mode 0600, so they are reported as damaged and not as unsafe.
            writeRaw(fixture.keyFile(), QByteArray(31, 'k'), 0600);
        } else {
            writeRaw(fixture.keyFile(), QByteArray(33, 'k'), 0600);
        }
        try {
            await(fixture.store->write(QStringLiteral("oskel_a"), QStringLiteral("v")));
            QFAIL("the key file was accepted");
        } catch (const StateError &e) {
            QCOMPARE(e.message(), message);
        }
        // Nothing was sealed under a key of our own making.
        QVERIFY(!QFile::exists(fixture.storeFile()));
    }

    void unreadableStoreIsNeverReplaced_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("message");
        QTest::newRow("key file lost") << "lose key" << "The secure storage master key is missing.";
        QTest::newRow("other key") << "other key" << "The secure storage file is damaged.";
        QTest::newRow("flipped byte") << "flip" << "The secure storage file is damaged.";
        QTest::newRow("truncated") << "truncate" << "The secure storage file is damaged.";
        QTest::newRow("unknown key source") << "source" << "The secure storage file is damaged.";
        QTest::newRow("key source not offered") << "secret service" << "The secure storage key source is unavailable.";
        QTest::newRow("store file is a link") << "link" << "The secure storage file is unsafe.";
    }
    void unreadableStoreIsNeverReplaced()
    {
        QFETCH(QString, damage);
        QFETCH(QString, message);
        SecureStoreFixture fixture;
        // Creates a valid key file and store file first, so the damage below is the only thing
        // wrong with them.
        await(fixture.store->write(QStringLiteral("oskel_a"), QStringLiteral("v")));
        QByteArray file = readRaw(fixture.storeFile());
        if (damage == QLatin1String("lose key")) {
            QVERIFY(QFile::remove(fixture.keyFile()));
        } else if (damage == QLatin1String("other key")) {
            writeRaw(fixture.keyFile(), QByteArray(32, 'x'), 0600);
        } else if (damage == QLatin1String("flip")) {
            // Changes a single bit near the end and keeps the length, so the size cannot give the
            // damage away.
            file[file.size() - 20] = char(file.at(file.size() - 20) ^ 1);
        } else if (damage == QLatin1String("truncate")) {
            file.chop(1);
        } else if (damage == QLatin1String("source")) {
            // Matches no known key source, so the file counts as damaged. The next case names a
            // known source that the fixture does not offer, which gives a different error.
            file[5] = 9;
        } else if (damage == QLatin1String("secret service")) {
            file[5] = char(SecureStoreKeySource::Kind::SecretService);
        } else {
            // The bytes stay intact under another name; only the link in place of the store file
            // is wrong.
            const QString moved = fixture.dir.filePath(QStringLiteral("moved.dat"));
            QVERIFY(QFile::rename(fixture.storeFile(), moved));
            QVERIFY(QFile::link(moved, fixture.storeFile()));
        }
        // In these three cases the disk already holds what the test needs. Writing the store file
        // again would even replace the link with a regular file.
        if (damage != QLatin1String("link") && damage != QLatin1String("lose key") && damage != QLatin1String("other key"))
            writeRaw(fixture.storeFile(), file, 0600);
        // Reading follows a link, so in that case the bytes compared are those of the moved file.
        const QByteArray before = readRaw(fixture.storeFile());

        // A new handle has nothing loaded from the earlier write, so it has to face the damaged
        // files.
        auto fresh = fixture.makeStore();
        // Every operation must fail with the same message, including removeAll: clearing the
        // entries is no reason to overwrite a store that cannot be opened. The handle is reused,
        // so one refusal must not let the next operation through.
        for (int operation = 0; operation < 4; ++operation) {
            try {
                switch (operation) {
                case 0: await(fresh->read(QStringLiteral("oskel_a"))); break;
                case 1: await(fresh->write(QStringLiteral("oskel_b"), QStringLiteral("w"))); break;
                case 2: await(fresh->remove(QStringLiteral("oskel_a"))); break;
                default: await(fresh->removeAll()); break;
                }
                QFAIL("an unreadable store was used");
            } catch (const StateError &e) {
                QCOMPARE(e.message(), message);
            }
        }
        QCOMPARE(readRaw(fixture.storeFile()), before);
        // The refused write must not have created a new key either, since that could not open the
        // entries sealed under the lost one.
        if (damage == QLatin1String("lose key"))
            QVERIFY(!QFile::exists(fixture.keyFile()));
    }
};

// Runs the tests with an event loop but no GUI, so no display is needed. The moc include follows
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TstSecureStoreBackend)
#include "tst_secure_store_backend.moc"
