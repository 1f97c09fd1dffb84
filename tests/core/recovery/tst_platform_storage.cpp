/*
 * Runs the platform storage against a throwaway home directory and checks what ends up on disk and
 * what the preferences report. A test lays out files under the local and legacy roots, initialises
 * the storage of the current context, and then compares directory listings, file bytes and error
 * texts. The legacy path has to be set before initialisation, and the preferences need a reload
 * before stored values are read. A second start is played by resetting the context while the home
 * directory stays. The last test drives the same storage through the command-line tool instead of
 * in-process calls.
 */
#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_non_roaming_path_provider.h"
#include "core/recovery/oskel_non_roaming_preferences_store.h"
#include "core/recovery/oskel_platform_storage.h"
#include "platform/file_system.h"
#include "main/app_context.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>

using TestSupport::await;

namespace {

// The on-disk names are spelled out here, so renaming one in the storage code fails these tests
// instead of silently leaving users' files behind.
const QString kSupport = QStringLiteral("oskel_non_roaming_support_v1");
const QString kPrefs = QStringLiteral("shared_preferences.json");
const QString kSecure = QStringLiteral("oskel_secure_storage.dat");

// Pure text: nothing is looked up on disk and ".." parts are kept. For example "/h" and
// "data/the_oskel" give "/h/data/the_oskel".
QString join(const QString &directory, const QString &name)
{
    return QDir(directory).filePath(name);
}

// Replaces the file if it exists, which the second-start tests use to change legacy data. A failed
// QVERIFY in here marks the test as failed but returns only from this helper.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    // QFile does not create missing directories, so the parent has to exist before the open.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Makes a file of the given length without writing its content, so a test can exceed a limit of
// many megabytes quickly and, where the file system supports holes, with hardly any disk space.
void writeSparse(const QString &path, qint64 length)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.resize(length));
}

// A file that cannot be opened gives a marker text, so it does not compare equal to an empty file.
// Two missing files would compare equal, so check that the files exist before comparing two reads
// with each other.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return file.readAll();
}

using TestSupport::failureOf;

// Every path under `directory`, relative to it, sorted.
QStringList tree(const QString &directory)
{
    QStringList out;
    // Hidden lists dot-named entries and System lists links whose target is missing, so leftovers
    // of either kind show up. Links to directories are listed but not entered, as FollowSymlinks
    // is not given.
    QDirIterator it(directory, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(directory).relativeFilePath(it.next());
    // The iterator promises no order, and the tests compare whole lists.
    out.sort();
    return out;
}

} // namespace

// Each test function, and each row of a data-driven one, runs between its own init() and
// cleanup(), so it starts with an empty home and a new context. m_home is optional so that the
// directory can be made and removed at those two points.
class TstPlatformStorage : public QObject
{
    Q_OBJECT

    std::optional<TestSupport::TempHome> m_home;

    // Valid only between init() and cleanup(), because m_home is empty outside them.
    QString home() const { return m_home->path(); }
    // Where the platform puts the program's local application data.
    QString localRoot() const { return join(home(), QStringLiteral("data/the_oskel")); }
    // Built from the home path as given, whereas the storage reports its root in canonical form.
    // Use this to reach files, and canonicalFilePath() when comparing with a path the storage
    // returns.
    QString support() const { return join(localRoot(), kSupport); }
    QString roaming() const { return join(home(), QStringLiteral("roaming")); }

    // The storage root of the current context (a fresh one per context).
    static OskelPlatformStorage &storage() { return TestSupport::context().platformStorage(); }
    // An absent first value leaves the local root to the platform. Call this before initialize(),
    // and again after each resetContext(), because the override belongs to the storage of the
    // current context.
    void useRoaming() { storage().overrideStandardPathsForTests(std::nullopt, roaming()); }
    // The start's first step: the storage root is initialised and the
    // preferences take its file store.
    static void initializeStorage()
    {
        // The order matters: the storage has no preferences store to hand out until its
        // initialisation has succeeded.
        await(storage().initialize());
        Preferences &preferences = TestSupport::context().preferences();
        if (!preferences.isInstalled())
            preferences.install(storage().preferencesStore());
    }

private slots:
    void initTestCase()
    {
        // Qt derives the application data directory from these two names. With no organisation and
        // this application name it ends in "the_oskel" directly below the data directory, which is
        // what localRoot() expects.
        QCoreApplication::setOrganizationName(QString());
        QCoreApplication::setApplicationName(QStringLiteral("the_oskel"));
    }
    void init()
    {
        // The old context is dropped before the new home exists, so the next storage() call cannot
        // return one that was set up for another directory.
        TestSupport::resetContext();
        m_home.emplace();
    }
    void cleanup()
    {
        // The context goes before the directory, so nothing it owns still works on files that are
        // being removed.
        TestSupport::resetContext();
        m_home.reset();
    }

    // Covers a start with nothing on disk: the state before it, the directories it makes, the
    // first preference written, and a repeated initialize().
    void firstStartMakesTheRootAndInstallsPreferences()
    {
        QVERIFY(!storage().isInitialized());
        // Asking for a directory before the start is an error and not an empty path, so a caller
        // cannot write to a wrong place by accident.
        QVERIFY(failureOf([] { storage().supportDirectory(); }).startsWith(QStringLiteral("Bad state: ")));
        initializeStorage();

        // Must come after the start, because canonicalFilePath() gives an empty string for a path
        // that does not exist. It also resolves links above the home, such as a linked temporary
        // directory.
        const QString root = QFileInfo(localRoot()).canonicalFilePath();
        QCOMPARE(storage().rootDirectory(), root);
        QCOMPARE(await(storage().applicationSupportDirectory()), join(root, kSupport));
        QCOMPARE(await(storage().applicationCacheDirectory()), join(root, QStringLiteral("oskel_cache_v1")));
        QCOMPARE(await(storage().applicationTemporaryDirectory()), join(root, QStringLiteral("oskel_temporary_v1")));
        // The listing is complete, so it also shows that the three directories are empty: the
        // start itself writes no preferences file.
        QCOMPARE(tree(root), (QStringList{QStringLiteral("oskel_cache_v1"), kSupport, QStringLiteral("oskel_temporary_v1")}));
        QVERIFY(!storage().legacyRoamingDirectory());
        QCOMPARE(storage().pathProvider()->getApplicationSupportPath(), join(root, kSupport));

        // The preferences facility reads and writes the support directory's file.
        QVERIFY(storage().preferencesStore());
        // A missing preferences file reads as no preferences, unlike an empty file, which fails
        // the read.
        await(TestSupport::context().preferences().reload());
        QVERIFY(TestSupport::context().preferences().keys().isEmpty());
        QVERIFY(await(TestSupport::context().preferences().setString(QStringLiteral("am_greeting"), QStringLiteral("hi"))));
        // The preferences add the "oskel." prefix on disk and callers leave it out: "am_greeting"
        // is stored as "oskel.am_greeting".
        QCOMPARE(readBytes(join(join(root, kSupport), kPrefs)), QByteArray("{\"oskel.am_greeting\":\"hi\"}"));

        // Later calls return at once and change nothing.
        await(storage().initialize());
        QCOMPARE(TestSupport::context().preferences().getString(QStringLiteral("am_greeting")).value_or(QString()), QStringLiteral("hi"));
    }

    void startReadsStoredPreferences()
    {
        // Only keys with the "oskel." prefix are visible. From this file keys() gives "am_count"
        // with the value 3, while "other.x" is not listed.
        writeBytes(join(support(), kPrefs), "{\"oskel.am_count\":3,\"other.x\":true}");
        initializeStorage();
        // Readable synchronously once read.
        await(TestSupport::context().preferences().reload());
        QCOMPARE(TestSupport::context().preferences().getInt(QStringLiteral("am_count")).value_or(0), qint64(3));
        QCOMPARE(TestSupport::context().preferences().keys(), QStringList{QStringLiteral("am_count")});
    }

    // Each row names a setup that the test turns into files, and the error it expects without the
    // leading "Bad state: ". A new row needs its own branch in the test, since an unknown setup
    // word would run with just the ordinary legacy file.
    void failedStartSetsNothing_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("error");
        const QString targetUnsafe = QStringLiteral("The Windows Oskel migration target is unsafe.");
        const QString unsafeEntry = QStringLiteral("Legacy Oskel storage contains an unsafe entry.");
        const QString overLimit = QStringLiteral("Legacy Oskel storage exceeds the migration limit.");
        QTest::newRow("no local application data") << "no-local" << "The non-roaming Windows application root is unavailable.";
        QTest::newRow("blank local application data") << "blank-local" << "The non-roaming Windows application root is unavailable.";
        QTest::newRow("root is a link") << "root-link" << "The Windows application root is unsafe.";
        QTest::newRow("root is a file") << "root-file" << "The Windows application root is unsafe.";
        QTest::newRow("working directory leads outside") << "cache-link" << "The Windows Oskel storage root is unsafe.";
        QTest::newRow("legacy root is a link") << "legacy-link" << "Legacy Windows Oskel storage is unsafe.";
        QTest::newRow("legacy root is a file") << "legacy-file" << "Legacy Windows Oskel storage is unsafe.";
        QTest::newRow("legacy preferences is a link") << "legacy-prefs-link" << unsafeEntry;
        QTest::newRow("legacy secure file is a directory") << "legacy-secure-dir" << unsafeEntry;
        QTest::newRow("legacy voice notes hold a link") << "legacy-voice-link" << "Legacy Oskel storage contains a link.";
        QTest::newRow("legacy tones is a file") << "legacy-tones-file" << "Legacy Oskel storage is unsafe.";
        QTest::newRow("preferences target is a directory") << "target-prefs-dir" << targetUnsafe;
        QTest::newRow("preferences target is a link") << "target-prefs-link" << targetUnsafe;
        QTest::newRow("voice notes target is a file") << "target-voice-file" << targetUnsafe;
        QTest::newRow("voice notes target leads elsewhere") << "target-voice-link" << targetUnsafe;
        QTest::newRow("legacy preferences over their limit") << "legacy-prefs-huge" << overLimit;
        QTest::newRow("legacy voice note over its limit") << "legacy-voice-huge" << overLimit;
    }
    // Builds one broken layout per row, then checks that the start fails with the exact message,
    // leaves the storage unset, and fails again in the same way on a second call.
    void failedStartSetsNothing()
    {
        QFETCH(QString, setup);
        QFETCH(QString, error);
        // The links in these rows lead here. It lies within the home but outside both storage
        // roots, so anything written through a link would show up in it.
        const QString outside = join(home(), QStringLiteral("outside"));
        QVERIFY(QDir().mkpath(outside));
        QDir().mkpath(roaming());
        useRoaming();
        const QString legacyPrefs = join(roaming(), kPrefs);
        // All rows begin with a good legacy preferences file, so there is something to migrate
        // unless the row takes it away.
        writeBytes(legacyPrefs, "{\"oskel.k\":\"legacy\"}");

        if (setup == QLatin1String("no-local")) {
            // An empty path that is set differs from an absent one: absent means asking the
            // platform, while empty stands for a platform that has no such directory. The blank
            // path in the next branch is to be treated alike.
            storage().overrideStandardPathsForTests(QString(), roaming());
        } else if (setup == QLatin1String("blank-local")) {
            storage().overrideStandardPathsForTests(QStringLiteral("  "), roaming());
        } else if (setup == QLatin1String("root-link")) {
            QVERIFY(QFile::link(outside, localRoot()));
        } else if (setup == QLatin1String("root-file")) {
            writeBytes(localRoot(), "x");
        } else if (setup == QLatin1String("cache-link")) {
            // The root is a real directory here and only the cache directory in it is a link, so
            // the check of the root alone would not catch this.
            QVERIFY(QDir().mkpath(localRoot()));
            QVERIFY(QFile::link(outside, join(localRoot(), QStringLiteral("oskel_cache_v1"))));
        } else if (setup == QLatin1String("legacy-link")) {
            // The legacy directory already holds the preferences file, so it has to go before a
            // link or a file can take its name.
            QVERIFY(QDir(roaming()).removeRecursively());
            QVERIFY(QFile::link(outside, roaming()));
        } else if (setup == QLatin1String("legacy-file")) {
            QVERIFY(QDir(roaming()).removeRecursively());
            writeBytes(roaming(), "x");
        } else if (setup == QLatin1String("legacy-prefs-link")) {
            QVERIFY(QFile::remove(legacyPrefs));
            // The link's target exists and holds valid JSON, so the link itself is the only reason
            // left for the failure.
            writeBytes(join(outside, kPrefs), "{}");
            QVERIFY(QFile::link(join(outside, kPrefs), legacyPrefs));
        } else if (setup == QLatin1String("legacy-secure-dir")) {
            QVERIFY(QDir().mkpath(join(roaming(), kSecure)));
        } else if (setup == QLatin1String("legacy-voice-link")) {
            // An ordinary note stands beside the linked one: a single bad entry fails the whole
            // start and is not just skipped.
            writeBytes(join(roaming(), QStringLiteral("voice_notes/a.m4a")), "a");
            writeBytes(join(outside, QStringLiteral("b.m4a")), "b");
            QVERIFY(QFile::link(join(outside, QStringLiteral("b.m4a")), join(roaming(), QStringLiteral("voice_notes/b.m4a"))));
        } else if (setup == QLatin1String("legacy-tones-file")) {
            writeBytes(join(roaming(), QStringLiteral("tones")), "x");
        } else if (setup == QLatin1String("target-prefs-dir")) {
            QVERIFY(QDir().mkpath(join(support(), kPrefs)));
        } else if (setup == QLatin1String("target-prefs-link")) {
            QVERIFY(QDir().mkpath(support()));
            // The target of this link does not exist. A check that follows links would take the
            // place for free, so this row needs the link itself to be noticed.
            QVERIFY(QFile::link(join(outside, QStringLiteral("nothing.json")), join(support(), kPrefs)));
        } else if (setup == QLatin1String("target-voice-file")) {
            // The legacy note gives the migration a reason to use the voice notes target, which is
            // a plain file here.
            writeBytes(join(roaming(), QStringLiteral("voice_notes/a.m4a")), "a");
            writeBytes(join(support(), QStringLiteral("voice_notes")), "x");
        } else if (setup == QLatin1String("target-voice-link")) {
            writeBytes(join(roaming(), QStringLiteral("voice_notes/a.m4a")), "a");
            QVERIFY(QDir().mkpath(support()));
            QVERIFY(QFile::link(outside, join(support(), QStringLiteral("voice_notes"))));
        } else if (setup == QLatin1String("legacy-prefs-huge")) {
            // One byte over the store's own limit, the smallest size that must be refused. Taking
            // the constant from the store keeps the row right if the limit changes.
            writeSparse(legacyPrefs, OskelNonRoamingPreferencesStore::kMaximumFileBytes + 1);
        } else if (setup == QLatin1String("legacy-voice-huge")) {
            // 64 * 1024 * 1024 is 67108864, so this note has 67108865 bytes, one more than a
            // single voice note may have.
            writeSparse(join(roaming(), QStringLiteral("voice_notes/long.m4a")), 64 * 1024 * 1024 + 1);
        }

        QCOMPARE(failureOf([] { await(storage().initialize()); }), QStringLiteral("Bad state: ") + error);
        // A failed start leaves nothing half set: no flag, no legacy path, no store and no path
        // provider that a caller could pick up.
        QVERIFY(!storage().isInitialized());
        QVERIFY(!storage().legacyRoamingDirectory());
        QVERIFY(!storage().preferencesStore());
        QVERIFY(!storage().pathProvider());
        // No entry with this word in its name may stay behind after a failure, neither where the
        // links lead nor elsewhere in the home.
        QCOMPARE(tree(outside).filter(QStringLiteral("migrating")), QStringList());
        QCOMPARE(tree(home()).filter(QStringLiteral(".migrating")), QStringList());
        // The next call starts afresh and fails the same way.
        QCOMPARE(failureOf([] { await(storage().initialize()); }), QStringLiteral("Bad state: ") + error);
    }

    // Installing the preferences does not read their file: an unreadable one
    // does not fail the start of the storage but the first read (which the
    // start-up shows with a retry), and a read after the fix succeeds.
    void unreadablePreferencesFailTheFirstRead_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not an object") << "file" << QByteArray("[]");
        QTest::newRow("nested object") << "file" << QByteArray("{\"oskel.a\":{\"b\":1}}");
        QTest::newRow("not JSON") << "file" << QByteArray("\xff{garbage");
        // Empty content is an error here although a missing file is not, since an empty file is
        // not a JSON object.
        QTest::newRow("empty") << "file" << QByteArray();
        // The content is valid, so this row fails only because the file is reached through a link.
        QTest::newRow("a link") << "link" << QByteArray("{\"oskel.a\":1}");
    }
    void unreadablePreferencesFailTheFirstRead()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, content);
        const QString file = join(support(), kPrefs);
        if (kind == QLatin1String("link")) {
            writeBytes(join(home(), QStringLiteral("elsewhere.json")), content);
            QVERIFY(QDir().mkpath(support()));
            QVERIFY(QFile::link(join(home(), QStringLiteral("elsewhere.json")), file));
        } else {
            writeBytes(file, content);
        }
        initializeStorage();
        QVERIFY(storage().isInitialized());
        QVERIFY(storage().preferencesStore());
        QVERIFY(storage().pathProvider());

        // Two attempts show that a failed read is not remembered as done: the second reload reads
        // again and fails again.
        for (int attempt = 0; attempt < 2; ++attempt)
            QVERIFY(!failureOf([] { await(TestSupport::context().preferences().reload()); }).isEmpty());
        // readBytes() follows links, so for the link row this checks that the file behind the link
        // was not rewritten.
        QCOMPARE(readBytes(file), content); // left as it was

        // This removes the link and not its target. Without it writeBytes() would write through
        // the link, and the read would still meet a link.
        QVERIFY(QFile::remove(file));
        writeBytes(file, "{\"oskel.am_count\":4}");
        await(TestSupport::context().preferences().reload());
        QCOMPARE(TestSupport::context().preferences().getInt(QStringLiteral("am_count")).value_or(0), qint64(4));
    }

    // The first start copies the legacy data and the second one copies only what the support
    // directory lacks. Both leave the legacy directory alone.
    void migratesLegacyDataOnce()
    {
        useRoaming();
        writeBytes(join(roaming(), kPrefs), "{\"oskel.am_greeting\":\"hi\"}");
        // The length is given explicitly: two control bytes and the six letters of "secure" make
        // 8.
        writeBytes(join(roaming(), kSecure), QByteArray("\x01\x02secure", 8));
        // 70000 bytes is more than 64 KiB (65536), so a copy that works in blocks of up to that
        // size needs more than one round.
        writeBytes(join(roaming(), QStringLiteral("voice_notes/a.m4a")), QByteArray(70000, 'a'));
        writeBytes(join(roaming(), QStringLiteral("voice_notes/b.m4a")), "b");
        // The empty note, the nested directory and other.txt are there to be left out, so none of
        // them may appear in the support directory.
        writeBytes(join(roaming(), QStringLiteral("voice_notes/empty.m4a")), QByteArray());
        writeBytes(join(roaming(), QStringLiteral("voice_notes/nested/c.m4a")), "c");
        writeBytes(join(roaming(), QStringLiteral("tones/t.ogg")), "t");
        writeBytes(join(roaming(), QStringLiteral("other.txt")), "not migrated");
        const QStringList legacyBefore = tree(roaming());

        initializeStorage();
        await(TestSupport::context().preferences().reload());
        QCOMPARE(storage().legacyRoamingDirectory().value_or(QString()), roaming());
        // A complete listing in sorted order. It has to pass before the contents are compared
        // below, because two missing files would compare equal there.
        QCOMPARE(tree(support()), (QStringList{kSecure, kPrefs, QStringLiteral("tones"), QStringLiteral("tones/t.ogg"),
                                               QStringLiteral("voice_notes"), QStringLiteral("voice_notes/a.m4a"),
                                               QStringLiteral("voice_notes/b.m4a")}));
        for (const QString &name : {kPrefs, kSecure, QStringLiteral("voice_notes/a.m4a"), QStringLiteral("tones/t.ogg")})
            QCOMPARE(readBytes(join(support(), name)), readBytes(join(roaming(), name)));
        QCOMPARE(TestSupport::context().preferences().getString(QStringLiteral("am_greeting")).value_or(QString()), QStringLiteral("hi"));
        QCOMPARE(tree(roaming()), legacyBefore); // the legacy data stays where it was

        // A later start copies only what is missing: what is here wins.
        QVERIFY(await(TestSupport::context().preferences().setString(QStringLiteral("am_greeting"), QStringLiteral("local"))));
        // The legacy side now differs in each way that matters: preferences and b.m4a changed,
        // d.m4a new, and t.ogg missing on the local side only.
        writeBytes(join(roaming(), kPrefs), "{\"oskel.am_greeting\":\"changed\"}");
        writeBytes(join(roaming(), QStringLiteral("voice_notes/b.m4a")), "changed");
        writeBytes(join(roaming(), QStringLiteral("voice_notes/d.m4a")), "d");
        QVERIFY(QFile::remove(join(support(), QStringLiteral("tones/t.ogg"))));
        // Only the context is reset, not the home, so this acts as a program restart on the same
        // disk. The path override is lost with the old context and is set again.
        TestSupport::resetContext();
        useRoaming();
        initializeStorage();
        await(TestSupport::context().preferences().reload());
        // The local values "local" and "b" survive although the legacy files now say "changed",
        // while the absent d.m4a and t.ogg are copied.
        QCOMPARE(TestSupport::context().preferences().getString(QStringLiteral("am_greeting")).value_or(QString()), QStringLiteral("local"));
        QCOMPARE(readBytes(join(support(), QStringLiteral("voice_notes/b.m4a"))), QByteArray("b"));
        QCOMPARE(readBytes(join(support(), QStringLiteral("voice_notes/d.m4a"))), QByteArray("d"));
        QCOMPARE(readBytes(join(support(), QStringLiteral("tones/t.ogg"))), QByteArray("t"));
    }

    // An empty legacy file has nothing to keep; copied, an empty preferences
    // file would fail every start.
    void emptyLegacyFilesAreSkipped()
    {
        useRoaming();
        writeBytes(join(roaming(), kPrefs), QByteArray());
        writeBytes(join(roaming(), kSecure), QByteArray());
        initializeStorage();
        // Nothing at all was copied, neither an empty file nor an empty directory.
        QCOMPARE(tree(support()), QStringList());
        await(TestSupport::context().preferences().reload());
        QVERIFY(TestSupport::context().preferences().keys().isEmpty());
        // Writes a real preferences file while the legacy one is still empty, so the second start
        // shows that the stored flag is kept.
        QVERIFY(await(TestSupport::context().preferences().setBool(QStringLiteral("am_flag"), true)));
        TestSupport::resetContext();
        useRoaming();
        initializeStorage();
        await(TestSupport::context().preferences().reload());
        QCOMPARE(TestSupport::context().preferences().getBool(QStringLiteral("am_flag")), std::optional<bool>(true));
    }

    // Words in angle brackets are markers that the test translates. Other paths are relative to
    // the home, which is not known yet when the rows are built.
    void legacyRoamingDirectory_data()
    {
        QTest::addColumn<QString>("roamingPath");
        QTest::addColumn<QString>("expected");
        QTest::newRow("platform gives none") << "<none>" << "<none>";
        QTest::newRow("blank") << "  " << "<none>";
        QTest::newRow("the support directory itself") << "<support>" << "<none>";
        // The path counts as the support directory even where the file system tells letter case
        // apart, so the storage does not take its own directory for legacy data.
        QTest::newRow("the support directory in other letter case") << "<SUPPORT>" << "<none>";
        QTest::newRow("missing on disk") << "missing" << "missing";
        // There is no directory "x", so the path has to be tidied as text: "x/../roaming/."
        // becomes "roaming" without a look at the disk.
        QTest::newRow("normalised") << "x/../roaming/." << "roaming";
    }
    void legacyRoamingDirectory()
    {
        QFETCH(QString, roamingPath);
        QFETCH(QString, expected);
        std::optional<QString> given;
        if (roamingPath == QLatin1String("<support>"))
            given = support();
        else if (roamingPath == QLatin1String("<SUPPORT>"))
            given = join(localRoot(), kSupport.toUpper());
        else if (roamingPath.trimmed().isEmpty())
            given = roamingPath;
        else if (roamingPath != QLatin1String("<none>"))
            given = home() + QLatin1Char('/') + roamingPath;
        storage().overrideStandardPathsForTests(std::nullopt, given);
        await(storage().initialize());
        const auto legacy = storage().legacyRoamingDirectory();
        QCOMPARE(legacy.value_or(QStringLiteral("<none>")),
                 expected == QLatin1String("<none>") ? expected : join(home(), expected));
        // Reporting a legacy directory that does not exist must not create it.
        QVERIFY(!QFileInfo::exists(join(home(), QStringLiteral("missing"))));
    }

    // The migration and the preferences file's repair must never replace a
    // file that appeared in the target's place.
    void renameNeverReplacesAnExistingTarget()
    {
        const QString a = join(home(), QStringLiteral("a"));
        const QString b = join(home(), QStringLiteral("b"));
        writeBytes(a, "a");
        writeBytes(b, "b");
        // A refused rename changes neither side: both files keep their names and their bytes, as
        // the next two checks show.
        QVERIFY(!FileSystem::renameNoReplace(a, b));
        QCOMPARE(readBytes(a), QByteArray("a"));
        QCOMPARE(readBytes(b), QByteArray("b"));
        QVERIFY(QFile::link(a, join(home(), QStringLiteral("link"))));
        // A link in the target's place counts as an existing entry, so it is neither followed nor
        // replaced.
        QVERIFY(!FileSystem::renameNoReplace(b, join(home(), QStringLiteral("link"))));
        // The name "c" is free, so this rename goes through and shows that the refusals above come
        // from the occupied target.
        QVERIFY(FileSystem::renameNoReplace(a, join(home(), QStringLiteral("c"))));
        QCOMPARE(readBytes(join(home(), QStringLiteral("c"))), QByteArray("a"));
    }

    // Runs the command-line tool once per command, so a value can pass from one run to the next
    // only through the preferences file.
    void devtoolStorageAndPreferences()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The path overrides exist only in this process. The tool is pointed at the test's home
        // through the environment variable from which Qt takes the data directory on Linux.
        env.insert(QStringLiteral("XDG_DATA_HOME"), join(home(), QStringLiteral("data")));
        // Gives the exit code and the output without surrounding white space, so a final line
        // break does not disturb the exact comparisons.
        const auto run = [&](const QStringList &args) {
            const auto result = TestSupport::runDevtool(args, {}, env);
            return std::make_pair(result.exitCode, result.out.trimmed());
        };
        const QString root = join(home(), QStringLiteral("data/the_oskel"));
        const auto init = run({QStringLiteral("storage-init")});
        QCOMPARE(init.first, 0);
        const Json paths = JsonCodec::decode(init.second);
        QCOMPARE(JsonCodec::toQString(paths["root"]), QFileInfo(root).canonicalFilePath());
        QCOMPARE(JsonCodec::toQString(paths["support"]), join(QFileInfo(root).canonicalFilePath(), kSupport));
        QCOMPARE(JsonCodec::toQString(paths["cache"]), join(QFileInfo(root).canonicalFilePath(), QStringLiteral("oskel_cache_v1")));
        QCOMPARE(JsonCodec::toQString(paths["temporary"]), join(QFileInfo(root).canonicalFilePath(), QStringLiteral("oskel_temporary_v1")));

        // One value for each kind that can be stored: bool, integer, double, string and string
        // list, the last also empty.
        const QStringList values{QStringLiteral("true"), QStringLiteral("-7"), QStringLiteral("0.5"),
                                 QStringLiteral("\"text\""), QStringLiteral("[\"a\",\"b\"]"), QStringLiteral("[]")};
        for (int i = 0; i < values.size(); ++i) {
            const QString key = QStringLiteral("am_key") + QString::number(i);
            // For i = 1 this sets "am_key1" to -7 and expects {"saved":true}. The following run of
            // prefs-get must then print {"value":-7}.
            QCOMPARE(run({QStringLiteral("prefs-set"), key, values[i]}), std::make_pair(0, QByteArray("{\"saved\":true}")));
            QCOMPARE(run({QStringLiteral("prefs-get"), key}),
                     std::make_pair(0, QByteArray("{\"value\":") + values[i].toUtf8() + "}"));
        }
        const QString file = join(join(root, kSupport), kPrefs);
        const QByteArray stored = readBytes(file);
        QVERIFY(stored.startsWith("{\"oskel.am_key0\":true,\"oskel.am_key1\":-7,"));

        // Values of other kinds are not saved and leave the file as it was.
        for (const char *other : {"[\"a\",1]", "null", "{\"a\":1}"})
            QCOMPARE(run({QStringLiteral("prefs-set"), QStringLiteral("am_key0"), QString::fromLatin1(other)}),
                     std::make_pair(0, QByteArray("{\"saved\":false}")));
        // The file is unchanged byte for byte, so am_key0 still holds true after the three refused
        // values.
        QCOMPARE(readBytes(file), stored);
        // An absent key is not an error: the exit code is 0 and the value is null.
        QCOMPARE(run({QStringLiteral("prefs-get"), QStringLiteral("am_absent")}), std::make_pair(0, QByteArray("{\"value\":null}")));

        // Text that is not JSON ends with exit code 1 and an error object, while valid JSON of an
        // unsupported kind ends with 0 and "saved" false.
        const auto bad = run({QStringLiteral("prefs-set"), QStringLiteral("am_key0"), QStringLiteral("{")});
        QCOMPARE(bad.first, 1);
        QCOMPARE(JsonCodec::toQString(JsonCodec::decode(bad.second)["type"]), QStringLiteral("FormatException"));

        // An unsafe preferences file fails the start the app would make.
        QVERIFY(QFile::remove(file));
        // Nothing creates elsewhere.json, so the link leads nowhere. It must still be reported as
        // unsafe and not be read as a missing file.
        QVERIFY(QFile::link(join(home(), QStringLiteral("elsewhere.json")), file));
        const auto unsafe = run({QStringLiteral("prefs-get"), QStringLiteral("am_key0")});
        QCOMPARE(unsafe.first, 1);
        QCOMPARE(JsonCodec::toQString(JsonCodec::decode(unsafe.second)["error"]),
                 QStringLiteral("Bad state: The Windows preferences file is unsafe."));
    }
};

// Starts a QCoreApplication without a GUI, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TstPlatformStorage)
#include "tst_platform_storage.moc"
