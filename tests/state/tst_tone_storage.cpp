#include "core/async/async.h"
#include "core/errors.h"
#include "core/recovery/oskel_platform_storage.h"
#include "state/tone_storage.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

using TestSupport::await;

// Tones are kept in the support directory's "tones", named after their slot.
class TstToneStorage : public QObject
{
    Q_OBJECT

    std::optional<QTemporaryDir> m_dir;
    std::optional<OskelPlatformStorage> m_storage;
    std::optional<ToneStorage> m_tones;

    QString picked(const QString &relative, const QByteArray &bytes)
    {
        const QString path = m_dir->filePath(QStringLiteral("picked/") + relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("picked file not written");
        return path;
    }
    QString toneDirectory() { return await(m_tones->appOwnedToneDirectory()); }
    QStringList toneFiles()
    {
        return QDir(toneDirectory()).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }

private slots:
    void init()
    {
        m_dir.emplace();
        m_storage.emplace();
        m_storage->overrideStandardPathsForTests(m_dir->filePath(QStringLiteral("root")), QString());
        m_tones.emplace(*m_storage);
    }
    void cleanup()
    {
        m_tones.reset();
        m_storage.reset();
        m_dir.reset();
    }

    void directoryIsTheSupportDirectorysTones()
    {
        const QString support = await(m_storage->applicationSupportDirectory());
        QCOMPARE(toneDirectory(), QDir(support).filePath(QStringLiteral("tones")));
        // Asking does not create it; storing does.
        QVERIFY(!QFileInfo::exists(toneDirectory()));
        await(m_tones->storePickedTone(PickedFile{QStringLiteral("a.mp3"), QString(), QByteArray("x")}, QStringLiteral("chat_1")));
        QVERIFY(QFileInfo(toneDirectory()).isDir());
    }

    // The stored name: the safe slot and the extension of the picked name,
    // else of the picked path (up to its "?"); a "/" or "\" in what would be
    // the extension came from a dotted folder, so there is none.
    void naming_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("slot");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("shownName");
        QTest::newRow("name's extension") << "Bell.mp3" << "/x/y/whatever.ogg" << "contact_a1" << "contact_a1.mp3" << "Bell.mp3";
        QTest::newRow("upper case kept") << "ALERT.WAV" << "" << "chat_c9" << "chat_c9.WAV" << "ALERT.WAV";
        QTest::newRow("trimmed name, trimmed extension") << "  ring. m4a  " << "" << "chat_1" << "chat_1.m4a" << "ring. m4a";
        QTest::newRow("leading dot: from the path") << ".hidden" << "/music/tune.ogg?v=2" << "chat_1" << "chat_1.ogg" << ".hidden";
        QTest::newRow("trailing dot: from the path") << "tune." << "/music/tune.flac" << "chat_1" << "chat_1.flac" << "tune.";
        QTest::newRow("neither gives one") << ".hidden" << "/music/noext" << "chat_1" << "chat_1" << ".hidden";
        QTest::newRow("dotted folder, no extension") << "song" << "/home/u/my.music/song" << "contact_7" << "contact_7" << "song";
        QTest::newRow("dotted folder, backslash") << "song" << "C:\\my.music\\song" << "contact_7" << "contact_7" << "song";
        QTest::newRow("query cut before the rule") << "x" << "/a/b.c/file?x.y" << "chat_1" << "chat_1" << "x";
        QTest::newRow("blank name") << "   " << "" << "chat_1" << "chat_1" << "tone";
        QTest::newRow("unsafe slot") << "a.mp3" << "" << "chat_a:b c/d" << "chat_a_b_c_d.mp3" << "a.mp3";
    }
    void naming()
    {
        QFETCH(QString, name);
        QFETCH(QString, path);
        QFETCH(QString, slot);
        QFETCH(QString, fileName);
        QFETCH(QString, shownName);
        const std::optional<StoredTone> stored =
            await(m_tones->storePickedTone(PickedFile{name, path, QByteArray("tone bytes")}, slot));
        QVERIFY(stored);
        QCOMPARE(stored->name, shownName);
        QCOMPARE(stored->path, QDir(toneDirectory()).filePath(fileName));
        QCOMPARE(toneFiles(), QStringList{fileName});
        QFile file(stored->path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("tone bytes"));
    }

    // 5 MiB is stored, one byte more is not (handed bytes and a path read
    // alike); nothing handed and no path stores nothing.
    void sizeLimit_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("byPath");
        QTest::addColumn<bool>("stored");
        QTest::newRow("bytes at the limit") << ToneStorage::kMaxToneBytes << false << true;
        QTest::newRow("bytes over the limit") << ToneStorage::kMaxToneBytes + 1 << false << false;
        QTest::newRow("path at the limit") << ToneStorage::kMaxToneBytes << true << true;
        QTest::newRow("path over the limit") << ToneStorage::kMaxToneBytes + 1 << true << false;
    }
    void sizeLimit()
    {
        QFETCH(qint64, size);
        QFETCH(bool, byPath);
        QFETCH(bool, stored);
        const QByteArray bytes(size, 'a');
        PickedFile file{QStringLiteral("big.wav"), QString(), std::nullopt};
        if (byPath)
            file.path = picked(QStringLiteral("big.wav"), bytes);
        else
            file.bytes = bytes;
        const std::optional<StoredTone> result = await(m_tones->storePickedTone(file, QStringLiteral("contact_x")));
        QCOMPARE(bool(result), stored);
        QCOMPARE(toneFiles(), stored ? QStringList{QStringLiteral("contact_x.wav")} : QStringList{});
        if (stored)
            QCOMPARE(QFileInfo(result->path).size(), size);

        QVERIFY(!await(m_tones->storePickedTone(PickedFile{QStringLiteral("n.mp3"), QStringLiteral("  "), std::nullopt},
                                                QStringLiteral("contact_y"))));
    }

    // A slot keeps one file per extension, and a store of the same
    // extension replaces its file.
    void sameSlotAgain()
    {
        const auto store = [this](const char *name, const char *bytes) {
            return await(m_tones->storePickedTone(PickedFile{QString::fromLatin1(name), QString(), QByteArray(bytes)}, QStringLiteral("chat_1")));
        };
        store("a.mp3", "first");
        store("b.ogg", "second");
        const std::optional<StoredTone> last = store("c.mp3", "third");
        QCOMPARE(toneFiles(), (QStringList{QStringLiteral("chat_1.mp3"), QStringLiteral("chat_1.ogg")}));
        QFile file(last->path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("third"));
    }

    // A picked path that cannot be read or copied (here a folder named like
    // a tone) is kept as the tone's reference.
    void copyFailureKeepsThePickedPath()
    {
        const QString unreadable = m_dir->filePath(QStringLiteral("picked/folder.mp3"));
        QVERIFY(QDir().mkpath(unreadable));
        const std::optional<StoredTone> stored =
            await(m_tones->storePickedTone(PickedFile{QStringLiteral("folder.mp3"), unreadable, std::nullopt}, QStringLiteral("chat_1")));
        QVERIFY(stored);
        QCOMPARE(stored->path, unreadable);
        QCOMPARE(stored->name, QStringLiteral("folder.mp3"));
        QCOMPARE(toneFiles(), QStringList{});
    }

    // Deletion touches only a plain file of the slot inside the directory.
    void ownedDeletion()
    {
        const auto store = [this](const char *slot) {
            return await(m_tones->storePickedTone(PickedFile{QStringLiteral("t.mp3"), QString(), QByteArray("x")}, QString::fromLatin1(slot)))->path;
        };
        const QString mine = store("chat_1");
        const QString other = store("chat_10");
        const QString outside = picked(QStringLiteral("chat_1.mp3"), QByteArray("user's own"));

        // Nothing happens for: nothing, another scheme, another slot's file,
        // a file outside the directory, an empty slot.
        await(m_tones->deleteOwnedTone(QStringLiteral("chat_1"), std::nullopt));
        await(m_tones->deleteOwnedTone(QStringLiteral("chat_1"), QStringLiteral("   ")));
        await(m_tones->deleteOwnedTone(QStringLiteral("chat_1"), QStringLiteral("https://example.org/chat_1.mp3")));
        await(m_tones->deleteOwnedTone(QStringLiteral("chat_1"), other));
        await(m_tones->deleteOwnedTone(QStringLiteral("chat_1"), outside));
        await(m_tones->deleteOwnedTone(QString(), mine));
        QVERIFY(QFileInfo::exists(mine));
        QVERIFY(QFileInfo::exists(other));
        QVERIFY(QFileInfo::exists(outside));

        // A "file" URI of the slot's file deletes it; a missing one is fine.
        await(m_tones->deleteOwnedTone(QStringLiteral("chat_1"), QUrl::fromLocalFile(mine).toString()));
        QVERIFY(!QFileInfo::exists(mine));
        await(m_tones->deleteOwnedTone(QStringLiteral("chat_1"), mine));
        QVERIFY(QFileInfo::exists(other));
    }

    void unsafeEntriesAreRefused()
    {
        await(m_tones->storePickedTone(PickedFile{QStringLiteral("t.mp3"), QString(), QByteArray("x")}, QStringLiteral("chat_2")));
        const QString directory = toneDirectory();
        const QString target = picked(QStringLiteral("victim.mp3"), QByteArray("keep me"));
        const QString link = QDir(directory).filePath(QStringLiteral("chat_1.mp3"));
        QVERIFY(QFile::link(target, link));
        QCOMPARE(TestSupport::stateFailure(m_tones->deleteOwnedTone(QStringLiteral("chat_1"), link)),
                 QStringLiteral("Oskel tone cleanup rejected an unsafe file."));
        QVERIFY(QFileInfo::exists(target));
        QVERIFY(QDir().mkdir(QDir(directory).filePath(QStringLiteral("chat_3.mp3"))));
        QCOMPARE(TestSupport::stateFailure(m_tones->deleteOwnedTone(QStringLiteral("chat_3"), QDir(directory).filePath(QStringLiteral("chat_3.mp3")))),
                 QStringLiteral("Oskel tone cleanup rejected an unsafe file."));
    }

    // A link planted where a tone is written is replaced, never written
    // through.
    void writeNeverFollowsALink()
    {
        const QString directory = toneDirectory();
        QVERIFY(QDir().mkpath(directory));
        const QString target = picked(QStringLiteral("victim.txt"), QByteArray("keep me"));
        QVERIFY(QFile::link(target, QDir(directory).filePath(QStringLiteral("chat_1.mp3"))));
        await(m_tones->storePickedTone(PickedFile{QStringLiteral("a.mp3"), QString(), QByteArray("tone")}, QStringLiteral("chat_1")));
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("keep me"));
        QVERIFY(!QFileInfo(QDir(directory).filePath(QStringLiteral("chat_1.mp3"))).isSymLink());
    }
};

QTEST_GUILESS_MAIN(TstToneStorage)
#include "tst_tone_storage.moc"
