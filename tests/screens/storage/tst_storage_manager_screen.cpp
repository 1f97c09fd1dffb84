/*
 * Runs the storage manager page and its review sheet on the stores of the fixture's context, so
 * that the checks cover files on disk and stored messages as well as the texts shown. attachment()
 * puts files and messages in place, screen() builds the page and waits for its first load, and
 * openReview() and answer() then lead a removal through the sheet and its confirmation. review()
 * changes something between these last two steps to provoke different results. Suspending the
 * service is a static switch shared by all tests, so init() and cleanup() both lift it.
 */
#include "support/chat_list_fixture.h"
#include "support/fake_voice_audio_player.h"
#include "support/ui_frame_fixture.h"

#include "core/attachments/attachment_storage_layout.h"
#include "core/recovery/oskel_platform_storage.h"
#include "main/screen_factory.h"
#include "screens/storage/storage_manager_screen.h"
#include "screens/storage/storage_review_sheet.h"
#include "screens/storage/storage_row.h"
#include "state/media_cipher.h"
#include "state/media_storage.h"
#include "state/message_store.h"
#include "state/outbox_queue.h"
#include "state/voice_note_storage.h"

#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QUuid>
#include <QtTest>

#include <sys/time.h>

using TestSupport::await;
using TestSupport::drainEvents;

namespace {

// The service is told that this is the user's own id. A message from this sender counts as the
// user's own, and its file is protected as long as its send state is not confirmed.
const QString kMe = QStringLiteral("me-user");

// A fixed base plus whole seconds, so the times do not depend on the clock: at(1) gives
// 1700000001000 ms, and at(5) lies four seconds later.
Timestamp at(int seconds)
{
    return Timestamp::fromMillis(1700000000000LL + seconds * 1000LL, true);
}

// A missing label and an empty one both give an empty string. Tests that need a label to be absent
// therefore use findChild() instead.
QString text(const QWidget *root, const QString &key)
{
    const auto *label = root->findChild<QLabel *>(key);
    return label ? label->text() : QString();
}

} // namespace

class TstStorageManagerScreen : public QObject
{
    Q_OBJECT

    std::optional<ChatListFixture> m_fixture;
    // Holds the page and its layers. The page's service keeps pointers into the fixture's context,
    // so the frame must never outlive m_fixture.
    std::optional<UiTest::Frame> m_frame;
    QString m_support;
    // Files that tests have put into the media and voice stores. cleanup() deletes them, as they
    // would otherwise pile up from run to run.
    QStringList m_stored;
    // Ids unique to this run, as the store's root outlives it.
    const QString m_run = QStringLiteral("-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Counts how often the page has asked for a service, to show that a reload keeps using the one
    // it has.
    int m_opened = 0;
    // The player made last. It is a QPointer so that a test can see when the sheet has let the
    // player go.
    QPointer<FakeVoiceAudioPlayer> m_player;
    // The calls made on the player, by name. It is shared and not part of the player, so that
    // "release" can still be read once the player has been deleted.
    std::shared_ptr<QStringList> m_journal;

    static AppContext &context() { return ChatListFixture::context(); }

    // Builds the page from the factory's services with two of them replaced: the one that opens
    // the storage service and the one that makes the player. Loading starts with the page, so a
    // test has to store its messages before calling this. The page belongs to the frame and dies
    // with it.
    StorageManagerScreen *screen()
    {
        StorageManagerServices services = ScreenFactory(context()).storageManagerServices();
        services.openService = [this]() -> QCoro::Task<std::shared_ptr<StorageManagerService>> {
            ++m_opened;
            StorageManagerService::Dependencies deps{.layout = AttachmentStorageLayout::openProduction(context().platformStorage()),
                                                     .supportDirectory = m_support};
            // These pointers are borrowed from the context, so the service may not be used after
            // the fixture is reset.
            deps.messages = &context().messageStore();
            deps.media = &context().mediaStorage();
            deps.voice = &context().voiceNoteStorage();
            deps.prefs = &context().preferences();
            deps.protection = &context().localDataProtection();
            // A fixed id, whatever identity the fixture has, so that a message sent by kMe counts
            // as the user's own.
            deps.ownUserId = [] { return kMe; };
            co_return std::make_shared<StorageManagerService>(deps);
        };
        // The journal is attached before the sheet gets the player, so that no call on it is
        // missed.
        services.makePlayer = [this] {
            m_player = new FakeVoiceAudioPlayer();
            m_player->journal = m_journal;
            return m_player.data();
        };
        auto *s = new StorageManagerScreen(std::move(services), m_frame->page());
        s->resize(m_frame->page()->size());
        s->show();
        // On a timeout QTRY_VERIFY runs a plain "return;", which does not compile in a function
        // that returns a pointer; the void lambda takes it instead. A timeout is recorded as a
        // failure, but screen() still returns the page. A load that ends in an error also ends the
        // wait.
        [&] { QTRY_VERIFY(!s->isLoading()); }();
        return s;
    }

    // Without a path, a new file of the given size is stored under an id unique to this run. With
    // a path, the message points to that file, which is how two messages come to share one. Tests
    // compare sizes with the snapshot's bytes() and not with the size given here, as the file on
    // disk need not be equally long.
    ChatMessagePtr attachment(const QString &chatId, const QString &messageId, const QString &attachmentId, qint64 size,
                              const QString &sender = QStringLiteral("ann"), std::optional<QString> path = std::nullopt)
    {
        if (!path)
            path = await(context().mediaStorage().storeEncryptedBytes(QByteArray(int(size), 'x'), attachmentId + m_run));
        // A path passed in is noted as well, so a shared file is listed twice. The second
        // QFile::remove() merely returns false.
        m_stored.append(*path);
        MessageDraft draft;
        draft.type = QStringLiteral("attachment");
        // The id carries the run's suffix but the name does not, so a row's title is simply
        // "report.pdf".
        draft.attachmentId = attachmentId + m_run;
        draft.attachmentName = attachmentId + QStringLiteral(".pdf");
        draft.attachmentMime = QStringLiteral("application/pdf");
        draft.attachmentSize = size;
        draft.attachmentPath = path;
        // A message of the user's own goes in by the same call as a received one, with only its
        // text differing. Nothing confirms that it was sent, and that is what makes its file a
        // protected one.
        if (sender == kMe) {
            ChatMessagePtr own = await(context().messageStore().addIncomingMessage(chatId, kMe, QStringLiteral("Attachment"), at(1),
                                                                                   messageId, messageId, draft));
            return own;
        }
        return await(context().messageStore().addIncomingMessage(chatId, sender, QStringLiteral("Attachment: here it is"), at(1),
                                                                 messageId, messageId, draft));
    }

    QString chat(const QString &title)
    {
        return await(context().chatStore().createChat(title))->id();
    }

    // Rows are named after the first message of their file, so messageId has to be that one for a
    // shared file. Gives null when there is no such row or no sheet opened.
    StorageReviewSheet *openReview(StorageManagerScreen *s, const QString &messageId)
    {
        auto *row = s->findChild<StorageRow *>(QStringLiteral("storage-item-") + messageId);
        if (!row)
            return nullptr;
        row->tap();
        drainEvents();
        return m_frame->layer->findChild<StorageReviewSheet *>();
    }

    // Answers the confirmation dialog of an open sheet.
    void answer(StorageReviewSheet *sheet, bool remove)
    {
        // Both answers start with the sheet's remove button, as it is what brings up the
        // confirmation. Were it disabled, no dialog would appear and the check for a button below
        // would fail.
        QTest::mouseClick(sheet->findChild<QPushButton *>(QStringLiteral("storage-review-remove")), Qt::LeftButton);
        drainEvents();
        // An earlier dialog may still be on its way out.
        QPushButton *button = nullptr;
        const QString key = remove ? QStringLiteral("storage-confirm-remove") : QStringLiteral("storage-confirm-keep");
        for (QPushButton *b : m_frame->layer->findChildren<QPushButton *>(key)) {
            if (b->isVisible())
                button = b;
        }
        QVERIFY(button);
        QTest::mouseClick(button, Qt::LeftButton);
        drainEvents();
    }

    // Writes an image only when the variable is set, so a normal run leaves no files behind.
    void render(const QString &name)
    {
        const QString out = qEnvironmentVariable("OSKEL_RENDER_DIR");
        if (!out.isEmpty())
            QVERIFY(m_frame->grab().save(out + QLatin1Char('/') + name));
    }

private slots:
    void init()
    {
        m_fixture.emplace();
        // Comes before any test stores a file, as storing encrypted bytes needs the cipher.
        await(context().mediaCipher().init());
        m_support = await(context().platformStorage().applicationSupportDirectory());
        // A test that failed between suspending and resuming would otherwise leave the service
        // held for the next one.
        StorageManagerService::resume();
        m_frame.emplace(QSize(560, 900));
        m_opened = 0;
        m_journal = std::make_shared<QStringList>();
    }

    void cleanup()
    {
        // Takes the page and any open sheet away first. Draining events then lets what they left
        // behind finish while the context still exists, and only after that do the files and the
        // fixture go.
        m_frame.reset();
        drainEvents();
        for (const QString &path : std::as_const(m_stored))
            QFile::remove(path);
        m_stored.clear();
        StorageManagerService::resume();
        m_fixture.reset();
    }

    void texts_data()
    {
        // Qt Test checks the type of each value against its column, hence the explicit qint64 in
        // every row.
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("expected");
        QTest::newRow("none") << qint64(0) << "0 B";
        QTest::newRow("just below a KB") << qint64(1023) << "1023 B";
        QTest::newRow("a KB and a half") << qint64(1536) << "1.5 KB";
        // The unit is chosen before rounding: 1048575 is still below 1048576, so it stays in KB,
        // and 1048575 / 1024 = 1023.999 is then rounded to 1024.0.
        QTest::newRow("just below a MB") << qint64(1048575) << "1024.0 KB";
        QTest::newRow("a MB") << qint64(1048576) << "1.0 MB";
        // 2359296 / 1048576 is exactly 2.25, so this row settles that a half is rounded up, to
        // 2.3.
        QTest::newRow("two and a quarter MB") << qint64(2359296) << "2.3 MB";
        QTest::newRow("a GB and a half") << qint64(1610612736) << "1.5 GB";
    }

    void texts()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, expected);
        QCOMPARE(storageByteLabel(bytes), expected);
    }

    void removalMessages()
    {
        // Pins each text word for word. review() compares against removalMessage() itself and
        // would not notice a changed wording.
        const QList<QPair<StorageRemovalResult, QString>> expected{
            {StorageRemovalResult::removed, QStringLiteral("Local copy removed. The messages are still in your chats.")},
            {StorageRemovalResult::cancelled, QStringLiteral("Removal cancelled.")},
            {StorageRemovalResult::changed,
             QStringLiteral("The file or its messages changed. Review the refreshed list before removing it.")},
            {StorageRemovalResult::protectedItem, QStringLiteral("This file is needed for a pending send and was kept.")},
            {StorageRemovalResult::unavailable, QStringLiteral("This local copy is no longer available.")},
            {StorageRemovalResult::failed,
             QStringLiteral("Removal could not finish. Message history was kept. Refresh to check remaining local files.")},
        };
        for (const auto &[result, message] : expected)
            QCOMPARE(StorageManagerScreen::removalMessage(result), message);
        // The arguments are messages, then conversations, and each noun gets its plural on its
        // own.
        QCOMPARE(StorageReviewSheet::usageLine(1, 1), QStringLiteral("Used by 1 message in 1 conversation."));
        QCOMPARE(StorageReviewSheet::usageLine(3, 2), QStringLiteral("Used by 3 messages in 2 conversations."));
        // 1700000000 seconds leave a remainder of 20 when divided by 60, hence the ":20". Only the
        // end is compared, as the date and hour can depend on the time zone. The fraction has
        // three digits when there are no further microseconds and six otherwise: .123 plus 456
        // microseconds gives .123456.
        const Timestamp exact = Timestamp::fromMicros(1700000000123000LL, true);
        QVERIFY(StorageReviewSheet::timeLabel(exact).endsWith(QStringLiteral(":20.123")));
        QVERIFY(StorageReviewSheet::timeLabel(exact.addMicros(456)).endsWith(QStringLiteral(":20.123456")));
        QCOMPARE(StorageReviewSheet::timeLabel(exact).size(), 23);
    }

    // No media: a zero total and the empty conversation list.
    void empty()
    {
        StorageManagerScreen *s = screen();
        QVERIFY(!s->error());
        QCOMPARE(text(s, QStringLiteral("storage-total")), QStringLiteral("0 B"));
        QCOMPARE(text(s, QStringLiteral("storage-empty")), QStringLiteral("No local media to manage."));
        // Lines that do not apply are not created at all, rather than left blank.
        QVERIFY(!s->findChild<QLabel *>(QStringLiteral("storage-protected")));
        QVERIFY(!s->findChild<QLabel *>(QStringLiteral("storage-unresolved")));
        QVERIFY(s->findChild<QToolButton *>(QStringLiteral("storage-refresh"))->isEnabled());
    }

    // The page's texts, the conversation rows and the filter, which survives
    // a reload; a protected file is listed with its lock and explanation.
    void pageAndFilter()
    {
        const QString ann = chat(QStringLiteral("Ann"));
        const QString bob = chat(QStringLiteral("Bob"));
        const ChatMessagePtr shared = attachment(ann, QStringLiteral("m-shared"), QStringLiteral("report"), 4000);
        QVERIFY(shared);
        // Reuses the path of Ann's message, so one file now has two messages in two conversations.
        QVERIFY(attachment(bob, QStringLiteral("m-shared-b"), QStringLiteral("report"), 4000, QStringLiteral("bob"),
                           shared->attachmentPath()));
        QVERIFY(attachment(bob, QStringLiteral("m-own"), QStringLiteral("draft"), 700, kMe));
        QTemporaryDir outside;
        const QString stray = outside.filePath(QStringLiteral("stray.bin"));
        QFile f(stray);
        // The file really exists, so it can only be left out because it lies outside the app's own
        // storage, not because it is missing.
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write("stray") == 5);
        f.close();
        QVERIFY(attachment(bob, QStringLiteral("m-stray"), QStringLiteral("stray"), 5, QStringLiteral("bob"), stray));

        StorageManagerScreen *s = screen();
        const StorageUsageSnapshot snapshot = *s->snapshot();
        // Four messages lead to two items: the shared file counts once, the user's own counts, and
        // the stray one is only reported as an unresolved reference.
        QCOMPARE(snapshot.items.size(), 2);
        QCOMPARE(text(s, QStringLiteral("storage-total")), storageByteLabel(snapshot.totalBytes()));
        QCOMPARE(text(s, QStringLiteral("storage-heading")), QStringLiteral("Local attachments and voice notes"));
        QCOMPARE(text(s, QStringLiteral("storage-protected")),
                 storageByteLabel(snapshot.protectedBytes()) + QStringLiteral(" protected for pending sends."));
        QCOMPARE(text(s, QStringLiteral("storage-unresolved")),
                 QStringLiteral("1 message references have no accessible app-owned local file. Files you chose from elsewhere are "
                                "excluded."));
        QCOMPARE(text(s, QStringLiteral("storage-shared-note")),
                 QStringLiteral("Shared files appear in each conversation total. The overall total counts each file once."));
        QVERIFY(!s->findChild<QLabel *>(QStringLiteral("storage-legacy-history")));
        QVERIFY(!s->findChild<QLabel *>(QStringLiteral("storage-empty")));

        // Bob holds both files, so his row comes first.
        const QList<StorageRow *> chats = s->findChildren<StorageRow *>(QRegularExpression(QStringLiteral("^storage-chat-")));
        QCOMPARE(chats.size(), 2);
        QCOMPARE(chats.at(0)->content().title, QStringLiteral("Bob"));
        QCOMPARE(chats.at(1)->content().title, QStringLiteral("Ann"));
        // Bob's messages refer to both files, so his total equals the overall one even though the
        // shared file also counts for Ann.
        QCOMPARE(chats.at(0)->content().trailingText, storageByteLabel(snapshot.totalBytes()));

        // Takes the id from the snapshot, so the test need not know which of the two messages
        // comes first for the shared file.
        auto *sharedRow = s->findChild<StorageRow *>(QStringLiteral("storage-item-") + snapshot.items.first().messages.first()->id());
        QVERIFY(sharedRow);
        QCOMPARE(sharedRow->content().title, QStringLiteral("report.pdf"));
        QCOMPARE(sharedRow->content().subtitle, storageByteLabel(snapshot.items.first().bytes()) + QStringLiteral(" · 2 messages"));
        QCOMPARE(sharedRow->content().trailingIcon, QStringLiteral("chevron_right"));
        auto *ownRow = s->findChild<StorageRow *>(QStringLiteral("storage-item-m-own"));
        QVERIFY(ownRow);
        // Relies on the order of the snapshot, with the 4000-byte file first and the 700-byte one
        // last.
        QCOMPARE(ownRow->content().subtitle, storageByteLabel(snapshot.items.last().bytes())
                                                 + QStringLiteral(" · 1 message\nProtected: pending send or send state could not be confirmed"));
        QCOMPARE(ownRow->content().trailingIcon, QStringLiteral("lock"));
        render(QStringLiteral("storage-manager-page.png"));

        // Ann's row filters the files to hers; the chip shows all again.
        chats.at(1)->tap();
        QCOMPARE(s->chatFilter(), std::optional<QString>(ann));
        QVERIFY(!s->findChild<StorageRow *>(QStringLiteral("storage-item-m-own")));
        QVERIFY(s->findChild<StorageRow *>(QStringLiteral("storage-chat-") + ann)->content().selected);
        auto *chip = s->findChild<QPushButton *>(QStringLiteral("storage-filter-chip"));
        QVERIFY(chip);
        QCOMPARE(chip->text(), QStringLiteral("Ann"));
        await(s->load());
        QCOMPARE(s->chatFilter(), std::optional<QString>(ann));
        QVERIFY(!s->findChild<StorageRow *>(QStringLiteral("storage-item-m-own")));
        // Still one: the second load went through the service opened for the first.
        QCOMPARE(m_opened, 1);
        // The chip is looked up again because the reload may have rebuilt it, leaving the earlier
        // pointer dead.
        QTest::mouseClick(s->findChild<QPushButton *>(QStringLiteral("storage-filter-chip")), Qt::LeftButton);
        QVERIFY(!s->chatFilter());
        QVERIFY(s->findChild<StorageRow *>(QStringLiteral("storage-item-m-own")));

        // A protected file still opens its review, which cannot remove it.
        StorageReviewSheet *sheet = openReview(s, QStringLiteral("m-own"));
        QVERIFY(sheet);
        QCOMPARE(text(sheet, QStringLiteral("storage-review-protected")),
                 QStringLiteral("This file is protected because a pending send may need it, or its send state could not be confirmed."));
        QVERIFY(!sheet->findChild<QPushButton *>(QStringLiteral("storage-review-remove"))->isEnabled());
        QVERIFY(m_frame->layer->close(nullptr, false));
        drainEvents();
        // Closing the sheet without an answer must not start a removal.
        QVERIFY(!s->isRemoving());
    }

    // The review of a file used once, "Keep file" leaving it open, and
    // every result of a removal shown as its message and followed by a
    // fresh list.
    void review_data()
    {
        QTest::addColumn<QString>("change");
        // The result travels as an int, so the enum needs no registration with Qt's type system;
        // review() turns it back.
        QTest::addColumn<int>("expectedValue");
        QTest::newRow("nothing") << "" << int(StorageRemovalResult::removed);
        QTest::newRow("file touched") << "touch" << int(StorageRemovalResult::changed);
        QTest::newRow("message edited") << "react" << int(StorageRemovalResult::changed);
        // The service is already running again when the removal is confirmed. Still the result is
        // "changed", because the review dates from before the interruption.
        QTest::newRow("backup started") << "suspend" << int(StorageRemovalResult::changed);
        QTest::newRow("file gone") << "delete" << int(StorageRemovalResult::unavailable);
        QTest::newRow("queued again") << "queue" << int(StorageRemovalResult::protectedItem);
        // The only row whose change happens after the confirmation and not before it.
        QTest::newRow("page reloaded meanwhile") << "reload" << int(StorageRemovalResult::cancelled);
    }

    // Each row opens the review, applies its change while the sheet is still open, and then
    // confirms. The removal thus meets a state other than the one shown to the user, except in the
    // "nothing" row.
    void review()
    {
        QFETCH(QString, change);
        QFETCH(int, expectedValue);
        const auto expected = StorageRemovalResult(expectedValue);
        const QString ann = chat(QStringLiteral("Ann"));
        const ChatMessagePtr message = attachment(ann, QStringLiteral("m-a"), QStringLiteral("notes"), 900);
        QVERIFY(message);
        StorageManagerScreen *s = screen();
        StorageReviewSheet *sheet = openReview(s, QStringLiteral("m-a"));
        QVERIFY(sheet);
        QCOMPARE(text(sheet, QStringLiteral("storage-review-title")), QStringLiteral("notes.pdf"));
        QCOMPARE(text(sheet, QStringLiteral("storage-review-size")),
                 storageByteLabel(s->snapshot()->items.first().bytes()) + QStringLiteral(" on this device"));
        QCOMPARE(text(sheet, QStringLiteral("storage-review-usage")), QStringLiteral("Used by 1 message in 1 conversation."));
        QCOMPARE(text(sheet, QStringLiteral("storage-review-chat")), QStringLiteral("Ann"));
        QCOMPARE(text(sheet, QStringLiteral("storage-review-when")),
                 StorageReviewSheet::timeLabel(message->createdAt()) + QStringLiteral("\nAttachment: here it is"));
        QVERIFY(!sheet->findChild<QLabel *>(QStringLiteral("storage-review-protected")));
        if (change.isEmpty())
            render(QStringLiteral("storage-manager-review.png"));

        // "Keep file" leaves the sheet open and starts nothing.
        answer(sheet, false);
        QCOMPARE(m_frame->layer->findChild<StorageReviewSheet *>(), sheet);
        QVERIFY(!s->isRemoving());

        // The key is the file's path. It is read now because the item may be gone from the
        // snapshot after the removal.
        const QString file = s->snapshot()->items.first().key;
        if (change == QStringLiteral("touch")) {
            // Sets only the access and modification times, so size and content stay the same and
            // the time stamp alone gives the change away.
            struct timeval times[2] = {{1000, 0}, {1000, 0}};
            QVERIFY(::utimes(QFile::encodeName(file).constData(), times) == 0);
        } else if (change == QStringLiteral("react")) {
            // The reaction changes the message and leaves the file as it was, so this row shows
            // that the messages are checked as well.
            QVERIFY(await(context().messageStore().applyReaction(QStringLiteral("add"), ann, QStringLiteral("👍"), QStringLiteral("m-a"),
                                                                 at(5), kMe)));
        } else if (change == QStringLiteral("suspend")) {
            await(StorageManagerService::suspendAndDrain());
            StorageManagerService::resume();
        } else if (change == QStringLiteral("delete")) {
            QVERIFY(QFile::remove(file));
        } else if (change == QStringLiteral("queue")) {
            // Chat and message id are enough for the message to count as waiting to be sent, which
            // protects its file.
            OutboxEntry entry;
            entry.chatId = ann;
            entry.messageId = QStringLiteral("m-a");
            await(context().outboxQueue().upsert(entry));
        }
        if (change == QStringLiteral("reload")) {
            // The page loads again between the confirmation and the removal's turn.
            auto fired = std::make_shared<bool>(false);
            // Has to be connected before the removal is confirmed. The flag lets the load start
            // once only, as further signals during the removal would otherwise start it again. It
            // is shared because the connection lives as long as the page, which is longer than
            // this function.
            QObject::connect(s, &StorageManagerScreen::changed, s, [s, fired] {
                if (s->isRemoving() && !*fired) {
                    *fired = true;
                    // Started and not awaited, so that the load overlaps with the removal under
                    // way.
                    s->taskScope().start(s->load(), QStringLiteral("load"));
                }
            });
        }
        answer(sheet, true);
        QTRY_VERIFY(!m_frame->layer->findChild<StorageReviewSheet *>());
        QTRY_COMPARE(m_frame->layer->snackBarText(), StorageManagerScreen::removalMessage(expected));
        // The list is loaded afresh after a removal, so the checks below have to wait until that
        // has ended too.
        QTRY_VERIFY(!s->isLoading() && !s->isRemoving());
        const bool removed = expected == StorageRemovalResult::removed;
        // The message can still be fetched in every row: a removal takes the local file and marks
        // the message, but keeps the history.
        QCOMPARE(context().messageStore().getMessage(ann, QStringLiteral("m-a"))->localMediaRemoved(), removed);
        // The file is gone in two cases only: the page removed it, or the "delete" row did so
        // beforehand.
        QCOMPARE(QFile::exists(file), !removed && change != QStringLiteral("delete"));
        // The list is fresh: a removed or vanished file is gone from it.
        QCOMPARE(s->findChild<StorageRow *>(QStringLiteral("storage-item-m-a")) != nullptr, !removed && change != QStringLiteral("delete"));
    }

    // A voice note plays and stops from its review; a player that fails
    // shows why; closing the sheet lets the player go.
    void voicePreview()
    {
        const QString id = QStringLiteral("voice") + m_run;
        // Begins with the marker of an Ogg page. The rest is filler, long enough to compare with
        // what the player is given later.
        const QByteArray voice = QByteArray("OggS") + QByteArray(600, 'v');
        const std::optional<QString> path = await(context().voiceNoteStorage().storeBytes(voice, id, QStringLiteral("audio/ogg")));
        QVERIFY(path);
        m_stored.append(*path);
        MessageDraft draft;
        draft.type = QStringLiteral("voice");
        draft.voicePath = path;
        draft.voiceMime = QStringLiteral("audio/ogg");
        // The message has the same id as the voice note. The row is named after the message, so
        // this id finds it below.
        QVERIFY(await(context().messageStore().addIncomingMessage(chat(QStringLiteral("Ann")), QStringLiteral("ann"), QString(), at(1),
                                                                  id, id, draft)));
        StorageManagerScreen *s = screen();
        auto *row = s->findChild<StorageRow *>(QStringLiteral("storage-item-") + id);
        QVERIFY(row);
        QCOMPARE(row->content().leadingIcon, QStringLiteral("mic"));
        QCOMPARE(row->content().title, QStringLiteral("Voice note"));
        StorageReviewSheet *sheet = openReview(s, id);
        QVERIFY(sheet);
        QVERIFY(!sheet->findChild<QLabel *>(QStringLiteral("storage-review-preview")));
        auto *play = sheet->findChild<QPushButton *>(QStringLiteral("storage-review-play"));
        QVERIFY(play);
        QCOMPARE(play->text(), QStringLiteral("Play voice note"));

        QTest::mouseClick(play, Qt::LeftButton);
        // Starting is asynchronous: the sheet is busy until the player has answered, so both
        // conditions have to be waited for.
        QTRY_VERIFY(sheet->isPlaying() && !sheet->isPlayBusy());
        // The player gets the very bytes that were stored, together with their type.
        QCOMPARE(m_player->source, voice);
        QCOMPARE(m_player->sourceMime, QStringLiteral("audio/ogg"));
        QVERIFY(m_journal->contains(QStringLiteral("resume")));
        QCOMPARE(play->text(), QStringLiteral("Stop preview"));
        QTest::mouseClick(play, Qt::LeftButton);
        QTRY_VERIFY(!sheet->isPlaying() && !sheet->isPlayBusy());
        QVERIFY(m_journal->contains(QStringLiteral("stop")));
        QCOMPARE(play->text(), QStringLiteral("Play voice note"));

        // The sheet keeps the player from the first round. If it made a new one for each play,
        // this setting would be lost and the next attempt would succeed.
        m_player->failing.insert(QStringLiteral("resume"));
        QTest::mouseClick(play, Qt::LeftButton);
        QTRY_VERIFY(!sheet->isPlayBusy());
        QVERIFY(!sheet->isPlaying());
        QCOMPARE(sheet->playError(), std::optional<QString>(QStringLiteral("The voice note could not be played.")));
        QCOMPARE(text(sheet, QStringLiteral("storage-review-play-error")), *sheet->playError());
        // After an error the button works again, so playing can be retried.
        QVERIFY(play->isEnabled());

        QTest::mouseClick(sheet->findChild<QToolButton *>(QStringLiteral("storage-review-close")), Qt::LeftButton);
        QTRY_VERIFY(m_journal->contains(QStringLiteral("release")));
        // Null means that the player has been deleted and not merely told to release.
        QTRY_VERIFY(!m_player);
        QVERIFY(!s->isRemoving());
    }

    // The devtool shows the page over its own storage root.
    void devtool()
    {
        TestSupport::DevtoolHome home;
        // Gives back the exit code and a JSON report, whose "final" entry holds the widget tree
        // searched below. The expected texts are those of an empty storage, as in empty().
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("StorageManagerScreen"), QStringLiteral("--size"),
                                     QStringLiteral("560x800")});
        QCOMPARE(code, 0);
        const Json &tree = out.at("final");
        QCOMPARE(TestSupport::keyedText(tree, "storage-total"), std::optional<QString>(QStringLiteral("0 B")));
        QCOMPARE(TestSupport::keyedText(tree, "storage-empty"), std::optional<QString>(QStringLiteral("No local media to manage.")));
    }

    // While the data lifecycle holds the service, the page shows why and
    // "Try again" loads once it lets go.
    void suspension()
    {
        QVERIFY(attachment(chat(QStringLiteral("Ann")), QStringLiteral("m-a"), QStringLiteral("notes"), 300));
        // Suspended before the page is built, so that its very first load is the one turned away.
        await(StorageManagerService::suspendAndDrain());
        StorageManagerScreen *s = screen();
        QCOMPARE(s->error(), std::optional<QString>(QStringLiteral(
                                 "Storage could not be checked. Try again after any backup or restore finishes.")));
        QCOMPARE(text(s, QStringLiteral("storage-error")), *s->error());
        // The error takes the place of the total, so no outdated or zero figure is shown next to
        // it.
        QVERIFY(!s->findChild<QLabel *>(QStringLiteral("storage-total")));
        auto *retry = s->findChild<QPushButton *>(QStringLiteral("storage-retry"));
        QVERIFY(retry);
        QCOMPARE(retry->text(), QStringLiteral("Try again"));
        render(QStringLiteral("storage-manager-error.png"));
        // Must come before the click, or the retry would meet the same error again.
        StorageManagerService::resume();
        QTest::mouseClick(retry, Qt::LeftButton);
        QTRY_VERIFY(!s->isLoading());
        QVERIFY(!s->error());
        // The attachment stored before the suspension is listed, so the retry has done a full load
        // and not just cleared the error.
        QVERIFY(s->findChild<StorageRow *>(QStringLiteral("storage-item-m-a")));
    }
};

// Creates the application object and runs the slots above. The .moc file is included by hand
// because the class with Q_OBJECT has no header.
QTEST_MAIN(TstStorageManagerScreen)
#include "tst_storage_manager_screen.moc"
