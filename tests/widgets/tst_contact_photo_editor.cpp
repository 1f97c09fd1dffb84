/*
 * Tests how a contact's photo gets from a picked or received file through the photo store to the
 * avatar, and what the editor does while a pick is open. init() sets up the context anew for each
 * test, with the store writing into a temporary directory and one contact, ana, added. The avatar
 * is checked against the paths the store reports; the editor gets a picker that the test answers
 * through a completer, so that a second press or a deleted contact can fall in the middle of a
 * pick.
 */
#include "core/async/completer.h"
#include "widgets/kit/oskel_avatar.h"
#include "main/app_context.h"
#include "state/contact_photo_store.h"
#include "state/contacts_store.h"
#include "support/message_store_fixture.h"
#include "support/ui_frame_fixture.h"
#include "widgets/contact_avatar.h"
#include "widgets/contact_photo_editor.h"

#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using TestSupport::await;

namespace {

AppContext &context()
{
    return TestSupport::context();
}

ContactPhotoStore &photos()
{
    return context().contactPhotoStore();
}

// Makes a flat 80 by 60 image, its format taken by Qt from the file suffix, and hands the path
// back so that the call can stand as an argument.
QString writeImage(const QString &path, QColor color)
{
    QImage image(80, 60, QImage::Format_RGB32);
    image.fill(color);
    image.save(path);
    return path;
}

} // namespace

class TstContactPhotoEditor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        m_fixture.emplace();
        TestSupport::resetContext();
        m_dir.emplace();
        // Set before the first photo is stored, so that the store's files land in the directory
        // that goes away with the test.
        photos().setDocumentsDirectory(m_dir->path());
        await(context().contactsStore().init());
        await(context().contactsStore().addContact(NormalizedId(QStringLiteral("ana")), QStringLiteral("ana")));
    }
    void cleanup()
    {
        // The order mirrors init(): the context is reset while the directory and the fixture still
        // exist.
        TestSupport::resetContext();
        m_dir.reset();
        m_fixture.reset();
    }

    void avatarChoosesLocalThenSharedThenFallback()
    {
        QFile sharedImage(writeImage(m_dir->filePath(QStringLiteral("shared.png")), Qt::blue));
        QVERIFY(sharedImage.open(QIODevice::ReadOnly));
        auto *fallback = new QWidget;
        // Built before there is a photo and not told of one by the test, so the checks below hold
        // only if it follows the store's changes itself.
        ContactAvatar avatar(photos(), QStringLiteral("ana"), QStringLiteral("A"), 21, fallback);
        QVERIFY(avatar.fallbackShown());
        QCOMPARE(avatar.photoPath(), std::nullopt);
        QVERIFY(await(photos().receiveSharedPhoto(QStringLiteral("ana"), 1, sharedImage.readAll().toBase64())));
        const QString shared = photos().photoFor(QStringLiteral("ana"))->sharedPath.value();
        QVERIFY(!avatar.fallbackShown());
        QCOMPARE(avatar.avatar()->imagePath(), std::optional(shared));
        QCOMPARE(avatar.avatar()->look(), OskelAvatar::Look::Photo);
        await(photos().setLocalPhoto(QStringLiteral("ana"), writeImage(m_dir->filePath(QStringLiteral("mine.png")), Qt::red)));
        const QString local = photos().photoFor(QStringLiteral("ana"))->localPath.value();
        // The source was a .png, so the path is that of a file the store made and not the one
        // handed in.
        QVERIFY(local.endsWith(QLatin1String(".jpg")));
        QCOMPARE(avatar.avatar()->imagePath(), std::optional(local));
        await(photos().clearLocalPhoto(QStringLiteral("ana")));
        QCOMPARE(avatar.avatar()->imagePath(), std::optional(shared));
        // The store's own file is deleted once nothing refers to it; the shared one stays.
        QVERIFY(!QFile::exists(local));
        QVERIFY(QFile::exists(shared));
        // Setting and clearing the local photo leaves the revision as the shared photo brought it.
        QCOMPARE(photos().photoFor(QStringLiteral("ana"))->revision, 1);

        // Without a fallback and without a photo: the initial on the gradient.
        ContactAvatar plain(photos(), QStringLiteral("ben"), QStringLiteral("B"), 17);
        QVERIFY(!plain.fallbackShown());
        QCOMPARE(plain.avatar()->look(), OskelAvatar::Look::GradientLetter);
        QCOMPARE(plain.avatar()->initial(), QStringLiteral("B"));
    }

    void choose_data()
    {
        QTest::addColumn<QString>("pick"); // "cancel", "image", "text", "missing"
        QTest::addColumn<bool>("deleteDuringPick");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QString>("snackBar");
        QTest::newRow("cancelled") << "cancel" << false << false << "";
        QTest::newRow("image") << "image" << false << true << "";
        // The picture itself is good here; with the contact gone it must be dropped without a
        // message.
        QTest::newRow("contact deleted during the pick") << "image" << true << false << "";
        // The file is named notes.png, so it has to be refused for its content and not its suffix.
        QTest::newRow("not an image") << "text" << false << false << ContactPhotoEditor::kSaveFailedText;
        QTest::newRow("file gone") << "missing" << false << false << ContactPhotoEditor::kSaveFailedText;
    }
    void choose()
    {
        QFETCH(QString, pick);
        QFETCH(bool, deleteDuringPick);
        QFETCH(bool, stored);
        QFETCH(QString, snackBar);
        QString path;
        if (pick == QLatin1String("image")) {
            path = writeImage(m_dir->filePath(QStringLiteral("pick.png")), Qt::green);
        } else if (pick == QLatin1String("text")) {
            path = m_dir->filePath(QStringLiteral("notes.png"));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("plain text");
        } else if (pick == QLatin1String("missing")) {
            path = m_dir->filePath(QStringLiteral("gone.png"));
        }
        UiTest::Frame frame(QSize(600, 500));
        Completer<std::optional<QString>> picked;
        int picks = 0;
        auto *editor = new ContactPhotoEditor(
            photos(), context().contactsStore(), QStringLiteral("ana"), QStringLiteral("ana"),
            [&picked, &picks](QWidget *) -> QCoro::Task<std::optional<QString>> {
                ++picks;
                co_return co_await picked.future();
            },
            OskelThemePalette::obsidianRose().colors(), frame.page());
        editor->show();
        QCOMPARE(editor->setButton()->text(), QStringLiteral("Set contact photo"));
        QVERIFY(!editor->clearButton()->isVisibleTo(editor));
        QCOMPARE(editor->avatar()->avatar()->initial(), QStringLiteral("A"));

        QTest::mouseClick(editor->setButton(), Qt::LeftButton);
        // No events are processed after the click, so the editor must already be choosing when the
        // click handler returns.
        QVERIFY(editor->choosing());
        QVERIFY(!editor->setButton()->isEnabled());
        // A second Choose while one runs does nothing.
        Async::startLogged(editor->choose(), QStringLiteral("Test"), QStringLiteral("choose"));
        QCOMPARE(picks, 1);
        // The removal is finished before the picker answers, so a check made only before the pick
        // would not notice it.
        if (deleteDuringPick)
            await(context().contactsStore().removeContact(NormalizedId(QStringLiteral("ana"))));
        if (pick == QLatin1String("cancel"))
            picked.complete(std::nullopt);
        else
            picked.complete(path);
        // Storing goes on after the pick is answered, so the end is polled for.
        QTRY_VERIFY(!editor->choosing());
        QVERIFY(editor->setButton()->isEnabled());
        const std::optional<ContactPhoto> photo = photos().photoFor(QStringLiteral("ana"));
        // No record at all and a record without a local path both count as not stored.
        QCOMPARE(photo.has_value() && photo->localPath.has_value(), stored);
        QCOMPARE(frame.layer->snackBarText(), snackBar);
        if (stored) {
            QCOMPARE(editor->setButton()->text(), QStringLiteral("Change contact photo"));
            QVERIFY(editor->clearButton()->isVisibleTo(editor));
            QTest::mouseClick(editor->clearButton(), Qt::LeftButton);
            QTRY_VERIFY(!editor->clearButton()->isVisibleTo(editor));
            QCOMPARE(photos().photoFor(QStringLiteral("ana"))->localPath, std::nullopt);
            // No shared photo was received in this test, so clearing leads back to the letter.
            QCOMPARE(editor->avatar()->avatar()->look(), OskelAvatar::Look::GradientLetter);
        }
    }

    void blankNameShowsQuestionMark()
    {
        ContactPhotoEditor editor(photos(), context().contactsStore(), QStringLiteral("ana"), QStringLiteral("  "), {},
                                  OskelThemePalette::obsidianRose().colors());
        // A name of spaces only has no letter to offer.
        QCOMPARE(editor.avatar()->avatar()->initial(), QStringLiteral("?"));
        QCOMPARE(editor.avatar()->avatar()->radius(), 46.0);
    }

private:
    // Optionals let init() and cleanup() build and drop these for each test in a set order, which
    // plain members of the one test object could not.
    std::optional<MessageStoreFixture> m_fixture;
    std::optional<QTemporaryDir> m_dir;
};

QTEST_MAIN(TstContactPhotoEditor)
#include "tst_contact_photo_editor.moc"
