/*
 * Checks on a real disk where the recording and playback caches are opened, which temporary
 * directories are refused, and which staging files the expiry removes. init() gives each test a
 * new directory and a clock of its own, resets the application context and then points its cache
 * at the directory. place() opens a cache and leaves a back-dated file in it; the tests then run
 * the expiry and look at what is left on disk. File ages are reckoned from the test's clock, so
 * moving the clock forward ages the files without waiting.
 */
#include "core/attachments/attachment_storage_policy.h"
#include "core/recovery/oskel_platform_storage.h"
#include "main/app_context.h"
#include "state/voice_note_cache.h"
#include "support/fake_clock.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::await;

namespace {

const qint64 kHourMillis = 3600 * 1000;

// The code of an AttachmentStorageException, "ok" without one.
template<typename F>
QString codeOf(F &&f)
{
    // Only an AttachmentStorageException is turned into text; another exception passes through and
    // fails the test. An exception without a code gives a null string, which matches neither "ok"
    // nor an expected code.
    try {
        f();
        return QStringLiteral("ok");
    } catch (const AttachmentStorageException &error) {
        return error.code().value_or(QString());
    }
}

} // namespace

// The temporary directories of voice work and the expiry of what was
// abandoned in them.
class TstVoiceNoteCache : public QObject
{
    Q_OBJECT

    std::optional<QTemporaryDir> m_dir;
    std::optional<FakeClock> m_clock;

    VoiceNoteCache &cache() { return TestSupport::context().voiceNoteCache(); }
    QString temporary() const { return QDir(m_dir->path()).filePath(QStringLiteral("tmp")); }
    QString staging(VoiceNoteCache::Cache which)
    {
        // Opening a cache creates its directories, so a test that calls this has already made the
        // cache it looks at.
        return cache().open(which).stagingDirectory();
    }
    // A file in the cache's staging directory last changed `hours` ago.
    QString place(VoiceNoteCache::Cache which, const QString &name, qint64 hours)
    {
        const QString path = QDir(staging(which)).filePath(name);
        QFile file(path);
        // The flush has to come before the dating: bytes still buffered would be written when the
        // file closes and would set the modification time back to the present. qFatal() is used
        // because the QtTest check macros return without a value, which a function returning a
        // path cannot do.
        if (!file.open(QIODevice::WriteOnly) || file.write("voice") != 5 || !file.flush())
            qFatal("cannot write %s", qPrintable(path));
        // With hours = 25 the file is dated 25 * 3,600,000 = 90,000,000 ms before the test clock's
        // now, whatever the time of day.
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(m_clock->now().millis() - hours * kHourMillis, Qt::UTC);
        if (!file.setFileTime(when, QFileDevice::FileModificationTime))
            qFatal("cannot date %s", qPrintable(path));
        return path;
    }

private slots:
    void init()
    {
        m_dir.emplace();
        QVERIFY(QDir().mkpath(temporary()));
        m_clock.emplace(Timestamp::nowUtc());
        TestSupport::resetContext();
        // This comes after the reset because the directory is set on the cache of the context now
        // in use; set earlier, it would go to the context that the reset discards.
        cache().setTemporaryDirectoryForTests(temporary());
    }
    void cleanup()
    {
        // Teardown runs against the order of init(): the context goes while the clock and the
        // directory it was used with still exist.
        TestSupport::resetContext();
        m_clock.reset();
        m_dir.reset();
    }

    // Each cache is a store layout of its own under the temporary directory.
    void opensUnderTheTemporaryDirectory()
    {
        // The cache directory must be absent first, so that its presence further down is the work
        // of open().
        QVERIFY(!QFileInfo::exists(QDir(temporary()).filePath(QStringLiteral("oskel_recording_cache"))));
        const AttachmentStorageLayout recording = cache().open(VoiceNoteCache::Cache::Recording);
        QCOMPARE(recording.root(), QDir(temporary()).filePath(QStringLiteral("oskel_recording_cache/attachments")));
        QVERIFY(QFileInfo(recording.stagingDirectory()).isDir());
        QCOMPARE(cache().open(VoiceNoteCache::Cache::Playback).root(),
                 QDir(temporary()).filePath(QStringLiteral("oskel_playback_cache/attachments")));
    }

    // In production the caches live in the storage root's own temporary
    // directory, never the system's shared one.
    void productionTemporaryDirectoryIsTheStorageRoots()
    {
        TestSupport::TempHome home;
        OskelPlatformStorage &platform = TestSupport::context().platformStorage();
        await(platform.initialize());
        // init() has set a directory for tests; clearing it makes the cache fall back to the one
        // of the platform storage, which has to be initialized by then.
        cache().setTemporaryDirectoryForTests(std::nullopt);
        const QString root = cache().open(VoiceNoteCache::Cache::Recording).root();
        QVERIFY2(root.startsWith(platform.rootDirectory() + QLatin1Char('/')), qPrintable(root));
        // The temporary home may itself lie under the system's temporary directory. In that case
        // the second half holds by itself, and the comparisons around this line are what tell the
        // two places apart.
        QVERIFY(!root.startsWith(QDir::tempPath() + QLatin1Char('/')) || platform.rootDirectory().startsWith(QDir::tempPath()));
        // The root ends in oskel_recording_cache/attachments, and absolutePath() drops the last
        // part, which leaves the cache directory to compare.
        QCOMPARE(QFileInfo(root).absolutePath(), QDir(platform.temporaryDirectory()).filePath(QStringLiteral("oskel_recording_cache")));
    }

    void unsafeRoots_data()
    {
        // Two codes are about the given path as a root: it does not exist, or its form is not
        // accepted. The third is about what is found there, a file or link where a real directory
        // is needed, be it the root or the cache directory inside it. A link further up the path
        // is accepted.
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("code");
        QTest::newRow("missing") << "missing" << "missing_voice_cache_root";
        QTest::newRow("relative") << "relative" << "unsafe_voice_cache_root";
        QTest::newRow("the file-system root") << "slash" << "unsafe_voice_cache_root";
        QTest::newRow("ends in ..") << "dotdot" << "unsafe_voice_cache_root";
        QTest::newRow("a file") << "file" << "unsafe_voice_cache_directory";
        QTest::newRow("a link") << "link" << "unsafe_voice_cache_directory";
        QTest::newRow("cache directory is a link") << "cache link" << "unsafe_voice_cache_directory";
        QTest::newRow("parent is a link") << "parent link" << "ok";
    }
    void unsafeRoots()
    {
        QFETCH(QString, setup);
        QFETCH(QString, code);
        const QString base = m_dir->path();
        QString given = temporary();
        if (setup == QLatin1String("missing")) {
            given = QDir(base).filePath(QStringLiteral("none"));
        } else if (setup == QLatin1String("relative")) {
            given = QStringLiteral("tmp");
        } else if (setup == QLatin1String("slash")) {
            given = QStringLiteral("/");
        } else if (setup == QLatin1String("dotdot")) {
            // This resolves to the existing base directory, so it is refused for its form and not
            // because it is missing.
            given = temporary() + QStringLiteral("/..");
        } else if (setup == QLatin1String("file")) {
            given = QDir(base).filePath(QStringLiteral("plain"));
            QFile file(given);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (setup == QLatin1String("link")) {
            given = QDir(base).filePath(QStringLiteral("linked"));
            QVERIFY(QFile::link(temporary(), given));
        } else if (setup == QLatin1String("cache link")) {
            // The link leads to a directory that exists, so being a link is the only reason to
            // refuse it. The given root stays the ordinary one here.
            const QString elsewhere = QDir(base).filePath(QStringLiteral("elsewhere"));
            QVERIFY(QDir().mkpath(elsewhere));
            QVERIFY(QFile::link(elsewhere, QDir(temporary()).filePath(QStringLiteral("oskel_recording_cache"))));
        } else if (setup == QLatin1String("parent link")) {
            // The link "up" points back at the base, so up/tmp is the real temporary directory
            // reached through a link in the middle of the path.
            QVERIFY(QFile::link(base, QDir(base).filePath(QStringLiteral("up"))));
            given = QDir(base).filePath(QStringLiteral("up/tmp"));
        }
        cache().setTemporaryDirectoryForTests(given);
        QCOMPARE(codeOf([&] { cache().open(VoiceNoteCache::Cache::Recording); }), code);
        // The expiry never fails over it.
        await(cache().expireAbandonedFiles());
    }

    // Only staging files of the caches' own names, 24 hours old or more,
    // go; everything else stays.
    void expiresAbandonedFiles()
    {
        const QString key = AttachmentStoragePolicy::storageKeyForProtocolIdentifier(QStringLiteral("rec"));
        using Cache = VoiceNoteCache::Cache;
        const QString oldRecording = place(Cache::Recording, key + ".ogg", 25);
        const QString oldPlayback = place(Cache::Playback, key + ".m4a", 25);
        // The first five are 25 hours old, so only their names keep them: a short key, an
        // upper-case extension, one of nine letters, an unfinished write, and a key ending in g.
        // The last has an acceptable name and is kept by its age of 23 hours alone.
        const QStringList kept = {
            place(Cache::Recording, QStringLiteral("a1b2") + ".ogg", 25),
            place(Cache::Recording, key + ".OGG", 25),
            place(Cache::Recording, key + ".abcdefghi", 25),
            place(Cache::Recording, key + ".ogg.0123456789abcdef01234567.writing", 25),
            place(Cache::Recording, key.left(63) + "g.ogg", 25),
            place(Cache::Playback, key + ".bin", 23),
        };
        // A link of the right name to an old file outside stays, and so does
        // what it points to.
        const QString outside = QDir(m_dir->path()).filePath(QStringLiteral("outside.ogg"));
        QVERIFY(QFile::copy(oldRecording, outside));
        // The key comes from another identifier because key + ".ogg" is already taken in this
        // directory by the old recording.
        const QString link = QDir(staging(Cache::Recording)).filePath(
            AttachmentStoragePolicy::storageKeyForProtocolIdentifier(QStringLiteral("other")) + ".ogg");
        QVERIFY(QFile::link(outside, link));
        QFile(outside).setFileTime(QDateTime::currentDateTimeUtc().addDays(-3), QFileDevice::FileModificationTime);

        await(cache().expireAbandonedFiles());
        QVERIFY(!QFileInfo::exists(oldRecording));
        QVERIFY(!QFileInfo::exists(oldPlayback));
        for (const QString &path : kept)
            QVERIFY2(QFileInfo::exists(path), qPrintable(path));
        // isSymLink() looks at the link itself, whereas exists() would follow it and answer for
        // the file outside.
        QVERIFY(QFileInfo(link).isSymLink());
        QVERIFY(QFileInfo::exists(outside));

        // Time passes: the younger file goes too. The directories stay.
        m_clock->setNow(m_clock->now().addMillis(2 * kHourMillis));
        // By the moved clock the file placed at 23 hours is now 25 hours old and past the limit of
        // 24.
        await(cache().expireAbandonedFiles());
        QVERIFY(!QFileInfo::exists(kept.last()));
        QVERIFY(QFileInfo(staging(Cache::Playback)).isDir());
    }

    // Caches that were never used are not made by the expiry.
    void expiryMakesNothing()
    {
        // No cache is opened before this call, not even through staging(), because opening would
        // create the directories whose absence is checked.
        await(cache().expireAbandonedFiles());
        QCOMPARE(QDir(temporary()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }
};

QTEST_GUILESS_MAIN(TstVoiceNoteCache)
#include "tst_voice_note_cache.moc"
