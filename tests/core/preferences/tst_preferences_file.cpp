/*
 * Tests the preferences file from the store that writes it up to the started app, mostly by
 * comparing the exact bytes on disk. A test works in its own temporary directory, writes through a
 * store or the preferences facility, and then reads the file directly or through a fresh store, so
 * that memory cannot hide a bad write. Around the file stand a ".previous" backup copy and
 * ".writing" temporaries, and many tests end by checking that neither remains. Names in the file
 * carry the prefix "oskel.", which the facility adds, so its "k" is the store's "oskel.k". The
 * last tests check the codec and the read-back on their own.
 */
#include "core/errors.h"
#include "core/preferences/preferences_file_check.h"
#include "core/preferences/preferences_file_codec.h"
#include "core/recovery/oskel_non_roaming_preferences_store.h"
#include "platform/file_system.h"
#include "support/memory_preferences_store.h"
#include "support/test_support.h"
#include "main/app_context.h"
#include "support/test_context.h"
#include "main/bootstrap_sequence.h"
#include "core/recovery/oskel_platform_storage.h"
#include "core/async/async.h"
#include "state/message_store.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <cmath>
#include <limits>

using TestSupport::await;

namespace {

// The expected FormatException texts further down spell this name out, so a change here has to be
// made there too.
const QString kFileName = QStringLiteral("shared_preferences.json");

// Overwrites the content in place and follows a link to its target. A failed check here returns
// from this helper alone: the test is marked as failed, but its caller runs on.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// A file that cannot be opened reads as empty bytes and compares equal to an empty file. Tests
// that depend on the file being there check for non-empty content or look at the directory
// entries.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

using TestSupport::failureOf;

// With no prefix given, names outside the facility's own prefix are listed as well. In the
// round-trip test this gives 6 values where getAll gives 5.
std::map<QString, PreferenceValue> readAll(OskelNonRoamingPreferencesStore &store, const QString &prefix = QString())
{
    return await(store.getAllWithParameters(prefix));
}

// Uses a store of its own, so the values come from the disk and not from the memory of the store
// under test.
std::map<QString, PreferenceValue> readFresh(const QString &file)
{
    OskelNonRoamingPreferencesStore store(file);
    return readAll(store);
}

// A member store that keeps nothing in memory for the facility to fall back on.
class ForgetfulStore : public MemoryPreferencesStore
{
public:
    bool holdsValuesInMemory() const override { return false; }
};

// The file's identity: every write puts a new file in its place.
std::pair<quint64, qint64> identityOf(const QString &path)
{
    // A failed stat gives {0, 0}, which would compare equal to another failure. The caller that
    // expects an unchanged file therefore first checks that the inode number is not 0.
    struct stat info{};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {0, 0};
    // An inode number can be reused once the old file is gone, so the modification time in
    // nanoseconds is compared with it.
    return {quint64(info.st_ino), qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

// A long text of varied printable bytes (as a sealed history's base64).
QByteArray longText(qsizetype length)
{
    // The bytes start out uninitialized, and the loop below fills every one of them.
    QByteArray out(length, Qt::Uninitialized);
    // 7 has no common factor with 64, so 64 bytes in a row use each of the 64 characters once, and
    // i / 64 shifts the next block by one. The text starts "AHO", and byte 64 has index (448 + 1)
    // % 64 = 1, a "B". Text taken from the wrong place thus shows up, and no character needs an
    // escape in JSON.
    for (qsizetype i = 0; i < length; ++i)
        out[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7 + i / 64) % 64];
    return out;
}

QString text(const std::map<QString, PreferenceValue> &values, const QString &name)
{
    const auto it = values.find(name);
    if (it == values.end() || !std::holds_alternative<QString>(it->second))
        return QStringLiteral("<none>");
    return std::get<QString>(it->second);
}

} // namespace

class TstPreferencesFile : public QObject
{
    Q_OBJECT

    std::optional<QTemporaryDir> m_dir;
    // Set anew by init for each test, since it lies inside that test's temporary directory.
    QString m_file;

    QString path(const QString &name) const { return QDir(m_dir->path()).filePath(name); }
    QString previous() const { return m_file + QStringLiteral(".previous"); }
    // Compared directly with sorted lists, so the tests count on the names coming back in sorted
    // order.
    QStringList entries() const { return FileSystem::listNames(m_dir->path()); }

private slots:
    void init()
    {
        // Qt Test calls init and cleanup around every test function and every data row, so rows
        // cannot see each other's files. The directory has to exist before path() can build the
        // file name from it.
        m_dir.emplace();
        m_file = path(kFileName);
    }
    // Destroying the QTemporaryDir deletes the directory with everything the test left in it.
    void cleanup() { m_dir.reset(); }

    void valuesRoundTripInInsertionOrder()
    {
        OskelNonRoamingPreferencesStore store(m_file);
        QVERIFY(await(store.setValue(QStringLiteral("oskel.z"), PreferenceValue(QStringLiteral("first")))));
        QVERIFY(await(store.setValue(QStringLiteral("oskel.flag"), PreferenceValue(true))));
        // This is -(2^53 + 1), the first integer of that size a double cannot hold. If a number
        // passed through a double on its way, it would come back ending in 992.
        QVERIFY(await(store.setValue(QStringLiteral("oskel.count"), PreferenceValue(qint64(-9007199254740993LL)))));
        // A real with no fraction has to be written as 2.0. As a plain 2 it would come back as an
        // integer and change its type.
        QVERIFY(await(store.setValue(QStringLiteral("oskel.ratio"), PreferenceValue(2.0))));
        QVERIFY(await(store.setValue(QStringLiteral("oskel.list"), PreferenceValue(QStringList{QStringLiteral("a"), QString::fromUtf8("\xc3\xa9")}))));
        QVERIFY(await(store.setValue(QStringLiteral("other.kept"), PreferenceValue(QStringLiteral("x")))));
        // A replaced value keeps its place.
        QVERIFY(await(store.setValue(QStringLiteral("oskel.z"), PreferenceValue(QStringLiteral("second")))));
        QCOMPARE(readBytes(m_file),
                 QByteArray("{\"oskel.z\":\"second\",\"oskel.flag\":true,\"oskel.count\":-9007199254740993,"
                            "\"oskel.ratio\":2.0,\"oskel.list\":[\"a\",\"\xc3\xa9\"],\"other.kept\":\"x\"}"));

        const auto back = readFresh(m_file);
        QCOMPARE(back.size(), std::size_t(6));
        QVERIFY(back.at(QStringLiteral("oskel.ratio")) == PreferenceValue(2.0)); // a real stays a real
        QVERIFY(back.at(QStringLiteral("oskel.count")) == PreferenceValue(qint64(-9007199254740993LL)));
        QVERIFY(back.at(QStringLiteral("oskel.flag")) == PreferenceValue(true));
        QVERIFY(back.at(QStringLiteral("oskel.list")) == PreferenceValue(QStringList{QStringLiteral("a"), QString::fromUtf8("\xc3\xa9")}));

        // getAll and clear see only the facility's own prefix.
        QCOMPARE(await(store.getAll()).size(), std::size_t(5));
        QVERIFY(await(store.remove(QStringLiteral("oskel.flag"))));
        // The prefix is matched against the start of the name. Of the members left, only
        // oskel.list begins with "oskel.l", so z, count and ratio stay.
        QVERIFY(await(store.clearWithParameters(QStringLiteral("oskel.l"))));
        QCOMPARE(readBytes(m_file), QByteArray("{\"oskel.z\":\"second\",\"oskel.count\":-9007199254740993,"
                                               "\"oskel.ratio\":2.0,\"other.kept\":\"x\"}"));
        QVERIFY(await(store.clear()));
        QCOMPARE(readBytes(m_file), QByteArray("{\"other.kept\":\"x\"}"));
        // After a row of successful writes and removals, neither a backup copy nor a temporary is
        // left beside the file.
        QCOMPARE(entries(), QStringList{kFileName});
    }

    // All three changes are started before the first is awaited. Each has to build on the one
    // before it: a is set, b is set, a is removed, and b alone remains. If they all started from
    // the same empty file, the last commit would lose the others.
    void writesStartedTogetherAllLand()
    {
        OskelNonRoamingPreferencesStore store(m_file);
        auto a = store.setValue(QStringLiteral("oskel.a"), PreferenceValue(qint64(1)));
        auto b = store.setValue(QStringLiteral("oskel.b"), PreferenceValue(qint64(2)));
        auto c = store.remove(QStringLiteral("oskel.a"));
        QVERIFY(await(std::move(a)));
        QVERIFY(await(std::move(b)));
        QVERIFY(await(std::move(c)));
        QCOMPARE(readBytes(m_file), QByteArray("{\"oskel.b\":2}"));
    }

    // A write that fails must put back only its own change, and two commits
    // must never overlap: the second write waits for the first to finish,
    // also when the file is large and committed off the event loop.
    void aFailedWriteNeverRevertsAnotherWrite_data()
    {
        QTest::addColumn<QString>("kept");
        QTest::newRow("small file") << QStringLiteral("1");
        // Two million characters push the file past the size that is handled on the event loop, so
        // the same order is checked on the path that leaves it.
        QTest::newRow("large file") << QString(2 * 1024 * 1024, QLatin1Char('1'));
    }
    void aFailedWriteNeverRevertsAnotherWrite()
    {
        QFETCH(QString, kept);
        OskelNonRoamingPreferencesStore store(m_file);
        // Done before the hook is installed, so this write is not among the commits counted below.
        QVERIFY(await(store.setValue(QStringLiteral("oskel.a"), PreferenceValue(kept))));
        int commits = 0;
        // The two completers let the test stop the first write at a known point: reached says that
        // the write has come to its commit, and gate keeps it there until the test lets go.
        Completer<void> reached;
        Completer<void> gate;
        const QString previousPath = previous();
        // Runs before each commit and holds references to locals of this test. That is sound
        // because both writes are awaited before the function ends.
        store.setBeforeCommitHookForTests([&commits, &reached, &gate, previousPath]() -> QCoro::Task<void> {
            if (++commits == 1) {
                reached.complete();
                co_await gate.future();
                // Something in the backup copy's place makes this commit fail.
                QDir().mkpath(previousPath);
            } else {
                // Takes the obstacle away again, so the second commit can succeed where the first
                // failed.
                QDir().rmdir(previousPath);
            }
        });
        auto first = store.setValue(QStringLiteral("oskel.b"), PreferenceValue(QStringLiteral("2")));
        auto second = store.setValue(QStringLiteral("oskel.c"), PreferenceValue(QStringLiteral("3")));
        // The first write is held right before its commit.
        await([](SharedFuture<void> future) -> QCoro::Task<void> { co_await future; }(reached.future()));
        // Gives the second write every chance to run ahead. The count still being 1 afterwards
        // shows that it waits for the held commit and is not just slow.
        TestSupport::drainEvents();
        QCOMPARE(commits, 1);
        const QByteArray keptMember = "\"oskel.a\":\"" + kept.toLatin1() + '"';
        // While the first write is held, the file still has its old content, so nothing reaches it
        // ahead of the commit.
        QCOMPARE(readBytes(m_file), "{" + keptMember + "}");
        gate.complete();
        QVERIFY(!await(std::move(first)));
        QVERIFY(await(std::move(second)));

        // Undoing the first write takes back oskel.b alone. The second write then commits oskel.c
        // over oskel.a, with no trace of the failed member.
        QCOMPARE(readBytes(m_file), "{" + keptMember + ",\"oskel.c\":\"3\"}");
        // The memory of the store has to tell the same story as the file. A failed value left
        // there would be written out with the next change.
        const auto memory = readAll(store);
        QCOMPARE(memory.size(), std::size_t(2));
        QCOMPARE(text(memory, QStringLiteral("oskel.a")), kept);
        QCOMPARE(text(memory, QStringLiteral("oskel.c")), QStringLiteral("3"));
        QCOMPARE(text(memory, QStringLiteral("oskel.b")), QStringLiteral("<none>"));
        QCOMPARE(entries(), QStringList{kFileName});
    }

    // The commit never replaces a file that appeared after the write began.
    void aFileAppearingBeforeTheCommitIsKept()
    {
        OskelNonRoamingPreferencesStore store(m_file);
        // Reading first makes the store learn that there is no file, which is the state its later
        // commit relies on.
        QVERIFY(readAll(store).empty());
        const QString file = m_file;
        // The hook plays another program that creates the file between the start of the write and
        // its commit.
        store.setBeforeCommitHookForTests([file]() -> QCoro::Task<void> {
            writeBytes(file, "{\"oskel.k\":\"theirs\"}");
            co_return;
        });
        QVERIFY(!await(store.setValue(QStringLiteral("oskel.k"), PreferenceValue(QStringLiteral("ours")))));
        // The store keeps the empty state it had before the write. It takes up neither its own
        // refused value nor the other program's.
        QVERIFY(readAll(store).empty());
        QCOMPARE(readBytes(m_file), QByteArray("{\"oskel.k\":\"theirs\"}"));
        QCOMPARE(entries(), QStringList{kFileName});
    }

    void refusedWriteKeepsValueAndFile_data()
    {
        QTest::addColumn<QString>("sabotage");
        QTest::addColumn<bool>("large"); // a new file large enough to be written and committed off the event loop
        // JSON has no form for a number that is not finite, so these two rows fail on the value
        // itself, while the others fail on what lies on the disk.
        QTest::newRow("real that is not a number") << "nan" << false;
        QTest::newRow("infinite real") << "inf" << false;
        QTest::newRow("file replaced by a link") << "file-link" << false;
        QTest::newRow("backup copy is a directory") << "previous-dir" << false;
        QTest::newRow("backup copy is a link") << "previous-link" << false;
        QTest::newRow("large, backup copy is a directory") << "previous-dir" << true;
        QTest::newRow("large, backup copy is a link") << "previous-link" << true;
    }
    void refusedWriteKeepsValueAndFile()
    {
        QFETCH(QString, sabotage);
        QFETCH(bool, large);
        const QByteArray original("{\"oskel.k\":\"old\"}");
        writeBytes(m_file, original);
        OskelNonRoamingPreferencesStore store(m_file);
        // The read puts "old" into the store's memory before anything is spoiled, so the obstacles
        // below appear under a store that has already loaded its file.
        QCOMPARE(text(readAll(store), QStringLiteral("oskel.k")), QStringLiteral("old"));
        // The target of the links. It starts with the same bytes as the file, and the checks at
        // the end show whether a write went through a link.
        const QString elsewhere = path(QStringLiteral("elsewhere.json"));
        writeBytes(elsewhere, original);

        PreferenceValue value(large ? QString(2 * 1024 * 1024, QLatin1Char('n')) : QStringLiteral("new"));
        if (sabotage == QLatin1String("nan"))
            value = std::numeric_limits<double>::quiet_NaN();
        else if (sabotage == QLatin1String("inf"))
            value = std::numeric_limits<double>::infinity();
        else if (sabotage == QLatin1String("file-link")) {
            // The regular file has to go first, since a link cannot be created under a name that
            // is taken.
            QVERIFY(QFile::remove(m_file));
            QVERIFY(QFile::link(elsewhere, m_file));
        } else if (sabotage == QLatin1String("previous-dir")) {
            QVERIFY(QDir().mkpath(previous()));
        } else if (sabotage == QLatin1String("previous-link")) {
            QVERIFY(QFile::link(elsewhere, previous()));
        }

        QVERIFY(!await(store.setValue(QStringLiteral("oskel.k"), value)));
        QCOMPARE(text(readAll(store), QStringLiteral("oskel.k")), QStringLiteral("old"));
        // In the file-link row this reads through the link, so it compares the content of
        // elsewhere.json. That is the same original text, and it holds as long as nothing was
        // written.
        QCOMPARE(readBytes(m_file), original);
        QCOMPARE(readBytes(elsewhere), original);
        // The whole list is not compared, because the directory or link put in the backup's place
        // is still allowed to be there. Only a left-over temporary counts as a failure.
        for (const QString &name : entries())
            QVERIFY2(!name.endsWith(QLatin1String(".writing")), qPrintable(name));
    }

    void oversizedFileIsNotWritten()
    {
        // The 14 bytes are 12 before the text, made of the brace, the quoted name of 9, the colon
        // and a quote, and 2 after it. A text of cap - 13 characters therefore makes a file of cap
        // + 1.
        OskelNonRoamingPreferencesStore store(m_file);
        QVERIFY(await(store.setValue(QStringLiteral("oskel.k"), PreferenceValue(QStringLiteral("small")))));
        // {"oskel.k":"..."} adds 14 bytes around the text: one byte too many.
        const qsizetype length = qsizetype(OskelNonRoamingPreferencesStore::kMaximumFileBytes - 14 + 1);
        QVERIFY(!await(store.setValue(QStringLiteral("oskel.k"), PreferenceValue(QString(length, QLatin1Char('a'))))));
        QCOMPARE(text(readAll(store), QStringLiteral("oskel.k")), QStringLiteral("small"));
        QCOMPARE(readBytes(m_file), QByteArray("{\"oskel.k\":\"small\"}"));
        QCOMPARE(entries(), QStringList{kFileName});
    }

    // Every state a crash can leave the file in is repaired by the first read.
    void recoversInterruptedWrites_data()
    {
        // In the two byte columns a null array means that the file is not created at all. An empty
        // one would mean a file of zero bytes.
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("backup");
        QTest::addColumn<int>("leftovers");
        QTest::addColumn<QString>("expected");
        const QByteArray current("{\"oskel.k\":\"current\"}");
        const QByteArray old("{\"oskel.k\":\"old\"}");
        QTest::newRow("nothing yet") << QByteArray() << QByteArray() << 0 << "<none>";
        QTest::newRow("file alone") << current << QByteArray() << 0 << "current";
        // With the file gone and the old content under the backup name, the first read has to
        // bring the backup back, or the preferences would seem to be lost.
        QTest::newRow("backup alone: moved back") << QByteArray() << old << 0 << "old";
        // When both are there, the file holds the newer content, so it wins and the backup is
        // dropped.
        QTest::newRow("file and backup: backup dropped") << current << old << 0 << "current";
        QTest::newRow("left-overs beside the file") << current << QByteArray() << 2 << "current";
        QTest::newRow("left-overs beside the backup alone") << QByteArray() << old << 1 << "old";
        QTest::newRow("left-overs alone") << QByteArray() << QByteArray() << 3 << "<none>";
    }
    void recoversInterruptedWrites()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, backup);
        QFETCH(int, leftovers);
        QFETCH(QString, expected);
        if (!file.isNull())
            writeBytes(m_file, file);
        if (!backup.isNull())
            writeBytes(previous(), backup);
        // The 23 fixed characters and one digit give a middle part of 24. The rows ask for 3
        // left-overs at most, so the number stays a single digit.
        for (int i = 0; i < leftovers; ++i)
            writeBytes(m_file + QStringLiteral(".0123456789abcdef0123456") + QString::number(i) + QStringLiteral(".writing"), "{\"oskel.k\":\"partial\"}");
        // Names that only look similar stay.
        const QStringList unrelated{QStringLiteral("notes.writing"), QStringLiteral("shared_preferences.json.tmp"),
                                    QStringLiteral("other.json.0123.writing")};
        // One of these ends in ".writing" without this file's name, one belongs to another file,
        // and one has this file's name but another ending. Removal has to match both ends of the
        // name.
        for (const QString &name : unrelated)
            writeBytes(path(name), "x");

        OskelNonRoamingPreferencesStore store(m_file);
        QCOMPARE(text(readAll(store), QStringLiteral("oskel.k")), expected);
        // What should remain is the unrelated files, plus the preferences file if it or its backup
        // was there. A backup or temporary still in the directory would make the lists differ.
        QStringList remaining = unrelated;
        if (!file.isNull() || !backup.isNull())
            remaining << kFileName;
        remaining.sort();
        QCOMPARE(entries(), remaining);
        // A second store reads the same value, so the repair was made on the disk and not just in
        // the memory of the first.
        if (expected != QLatin1String("<none>"))
            QCOMPARE(text(readFresh(m_file), QStringLiteral("oskel.k")), expected);
    }

    // A left-over that is a link is removed as a link, with its target untouched, and a directory
    // with a matching name is left alone.
    void leftOverLinksGoButNotWhatTheyPointAt()
    {
        const QString target = path(QStringLiteral("target.json"));
        writeBytes(target, "keep");
        const QString leftoverLink = m_file + QStringLiteral(".aaaaaaaaaaaaaaaaaaaaaaaa.writing");
        QVERIFY(QFile::link(target, leftoverLink));
        const QString leftoverDirectory = m_file + QStringLiteral(".bbbbbbbbbbbbbbbbbbbbbbbb.writing");
        QVERIFY(QDir().mkpath(leftoverDirectory));
        OskelNonRoamingPreferencesStore store(m_file);
        QVERIFY(readAll(store).empty());
        // The type is asked for without following links. A check that followed them would report
        // the target, not the link itself.
        QCOMPARE(FileSystem::entryTypeNoFollow(leftoverLink), FileSystem::EntryType::NotFound);
        QCOMPARE(readBytes(target), QByteArray("keep"));
        QCOMPARE(FileSystem::entryTypeNoFollow(leftoverDirectory), FileSystem::EntryType::Directory);
    }

    void refusesUnreadableFiles_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("error");
        // These are compared as the beginning of the failure text, so the store may add details
        // after them.
        const QString unsafe = QStringLiteral("Bad state: The Windows preferences file is unsafe.");
        const QString invalid = QStringLiteral("Bad state: The Windows preferences file is invalid.");
        const QString empty = QStringLiteral("FormatException: The preferences file shared_preferences.json is empty.");
        const QString format = QStringLiteral("FormatException: The preferences file shared_preferences.json cannot be read: "
                                              "it is not valid JSON.");
        QTest::newRow("file is a link") << "file-link" << QByteArray() << unsafe;
        QTest::newRow("backup copy is a link") << "previous-link" << QByteArray() << unsafe;
        QTest::newRow("file is a directory") << "file-dir" << QByteArray() << unsafe;
        QTest::newRow("backup copy is a directory") << "previous-dir" << QByteArray() << unsafe;
        QTest::newRow("longer than the cap") << "huge" << QByteArray() << invalid;
        // Right at the cap the length is still allowed. The file is read, and its zero bytes then
        // fail as JSON, so this row expects a different error from the one above it.
        QTest::newRow("as long as the cap: read") << "cap" << QByteArray() << format;
        QTest::newRow("array") << "" << QByteArray("[\"oskel.k\"]") << invalid;
        QTest::newRow("text") << "" << QByteArray("\"x\"") << invalid;
        QTest::newRow("nested object") << "" << QByteArray("{\"oskel.k\":{\"a\":1}}") << invalid;
        QTest::newRow("null value") << "" << QByteArray("{\"oskel.k\":null}") << invalid;
        QTest::newRow("list holding a number") << "" << QByteArray("{\"oskel.k\":[\"a\",1]}") << invalid;
        QTest::newRow("list holding a list") << "" << QByteArray("{\"oskel.k\":[[\"a\"]]}") << invalid;
        QTest::newRow("empty file") << "" << QByteArray("") << empty;
        QTest::newRow("blank file") << "" << QByteArray(" \n") << format;
        QTest::newRow("garbage") << "" << QByteArray("\x89PNG\r\n") << format;
        QTest::newRow("truncated") << "" << QByteArray("{\"oskel.k\":") << format;
        QTest::newRow("text after the object") << "" << QByteArray("{\"oskel.k\":\"fine\"}x") << format;
        // C3 opens a two-byte sequence and needs a byte from 80 to BF after it, but 28 is a plain
        // "(".
        QTest::newRow("malformed utf-8") << "" << QByteArray("{\"oskel.k\":\"\xc3\x28\"}") << format;
        // ED A0 80 would encode U+D800, one half of a surrogate pair, which UTF-8 does not allow
        // on its own.
        QTest::newRow("encoded surrogate") << "" << QByteArray("{\"oskel.k\":\"\xed\xa0\x80\"}") << format;
        // Well-formed, but nested deeper than any reader has to follow.
        QTest::newRow("nested too deep") << "" << QByteArray("{\"oskel.k\":") + QByteArray(600, '[') + QByteArray(600, ']') + '}' << format;
    }
    void refusesUnreadableFiles()
    {
        QFETCH(QString, setup);
        QFETCH(QByteArray, content);
        QFETCH(QString, error);
        const QByteArray valid("{\"oskel.k\":\"fine\"}");
        const QString elsewhere = path(QStringLiteral("elsewhere.json"));
        // The target holds valid preferences, so a store that followed the link would succeed, and
        // the row would show it.
        writeBytes(elsewhere, valid);
        if (setup == QLatin1String("file-link")) {
            QVERIFY(QFile::link(elsewhere, m_file));
        } else if (setup == QLatin1String("previous-link")) {
            writeBytes(m_file, valid);
            QVERIFY(QFile::link(elsewhere, previous()));
        } else if (setup == QLatin1String("file-dir")) {
            QVERIFY(QDir().mkpath(m_file));
        } else if (setup == QLatin1String("previous-dir")) {
            writeBytes(m_file, valid);
            QVERIFY(QDir().mkpath(previous()));
        } else if (setup == QLatin1String("huge") || setup == QLatin1String("cap")) {
            // Sparse zeros: one byte over the cap is refused by its length
            // alone; at the cap it is read, then fails to parse.
            QFile huge(m_file);
            QVERIFY(huge.open(QIODevice::WriteOnly));
            // Growing the file by resize avoids writing the bytes one by one, which keeps a file
            // of the full cap cheap.
            QVERIFY(huge.resize(OskelNonRoamingPreferencesStore::kMaximumFileBytes + (setup == QLatin1String("huge") ? 1 : 0)));
        } else {
            writeBytes(m_file, content);
        }
        OskelNonRoamingPreferencesStore store(m_file);
        const QString failure = failureOf([&] { readAll(store); });
        QVERIFY2(failure.startsWith(error), qPrintable(failure));
        // Nothing can be written over a file that could not be read.
        QVERIFY(failureOf([&] { await(store.setValue(QStringLiteral("oskel.k"), PreferenceValue(QStringLiteral("new")))); }).startsWith(error));
        // Neither the failed read nor the failed write may have reached the link's target.
        QCOMPARE(readBytes(elsewhere), valid);

        // A failed read is not remembered: once repaired, the file is read.
        for (const QString &name : {m_file, previous()}) {
            // A directory needs rmdir, and everything else, a name that is absent included, goes
            // to the other branch. Both names are cleared so that the valid file below stands
            // alone.
            if (FileSystem::entryTypeNoFollow(name) == FileSystem::EntryType::Directory)
                QVERIFY(QDir().rmdir(name));
            else
                FileSystem::removeFileOrLink(name);
        }
        writeBytes(m_file, valid);
        QCOMPARE(text(readAll(store), QStringLiteral("oskel.k")), QStringLiteral("fine"));
    }

    // Installing the store reads nothing; the first reload reads the file and
    // reports a bad one in words, and nothing is written over it until it is
    // repaired.
    void facilityLoadsOnlyOnReload_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("error");
        // Unless it is "link" or "garbage", the setup text is itself the content of the file, so
        // "[]" and the empty text are written as they are.
        QTest::newRow("array") << "[]" << "Bad state: The Windows preferences file is invalid.";
        QTest::newRow("link") << "link" << "Bad state: The Windows preferences file is unsafe.";
        QTest::newRow("garbage") << "garbage"
                                 << "FormatException: The preferences file shared_preferences.json cannot be read: it is not valid JSON.";
        QTest::newRow("empty") << "" << "FormatException: The preferences file shared_preferences.json is empty.";
    }
    void facilityLoadsOnlyOnReload()
    {
        QFETCH(QString, setup);
        QFETCH(QString, error);
        const QString elsewhere = path(QStringLiteral("elsewhere.json"));
        writeBytes(elsewhere, "{\"oskel.k\":\"elsewhere\"}");
        // Stays empty in the link row, which checks the type of the entry instead of its bytes.
        QByteArray bad;
        if (setup == QLatin1String("link"))
            QVERIFY(QFile::link(elsewhere, m_file));
        else
            writeBytes(m_file, bad = setup == QLatin1String("garbage") ? QByteArray("oskel.k=1\n") : setup.toUtf8());

        TestSupport::installPreferences(std::make_shared<OskelNonRoamingPreferencesStore>(m_file));
        Preferences &prefs = TestSupport::context().preferences();
        const QString unloaded = QStringLiteral("Bad state: The preferences were read before they were loaded.");
        // Each way of reading has to fail before the first reload. An empty answer would look like
        // preferences that were never set, and a caller could act on it.
        QCOMPARE(failureOf([&] { prefs.getString(QStringLiteral("k")); }), unloaded);
        QCOMPARE(failureOf([&] { prefs.getUtf8(QStringLiteral("k")); }), unloaded);
        QCOMPARE(failureOf([&] { prefs.containsKey(QStringLiteral("k")); }), unloaded);
        QCOMPARE(failureOf([&] { prefs.keys(); }), unloaded);

        // The failed load leaves the facility unloaded, and the two writes below report the same
        // error as the reload. That keeps a single new value from replacing a file whose other
        // members could not be read.
        QCOMPARE(failureOf([&] { await(prefs.reload()); }), error);
        QVERIFY(!prefs.isLoaded());
        QCOMPARE(failureOf([&] { await(prefs.setString(QStringLiteral("k"), QStringLiteral("new"))); }), error);
        QCOMPARE(failureOf([&] { await(prefs.setUtf8(QStringLiteral("k"), "new")); }), error);
        if (setup == QLatin1String("link"))
            QCOMPARE(FileSystem::entryTypeNoFollow(m_file), FileSystem::EntryType::Link);
        else
            QCOMPARE(readBytes(m_file), bad);
        QCOMPARE(readBytes(elsewhere), QByteArray("{\"oskel.k\":\"elsewhere\"}"));
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(entries(), (QStringList{QStringLiteral("elsewhere.json"), kFileName}));

        FileSystem::removeFileOrLink(m_file);
        writeBytes(m_file, "{\"oskel.k\":\"fine\"}");
        // The same facility and the same store succeed once the file is repaired, so neither of
        // them holds on to the earlier failure.
        await(prefs.reload());
        QCOMPARE(prefs.getString(QStringLiteral("k")), QStringLiteral("fine"));
        QVERIFY(await(prefs.setString(QStringLiteral("k"), QStringLiteral("new"))));
        QCOMPARE(readBytes(m_file), QByteArray("{\"oskel.k\":\"new\"}"));
        TestSupport::uninstallPreferences();
    }

    // A text given as UTF-8 is stored exactly as the same text given as a
    // string, and reads back both ways; large files take the path off the
    // event loop.
    void utf8TextsAreStoredAsTexts_data()
    {
        QTest::addColumn<QByteArray>("utf8");
        QTest::newRow("plain") << QByteArray("oskel-sealed:1:QUJD+/==");
        QTest::newRow("empty") << QByteArray("");
        // Holds the characters JSON has to escape: the quote, the backslash and the control
        // characters below 0x20. The 0x7f beside them is the neighbouring case.
        QTest::newRow("escaped") << QByteArray("say \"hi\" \\ \n\t\x01 \x7f end");
        // Includes a four-byte character, which a QString holds as two surrogates. The route
        // through QString and the direct one have to end in the same bytes.
        QTest::newRow("non-ascii") << QByteArray("caf\xc3\xa9 \xf0\x9f\x98\x80");
        QTest::newRow("large plain") << QByteArray(3 * 1024 * 1024, 'A');
        QTest::newRow("large escaped") << QByteArray(3 * 1024 * 1024, 'A') + "\"\n\xc3\xa9";
    }
    void utf8TextsAreStoredAsTexts()
    {
        QFETCH(QByteArray, utf8);
        // The reference file is written through setValue with a string. Both files get the same
        // three members in the same order, so they can be compared whole.
        const QString asString = path(QStringLiteral("as_string.json"));
        {
            OskelNonRoamingPreferencesStore reference(asString);
            QVERIFY(await(reference.setValue(QStringLiteral("oskel.before"), PreferenceValue(qint64(1)))));
            QVERIFY(await(reference.setValue(QStringLiteral("oskel.k"), PreferenceValue(QString::fromUtf8(utf8)))));
            QVERIFY(await(reference.setValue(QStringLiteral("oskel.after"), PreferenceValue(true))));
        }
        TestSupport::installPreferences(std::make_shared<OskelNonRoamingPreferencesStore>(m_file));
        Preferences &prefs = TestSupport::context().preferences();
        await(prefs.reload());
        // Members before and after the text show that it is placed correctly between its
        // neighbours, not just written correctly by itself.
        QVERIFY(await(prefs.setInt(QStringLiteral("before"), 1)));
        QVERIFY(await(prefs.setUtf8(QStringLiteral("k"), utf8)));
        QVERIFY(await(prefs.setBool(QStringLiteral("after"), true)));
        QCOMPARE(readBytes(m_file), readBytes(asString));
        QCOMPARE(prefs.getUtf8(QStringLiteral("k")), utf8);
        QCOMPARE(prefs.getString(QStringLiteral("k")), QString::fromUtf8(utf8));

        // A fresh start reads it back.
        TestSupport::installPreferences(std::make_shared<OskelNonRoamingPreferencesStore>(m_file));
        await(prefs.reload());
        QCOMPARE(prefs.getUtf8(QStringLiteral("k")), utf8);
        QCOMPARE(text(readFresh(m_file), QStringLiteral("oskel.k")), QString::fromUtf8(utf8));
        // A text stored as a string reads as UTF-8 too; other values do not.
        QVERIFY(await(prefs.setString(QStringLiteral("k"), QString::fromUtf8(utf8))));
        QCOMPARE(prefs.getUtf8(QStringLiteral("k")), utf8);
        // A value that is there but is not a text gives nullopt. It is not turned into text and
        // does not raise an error.
        QCOMPARE(prefs.getUtf8(QStringLiteral("after")), std::nullopt);
        // Setting the same text again as a string leaves the file with identical bytes.
        QCOMPARE(readBytes(m_file), readBytes(asString));
        TestSupport::uninstallPreferences();
    }

    void malformedUtf8IsNotStored()
    {
        writeBytes(m_file, "{\"oskel.k\":\"old\"}");
        TestSupport::installPreferences(std::make_shared<OskelNonRoamingPreferencesStore>(m_file));
        Preferences &prefs = TestSupport::context().preferences();
        await(prefs.reload());
        // The three cases are a wrong continuation byte, an encoded surrogate, and FF, a byte that
        // occurs nowhere in UTF-8.
        for (const QByteArray &bad : {QByteArray("\xc3\x28"), QByteArray("\xed\xa0\x80"), QByteArray("a\xff")}) {
            QVERIFY(!await(prefs.setUtf8(QStringLiteral("k"), bad)));
            // Goes to the store directly, under its full name, because the facility in front of it
            // might have refused the bytes on its own account. In both places the refusal is a
            // false result and not an exception.
            QVERIFY(!await(OskelNonRoamingPreferencesStore(m_file).setUtf8(QStringLiteral("oskel.k"), bad)));
        }
        QCOMPARE(prefs.getString(QStringLiteral("k")), QStringLiteral("old"));
        QCOMPARE(readBytes(m_file), QByteArray("{\"oskel.k\":\"old\"}"));
        TestSupport::uninstallPreferences();
    }

    // A released long text leaves the file store's memory: it is read back
    // from its place in the file when asked (also after a reload), and a
    // write of another key copies it into the new file byte for byte. Over
    // a store that keeps nothing, it stays cached.
    void releasedValuesAreServedFromTheStore()
    {
        // The test keeps its own pointer to the store, so it can look at what the store holds in
        // memory behind the facility.
        auto store = std::make_shared<OskelNonRoamingPreferencesStore>(m_file);
        TestSupport::installPreferences(store);
        Preferences &prefs = TestSupport::context().preferences();
        await(prefs.reload());
        const QByteArray history = longText(2 * 1024 * 1024);
        QVERIFY(await(prefs.setUtf8(QStringLiteral("history"), history)));
        QVERIFY(await(prefs.setBool(QStringLiteral("flag"), false)));
        const QByteArray fingerprint = PreferenceValues::fingerprint(history);
        QCOMPARE(await(prefs.fingerprint(QStringLiteral("history"))), std::optional<QByteArray>(fingerprint));
        prefs.releaseCached(QStringLiteral("history"));
        // Releasing a name that was never set has to do nothing. The check further down shows that
        // it does not make the key appear.
        prefs.releaseCached(QStringLiteral("missing"));

        // getAllHeld lists every name, but the entry is empty when the text itself is not in
        // memory. This line is the proof of the release, since the reads that follow would succeed
        // either way.
        QVERIFY(!await(store->getAllHeld()).at(QStringLiteral("oskel.history")));
        QCOMPARE(await(prefs.fingerprint(QStringLiteral("history"))), std::optional<QByteArray>(fingerprint));
        QCOMPARE(prefs.getUtf8(QStringLiteral("history")), history);
        QVERIFY(prefs.containsKey(QStringLiteral("history")));
        QVERIFY(!prefs.containsKey(QStringLiteral("missing")));
        // The history was set first, yet the flag comes first here: keys are sorted by name,
        // unlike the members in the file.
        QCOMPARE(prefs.keys(), (QStringList{QStringLiteral("flag"), QStringLiteral("history")}));
        QCOMPARE(text(readAll(*store), QStringLiteral("oskel.history")), QString::fromLatin1(history));

        const QByteArray before = readBytes(m_file);
        QVERIFY(await(prefs.setBool(QStringLiteral("flag"), true)));
        // The expectation is the earlier file with one word replaced, so a single changed byte in
        // the copied history would fail it.
        QByteArray expected = before;
        expected.replace("\"oskel.flag\":false", "\"oskel.flag\":true");
        QCOMPARE(readBytes(m_file), expected);
        await(prefs.reload());
        // The reload reads the file again and still leaves the long text out of memory.
        QVERIFY(!await(store->getAllHeld()).at(QStringLiteral("oskel.history")));
        QCOMPARE(prefs.getUtf8(QStringLiteral("history")), history);
        QVERIFY(await(prefs.setUtf8(QStringLiteral("history"), "short")));
        QCOMPARE(prefs.getString(QStringLiteral("history")), QStringLiteral("short"));

        auto forgetful = std::make_shared<ForgetfulStore>();
        TestSupport::installPreferences(forgetful);
        await(prefs.reload());
        QVERIFY(await(prefs.setString(QStringLiteral("history"), QStringLiteral("kept"))));
        prefs.releaseCached(QStringLiteral("history"));
        // Emptying the store behind the facility shows that the text now comes from the facility's
        // own cache, which it had to keep for a store of this kind.
        forgetful->values.clear();
        QCOMPARE(prefs.getString(QStringLiteral("history")), QStringLiteral("kept"));
        TestSupport::uninstallPreferences();
    }

    // A text released by a store that read it (not wrote it) has its place
    // too, but only in a file in the store's own form.
    void releasedTextsReadFromTheFile_data()
    {
        QTest::addColumn<bool>("ownForm");
        QTest::newRow("the store's form") << true;
        QTest::newRow("another form (spaces)") << false;
    }
    void releasedTextsReadFromTheFile()
    {
        QFETCH(bool, ownForm);
        const QByteArray history = longText(512 * 1024);
        // Both forms hold the same members. The second has spaces around the names and values,
        // which the store itself does not write.
        writeBytes(m_file, ownForm ? "{\"oskel.history\":\"" + history + "\",\"oskel.n\":1}"
                                   : "{ \"oskel.history\" : \"" + history + "\", \"oskel.n\" : 1 }");
        auto store = std::make_shared<OskelNonRoamingPreferencesStore>(m_file);
        TestSupport::installPreferences(store);
        Preferences &prefs = TestSupport::context().preferences();
        await(prefs.reload());
        prefs.releaseCached(QStringLiteral("history"));
        // In the store's own form the text is no longer held after the release. In the other form
        // it stays in memory, because it has no usable place in the file.
        QCOMPARE(!await(store->getAllHeld()).at(QStringLiteral("oskel.history")), ownForm);
        QCOMPARE(prefs.getUtf8(QStringLiteral("history")), history);
        QVERIFY(await(prefs.setInt(QStringLiteral("n"), 2)));
        // The rewrite gives both rows the same result, so the spaces of the other form are gone
        // after the first change.
        QCOMPARE(readBytes(m_file), "{\"oskel.history\":\"" + history + "\",\"oskel.n\":2}");
        TestSupport::uninstallPreferences();
    }

    // When the file no longer holds a released text where the store left it
    // (another hand changed it), the text reads as the file now has it and
    // the next write reads the file afresh and makes its change over that.
    // A file that cannot be read fails the read and the write, and is not
    // written over.
    void aReleasedTextChangedUnderneathIsReadAfresh_data()
    {
        QTest::addColumn<QString>("underneath");
        QTest::newRow("text changed in place") << "in place";
        QTest::newRow("file replaced") << "replaced";
        QTest::newRow("file removed") << "removed";
        QTest::newRow("file damaged") << "damaged";
    }
    void aReleasedTextChangedUnderneathIsReadAfresh()
    {
        QFETCH(QString, underneath);
        auto store = std::make_shared<OskelNonRoamingPreferencesStore>(m_file);
        TestSupport::installPreferences(store);
        Preferences &prefs = TestSupport::context().preferences();
        await(prefs.reload());
        const QByteArray history = longText(1024 * 1024);
        QVERIFY(await(prefs.setUtf8(QStringLiteral("history"), history)));
        QVERIFY(await(prefs.setInt(QStringLiteral("n"), 1)));
        prefs.releaseCached(QStringLiteral("history"));

        // What a read of the history should give after the change. It stays absent in the removed
        // row.
        std::optional<QByteArray> now;
        QByteArray file = readBytes(m_file);
        if (underneath == QLatin1String("in place")) {
            // Changes one byte in the middle and keeps the length, so place and size still look
            // right and only the content can give the change away.
            const qsizetype at = file.indexOf(history) + history.size() / 2;
            file[at] = file[at] == 'A' ? 'B' : 'A';
            writeBytes(m_file, file);
            // The 17 bytes are the quoted name of 15, the colon and the opening quote, so the
            // slice starts at the first byte of the text.
            now = file.mid(file.indexOf("\"oskel.history\":\"") + 17, history.size());
        } else if (underneath == QLatin1String("replaced")) {
            writeBytes(m_file, "{\"oskel.history\":\"other\",\"oskel.n\":5}");
            now = QByteArray("other");
        } else if (underneath == QLatin1String("removed")) {
            FileSystem::removeFileOrLink(m_file);
        } else {
            writeBytes(m_file, "{\"oskel.history\":");
        }
        const QByteArray left = readBytes(m_file);

        if (underneath == QLatin1String("damaged")) {
            // The text exists only in the file by now, so a damaged file has to be an error. An
            // absent value would suggest that the history was never there.
            QVERIFY(!failureOf([&] { prefs.getUtf8(QStringLiteral("history")); }).isEmpty());
            QVERIFY(!failureOf([&] { await(prefs.setInt(QStringLiteral("n"), 2)); }).isEmpty());
            QCOMPARE(readBytes(m_file), left);
            TestSupport::uninstallPreferences();
            return;
        }
        QCOMPARE(prefs.getUtf8(QStringLiteral("history")), now);
        // In the replaced row n was 5 underneath and becomes 2, while the other text stays. The
        // write keeps the file's present members and does not bring back the old history.
        QVERIFY(await(prefs.setInt(QStringLiteral("n"), 2)));
        const auto stored = readFresh(m_file);
        QCOMPARE(text(stored, QStringLiteral("oskel.history")), now ? QString::fromLatin1(*now) : QStringLiteral("<none>"));
        QVERIFY(stored.at(QStringLiteral("oskel.n")) == PreferenceValue(qint64(2)));
        TestSupport::uninstallPreferences();
    }

    // A change that leaves the file's members as they are writes nothing;
    // one the file does not hold yet (it was removed under the store) is
    // written.
    void unchangedWritesLeaveTheFile_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("same text") << "text";
        // Stored with setValue and repeated with setUtf8, so this row also shows that the two ways
        // of giving a text count as the same value.
        QTest::newRow("same large text") << "large";
        QTest::newRow("same flag") << "flag";
        QTest::newRow("same integer") << "integer";
        QTest::newRow("same list") << "list";
        QTest::newRow("remove a missing name") << "remove";
        QTest::newRow("clear with no member of the prefix") << "clear";
    }
    void unchangedWritesLeaveTheFile()
    {
        QFETCH(QString, change);
        const QString large(2 * 1024 * 1024, QLatin1Char('l'));
        const QStringList list{QStringLiteral("a"), QString::fromUtf8("\xc3\xa9")};
        OskelNonRoamingPreferencesStore store(m_file);
        // The quote is escaped in the file, so a comparison of the raw text with the file's bytes
        // would wrongly see a change.
        QVERIFY(await(store.setValue(QStringLiteral("oskel.text"), PreferenceValue(QStringLiteral("t\"x")))));
        QVERIFY(await(store.setValue(QStringLiteral("oskel.large"), PreferenceValue(large))));
        QVERIFY(await(store.setValue(QStringLiteral("oskel.flag"), PreferenceValue(false))));
        QVERIFY(await(store.setValue(QStringLiteral("oskel.integer"), PreferenceValue(qint64(7)))));
        QVERIFY(await(store.setValue(QStringLiteral("oskel.list"), PreferenceValue(list))));
        const QByteArray bytes = readBytes(m_file);
        const auto identity = identityOf(m_file);
        // Guards the comparison below, which two failed lookups would pass as well.
        QVERIFY(identity.first != 0);

        // Repeats the change the row names, and the last return serves "clear". It is called
        // twice: over the untouched file, where nothing may be written, and again after the file
        // is gone.
        const auto same = [&]() -> bool {
            if (change == QLatin1String("text"))
                return await(store.setValue(QStringLiteral("oskel.text"), PreferenceValue(QStringLiteral("t\"x"))));
            if (change == QLatin1String("large"))
                return await(store.setUtf8(QStringLiteral("oskel.large"), large.toUtf8()));
            if (change == QLatin1String("flag"))
                return await(store.setValue(QStringLiteral("oskel.flag"), PreferenceValue(false)));
            if (change == QLatin1String("integer"))
                return await(store.setValue(QStringLiteral("oskel.integer"), PreferenceValue(qint64(7))));
            if (change == QLatin1String("list"))
                return await(store.setValue(QStringLiteral("oskel.list"), PreferenceValue(list)));
            if (change == QLatin1String("remove"))
                return await(store.remove(QStringLiteral("oskel.missing")));
            return await(store.clearWithParameters(QStringLiteral("oskel.none.")));
        };
        QVERIFY(same());
        // Equal bytes alone would not prove the point, since a rewrite could produce them too. The
        // inode and the time show that the file was not replaced.
        QCOMPARE(identityOf(m_file), identity);
        QCOMPARE(readBytes(m_file), bytes);
        QCOMPARE(entries(), QStringList{kFileName});

        // A value of another type is a change (the integer 0 is not false).
        if (change == QLatin1String("flag")) {
            QVERIFY(await(store.setValue(QStringLiteral("oskel.flag"), PreferenceValue(qint64(0)))));
            QVERIFY(identityOf(m_file) != identity);
            QVERIFY(readFresh(m_file).at(QStringLiteral("oskel.flag")) == PreferenceValue(qint64(0)));
            return;
        }
        // Now the same call has to write, even when it removes nothing, and the store puts back
        // all five members from its memory with the same bytes.
        FileSystem::removeFileOrLink(m_file);
        QVERIFY(same());
        QCOMPARE(readBytes(m_file), bytes);
    }

    // A second start over the same profile, with nothing changed in between,
    // leaves the preferences file as the first start left it.
    void aStartThatChangesNothingWritesNothing()
    {
        TestSupport::TempHome home;
        QString file;
        // One start of the app: the storage is initialized before its store is handed to the
        // preferences, and the bootstrap runs over both. The context dies at the end of the
        // lambda, so the second start has nothing but the files to go by.
        const auto start = [&file]() {
            AppContext context;
            Async::waitFor(context.platformStorage().initialize());
            context.preferences().install(context.platformStorage().preferencesStore());
            file = std::static_pointer_cast<OskelNonRoamingPreferencesStore>(context.platformStorage().preferencesStore())->filePath();
            Async::waitFor(BootstrapSequence::bootstrapApp(BootstrapSequence::standardSteps(context)));
            // Lets work that the bootstrap left in the event loop finish while the context is
            // still alive, so a late write falls inside this start.
            TestSupport::drainEvents(20);
        };
        start();
        const QByteArray first = readBytes(file);
        // Without this check, a file that was never written would pass the comparison below as
        // unchanged.
        QVERIFY(!first.isEmpty());
        const auto identity = identityOf(file);
        start();
        QCOMPARE(identityOf(file), identity);
        QCOMPARE(readBytes(file), first);
    }

    // Over the real file, a started app keeps the long sealed history out of
    // the preferences' memory: an unrelated write keeps it byte for byte, a
    // refresh knows it unchanged, the next save replaces it, and the next
    // start reads every message back.
    void theStartedAppKeepsTheHistoryOutOfMemory()
    {
        TestSupport::TempHome home;
        const QString member = QStringLiteral("oskel.am_messages_v1");
        // Runs the given steps in a freshly started app and tears it down afterwards. What one
        // call should pass to the next therefore has to go through the files.
        const auto withContext = [](const std::function<void(AppContext &, OskelNonRoamingPreferencesStore &)> &use) {
            AppContext context;
            Async::waitFor(context.platformStorage().initialize());
            context.preferences().install(context.platformStorage().preferencesStore());
            // The cast is unchecked and relies on the platform storage having made a store of
            // exactly this kind.
            auto &store = static_cast<OskelNonRoamingPreferencesStore &>(*context.platformStorage().preferencesStore());
            Async::waitFor(BootstrapSequence::bootstrapApp(BootstrapSequence::standardSteps(context)));
            TestSupport::drainEvents(20);
            use(context, store);
        };
        const Timestamp at = Timestamp::fromMillis(Q_INT64_C(1700000000000), true);
        // Enough messages to push the stored history over the size from which a text is left in
        // the file. The check against kPlacedTextBytes below confirms it.
        constexpr int kMessages = 1500;
        withContext([&](AppContext &context, OskelNonRoamingPreferencesStore &) {
            // The messages are spread over 7 chats under distinct ids and are added without
            // saving, so the whole history goes to the file in the one save after the loop.
            for (int i = 0; i < kMessages; ++i) {
                QVERIFY(context.messageStore().addIncomingMessageUnsaved(
                    QStringLiteral("c%1").arg(i % 7), QStringLiteral("peer"), QStringLiteral("message body number %1").arg(i),
                    at, QStringLiteral("m%1").arg(i), QStringLiteral("p%1").arg(i)));
            }
            Async::waitFor(context.messageStore().saveUnsaved());
        });
        withContext([&](AppContext &context, OskelNonRoamingPreferencesStore &store) {
            QCOMPARE(context.messageStore().messages().size(), kMessages);
            const auto held = Async::waitFor(store.getAllHeld());
            // The name is known but the text is not held. Counting first keeps a history that is
            // absent altogether from passing as one left on disk.
            QVERIFY(held.count(member) == 1 && !held.at(member));
            const QString history = text(readFresh(store.filePath()), member);
            QVERIFY(history.size() > PreferencesFileCodec::kPlacedTextBytes);

            QVERIFY(Async::waitFor(context.preferences().setBool(QStringLiteral("test_flag"), true)));
            QCOMPARE(text(readFresh(store.filePath()), member), history);
            // The reload meets a history that has not changed, and the count shows that no message
            // is lost or added twice.
            Async::waitFor(context.messageStore().reloadFromDisk());
            QCOMPARE(context.messageStore().messages().size(), kMessages);

            QVERIFY(Async::waitFor(context.messageStore().addMessage(QStringLiteral("c0"), QStringLiteral("local"), QStringLiteral("one more"))));
            // The new message changes the stored history, and the check after it shows that the
            // replacement is left out of memory as well.
            QVERIFY(text(readFresh(store.filePath()), member) != history);
            const auto after = Async::waitFor(store.getAllHeld());
            QVERIFY(!after.at(member));
        });
        withContext([&](AppContext &context, OskelNonRoamingPreferencesStore &) {
            QCOMPARE(context.messageStore().messages().size(), kMessages + 1);
        });
    }

    // Two writes of one name land in the order they were started, also when
    // the first is large and is encoded off the event loop.
    void writesOfOneNameLandInOrder_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second");
        // If the small second write overtook the large first one, the large text would win in the
        // end. The other row swaps the sizes, so that order cannot come from speed alone.
        QTest::newRow("large, then small") << QByteArray(3 * 1024 * 1024, 'L') << QByteArray("small");
        QTest::newRow("small, then large") << QByteArray("small") << QByteArray(3 * 1024 * 1024, 'L');
    }
    void writesOfOneNameLandInOrder()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        OskelNonRoamingPreferencesStore store(m_file);
        // Both writes are started before either is awaited, so the order has to come from the
        // store.
        auto a = store.setUtf8(QStringLiteral("oskel.k"), first);
        auto b = store.setUtf8(QStringLiteral("oskel.k"), second);
        QVERIFY(await(std::move(a)));
        QVERIFY(await(std::move(b)));
        QCOMPARE(readBytes(m_file), "{\"oskel.k\":\"" + second + "\"}");
        QCOMPARE(text(readAll(store), QStringLiteral("oskel.k")), QString::fromLatin1(second));
        QCOMPARE(entries(), QStringList{kFileName}); // no backup copy or temporary left
    }

    // A file written by an earlier build reads back, and a change rewrites
    // only the member it touches: every other member keeps its bytes.
    void earlierFileKeepsItsBytes()
    {
        const QByteArray earlier = readBytes(QStringLiteral(OSKEL_TEST_DATA_DIR "/shared_preferences.json"));
        // readBytes gives empty bytes when the test data is not found, and this stops the test
        // there instead of failing later on something less clear.
        QVERIFY(!earlier.isEmpty());
        writeBytes(m_file, earlier);
        OskelNonRoamingPreferencesStore store(m_file);
        const auto values = readAll(store);
        QCOMPARE(values.size(), std::size_t(13));
        QVERIFY(values.at(QStringLiteral("oskel.am_flag")) == PreferenceValue(false));
        QVERIFY(values.at(QStringLiteral("oskel.am_count")) == PreferenceValue(qint64(-9007199254740993LL)));
        QVERIFY(values.at(QStringLiteral("oskel.am_ratio")) == PreferenceValue(2.0));
        // A small real written with an exponent has to come back as exactly the same double.
        QVERIFY(values.at(QStringLiteral("oskel.am_tiny_real")) == PreferenceValue(1e-7));
        QCOMPARE(text(values, QStringLiteral("oskel.am_escaped")),
                 QString::fromUtf8("quote \" backslash \\ newline \n tab \t bell \x07 del \x7f"));
        QCOMPARE(text(values, QStringLiteral("oskel.am_unicode")), QString::fromUtf8("caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80"));
        QVERIFY(values.at(QStringLiteral("oskel.am_list"))
                == PreferenceValue(QStringList{QStringLiteral("a"), QString::fromUtf8("\xc3\xa9"), QStringLiteral("with \"quote\"")}));
        QVERIFY(values.at(QStringLiteral("oskel.am_empty_list")) == PreferenceValue(QStringList()));

        QVERIFY(await(store.setValue(QStringLiteral("oskel.am_flag"), PreferenceValue(true))));
        // Expected bytes are made from the earlier file by replacing one word. Members whose
        // escapes or number forms this store might write differently have to pass through
        // untouched.
        QByteArray expected = earlier;
        expected.replace("\"oskel.am_flag\":false", "\"oskel.am_flag\":true");
        QCOMPARE(readBytes(m_file), expected);
        QVERIFY(await(store.setValue(QStringLiteral("oskel.am_new"), PreferenceValue(QStringLiteral("x")))));
        // Takes off the closing brace, so the new member and a new brace can be put at the end,
        // which is where a new name goes.
        expected.chop(1);
        expected += ",\"oskel.am_new\":\"x\"}";
        QCOMPARE(readBytes(m_file), expected);
        QVERIFY(await(store.remove(QStringLiteral("oskel.am_new"))));
        // Removing the member takes its comma with it and brings back the bytes from before it was
        // added.
        expected.replace(",\"oskel.am_new\":\"x\"", "");
        QCOMPARE(readBytes(m_file), expected);
    }

    // A name given twice keeps its first place and takes its last value, as
    // the file has always been read.
    void repeatedNameKeepsItsFirstPlace()
    {
        // The write of oskel.c shows the merged result: a stands first with 3, b follows, and the
        // second a is gone.
        writeBytes(m_file, "{\"oskel.a\":1,\"oskel.b\":2,\"oskel.a\":3}");
        OskelNonRoamingPreferencesStore store(m_file);
        QVERIFY(readAll(store).at(QStringLiteral("oskel.a")) == PreferenceValue(qint64(3)));
        QVERIFY(await(store.setValue(QStringLiteral("oskel.c"), PreferenceValue(qint64(4)))));
        QCOMPARE(readBytes(m_file), QByteArray("{\"oskel.a\":3,\"oskel.b\":2,\"oskel.c\":4}"));
    }

    // The check after every write counts the members of what was written.
    void membersAreCounted_data()
    {
        QTest::addColumn<QByteArray>("json");
        // A count of -1 stands for no answer at all, which differs from the 0 of an empty object.
        QTest::addColumn<int>("members");
        QTest::newRow("empty object") << QByteArray("{}") << 0;
        QTest::newRow("members") << QByteArray("{\"a\":1,\"b\":[\"x\",\"y\"],\"c\":\"t\"}") << 3;
        QTest::newRow("nested members not counted") << QByteArray("{\"a\":{\"b\":1,\"c\":2}}") << 1;
        QTest::newRow("array") << QByteArray("[{\"a\":1}]") << -1;
        QTest::newRow("text") << QByteArray("\"a\"") << -1;
        QTest::newRow("truncated") << QByteArray("{\"a\":1") << -1;
        QTest::newRow("empty") << QByteArray() << -1;
        QTest::newRow("nested too deep") << QByteArray("{\"a\":") + QByteArray(600, '[') + QByteArray(600, ']') + '}' << -1;
        // The object and 511 arrays make 512 levels, the deepest nesting still accepted here. The
        // array counts as one member.
        QTest::newRow("nested to the limit") << QByteArray("{\"a\":") + QByteArray(511, '[') + QByteArray(511, ']') + '}' << 1;
    }
    void membersAreCounted()
    {
        QFETCH(QByteArray, json);
        QFETCH(int, members);
        const auto counted = PreferencesFileCodec::countMembers(json);
        QCOMPARE(counted ? int(*counted) : -1, members);
    }

    // The read-back of a written file goes a block at a time: a byte changed
    // in any block, at either side of a block's edge, or a file that came
    // out shorter or longer than written, is caught.
    void readBackCatchesEveryDamage_data()
    {
        // The value -2 stands for the last byte, whose position is not known until the file has
        // been put together.
        QTest::addColumn<qsizetype>("damagedAt"); // -1: none
        QTest::addColumn<qsizetype>("sizeChange");
        QTest::addColumn<bool>("holds");
        // The same 64 is passed to fileHolds below, so offsets 63 and 64 fall on the two sides of
        // the first block edge.
        constexpr qsizetype block = 64;
        QTest::newRow("as written") << qsizetype(-1) << qsizetype(0) << true;
        QTest::newRow("first byte") << qsizetype(0) << qsizetype(0) << false;
        QTest::newRow("end of a block") << block - 1 << qsizetype(0) << false;
        QTest::newRow("start of a block") << block << qsizetype(0) << false;
        // Offset 337 lies within the run of 700 x, which begins after 33 bytes and reaches across
        // several blocks.
        QTest::newRow("inside the long text") << 5 * block + 17 << qsizetype(0) << false;
        QTest::newRow("last byte") << qsizetype(-2) << qsizetype(0) << false;
        QTest::newRow("short by one byte") << qsizetype(-1) << qsizetype(-1) << false;
        QTest::newRow("short by a block") << qsizetype(-1) << -block << false;
        // Asks for more than the file has. The test cuts the amount to the file's size, so an
        // empty file remains.
        QTest::newRow("empty") << qsizetype(-1) << qsizetype(-100000) << false;
        QTest::newRow("one byte more") << qsizetype(-1) << qsizetype(1) << false;
    }
    void readBackCatchesEveryDamage()
    {
        QFETCH(qsizetype, damagedAt);
        QFETCH(qsizetype, sizeChange);
        QFETCH(bool, holds);
        QList<PreferencesFileEntry> entries;
        for (auto &[name, value] : std::initializer_list<std::pair<QString, StoredPreferenceValue>>{
                 {QStringLiteral("oskel.flag"), true},
                 {QStringLiteral("oskel.long"), Utf8Text{QByteArray(700, 'x') + "\xc3\xa9\"" + QByteArray(300, 'y')}},
                 {QStringLiteral("oskel.list"), QStringList{QStringLiteral("a"), QStringLiteral("b")}},
                 {QStringLiteral("oskel.plain"), Utf8Text{QByteArray(130, 'z')}}}) {
            const auto entry = PreferencesFileCodec::makeEntry(name, value);
            QVERIFY(entry);
            entries.append(*entry);
        }
        // Enough members that the file goes out in several batches of pieces.
        for (int i = 0; i < 300; ++i)
            entries.append(*PreferencesFileCodec::makeEntry(QStringLiteral("oskel.n%1").arg(i), qint64(i)));
        const QString written = path(QStringLiteral("written"));
        // The pieces are views that own no bytes, so entries has to stay alive and unchanged for
        // as long as they are used.
        const QList<QByteArrayView> pieces = PreferencesFileCodec::pieces(entries);
        FileSystem::writeNewFile(written, pieces);
        QByteArray bytes = readBytes(written);
        // Writing piece by piece has to give the same bytes as assembling the whole file in
        // memory.
        QCOMPARE(bytes, PreferencesFileCodec::assemble(entries));

        if (damagedAt != -1) {
            const qsizetype at = damagedAt == -2 ? bytes.size() - 1 : damagedAt;
            // Flipping the lowest bit changes the byte whatever it was and keeps the length, so
            // only a comparison of content can notice it.
            bytes[at] = char(bytes.at(at) ^ 0x01);
        }
        if (sizeChange < 0)
            bytes.chop(qMin(-sizeChange, bytes.size()));
        else
            bytes.append(QByteArray(sizeChange, ' '));
        writeBytes(written, bytes);
        // Checked with the small block and with the default one. The answer may not depend on
        // where the block edges fall.
        QCOMPARE(PreferencesFileCheck::fileHolds(written, pieces, 64), holds);
        QCOMPARE(PreferencesFileCheck::fileHolds(written, pieces), holds);
    }

    void readBackRefusesWhatIsNoPlainFile()
    {
        const QList<QByteArrayView> pieces{QByteArrayView("{}")};
        QVERIFY(!PreferencesFileCheck::fileHolds(path(QStringLiteral("missing")), pieces));
        writeBytes(path(QStringLiteral("target")), "{}");
        QVERIFY(QFile::link(path(QStringLiteral("target")), path(QStringLiteral("link"))));
        // The target passes with the same pieces, so the refusal of the link in the next check is
        // due to the link and not to the content.
        QVERIFY(PreferencesFileCheck::fileHolds(path(QStringLiteral("target")), pieces));
        QVERIFY(!PreferencesFileCheck::fileHolds(path(QStringLiteral("link")), pieces));
    }

    void valueForms_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("true") << QByteArray("true") << true;
        QTest::newRow("integer") << QByteArray("-12") << true;
        // This is 2^63 - 1, the largest value a qint64 holds.
        QTest::newRow("largest integer") << QByteArray("9223372036854775807") << true;
        QTest::newRow("real") << QByteArray("-0.25") << true;
        QTest::newRow("text") << QByteArray("\"t\"") << true;
        QTest::newRow("empty list") << QByteArray("[]") << true;
        QTest::newRow("list of texts") << QByteArray("[\"a\",\"b\"]") << true;
        QTest::newRow("null") << QByteArray("null") << false;
        QTest::newRow("object") << QByteArray("{}") << false;
        // A list may hold texts alone. One element of another kind makes the whole list refused
        // instead of being dropped from it.
        QTest::newRow("list with true") << QByteArray("[\"a\",true]") << false;
    }
    void valueForms()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, accepted);
        const Json parsed = JsonCodec::decode(json);
        // An accepted value is turned back into JSON and compared with the original in encoded
        // form, so the conversion has to keep both the type and the content. A refused one comes
        // back empty.
        const auto value = OskelNonRoamingPreferencesStore::valueFromJson(parsed);
        QCOMPARE(value.has_value(), accepted);
        if (value)
            QCOMPARE(JsonCodec::encode(OskelNonRoamingPreferencesStore::valueToJson(*value)), JsonCodec::encode(parsed));
    }
};

// The QCoreApplication made here provides the event loop that the awaited store operations run on.
QTEST_GUILESS_MAIN(TstPreferencesFile)
#include "tst_preferences_file.moc"
