/*
 * Takes contact photos through their whole life against real files in a temporary directory,
 * preferences held in memory and a fake clock. A photo comes in as an image file or as base64
 * text, is written under a name made from its content, and is entered in an index stored in the
 * preferences. The tests therefore compare three places: the published map, the files in the
 * directory and the stored index. restart() builds a new context over the same files and
 * preferences to show what a later start finds. Failed changes are told apart by their message,
 * refused shared photos by a false result.
 */
#include "core/bytes.h"
#include "core/errors.h"
#include "core/json/json_codec.h"
#include "core/store/set_aside.h"
#include "main/app_context.h"
#include "state/contact_photo_store.h"
#include "state/profile_photo_codec.h"
#include "support/fake_clock.h"
#include "support/memory_preferences_store.h"
#include "support/test_support.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

using TestSupport::await;

namespace {

// A backing store whose copies to side keys can be made to fail.
class SideKeyFailingStore : public MemoryPreferencesStore
{
public:
    // Off at first, so the store behaves like its base class until a test turns this on.
    bool failSideKeys = false;
    QCoro::Task<bool> setValue(QString name, PreferenceValue value) override
    {
        // The name arrives with the preferences prefix, which is cut off before the side key
        // check. False reports a failed write without throwing. Writes to other keys still go
        // through, so the index itself can be stored while its copy cannot.
        if (failSideKeys && SetAside::isSideKey(name.mid(Preferences::keyPrefix().size())))
            co_return false;
        co_return co_await MemoryPreferencesStore::setValue(std::move(name), std::move(value));
    }
};

// The default size is not square, so the 256 by 256 result in sharedPhotoComesAndGoes() shows that
// the picture was really re-encoded. Different colours give different content and so different
// file names.
QByteArray png(QColor colour, QSize size = QSize(40, 30))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    return buffer.data();
}

// As long as a SHA-256 in hex, for names that have the right form whatever the file holds.
QString hex64(char digit)
{
    return QString(64, QLatin1Char(digit));
}

// Waits for the task and gives the error's message, or "none" when it succeeds. Other kinds of
// exception pass through to the test. Tasks with a result need TestSupport::discard() first, as
// this takes only Task<void>.
QString failure(QCoro::Task<void> task)
{
    try {
        Async::waitFor(std::move(task));
    } catch (const OskelError &error) {
        return error.message();
    }
    return QStringLiteral("none");
}

} // namespace

class TstContactPhotoStore : public QObject
{
    Q_OBJECT

    std::shared_ptr<SideKeyFailingStore> m_prefs;
    // Optional, like the directory below, so that init() can build a new one for each test. The
    // clock is passed to nobody: having one in place is what counts.
    std::optional<FakeClock> m_clock;
    // Deleted with all its content when cleanup() resets it.
    std::optional<QTemporaryDir> m_dir;

    AppContext &context() { return TestSupport::context(); }
    ContactPhotoStore &photos() { return context().contactPhotoStore(); }
    Preferences &prefs() { return context().preferences(); }
    // Where the store keeps its files. Source pictures go one level higher, so files() does not
    // count them.
    QString directory() { return QDir(m_dir->path()).filePath(QStringLiteral("profile")); }

    QString writeSource(const QString &name, const QByteArray &bytes)
    {
        const QString path = QDir(m_dir->path()).filePath(name);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        // The file is closed as the function returns, so the bytes are written out before the
        // caller uses the path.
        return path;
    }
    // A fresh context over what is stored now, loaded as at a start.
    void restart()
    {
        TestSupport::resetContext();
        // The directory is given to the new context before init() loads the index.
        photos().setDocumentsDirectory(m_dir->path());
        await(photos().init());
    }
    // Replaces the whole index behind the running store, then restarts, because a store reads the
    // index when it loads.
    void storeIndex(const QString &text)
    {
        QVERIFY(await(prefs().setString(ContactPhotoStore::indexKey(), text)));
        restart();
    }
    // Empty also when the directory does not exist yet. A temporary file left behind would show up
    // in the count.
    QStringList files() { return QDir(directory()).entryList(QDir::Files, QDir::Name); }

private slots:
    void init()
    {
        m_prefs = std::make_shared<SideKeyFailingStore>();
        TestSupport::installPreferences(m_prefs);
        // The preferences are loaded, and the clock and directory made, before restart() builds on
        // them.
        await(prefs().reload());
        m_clock.emplace();
        m_dir.emplace();
        restart();
    }
    void cleanup()
    {
        // The context goes first, while the preferences, clock and directory it works with are
        // still there.
        TestSupport::resetContext();
        TestSupport::uninstallPreferences();
        m_clock.reset();
        m_dir.reset();
    }

    void acceptsOnlyItsOwnNames_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("local") << "/d/profile/contact-local-" + hex64('a') + ".jpg" << true;
        // Either slash separates directories, whatever the platform, and the two may be mixed.
        QTest::newRow("shared, back slashes") << "C:\\d\\profile\\contact-shared-" + hex64('0') + ".jpg" << true;
        QTest::newRow("mixed separators") << "/d\\profile/contact-local-" + hex64('f') + ".jpg" << true;
        // Only lower-case hex digits are taken, so one digest has one spelling.
        QTest::newRow("upper-case digits") << "/d/profile/contact-local-" + hex64('A') + ".jpg" << false;
        QTest::newRow("with ..") << "/d/../profile/contact-local-" + hex64('a') + ".jpg" << false;
        QTest::newRow("avatar") << "/d/profile/avatar-" + hex64('a') + ".jpg" << false;
        // The parent directory must be called exactly "profile".
        QTest::newRow("other directory") << "/d/profiles/contact-local-" + hex64('a') + ".jpg" << false;
        QTest::newRow("short digest") << "/d/profile/contact-local-" + hex64('a').left(63) + ".jpg" << false;
        QTest::newRow("trailing text") << "/d/profile/contact-local-" + hex64('a') + ".jpg.png" << false;
        // The ending is well formed. With 4096 characters in front of its 91, the path has 4187.
        QTest::newRow("too long") << QString(4096, QLatin1Char('x')) + "/profile/contact-local-" + hex64('a') + ".jpg"
                                  << false;
    }
    void acceptsOnlyItsOwnNames()
    {
        QFETCH(QString, path);
        QFETCH(bool, accepted);
        // Only the text of the path is judged: none of these files exists, and no store is
        // involved.
        QCOMPARE(ContactPhotoStore::acceptsPath(path), accepted);
    }

    // Names are content addresses over the contact id and the JPEG: the same
    // photo for the same contact is one file, for another contact a second.
    void localPhotosAreNamedByContent()
    {
        const QString red = writeSource(QStringLiteral("red.png"), png(Qt::red));
        await(photos().setLocalPhoto(QStringLiteral("ana"), red));
        const QString first = photos().photoFor(QStringLiteral("ana"))->localPath.value();
        QFile file(first);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The expected name is worked out from the bytes on disk, since the encoder's output is
        // not known beforehand.
        const QByteArray jpeg = file.readAll();
        file.close();
        QCOMPARE(first, QDir(directory()).filePath(QStringLiteral("contact-local-")
                                                   + Bytes::sha256Hex(QByteArray("ana") + jpeg) + ".jpg"));
        // Old and new address are the same here. The removal of a replaced file, checked further
        // down, must not take the file just set.
        await(photos().setLocalPhoto(QStringLiteral("ana"), red));
        QCOMPARE(photos().photoFor(QStringLiteral("ana"))->localPath, std::optional(first));
        QVERIFY(QFile::exists(first));
        await(photos().setLocalPhoto(QStringLiteral("ben"), red));
        QVERIFY(photos().photoFor(QStringLiteral("ben"))->localPath != std::optional(first));
        // One file for each contact, although both photos come from the same picture.
        QCOMPARE(files().size(), 2);
        // A file of other content at the address is never taken for it.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("changed");
        file.close();
        // The address is right but the bytes there are not. The change fails, rather than entering
        // a file whose content does not match its name.
        QCOMPARE(failure(photos().setLocalPhoto(QStringLiteral("ana"), red)), QStringLiteral("Photo verification failed."));
        // A new photo replaces the file; no temporary file is left.
        await(photos().setLocalPhoto(QStringLiteral("ana"), writeSource(QStringLiteral("b.png"), png(Qt::blue))));
        QVERIFY(!QFile::exists(first));
        // Still two: the new photo of "ana" and the one of "ben".
        QCOMPARE(files().size(), 2);
        QCOMPARE(failure(photos().setLocalPhoto(QStringLiteral(" "), red)), QStringLiteral("Invalid contact."));
        // A contact id of 257 characters is too long, here as in receiveRefuses_data().
        QCOMPARE(failure(photos().setLocalPhoto(QString(257, QLatin1Char('a')), red)), QStringLiteral("Invalid contact."));

        // What was stored is found again by the next start.
        const ContactPhotoMap before = photos().photos().value();
        restart();
        QCOMPARE(photos().photos().value(), before);
    }

    void receiveRefuses_data()
    {
        QTest::addColumn<QString>("contactId");
        QTest::addColumn<qint64>("revision");
        QTest::addColumn<QString>("photo");
        // The stored revision is 5.
        QTest::newRow("same revision") << "ana" << qint64(5) << "";
        // A revision must be higher than the stored one; equal is refused as well as lower.
        QTest::newRow("older revision") << "ana" << qint64(4) << "";
        // A contact without an entry counts as revision 0, so the lowest that is taken is 1.
        QTest::newRow("revision 0, no entry") << "ben" << qint64(0) << "";
        // This is 9007199254740992. The largest revision allowed, 9007199254740991, is the last up
        // to which a double holds each whole number exactly.
        QTest::newRow("above 2^53 - 1") << "ben" << (qint64(1) << 53) << "";
        QTest::newRow("blank contact") << " " << qint64(6) << "";
        QTest::newRow("contact id of 257") << QString(257, QLatin1Char('c')) << qint64(6) << "";
        QTest::newRow("empty photo text") << "ana" << qint64(6) << "empty";
        // A photo of 65,536 bytes gives 21,846 groups of four base64 characters, 87,384 in all.
        // This is one more and is refused by its length; the largest size itself is tried in
        // sharedPhotoComesAndGoes().
        QTest::newRow("photo text of 87,385") << "ana" << qint64(6) << "long";
    }
    void receiveRefuses()
    {
        QFETCH(QString, contactId);
        QFETCH(qint64, revision);
        QFETCH(QString, photo);
        // A withdrawal for a contact without an entry is accepted and makes one, holding just the
        // revision.
        QVERIFY(await(photos().receiveSharedPhoto(QStringLiteral("ana"), 5, std::nullopt)));
        const ContactPhotoMap before = photos().photos().value();
        // Without a value this means a withdrawal, which is valid. Rows that leave it so are
        // refused for their contact or revision alone.
        std::optional<QString> text;
        if (photo == QLatin1String("empty"))
            text = QString();
        else if (photo == QLatin1String("long"))
            text = QString(87385, QLatin1Char('A'));
        // A refusal is a plain false, while text that cannot be decoded throws FormatError.
        QVERIFY(!await(photos().receiveSharedPhoto(contactId, revision, text)));
        QCOMPARE(photos().photos().value(), before);
    }

    // A shared photo is re-encoded here and named by content; a withdrawal
    // with a newer revision drops it (the local photo stays).
    void sharedPhotoComesAndGoes()
    {
        await(photos().setLocalPhoto(QStringLiteral("ana"), writeSource(QStringLiteral("r.png"), png(Qt::red))));
        QVERIFY(await(photos().receiveSharedPhoto(QStringLiteral("ana"), 3, Bytes::toBase64NonSecret(png(Qt::green)))));
        // A copy, because its paths are needed after the entry has changed.
        const ContactPhoto taken = *photos().photoFor(QStringLiteral("ana"));
        QCOMPARE(taken.revision, 3);
        QVERIFY(taken.sharedPath->contains(QLatin1String("/profile/contact-shared-")));
        // The source was 40 by 30; the stored picture has the fixed square size.
        QCOMPARE(decodedSize(*taken.sharedPath), QSize(256, 256));
        // Not base64, or not an image: a format error, nothing changes.
        for (const QString &text : {QStringLiteral("***"), Bytes::toBase64NonSecret("not an image")}) {
            // Revision 4 is newer than the stored 3, so only the text can be at fault.
            bool formatError = false;
            try {
                Async::waitFor(photos().receiveSharedPhoto(QStringLiteral("ana"), 4, text));
            } catch (const FormatError &) {
                formatError = true;
            }
            QVERIFY(formatError);
        }
        // Text of the largest photo's length is looked at (and is no image).
        QVERIFY_THROWS_EXCEPTION(FormatError, Async::waitFor(photos().receiveSharedPhoto(
                                                  QStringLiteral("ana"), 4, Bytes::toBase64NonSecret(QByteArray(65536, 'x')))));
        // The whole entry is compared, so neither a path nor the revision may have moved.
        QCOMPARE(*photos().photoFor(QStringLiteral("ana")), taken);

        // Revision 4 is still free after the failed attempts above: it is used up only by a change
        // that is taken.
        QVERIFY(await(photos().receiveSharedPhoto(QStringLiteral("ana"), 4, std::nullopt)));
        const ContactPhoto withdrawn = *photos().photoFor(QStringLiteral("ana"));
        QCOMPARE(withdrawn.sharedPath, std::nullopt);
        QCOMPARE(withdrawn.localPath, taken.localPath);
        QCOMPARE(withdrawn.revision, 4);
        QVERIFY(!QFile::exists(*taken.sharedPath));

        // Forgetting takes the entry and its files.
        await(photos().forget(QStringLiteral("ana")));
        // A forgotten contact has no entry at all, unlike a withdrawn one, which keeps its
        // revision.
        QCOMPARE(photos().photoFor(QStringLiteral("ana")), std::nullopt);
        QVERIFY(files().isEmpty());
    }

    // The own revision only rises, also when the clock goes back; the
    // sharing choice moves it on.
    void ownRevisionRises()
    {
        m_clock->setNow(Timestamp::fromMillis(5000, true));
        // The revision is the clock's milliseconds, or one more than the last if that is higher:
        // 5000 first, then 5001 at the same time, then 5002 with the clock back at 1000.
        QCOMPARE(await(photos().markOwnPhotoChanged()), 5000);
        QCOMPARE(await(photos().markOwnPhotoChanged()), 5001);
        m_clock->setNow(Timestamp::fromMillis(1000, true));
        QCOMPARE(await(photos().markOwnPhotoChanged()), 5002);
        QCOMPARE(photos().ownRevision().value(), 5002);
        await(photos().setSharingEnabled(false));
        QCOMPARE(photos().sharingEnabled().value(), false);
        // Changing the sharing choice counts as a change of the own photo, so 5002 becomes 5003.
        QCOMPARE(photos().ownRevision().value(), 5003);
        restart();
        QCOMPARE(photos().ownRevision().value(), 5003);
        QCOMPARE(photos().sharingEnabled().value(), false);

        // With writes failing, both changes must report an error and leave the published values as
        // they were, so memory never runs ahead of what is stored.
        m_prefs->failWrites = true;
        QCOMPARE(failure(TestSupport::discard(photos().markOwnPhotoChanged())), QStringLiteral("Photo status was not saved."));
        QCOMPARE(failure(photos().setSharingEnabled(true)), QStringLiteral("Photo privacy was not saved."));
        QCOMPARE(photos().ownRevision().value(), 5003);
        QCOMPARE(photos().sharingEnabled().value(), false);
    }

    void currentShare_data()
    {
        QTest::addColumn<QString>("sharing"); // "absent", "on", "off"
        QTest::addColumn<bool>("withPhoto");
        QTest::addColumn<qint64>("revision");
        QTest::addColumn<bool>("current");
        // The stored revision is 7.
        QTest::newRow("photo, sharing absent") << "absent" << true << qint64(7) << true;
        // A share is current when its revision equals the stored one and its content fits the
        // choice: with sharing off a photo is out of date, while a share without a photo is right.
        // An absent choice counts as on.
        QTest::newRow("photo, sharing on") << "on" << true << qint64(7) << true;
        QTest::newRow("photo, sharing off") << "off" << true << qint64(7) << false;
        QTest::newRow("no photo, sharing off") << "off" << false << qint64(7) << true;
        QTest::newRow("older revision") << "on" << false << qint64(6) << false;
        // The revision has to match exactly, so 8 against the stored 7 fails like 6 does.
        QTest::newRow("newer revision") << "absent" << true << qint64(8) << false;
    }
    void currentShare()
    {
        QFETCH(QString, sharing);
        QFETCH(bool, withPhoto);
        QFETCH(qint64, revision);
        QFETCH(bool, current);
        // Written past the store, which is not loaded again. The answer can come out right only if
        // the preferences are asked.
        QVERIFY(await(prefs().setInt(ContactPhotoStore::revisionKey(), 7)));
        if (sharing != QLatin1String("absent"))
            QVERIFY(await(prefs().setBool(ContactPhotoStore::sharingKey(), sharing == QLatin1String("on"))));
        // Read from the preferences, also while the store is suspended.
        await(photos().suspendAndDrain());
        const std::optional<QString> photo = withPhoto ? std::optional(QStringLiteral("AAAA")) : std::nullopt;
        QCOMPARE(photos().isCurrentShare(photo, revision), current);
    }

    void suspendedStoreRefusesChanges()
    {
        await(photos().suspendAndDrain());
        QCOMPARE(failure(photos().clearLocalPhoto(QStringLiteral("ana"))), QStringLiteral("Photo changes are paused."));
        QCOMPARE(failure(photos().setSharingEnabled(false)), QStringLiteral("Photo changes are paused."));
        // While suspended this throws too, so callers can tell a pause from a refusal, which gives
        // false.
        QCOMPARE(failure(TestSupport::discard(photos().receiveSharedPhoto(QStringLiteral("ana"), 1, std::nullopt))),
                 QStringLiteral("Photo changes are paused."));
        // Loading again is what ends the suspension.
        await(photos().init());
        QVERIFY(await(photos().receiveSharedPhoto(QStringLiteral("ana"), 1, std::nullopt)));
    }

    // What loads of a stored index; whatever was not taken whole is kept
    // aside before anything is written over it.
    void loadsWhatItCanAndKeepsTheRestAside_data()
    {
        QTest::addColumn<QString>("stored");
        // Each entry reads as id, "local" or "none" for the local path, and revision, as in
        // "ana:local:2".
        QTest::addColumn<QStringList>("loaded");
        QTest::addColumn<bool>("setAside");
        // No such file exists, yet the entry loads with its path: loading checks the form of a
        // path only.
        const QString good = "/x/profile/contact-local-" + hex64('b') + ".jpg";
        const Json entry = {{"localPath", JsonCodec::str(good)}, {"revision", 2}};
        Json many = Json::object();
        // Each entry is valid in itself, so the number of entries alone makes the load refuse the
        // index as a whole.
        for (int i = 0; i < 4097; ++i)
            many[QString::number(i).toStdString()] = {{"revision", 1}};
        QTest::newRow("clean") << JsonCodec::encodeToString(Json{{"ana", entry}}) << QStringList{"ana:local:2"} << false;
        QTest::newRow("4097 entries") << JsonCodec::encodeToString(many) << QStringList() << true;
        QTest::newRow("garbage") << "\x01{not json" << QStringList() << true;
        QTest::newRow("not an object") << "[1,2]" << QStringList() << true;
        // Entries are judged one by one. A negative revision and a revision stored as text each
        // cost only their own entry.
        QTest::newRow("bad revision skips the entry")
            << JsonCodec::encodeToString(Json{{"ana", entry}, {"ben", {{"revision", -1}}}, {"cy", {{"revision", "3"}}}})
            << QStringList{"ana:local:2"} << true;
        // One path has upper-case digits and the other "..", so both go, while the entry keeps
        // revision 9. Losing a path is enough for the whole text to be kept aside.
        QTest::newRow("bad paths are dropped, the entry stays")
            << JsonCodec::encodeToString(Json{
                   {"ana", {{"localPath", JsonCodec::str("/x/profile/contact-local-" + hex64('B') + ".jpg")},
                            {"sharedPath", JsonCodec::str("/x/../profile/contact-shared-" + hex64('c') + ".jpg")},
                            {"revision", 9}}}})
            << QStringList{"ana:none:9"} << true;
    }
    void loadsWhatItCanAndKeepsTheRestAside()
    {
        QFETCH(QString, stored);
        QFETCH(QStringList, loaded);
        QFETCH(bool, setAside);
        storeIndex(stored);
        QStringList got;
        for (const auto &[id, photo] : photos().photos().value())
            got << id + (photo.localPath ? ":local:" : ":none:") + QString::number(photo.revision);
        QCOMPARE(got, loaded);
        // The copy must be the stored text unchanged. A clean index must leave no copy.
        QCOMPARE(prefs().getString(SetAside::sideKey(ContactPhotoStore::indexKey(), stored.toUtf8())),
                 setAside ? std::optional(stored) : std::nullopt);
        // The store works on, and the next start finds what it stored.
        QVERIFY(await(photos().receiveSharedPhoto(QStringLiteral("dee"), 1, std::nullopt)));
        restart();
        // The entries that loaded plus "dee". Entries skipped at the first load do not come back.
        QCOMPARE(int(photos().photos().value().size()), loaded.size() + 1);
    }

    // An index that cannot be kept aside is never written over: changes
    // fail until a load succeeds.
    void unreadIndexIsNeverOverwritten()
    {
        // The entry of "ana" is valid and that of "ben" is no object, so the index loads only in
        // part and needs a copy.
        const QString damaged = QStringLiteral("{\"ana\":{\"revision\":1},\"ben\":7}");
        // Set before storeIndex(), because its restart is where the copy is first tried.
        m_prefs->failSideKeys = true;
        storeIndex(damaged);
        QCOMPARE(failure(TestSupport::discard(photos().receiveSharedPhoto(QStringLiteral("cy"), 1, std::nullopt))),
                 QStringLiteral("Contact photo was not saved."));
        // The damaged text is still in place, including the entry that could have been read.
        QCOMPARE(prefs().getString(ContactPhotoStore::indexKey()), std::optional(damaged));
        m_prefs->failSideKeys = false;
        // There is no restart in between: the change itself leads to the copy being made, and then
        // goes through.
        QVERIFY(await(photos().receiveSharedPhoto(QStringLiteral("cy"), 1, std::nullopt)));
        QCOMPARE(prefs().getString(SetAside::sideKey(ContactPhotoStore::indexKey(), damaged.toUtf8())),
                 std::optional(damaged));
    }

    // A stored path of the right form but in another directory loads; the
    // store never deletes that file.
    void neverDeletesOutsideItsDirectory()
    {
        // Removes itself and the file at the end of the test, independently of m_dir.
        QTemporaryDir elsewhere;
        const QString outside = QDir(elsewhere.path()).filePath(QStringLiteral("profile/contact-shared-") + hex64('d') + ".jpg");
        QVERIFY(QDir().mkpath(QFileInfo(outside).path()));
        QFile file(outside);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        storeIndex(JsonCodec::encodeToString(Json{{"ana", {{"sharedPath", JsonCodec::str(outside)}, {"revision", 1}}}}));
        QCOMPARE(photos().photoFor(QStringLiteral("ana"))->sharedPath, std::optional(outside));
        // Withdrawing normally deletes the shared file, as sharedPhotoComesAndGoes() shows. Here
        // the entry drops the path but the file has to stay, also after the forget() below.
        QVERIFY(await(photos().receiveSharedPhoto(QStringLiteral("ana"), 2, std::nullopt)));
        await(photos().forget(QStringLiteral("ana")));
        QVERIFY(QFile::exists(outside));
    }

private:
    // A file that cannot be read as a picture gives an empty size, so the comparison fails
    // plainly. It is not a slot, so QtTest does not run it.
    static QSize decodedSize(const QString &path) { return QImage(path).size(); }
};

QTEST_MAIN(TstContactPhotoStore)
#include "tst_contact_photo_store.moc"
