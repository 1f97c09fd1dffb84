/*
 * Puts a store that keeps named values in one JSON file through writes, failures and repairs, and
 * judges it by what its awaited calls give, by the exact bytes of the file and by the names left
 * in the directory. The helpers touch the file without the store's knowledge, which is how broken
 * states are staged. A store answers from memory once it has read the file, so a test that must
 * prove what is on disk reads the bytes or opens a second store. Methods ending in _data supply
 * the rows for the test of the same name.
 */
#include "core/errors.h"
#include "core/recovery/oskel_non_roaming_preferences_store.h"
#include "platform/file_system.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <cmath>
#include <limits>

using TestSupport::await;

namespace {

// The neighbours of the file are named by adding to this: .previous for the backup copy, and a
// dot, a middle part and .writing for a temporary copy. Tests that stage a crash build those names
// by hand, so they must follow any change in the store's naming.
const QString kFileName = QStringLiteral("shared_preferences.json");

// Truncating matters when the file already exists with longer content: no old tail may remain
// behind the new bytes. A store that has already loaded the file goes on answering from memory
// after this.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// A file that cannot be opened reads as empty bytes, just like an empty file, so a match with
// non-empty bytes also proves that the file is there. A link is followed, and the bytes are then
// those of its target.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// The text form of the failure of `action`, or an empty text when it succeeds.
QString failureOf(const std::function<void()> &action)
{
    try {
        // The action has to await whatever it starts, because a failure inside a task reaches this
        // try block through the await.
        action();
    } catch (...) {
        return describeError(std::current_exception()).text;
    }
    return QString();
}

// With the default empty prefix this returns names from outside the store's own prefix as well,
// which store.getAll() leaves out. A failed read is thrown to the caller, and failureOf depends on
// that.
std::map<QString, PreferenceValue> readAll(OskelNonRoamingPreferencesStore &store, const QString &prefix = QString())
{
    return await(store.getAllWithParameters(prefix));
}

// A new store holds nothing in memory, so these values can have come from nowhere but the file.
std::map<QString, PreferenceValue> readFresh(const QString &file)
{
    OskelNonRoamingPreferencesStore store(file);
    return readAll(store);
}

QString text(const std::map<QString, PreferenceValue> &values, const QString &name)
{
    const auto it = values.find(name);
    if (it == values.end() || !std::holds_alternative<QString>(it->second))
        return QStringLiteral("<none>");
    return std::get<QString>(it->second);
}

} // namespace

// Qt Test runs init and cleanup around every test function and every data row, so no row sees
// files from another and a directory listing can be compared as a whole.
class TstPreferencesFile : public QObject
{
    Q_OBJECT

    std::optional<QTemporaryDir> m_dir;
    // Valid between init and cleanup, like m_dir. path() dereferences m_dir, so it must not be
    // called outside that span.
    QString m_file;

    QString path(const QString &name) const { return QDir(m_dir->path()).filePath(name); }
    // A commit needs this place for its backup copy. Tests put a directory or a link here to make
    // a write fail, or a plain file to imitate a crash in the middle of a replacement.
    QString previous() const { return m_file + QStringLiteral(".previous"); }
    QStringList entries() const { return FileSystem::listNames(m_dir->path()); }

private slots:
    void init()
    {
        m_dir.emplace();
        m_file = path(kFileName);
    }
    void cleanup() { m_dir.reset(); }

    // Follows one store from its first write to clear(), checking the bytes on the way. The names
    // are not in alphabetical order on purpose: oskel.z comes first and must stay first, which a
    // sorted map would not give.
    void valuesRoundTripInInsertionOrder()
    {
        OskelNonRoamingPreferencesStore store(m_file);
        QVERIFY(await(store.setValue(QStringLiteral("oskel.z"), PreferenceValue(QStringLiteral("first")))));
        QVERIFY(await(store.setValue(QStringLiteral("oskel.flag"), PreferenceValue(true))));
        // This is -(2^53 + 1), the first whole number of that size that a double cannot hold.
        // Passing through a double would turn it into -9007199254740992, so the exact digits prove
        // that integers stay integers.
        QVERIFY(await(store.setValue(QStringLiteral("oskel.count"), PreferenceValue(qint64(-9007199254740993LL)))));
        // A whole-valued real must be written as 2.0. Written as 2 it would be read back as an
        // integer and would no longer equal PreferenceValue(2.0).
        QVERIFY(await(store.setValue(QStringLiteral("oskel.ratio"), PreferenceValue(2.0))));
        QVERIFY(await(store.setValue(QStringLiteral("oskel.list"), PreferenceValue(QStringList{QStringLiteral("a"), QString::fromUtf8("\xc3\xa9")}))));
        QVERIFY(await(store.setValue(QStringLiteral("other.kept"), PreferenceValue(QStringLiteral("x")))));
        // A replaced value keeps its place.
        QVERIFY(await(store.setValue(QStringLiteral("oskel.z"), PreferenceValue(QStringLiteral("second")))));
        QCOMPARE(readBytes(m_file),
                 QByteArray("{\"oskel.z\":\"second\",\"oskel.flag\":true,\"oskel.count\":-9007199254740993,"
                            "\"oskel.ratio\":2.0,\"oskel.list\":[\"a\",\"\xc3\xa9\"],\"other.kept\":\"x\"}"));

        // Six names were set, oskel.z twice, so six values come back, among them other.kept.
        const auto back = readFresh(m_file);
        QCOMPARE(back.size(), std::size_t(6));
        QVERIFY(back.at(QStringLiteral("oskel.ratio")) == PreferenceValue(2.0)); // a real stays a real
        QVERIFY(back.at(QStringLiteral("oskel.count")) == PreferenceValue(qint64(-9007199254740993LL)));
        QVERIFY(back.at(QStringLiteral("oskel.flag")) == PreferenceValue(true));
        QVERIFY(back.at(QStringLiteral("oskel.list")) == PreferenceValue(QStringList{QStringLiteral("a"), QString::fromUtf8("\xc3\xa9")}));

        // getAll and clear see only the facility's own prefix.
        QCOMPARE(await(store.getAll()).size(), std::size_t(5));
        QVERIFY(await(store.remove(QStringLiteral("oskel.flag"))));
        // The prefix is matched against the start of the name: oskel.l takes away oskel.list and
        // leaves oskel.z, oskel.count and oskel.ratio in their order.
        QVERIFY(await(store.clearWithParameters(QStringLiteral("oskel.l"))));
        QCOMPARE(readBytes(m_file), QByteArray("{\"oskel.z\":\"second\",\"oskel.count\":-9007199254740993,"
                                               "\"oskel.ratio\":2.0,\"other.kept\":\"x\"}"));
        QVERIFY(await(store.clear()));
        QCOMPARE(readBytes(m_file), QByteArray("{\"other.kept\":\"x\"}"));
        // After finished writes the file stands alone, with neither a backup copy nor a .writing
        // file beside it.
        QCOMPARE(entries(), QStringList{kFileName});
    }

    // All three tasks are started before the first is awaited. They must take effect in the order
    // they were started: oskel.a is set and then removed, so oskel.b is left alone in the file. A
    // lost update would show as a missing oskel.b or a surviving oskel.a.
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
    // must never overlap: the second write waits for the first to finish.
    void aFailedWriteNeverRevertsAnotherWrite()
    {
        // The value oskel.a is committed before the hook is set, so it is not counted in commits
        // and gives the failing write something to preserve.
        OskelNonRoamingPreferencesStore store(m_file);
        QVERIFY(await(store.setValue(QStringLiteral("oskel.a"), PreferenceValue(QStringLiteral("1")))));
        int commits = 0;
        Completer<void> reached;
        Completer<void> gate;
        const QString previousPath = previous();
        // The hook runs right before a commit and its task is awaited there, which lets the test
        // hold a write at that point. On the first call it reports through reached and waits for
        // gate, then blocks the backup's place. On the second call it frees that place again, so
        // the second commit can succeed.
        store.setBeforeCommitHookForTests([&commits, &reached, &gate, previousPath]() -> QCoro::Task<void> {
            if (++commits == 1) {
                reached.complete();
                co_await gate.future();
                // Something in the backup copy's place makes this commit fail.
                QDir().mkpath(previousPath);
            } else {
                QDir().rmdir(previousPath);
            }
        });
        auto first = store.setValue(QStringLiteral("oskel.b"), PreferenceValue(QStringLiteral("2")));
        auto second = store.setValue(QStringLiteral("oskel.c"), PreferenceValue(QStringLiteral("3")));
        // The first write is held right before its commit.
        await([](SharedFuture<void> future) -> QCoro::Task<void> { co_await future; }(reached.future()));
        // Gives the second write the chance to run as far as it can. If it did not wait for the
        // first, its hook would have raised commits to 2 by now.
        TestSupport::drainEvents();
        QCOMPARE(commits, 1);
        QCOMPARE(readBytes(m_file), QByteArray("{\"oskel.a\":\"1\"}"));
        // Releasing the gate lets both writes run to their end: the first gives false, the second
        // true.
        gate.complete();
        QVERIFY(!await(std::move(first)));
        QVERIFY(await(std::move(second)));

        QCOMPARE(readBytes(m_file), QByteArray("{\"oskel.a\":\"1\",\"oskel.c\":\"3\"}"));
        // Memory has to agree with the file. Undoing the first write by restoring a full snapshot
        // taken before it could drop oskel.c, and not undoing it would leave oskel.b.
        const auto memory = readAll(store);
        QCOMPARE(memory.size(), std::size_t(2));
        QCOMPARE(text(memory, QStringLiteral("oskel.c")), QStringLiteral("3"));
        QCOMPARE(text(memory, QStringLiteral("oskel.b")), QStringLiteral("<none>"));
        QCOMPARE(entries(), QStringList{kFileName});
    }

    // The commit never replaces a file that appeared after the write began.
    void aFileAppearingBeforeTheCommitIsKept()
    {
        // The read comes first so that the store has loaded an empty state and believes that no
        // file exists when the write begins.
        OskelNonRoamingPreferencesStore store(m_file);
        QVERIFY(readAll(store).empty());
        const QString file = m_file;
        store.setBeforeCommitHookForTests([file]() -> QCoro::Task<void> {
            writeBytes(file, "{\"oskel.k\":\"theirs\"}");
            co_return;
        });
        QVERIFY(!await(store.setValue(QStringLiteral("oskel.k"), PreferenceValue(QStringLiteral("ours")))));
        // The store still answers with its own empty state: its refused value is gone, and the
        // other file's value is not picked up.
        QVERIFY(readAll(store).empty());
        QCOMPARE(readBytes(m_file), QByteArray("{\"oskel.k\":\"theirs\"}"));
        QCOMPARE(entries(), QStringList{kFileName});
    }

    // The first two rows hold reals that JSON cannot express. The others disturb the directory
    // after the store has read the file, so the trouble is met by the write and not by the read.
    void refusedWriteKeepsValueAndFile_data()
    {
        QTest::addColumn<QString>("sabotage");
        QTest::newRow("real that is not a number") << "nan";
        QTest::newRow("infinite real") << "inf";
        QTest::newRow("file replaced by a link") << "file-link";
        QTest::newRow("backup copy is a directory") << "previous-dir";
        QTest::newRow("backup copy is a link") << "previous-link";
    }
    void refusedWriteKeepsValueAndFile()
    {
        QFETCH(QString, sabotage);
        const QByteArray original("{\"oskel.k\":\"old\"}");
        writeBytes(m_file, original);
        OskelNonRoamingPreferencesStore store(m_file);
        // This read has to happen before the sabotage. A store that meets a link or a directory on
        // its first read throws, while here the write must answer false.
        QCOMPARE(text(readAll(store), QStringLiteral("oskel.k")), QStringLiteral("old"));
        const QString elsewhere = path(QStringLiteral("elsewhere.json"));
        writeBytes(elsewhere, original);

        PreferenceValue value(QStringLiteral("new"));
        if (sabotage == QLatin1String("nan"))
            value = std::numeric_limits<double>::quiet_NaN();
        else if (sabotage == QLatin1String("inf"))
            value = std::numeric_limits<double>::infinity();
        else if (sabotage == QLatin1String("file-link")) {
            QVERIFY(QFile::remove(m_file));
            QVERIFY(QFile::link(elsewhere, m_file));
        } else if (sabotage == QLatin1String("previous-dir")) {
            QVERIFY(QDir().mkpath(previous()));
        } else if (sabotage == QLatin1String("previous-link")) {
            QVERIFY(QFile::link(elsewhere, previous()));
        }

        QVERIFY(!await(store.setValue(QStringLiteral("oskel.k"), value)));
        QCOMPARE(text(readAll(store), QStringLiteral("oskel.k")), QStringLiteral("old"));
        // In the file-link row this reads through the link. The next check then makes sure that
        // the link's target was not written to either.
        QCOMPARE(readBytes(m_file), original);
        QCOMPARE(readBytes(elsewhere), original);
        // A refused write must also take its own temporary file away. The listing is not compared
        // whole, because elsewhere.json and the staged backup may be in it.
        for (const QString &name : entries())
            QVERIFY2(!name.endsWith(QLatin1String(".writing")), qPrintable(name));
    }

    void oversizedFileIsNotWritten()
    {
        OskelNonRoamingPreferencesStore store(m_file);
        QVERIFY(await(store.setValue(QStringLiteral("oskel.k"), PreferenceValue(QStringLiteral("small")))));
        // {"oskel.k":"..."} adds 14 bytes around the text: one byte too many.
        const qsizetype length = qsizetype(OskelNonRoamingPreferencesStore::kMaximumFileBytes - 14 + 1);
        QVERIFY(!await(store.setValue(QStringLiteral("oskel.k"), PreferenceValue(QString(length, QLatin1Char('a'))))));
        // The small value written before must survive both in memory and on disk, so the length is
        // checked before the old file is touched for good.
        QCOMPARE(text(readAll(store), QStringLiteral("oskel.k")), QStringLiteral("small"));
        QCOMPARE(readBytes(m_file), QByteArray("{\"oskel.k\":\"small\"}"));
        QCOMPARE(entries(), QStringList{kFileName});
    }

    // Every state a crash can leave the file in is repaired by the first read.
    void recoversInterruptedWrites_data()
    {
        // A null byte array for file or backup means that the entry is not created. The number in
        // leftovers says how many .writing files are added.
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("backup");
        QTest::addColumn<int>("leftovers");
        QTest::addColumn<QString>("expected");
        const QByteArray current("{\"oskel.k\":\"current\"}");
        const QByteArray old("{\"oskel.k\":\"old\"}");
        QTest::newRow("nothing yet") << QByteArray() << QByteArray() << 0 << "<none>";
        QTest::newRow("file alone") << current << QByteArray() << 0 << "current";
        QTest::newRow("backup alone: moved back") << QByteArray() << old << 0 << "old";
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
        // The middle part is 23 fixed characters and the digit i, 24 in all. The content is valid
        // JSON with the value partial, so a store that wrongly took up a left-over would be caught
        // by the value.
        for (int i = 0; i < leftovers; ++i)
            writeBytes(m_file + QStringLiteral(".0123456789abcdef0123456") + QString::number(i) + QStringLiteral(".writing"), "{\"oskel.k\":\"partial\"}");
        // Names that only look similar stay.
        const QStringList unrelated{QStringLiteral("notes.writing"), QStringLiteral("shared_preferences.json.tmp"),
                                    QStringLiteral("other.json.0123.writing")};
        for (const QString &name : unrelated)
            writeBytes(path(name), "x");

        OskelNonRoamingPreferencesStore store(m_file);
        QCOMPARE(text(readAll(store), QStringLiteral("oskel.k")), expected);
        // The backup and the left-overs must be gone after the read. The main file is there if
        // either it or the backup was, since a lone backup is moved into its place.
        QStringList remaining = unrelated;
        if (!file.isNull() || !backup.isNull())
            remaining << kFileName;
        // The listing is compared as a list, so the expected names have to be in sorted order too.
        remaining.sort();
        QCOMPARE(entries(), remaining);
        // A second store confirms that the repair reached the disk and was not just made in
        // memory.
        if (expected != QLatin1String("<none>"))
            QCOMPARE(text(readFresh(m_file), QStringLiteral("oskel.k")), expected);
    }

    // The clean-up goes by name but must look at the entry itself: a link is removed without
    // touching its target, and a directory with a matching name is left alone.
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
        QCOMPARE(FileSystem::entryTypeNoFollow(leftoverLink), FileSystem::EntryType::NotFound);
        QCOMPARE(readBytes(target), QByteArray("keep"));
        QCOMPARE(FileSystem::entryTypeNoFollow(leftoverDirectory), FileSystem::EntryType::Directory);
    }

    void refusesUnreadableFiles_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("error");
        // Three kinds of refusal are told apart. A link or directory in either place is unsafe,
        // content that is too long or of the wrong shape is invalid, and bytes that do not parse
        // give a FormatException whose further text is not compared.
        const QString unsafe = QStringLiteral("Bad state: The Windows preferences file is unsafe.");
        const QString invalid = QStringLiteral("Bad state: The Windows preferences file is invalid.");
        const QString format = QStringLiteral("FormatException: ");
        QTest::newRow("file is a link") << "file-link" << QByteArray() << unsafe;
        QTest::newRow("backup copy is a link") << "previous-link" << QByteArray() << unsafe;
        QTest::newRow("file is a directory") << "file-dir" << QByteArray() << unsafe;
        QTest::newRow("backup copy is a directory") << "previous-dir" << QByteArray() << unsafe;
        QTest::newRow("longer than the cap") << "huge" << QByteArray() << invalid;
        QTest::newRow("as long as the cap: read") << "cap" << QByteArray() << format;
        QTest::newRow("array") << "" << QByteArray("[\"oskel.k\"]") << invalid;
        QTest::newRow("text") << "" << QByteArray("\"x\"") << invalid;
        QTest::newRow("nested object") << "" << QByteArray("{\"oskel.k\":{\"a\":1}}") << invalid;
        QTest::newRow("null value") << "" << QByteArray("{\"oskel.k\":null}") << invalid;
        QTest::newRow("list holding a number") << "" << QByteArray("{\"oskel.k\":[\"a\",1]}") << invalid;
        QTest::newRow("list holding a list") << "" << QByteArray("{\"oskel.k\":[[\"a\"]]}") << invalid;
        QTest::newRow("empty file") << "" << QByteArray("") << format;
        QTest::newRow("truncated") << "" << QByteArray("{\"oskel.k\":") << format;
        // The byte c3 announces a two-byte character, but 28 is a plain bracket and cannot
        // continue it.
        QTest::newRow("malformed utf-8") << "" << QByteArray("{\"oskel.k\":\"\xc3\x28\"}") << format;
    }
    void refusesUnreadableFiles()
    {
        QFETCH(QString, setup);
        QFETCH(QByteArray, content);
        QFETCH(QString, error);
        const QByteArray valid("{\"oskel.k\":\"fine\"}");
        const QString elsewhere = path(QStringLiteral("elsewhere.json"));
        writeBytes(elsewhere, valid);
        if (setup == QLatin1String("file-link")) {
            QVERIFY(QFile::link(elsewhere, m_file));
        } else if (setup == QLatin1String("previous-link")) {
            // The main file is good here, so the refusal can come from the backup's place alone.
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
            QVERIFY(huge.resize(OskelNonRoamingPreferencesStore::kMaximumFileBytes + (setup == QLatin1String("huge") ? 1 : 0)));
        } else {
            writeBytes(m_file, content);
        }
        OskelNonRoamingPreferencesStore store(m_file);
        // A success would give an empty text, which starts with none of the expected errors. The
        // write below has to load the file first and therefore throws the same error, instead of
        // answering false.
        const QString failure = failureOf([&] { readAll(store); });
        QVERIFY2(failure.startsWith(error), qPrintable(failure));
        // Nothing can be written over a file that could not be read.
        QVERIFY(failureOf([&] { await(store.setValue(QStringLiteral("oskel.k"), PreferenceValue(QStringLiteral("new")))); }).startsWith(error));
        QCOMPARE(readBytes(elsewhere), valid);

        // A failed read is not remembered: once repaired, the file is read.
        for (const QString &name : {m_file, previous()}) {
            // The type is taken without following links, so a link is removed as a link and
            // elsewhere.json stays.
            if (FileSystem::entryTypeNoFollow(name) == FileSystem::EntryType::Directory)
                QVERIFY(QDir().rmdir(name));
            else
                FileSystem::removeFileOrLink(name);
        }
        // The same store object is used again on purpose: a remembered failure would show here.
        writeBytes(m_file, valid);
        QCOMPARE(text(readAll(store), QStringLiteral("oskel.k")), QStringLiteral("fine"));
    }

    void valueForms_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("true") << QByteArray("true") << true;
        QTest::newRow("integer") << QByteArray("-12") << true;
        // This is 2^63 - 1, the top of qint64. Going through a double would round it up to 2^63.
        QTest::newRow("largest integer") << QByteArray("9223372036854775807") << true;
        QTest::newRow("real") << QByteArray("-0.25") << true;
        QTest::newRow("text") << QByteArray("\"t\"") << true;
        QTest::newRow("empty list") << QByteArray("[]") << true;
        QTest::newRow("list of texts") << QByteArray("[\"a\",\"b\"]") << true;
        QTest::newRow("null") << QByteArray("null") << false;
        QTest::newRow("object") << QByteArray("{}") << false;
        QTest::newRow("list with true") << QByteArray("[\"a\",true]") << false;
    }
    void valueForms()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, accepted);
        const Json parsed = JsonCodec::decode(json);
        const auto value = OskelNonRoamingPreferencesStore::valueFromJson(parsed);
        QCOMPARE(value.has_value(), accepted);
        // Both sides are encoded by the same codec, so the check is that the value survives the
        // way there and back, whatever spelling the input had.
        if (value)
            QCOMPARE(JsonCodec::encode(OskelNonRoamingPreferencesStore::valueToJson(*value)), JsonCodec::encode(parsed));
    }
};

// Supplies an application object without a GUI.
QTEST_GUILESS_MAIN(TstPreferencesFile)
#include "tst_preferences_file.moc"
