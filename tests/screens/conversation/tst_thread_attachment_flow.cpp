/*
 * Drives the attachment flow of a real ThreadScreen, with a lambda answering the file pick and the
 * tests clicking through the sheets. A typical test sets the pick's answer, starts a flow
 * coroutine, waits for its sheet, answers it, and then checks the message store, the outbox queue
 * and the recorded snack bars. A flow that has opened a sheet can't end until the sheet is
 * answered, so its task is kept in a variable and awaited after the click. Screen, frame, fixture
 * and home are rebuilt for each test and each data row, and are taken down in the reverse order.
 */
#include "support/chat_list_fixture.h"
#include "support/ui_frame_fixture.h"

#include "core/attachments/attachment_storage_layout.h"
#include "core/attachments/attachment_storage_policy.h"
#include "core/errors.h"
#include "core/messages/composer_text.h"
#include "core/oskel/outbox_service.h"
#include "core/recovery/oskel_platform_storage.h"
#include "main/screen_factory.h"
#include "platform/screen_capture_protection.h"
#include "screens/conversation/thread_attachment_flow.h"
#include "screens/conversation/thread_composer.h"
#include "screens/conversation/thread_screen.h"
#include "state/chat_draft_store.h"
#include "state/media_policy_store.h"
#include "state/outbox_queue.h"
#include "state/security_store.h"
#include "state/stand_ins/sticker_store.h"
#include "widgets/attachment_options_sheet.h"
#include "widgets/oskel_switch.h"
#include "widgets/photo_batch_review_sheet.h"
#include "widgets/photo_caption_sheet.h"

#include <QBuffer>
#include <QImageWriter>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

using TestSupport::await;
using TestSupport::drainEvents;

namespace {

using F = ChatListFixture;

// The body is only co_return, so the task is finished as soon as it is made and the screen never
// waits on the window system.
class QuietProtection : public ScreenCaptureProtection
{
public:
    QCoro::Task<void> setExcludedFromCapture(QWidget *, bool) override { co_return; }
};

// Encodes a one-colour picture in memory; the format is a Qt writer name such as "png" or "webp".
// A format without an image plugin ends the run through qFatal, because QVERIFY needs a function
// that returns void.
QByteArray image(const char *format, QSize size = QSize(64, 48))
{
    QImage picture(size, QImage::Format_RGB32);
    // A new QImage has uninitialised pixels, so the fill makes the encoded picture the same in
    // each run.
    picture.fill(QColor(40, 120, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (!writer.write(picture))
        qFatal("could not encode a test picture");
    return bytes;
}

// The start of an MP4 file: enough for the content check.
const QByteArray kMp4("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24);
// A GIF of one pixel.
const QByteArray kGif("GIF89a\x01\0\x01\0\x80\0\0\xff\xff\xff\0\0\0!\xf9\x04\x01\0\0\0\0,\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0;",
                      43);

} // namespace

// Sending photos, a video, a GIF and stickers from the conversation, with
// the file picker answered by the test and the sheets driven as the user
// drives them.
class TstThreadAttachmentFlow : public QObject
{
    Q_OBJECT

    std::optional<TestSupport::TempHome> m_home;
    // Fixture and frame sit in optionals so that init() can build new ones and cleanup() can
    // choose when each one goes.
    std::optional<F> m_fixture;
    std::optional<UiTest::Frame> m_frame;
    // Lives as long as the test object, so files from earlier tests are still there; file()
    // overwrites a name that is used again.
    QTemporaryDir m_files;
    QuietProtection m_protection;
    // Turns null by itself when the screen is destroyed, for instance together with its parent
    // frame.
    QPointer<ThreadScreen> m_screen;
    QStringList m_snacks;
    // The next pick's answer: none is a cancelled pick.
    std::optional<PickedFile> m_pick;
    // Counts the calls that reached the picker, which is how a test tells an ignored press from a
    // new pick.
    int m_picks = 0;

    ThreadAttachmentFlow &flow() { return m_screen->attachmentFlow(); }
    ThreadComposer &composer() { return m_screen->composer(); }

    // Needs m_frame to exist. The chat should be stored first, as init() does with g1.
    void open(const QString &chatId)
    {
        // Starts from the factory's services and replaces three of them: capture protection, the
        // helper check and the file picker.
        ThreadScreenServices services = ScreenFactory(F::context()).threadScreenServices();
        // Passed as a plain pointer, so the object is a member of the test class and outlives each
        // screen.
        services.captureProtection = &m_protection;
        services.helperConfigured = [] { return true; };
        services.attachments.pickFiles = [this](QWidget *, FilePickRequest request) -> QCoro::Task<std::optional<PickedFile>> {
            ++m_picks;
            if (!request.multiple)
                qFatal("the attachment pick allows several files");
            // Hands out a copy, so the same answer serves later picks until pick() or init()
            // changes it.
            co_return m_pick;
        };
        ThreadScreenParams params;
        params.chatId = chatId;
        params.title = QStringLiteral("Team");
        m_screen = new ThreadScreen(services, params, &*m_frame);
        m_screen->setGeometry(m_frame->rect());
        m_screen->show();
        // A widget created later is stacked above its siblings, so the modal layer is raised
        // again; otherwise the sheets would lie behind the screen.
        m_frame->layer->raise();
        drainEvents(10);
    }

    // Writes a source file for a pick and returns its full path. The QFile closes at the return,
    // which flushes the bytes before a flow reads them.
    QString file(const QString &name, const QByteArray &bytes)
    {
        const QString path = m_files.filePath(name);
        QFile out(path);
        // A short write counts as a failure too. Empty content passes, since write() then returns
        // 0 and the size is 0; the "empty.mp4" row depends on that.
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
            qFatal("could not write a test file");
        return path;
    }
    // The pick answers these files, in this order.
    void pick(const QList<std::pair<QString, QString>> &namesAndPaths)
    {
        // Starting from none makes an empty list mean a cancelled pick.
        m_pick.reset();
        for (const auto &[name, path] : namesAndPaths) {
            PickedFile picked{name, path, std::nullopt};
            // The first file becomes the answer itself and the others hang from it: for a, b, c
            // the result is a with alsoPicked holding b and c.
            if (!m_pick)
                m_pick = picked;
            else
                m_pick->alsoPicked.push_back(picked);
        }
    }

    // Returns the first visible T below the frame, or null. Hidden sheets are passed over, so the
    // tests can poll this with QTRY_VERIFY, which handles events between tries and lets the flow
    // move on to its next sheet.
    template<typename T>
    T *shown()
    {
        for (T *candidate : m_frame->findChildren<T *>()) {
            if (candidate->isVisible())
                return candidate;
        }
        return nullptr;
    }
    // Reads g1 whatever chat the screen shows, so a test that switches chats must look up the
    // other one itself.
    QList<ChatMessagePtr> messages() { return F::context().messageStore().getMessagesForChat(QStringLiteral("g1")); }
    // The ids come in the order loadAll() gives; a test that expects several sorts them or uses
    // contains().
    QStringList queuedIds()
    {
        QStringList ids;
        for (const OutboxEntry &entry : await(F::context().outboxQueue().loadAll()))
            ids.append(entry.messageId);
        return ids;
    }

private slots:
    // QtTest calls this before each test function and, for tests with data, before each row, so no
    // row sees messages or settings from the one before.
    void init()
    {
        m_home.emplace();
        m_fixture.emplace();
        AppContext &c = F::context();
        await(c.platformStorage().initialize());
        c.securityStore().lockedNotifier().setValue(false);
        await(c.mediaPolicyStore().init());
        // A stopped outbox leaves a new photo marked as failed, as prepareAndQueueKeepsItsPromises
        // shows, so the tests start with it running.
        await(c.outboxService().start());
        // The test object is the same for the whole run, so its own records have to be emptied by
        // hand.
        m_snacks.clear();
        m_pick.reset();
        m_picks = 0;
        m_frame.emplace(QSize(560, 820));
        // Connected before the screen opens, so that a snack bar shown during opening is recorded
        // as well. The connection ends with the layer, so later frames don't add up to double
        // entries.
        connect(m_frame->layer, &ModalLayer::snackBarShown, this, [this](const QString &text) { m_snacks.append(text); });
        F::group(QStringLiteral("g1"), QStringLiteral("Team"));
        open(QStringLiteral("g1"));
    }
    // Also runs after a failed check, when a sheet may still be open and a flow unfinished.
    void cleanup()
    {
        // The screen goes before its parent frame, while the context it works with still exists.
        delete m_screen;
        // Lets deferred deletions and other posted events run before the fixture is gone.
        drainEvents();
        m_frame.reset();
        m_fixture.reset();
        m_home.reset();
    }

    void mimeGuesses_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("mime");
        QTest::newRow("png") << "a.png" << "image/png";
        QTest::newRow("upper-case JPG") << "HOLIDAY.JPG" << "image/jpeg";
        QTest::newRow("jpeg") << "a.jpeg" << "image/jpeg";
        QTest::newRow("webp") << "a.Webp" << "image/webp";
        QTest::newRow("gif") << "GIF.gif" << "image/gif";
        QTest::newRow("mp4") << "clip.mp4" << "video/mp4";
        QTest::newRow("mov") << "clip.MOV" << "video/quicktime";
        QTest::newRow("mkv") << "clip.mkv" << "video/x-matroska";
        QTest::newRow("webm") << "clip.webm" << "video/webm";
        QTest::newRow("anything else") << "notes.txt" << "application/octet-stream";
        // The name equals a known extension but has no dot, so it must not count as one.
        QTest::newRow("no extension") << "png" << "application/octet-stream";
    }
    void mimeGuesses()
    {
        QFETCH(QString, name);
        QFETCH(QString, mime);
        QCOMPARE(ThreadAttachmentFlow::guessMimeType(name), mime);
    }

    // Picks that send nothing: too many files, a video among photos, a file
    // without a path, a cancelled pick. No options sheet opens, nothing is
    // stored, and the flow can start again.
    void pickerRefusals_data()
    {
        // Names and paths are parallel lists of the same length, and an empty snack text means
        // that no snack bar may show.
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QString>("snack");
        QStringList eleven;
        // Eleven is one more than the ten photos that tenPhotosGoThroughTheBatchReview sends
        // successfully.
        for (int i = 0; i < 11; ++i)
            eleven.append(QStringLiteral("p%1.png").arg(i));
        // These files don't exist, so the expected text shows that the count is refused before a
        // missing file could be reported.
        QStringList elevenPaths;
        for (const QString &name : eleven)
            elevenPaths.append(QStringLiteral("/nowhere/") + name);
        const QString sendFailure = ComposerText::sendFailureText(false, true);
        QTest::newRow("eleven photos") << eleven << elevenPaths << ThreadAttachmentFlow::kTooManyFiles;
        // Mixing a video with a photo gives the same text as too many files, although there are
        // only two.
        QTest::newRow("a video and a photo") << QStringList{"clip.mp4", "a.png"} << QStringList{"/x/clip.mp4", "/x/a.png"}
                                             << ThreadAttachmentFlow::kTooManyFiles;
        QTest::newRow("two videos") << QStringList{"a.mp4", "b.mp4"} << QStringList{"/x/a.mp4", "/x/b.mp4"}
                                    << ThreadAttachmentFlow::kTooManyFiles;
        // A path of two spaces counts as no path, and this one file stops the whole pick even
        // though a.png has a path.
        QTest::newRow("a file without a path") << QStringList{"a.png", "b.png"} << QStringList{"/x/a.png", "  "} << sendFailure;
        QTest::newRow("cancelled") << QStringList() << QStringList() << QString();
    }
    void pickerRefusals()
    {
        QFETCH(QStringList, names);
        QFETCH(QStringList, paths);
        QFETCH(QString, snack);
        QList<std::pair<QString, QString>> picked;
        for (qsizetype i = 0; i < names.size(); ++i)
            picked.append({names.at(i), paths.at(i)});
        pick(picked);
        // Can be awaited at once because no sheet should open; a sheet opened by mistake would
        // leave this waiting for an answer.
        await(flow().openAttachmentPicker());
        drainEvents();
        QCOMPARE(m_picks, 1);
        // Comparing the whole list checks the text and also that it was shown just once.
        QCOMPARE(m_snacks, snack.isEmpty() ? QStringList() : QStringList{snack});
        QVERIFY(!shown<AttachmentOptionsSheet>());
        QVERIFY(messages().isEmpty());
        QVERIFY(!flow().isPickerFlowActive());
        // The "Attach media" button starts a new pick.
        pick({});
        // Goes through the real button, so its connection to the flow is tested too. The pick was
        // set to cancelled just before, which leaves no sheet open.
        QTest::mouseClick(composer().findChild<QAbstractButton *>(QStringLiteral("composer-attach")), Qt::LeftButton);
        // Polled because the click starts a task that the test has no handle on. One pick was made
        // above, so the new one makes two.
        QTRY_COMPARE(m_picks, 2);
    }

    // Ten photos, one of them a WebP with metadata stripped: the options
    // sheet, then the batch review with ten cards; each photo is stored,
    // recorded and queued, the WebP renamed to PNG.
    void tenPhotosGoThroughTheBatchReview()
    {
        // Nine PNG files and one WebP make the ten; the WebP's upper-case extension also tests
        // that case is ignored.
        QList<std::pair<QString, QString>> picked;
        for (int i = 0; i < 9; ++i) {
            const QString name = QStringLiteral("p%1.png").arg(i);
            picked.append({name, file(name, image("png"))});
        }
        picked.append({QStringLiteral("Photo.WEBP"), file(QStringLiteral("Photo.WEBP"), image("webp"))});
        pick(picked);
        // Runs up to the point where the options sheet waits. Awaiting it here would block, since
        // the click that answers the sheet comes later.
        QCoro::Task<void> running = flow().openAttachmentPicker();
        QTRY_VERIFY(shown<AttachmentOptionsSheet>());
        AttachmentOptionsSheet *options = shown<AttachmentOptionsSheet>();
        QCOMPARE(options->titleLabel()->text(), QStringLiteral("Photo options"));
        QCOMPARE(options->confirmButton()->text(), QStringLiteral("Continue to review"));
        QVERIFY(!options->stripMetadataSwitch()->isChecked());
        QVERIFY(flow().isPickerFlowActive());
        // A second press does nothing while the flow runs.
        await(flow().openAttachmentPicker());
        // Still one: the second call returned without reaching the picker and without disturbing
        // the open sheet.
        QCOMPARE(m_picks, 1);
        options->stripMetadataSwitch()->click();
        options->confirmButton()->click();

        QTRY_VERIFY(shown<PhotoBatchReviewSheet>());
        PhotoBatchReviewSheet *review = shown<PhotoBatchReviewSheet>();
        QCOMPARE(review->remaining().size(), 10);
        for (const PhotoBatchReviewItem &item : review->remaining())
            QVERIFY(!item.thumbnailBytes.isEmpty());
        // Each review item's id becomes the id of its message, so these are kept for the
        // comparison with sentIds.
        QStringList ids;
        for (const PhotoBatchReviewItem &item : review->remaining())
            ids.append(item.id);
        await(review->send());
        // A QCoro task can only be moved, so it is handed over to await(). It ends only now that
        // the review sheet is done.
        await(std::move(running));
        drainEvents();

        const QList<ChatMessagePtr> sent = messages();
        QCOMPARE(sent.size(), 10);
        QStringList sentIds;
        for (const ChatMessagePtr &message : sent) {
            sentIds.append(message->id());
            QCOMPARE(message->type(), QStringLiteral("attachment"));
            QCOMPARE(message->attachmentId(), std::optional<QString>(message->id()));
            // Expected for all ten: nine were PNG from the start, and the WebP becomes one when
            // its metadata is stripped.
            QCOMPARE(message->attachmentMime(), std::optional<QString>(QStringLiteral("image/png")));
            QCOMPARE(message->attachmentInline(), std::optional<bool>(true));
            // Without a caption the body is built from the name, so p0.png gives "Attachment:
            // p0.png".
            QCOMPARE(message->body(), QStringLiteral("Attachment: ") + *message->attachmentName());
            QVERIFY(QFileInfo::exists(*message->attachmentPath()));
        }
        // Both lists are sorted because the check is about which photos were sent, not about their
        // order.
        std::sort(ids.begin(), ids.end());
        std::sort(sentIds.begin(), sentIds.end());
        QCOMPARE(sentIds, ids);
        QStringList names;
        for (const ChatMessagePtr &message : sent)
            names.append(*message->attachmentName());
        // The base name stays and only the extension follows the new format: Photo.WEBP becomes
        // Photo.png.
        QVERIFY(names.contains(QStringLiteral("Photo.png")));
        QVERIFY(!names.contains(QStringLiteral("Photo.WEBP")));
        QStringList queued = queuedIds();
        std::sort(queued.begin(), queued.end());
        QCOMPARE(queued, sentIds);
        // The user's own files stay.
        for (const auto &[name, path] : picked)
            QVERIFY(QFileInfo::exists(path));
        QVERIFY(!flow().isPickerFlowActive());
    }

    // Another chat opened while the review is up: every photo fails and
    // stays in the sheet, nothing is stored in either chat.
    void anotherChatStopsTheBatch()
    {
        // The second chat has to exist before the screen is switched to it.
        F::group(QStringLiteral("g2"), QStringLiteral("Other"));
        pick({{QStringLiteral("a.png"), file(QStringLiteral("a.png"), image("png"))},
              {QStringLiteral("b.jpg"), file(QStringLiteral("b.jpg"), image("jpeg"))}});
        QCoro::Task<void> running = flow().openAttachmentPicker();
        QTRY_VERIFY(shown<AttachmentOptionsSheet>());
        shown<AttachmentOptionsSheet>()->confirmButton()->click();
        QTRY_VERIFY(shown<PhotoBatchReviewSheet>());
        PhotoBatchReviewSheet *review = shown<PhotoBatchReviewSheet>();
        // Changes only the chat id on the same screen, so the running flow and its open sheet stay
        // alive while the conversation under them changes.
        ThreadScreenParams other = m_screen->params();
        other.chatId = QStringLiteral("g2");
        m_screen->setParams(other);
        // send() completes normally even when each photo fails; the failures are read from
        // failedIds().
        await(review->send());
        QCOMPARE(review->remaining().size(), 2);
        QCOMPARE(review->failedIds().size(), 2);
        // The failed photos keep the sheet open, so it has to be left by hand or the flow would
        // never end.
        review->back();
        await(std::move(running));
        QVERIFY(messages().isEmpty());
        // messages() covers only g1, hence the direct lookup for g2.
        QVERIFY(F::context().messageStore().getMessagesForChat(QStringLiteral("g2")).isEmpty());
        QVERIFY(queuedIds().isEmpty());
        QVERIFY(!flow().isPickerFlowActive());
    }

    // One video: "Send Attachment" with "Send Original", no caption sheet,
    // and the Wi-Fi choice is stored for later sends.
    void oneVideoIsSentWithoutACaption()
    {
        pick({{QStringLiteral("clip.mp4"), file(QStringLiteral("clip.mp4"), kMp4)}});
        QCoro::Task<void> running = flow().openAttachmentPicker();
        QTRY_VERIFY(shown<AttachmentOptionsSheet>());
        AttachmentOptionsSheet *options = shown<AttachmentOptionsSheet>();
        QCOMPARE(options->titleLabel()->text(), QStringLiteral("Send Attachment"));
        QCOMPARE(options->confirmButton()->text(), QStringLiteral("Send Original"));
        // Off because the settings are new for each test; the click below therefore turns it on.
        QVERIFY(!options->wifiOnlySwitch()->isChecked());
        options->wifiOnlySwitch()->click();
        options->confirmButton()->click();
        // Returns without another click, which already shows that no further sheet was waiting for
        // an answer.
        await(std::move(running));
        drainEvents();
        QVERIFY(!shown<PhotoCaptionSheet>());
        QVERIFY(F::context().mediaPolicyStore().policy().wifiOnly);
        const QList<ChatMessagePtr> sent = messages();
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first()->body(), QStringLiteral("Attachment: clip.mp4"));
        QCOMPARE(sent.first()->attachmentMime(), std::optional<QString>(QStringLiteral("video/mp4")));
        // A video is recorded as not inline, unlike the photos in the batch test.
        QCOMPARE(sent.first()->attachmentInline(), std::optional<bool>(false));
        // kMp4 is built with an explicit length of 24, since it begins with a zero byte that would
        // end a plain C string. The size recorded must be the same 24.
        QCOMPARE(sent.first()->attachmentSize(), std::optional<qint64>(kMp4.size()));
        QCOMPARE(queuedIds(), QStringList{sent.first()->id()});
        QVERIFY(m_snacks.isEmpty());
    }

    // Cancelling the options sheet sends nothing.
    void cancelledOptionsSendNothing()
    {
        pick({{QStringLiteral("clip.mp4"), file(QStringLiteral("clip.mp4"), kMp4)}});
        QCoro::Task<void> running = flow().openAttachmentPicker();
        QTRY_VERIFY(shown<AttachmentOptionsSheet>());
        shown<AttachmentOptionsSheet>()->cancelButton()->click();
        await(std::move(running));
        QVERIFY(messages().isEmpty());
        QVERIFY(!flow().isPickerFlowActive());
    }

    // A GIF goes at full quality as "GIF.gif" through the caption sheet; its
    // staged copy is deleted afterwards, a file of the user's is not.
    void gifIsSentAsGifGif_data()
    {
        QTest::addColumn<bool>("staged");
        QTest::newRow("staged by the store") << true;
        QTest::newRow("the user's own file") << false;
    }
    void gifIsSentAsGifGif()
    {
        QFETCH(bool, staged);
        QString path = file(QStringLiteral("funny.gif"), kGif);
        if (staged) {
            // Opened on the context's own platform storage, so that the flow recognises the file
            // as one staged by the app.
            const AttachmentStorageLayout layout = AttachmentStorageLayout::openProduction(F::context().platformStorage());
            path = layout.stagingFile(AttachmentStoragePolicy::applicationControlledKey(QStringLiteral("gif"), QStringLiteral("x1")),
                                      QStringLiteral("image/gif"));
            // file() writes only to the temporary directory, so the staged copy is written here.
            // The QFile closes at the end of this block, before the flow reads the path.
            QFile out(path);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(kGif);
        }
        // The added spaces check that the path is trimmed before use.
        QCoro::Task<void> running = flow().sendGifAttachment(QStringLiteral("  ") + path + QStringLiteral(" "));
        // If the flow fails early no sheet appears, so the recorded snack texts are printed as the
        // reason.
        QTRY_VERIFY2(shown<PhotoCaptionSheet>(), qPrintable(m_snacks.join(QLatin1Char('|'))));
        PhotoCaptionSheet *caption = shown<PhotoCaptionSheet>();
        // The source is funny.gif, yet the sheet must already show the fixed name.
        QCOMPARE(caption->findChild<QLabel *>(QStringLiteral("photo-caption-file-name"))->text(), QStringLiteral("GIF.gif"));
        caption->sendButton()->click();
        await(std::move(running));
        const QList<ChatMessagePtr> sent = messages();
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first()->attachmentName(), std::optional<QString>(QStringLiteral("GIF.gif")));
        QCOMPARE(sent.first()->attachmentMime(), std::optional<QString>(QStringLiteral("image/gif")));
        QCOMPARE(sent.first()->body(), QStringLiteral("Attachment: GIF.gif"));
        // With staged true the file must be gone; with staged false it must still exist.
        QCOMPARE(QFileInfo::exists(path), !staged);
    }

    // A sticker while an edit is open fails with "Composer is busy" and the
    // picker's failure text shows; without one it is recorded and queued.
    void stickerWaitsForAFreeComposer()
    {
        MessageStore &store = F::context().messageStore();
        const ChatMessagePtr added = await(store.addMessage(QStringLiteral("g1"), m_screen->currentSenderId(), QStringLiteral("mine")));
        await(store.markSubmitted(QStringLiteral("g1"), added->id(), Timestamp::now()));
        // Read again after markSubmitted(), so the edit starts from the message as it is stored
        // now.
        const ChatMessagePtr own = store.getMessage(QStringLiteral("g1"), added->id());
        const StickerAsset sticker{QStringLiteral("pack"), QStringLiteral("s1"), QStringLiteral("Waving cat")};
        composer().startEdit(own);
        QVERIFY(composer().editTarget());
        // sendSticker() passes the error on to its caller, while sendChosenSticker() below turns
        // the same failure into a snack bar.
        try {
            await(flow().sendSticker(sticker));
            QFAIL("sent while the composer was busy");
        } catch (const StateError &error) {
            QCOMPARE(QString::fromUtf8(error.what()), ThreadAttachmentFlow::kComposerBusy);
        }
        await(flow().sendChosenSticker(sticker));
        QCOMPARE(m_snacks, QStringList{ThreadAttachmentFlow::kStickerNotSent});
        // The one message is the text added above; neither attempt stored a sticker.
        QCOMPARE(messages().size(), 1);

        // Ends the edit, which is what kept the composer busy; the same call then succeeds.
        composer().cancelEdit();
        await(flow().sendSticker(sticker));
        // Sending occupies the composer for a while, so it must be free again afterwards.
        QVERIFY(!composer().isBusy());
        const ChatMessagePtr sent = messages().last();
        QCOMPARE(sent->type(), QStringLiteral("sticker"));
        QCOMPARE(sent->body(), QStringLiteral("Waving cat"));
        QCOMPARE(sent->stickerPackId(), std::optional<QString>(QStringLiteral("pack")));
        QCOMPARE(sent->stickerId(), std::optional<QString>(QStringLiteral("s1")));
        QVERIFY(queuedIds().contains(sent->id()));
        // The extra parentheses keep the commas inside the braces from being read as further macro
        // arguments.
        QCOMPARE(F::context().stickerStore().recents(), (QList<StickerRef>{{QStringLiteral("pack"), QStringLiteral("s1")}}));
    }

    // Failures of one file: a policy the file cannot take, an empty file;
    // nothing is recorded and the matching snack bar shows.
    void singleSendFailures_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("strip");
        QTest::addColumn<QString>("snack");
        // The content is a valid MP4 start, so the failure comes from the policy alone and has its
        // own text.
        QTest::newRow("a video with metadata stripped") << "clip.mp4" << kMp4 << true << ThreadAttachmentFlow::kPhotoOptionsFailed;
        QTest::newRow("an empty video") << "empty.mp4" << QByteArray() << false << ComposerText::sendFailureText(false, true);
        // The name says MP4 but the bytes don't, so the check has to look at the content and not
        // just the extension.
        QTest::newRow("a video that is no video") << "fake.mp4" << QByteArray("plain text, not a container") << false
                                                  << ComposerText::sendFailureText(false, true);
    }
    void singleSendFailures()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, strip);
        QFETCH(QString, snack);
        const QString path = file(name, bytes);
        // Calls the flow directly, past the picker and the options sheet. A failure doesn't throw
        // here; it is reported through the snack bar.
        await(flow().sendAttachment(path, MediaSendPolicy{MediaQualityPreset::original, strip, false}, name));
        drainEvents();
        QCOMPARE(m_snacks, QStringList{snack});
        QVERIFY(messages().isEmpty());
        QVERIFY(queuedIds().isEmpty());
        QVERIFY(QFileInfo::exists(path));
    }

    // The core step: a flow whose chat changed stores nothing; a batch
    // photo recorded before is only given its new caption and queued again;
    // a message the outbox did not take is marked failed.
    void prepareAndQueueKeepsItsPromises()
    {
        const QString path = file(QStringLiteral("p.png"), image("png"));
        const qint64 length = QFileInfo(path).size();
        // The chat's current draft generation serves as the flow's proof that the conversation is
        // still the one it started in.
        const QString token = F::context().chatDraftStore().generationFor(NormalizedId(QStringLiteral("g1")));
        // The fields are filled by position, so a change to their order in PrepareRequest has to
        // be followed here.
        ThreadAttachmentFlow::PrepareRequest request{QString(), QStringLiteral("g1"), QStringLiteral("image/png"), path, token,
                                                     QStringLiteral("p.png"), MediaSendPolicy(), std::nullopt,
                                                     m_screen->currentSenderId(), length, QStringLiteral("photo-1")};
        ThreadAttachmentFlow::PrepareRequest stale = request;
        // Any token other than the current one marks the flow as stale. The change is made on a
        // copy, so request stays valid for the steps below.
        stale.draftToken = token + QStringLiteral("-before");
        try {
            await(flow().prepareAndQueueAttachment(stale));
            QFAIL("a stale flow went on");
        } catch (const StateError &error) {
            QCOMPARE(QString::fromUtf8(error.what()), ThreadAttachmentFlow::kConversationGone);
        }
        QVERIFY(messages().isEmpty());

        await(flow().prepareAndQueueAttachment(request));
        const ChatMessagePtr first = F::context().messageStore().getMessage(QStringLiteral("g1"), QStringLiteral("photo-1"));
        QVERIFY(first);
        QCOMPARE(first->body(), QStringLiteral("Attachment: p.png"));
        // The file changes; a second try with a caption does not read it again.
        QFile::remove(path);
        request.caption = QStringLiteral("At the lake");
        // The id photo-1 is already stored, so this updates that message. It succeeds with the
        // source file deleted, which shows that the stored copy is used.
        await(flow().prepareAndQueueAttachment(request));
        const ChatMessagePtr second = F::context().messageStore().getMessage(QStringLiteral("g1"), QStringLiteral("photo-1"));
        QCOMPARE(second->body(), QStringLiteral("At the lake"));
        QCOMPARE(second->attachmentPath(), first->attachmentPath());
        // Prepared twice but queued once, because both tries use the same message id.
        QCOMPARE(queuedIds(), QStringList{QStringLiteral("photo-1")});

        // The outbox stopped: the new photo is saved but marked.
        F::context().outboxService().stop();
        const QString other = file(QStringLiteral("q.png"), image("png", QSize(30, 30)));
        // Path, length, name and id describe one photo and are changed together. The caption from
        // the step above stays set.
        request.path = other;
        request.byteLength = QFileInfo(other).size();
        request.displayName = QStringLiteral("q.png");
        request.messageId = QStringLiteral("photo-2");
        // Doesn't throw although the outbox is stopped: the photo is stored first and then gets
        // the error and the failure time checked below.
        await(flow().prepareAndQueueAttachment(request));
        const ChatMessagePtr unqueued = F::context().messageStore().getMessage(QStringLiteral("g1"), QStringLiteral("photo-2"));
        QCOMPARE(unqueued->lastSendError(), std::optional<QString>(ThreadAttachmentFlow::kPhotoNotQueued));
        QVERIFY(unqueued->failedAt());
    }

    // The options sheet as it shows over the conversation, to look at.
    void optionsSheetRenders()
    {
        // Stored before the pick, so the sheet must open with the switch already on.
        await(F::context().mediaPolicyStore().setWifiOnly(true));
        pick({{QStringLiteral("a.png"), file(QStringLiteral("a.png"), image("png"))}});
        QCoro::Task<void> running = flow().openAttachmentPicker();
        QTRY_VERIFY(shown<AttachmentOptionsSheet>());
        AttachmentOptionsSheet *options = shown<AttachmentOptionsSheet>();
        QVERIFY(options->wifiOnlySwitch()->isChecked());
        // Lets pending layout and paint events run, so that the grabbed picture shows the finished
        // sheet.
        drainEvents(10);
        const QImage shot = m_frame->grab().toImage();
        QVERIFY(!shot.isNull());
        const QString dir = qEnvironmentVariable("OSKEL_SCREENSHOT_DIR", QDir::tempPath());
        // QImage::save() doesn't create directories, so a folder named by the environment variable
        // is made first.
        QDir().mkpath(dir);
        QVERIFY(shot.save(QDir(dir).filePath(QStringLiteral("attachment_options_sheet.png"))));
        // Answers the sheet so that the flow ends before cleanup() deletes the screen.
        options->cancelButton()->click();
        await(std::move(running));
    }
};

// Supplies main() with the application object that widgets need. The moc include after it is
// required because a class with Q_OBJECT is defined in this .cpp file.
QTEST_MAIN(TstThreadAttachmentFlow)
#include "tst_thread_attachment_flow.moc"
