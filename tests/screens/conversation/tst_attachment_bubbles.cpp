/*
 * Checks how attachments look and behave in a conversation, from messages in the store up to what
 * the history view paints and what a tap opens. A test stores encrypted objects in a temporary
 * media root, adds messages pointing at them with attachment(), shows the chat with open() and
 * calls settle() until the previews have loaded. It then looks up the painted entries by message
 * id and counts the entries in the screen's preview caches. init() has to set the media root
 * before anything is stored, and cleanup() undoes the overrides while the fixture still exists.
 */
#include "support/chat_list_fixture.h"
#include "support/ui_frame_fixture.h"
#include "support/widget_test_support.h"

#include "state/media_cipher.h"
#include "main/screen_factory.h"
#include "platform/screen_capture_protection.h"
#include "screens/conversation/attachment_preview_screen.h"
#include "screens/conversation/attachment_previews.h"
#include "screens/conversation/message_history_model.h"
#include "screens/conversation/message_history_view.h"
#include "screens/conversation/thread_screen.h"
#include "state/chat_readability_store.h"
#include "state/media_storage.h"

#include <QBuffer>
#include <QDir>
#include <QLinearGradient>
#include <QPainter>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

using TestSupport::await;
using TestSupport::drainEvents;

namespace {

using F = ChatListFixture;

// Finishes at once without touching the window, so opening a thread changes no capture settings of
// the system the tests run on.
class QuietProtection : public ScreenCaptureProtection
{
public:
    QCoro::Task<void> setExcludedFromCapture(QWidget *, bool) override { co_return; }
};

QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// A diagonal gradient with a disc in the upper right, which makes wrong scaling, cropping or
// rotation visible in the saved pictures. At 640x360 the disc is centred at (480, 90) with a
// radius of 60.
QImage picture(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, size.width(), size.height());
    gradient.setColorAt(0, QColor(0xf2, 0xa6, 0x5a));
    gradient.setColorAt(1, QColor(0x3a, 0x6e, 0xa5));
    painter.fillRect(image.rect(), gradient);
    painter.setBrush(QColor(0xff, 0xee, 0x88));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPoint(size.width() * 3 / 4, size.height() / 4), size.height() / 6, size.height() / 6);
    return image;
}

// The head of an MP4 file: enough to pass as one, not enough to play.
QByteArray mp4Head()
{
    // The length is given because the data contains zero bytes, at which a plain C string would
    // end. The literal is split after \x18 because the "f" that follows is a hex digit and would
    // be read as part of the escape. 0x18 is 24, the size of this whole header.
    QByteArray bytes("\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00" "isomiso2", 24);
    bytes.append(QByteArray(2048, '\x01'));
    return bytes;
}

QString renderDir()
{
    // The fallback is a folder under the current directory, used when the variable is not set.
    // mkpath() also succeeds if the folder already exists.
    const QString dir = qEnvironmentVariable("OSKEL_RENDER_DIR", QDir::current().filePath(QStringLiteral("attachment_render")));
    QDir().mkpath(dir);
    return dir;
}

} // namespace

// Attachment bubbles in the conversation: an image, an unavailable image,
// video cards with and without a still, file cards with and without a
// size, an image without a stored file; taps open the preview card of
// images and videos only; the screen's caches decrypt an attachment once
// and start again when the chat changes. Written to PNG (OSKEL_RENDER_DIR,
// else "attachment_render") to be looked at.
class TstAttachmentBubbles : public QObject
{
    Q_OBJECT

    std::optional<F> m_fixture;
    // Holds the encrypted objects of one test; the directory and its files vanish with it.
    std::optional<QTemporaryDir> m_root;
    QuietProtection m_protection;
    QString m_chat;
    // Not reset by init(), so message ids stay unique over the whole run.
    int m_serial = 0;
    // Names of the steps the thread screen reports through stepObserver, in order.
    QStringList m_steps;

    MediaStorage &media() { return F::context().mediaStorage(); }

    // Stored with a path (the store keeps no attachment without one); an
    // absent `path` is cleared afterwards, as removing the file does.
    ChatMessagePtr attachment(const QString &chatId, const QString &name, const std::optional<QString> &mime, qint64 size,
                              const std::optional<QString> &path, const QString &attachmentId,
                              const QString &caption = QStringLiteral("Attachment"))
    {
        MessageDraft draft;
        draft.type = QStringLiteral("attachment");
        draft.attachmentId = attachmentId;
        draft.attachmentName = name;
        draft.attachmentMime = mime;
        draft.attachmentSize = size;
        draft.attachmentPath = path.value_or(QStringLiteral("/pending"));
        // The serial gives both the id and the time: the first message is "a1", one minute after
        // the base time, the second "a2", two minutes after it. The messages therefore have
        // distinct times in the order they were added.
        const QString id = QStringLiteral("a%1").arg(++m_serial);
        MessageStore &store = F::context().messageStore();
        ChatMessagePtr added = await(store.addIncomingMessage(
            chatId, QStringLiteral("ann"), caption, Timestamp::fromMillis(1741348800000 + m_serial * 60000, true), id, QString(), draft));
        // Messages are immutable, so the path is cleared by storing a changed copy, and the
        // message is fetched again because the old pointer still shows "/pending". If the store
        // refused the message, null is returned for the caller to check.
        if (added && !path) {
            await(store.replaceMessage(std::make_shared<const ChatMessage>(added->copyWith({.attachmentPath = QString()}))));
            added = store.getMessage(chatId, id);
        }
        return added;
    }

    ThreadScreen *open(UiTest::Frame &frame, const QString &chatId)
    {
        ThreadScreenParams params;
        params.chatId = chatId;
        params.title = QStringLiteral("Ann");
        params.contactId = QStringLiteral("ann");
        ThreadScreenServices services = ScreenFactory(F::context()).threadScreenServices();
        // Only the address is handed over, so the object has to outlive the screens; as a member
        // of the test class it does.
        services.captureProtection = &m_protection;
        services.helperConfigured = [] { return true; };
        services.stepObserver = [this](const QString &step) { m_steps << step; };
        // The route's builder captures services and params by value, so it does not depend on this
        // function's locals whenever it is called.
        frame.navigator->push(Route{QStringLiteral("/thread/") + chatId, [services, params] { return new ThreadScreen(services, params); }});
        drainEvents(10);
        // Null if no thread screen was created, which is why the tests verify the result before
        // using it.
        return frame.findChild<ThreadScreen *>();
    }

    // Painting, loading and event delivery feed each other, so one pass may not be enough. Each
    // round repaints at once, waits for the worker threads and delivers their results, until the
    // previews are no longer busy. The limit of 60 rounds turns a load that never ends into a
    // failed check instead of a hang, and the last repaint draws what arrived in the final round.
    void settle(ThreadScreen *screen)
    {
        for (int i = 0; i < 60; ++i) {
            screen->historyView().viewport()->repaint();
            QThreadPool::globalInstance()->waitForDone();
            drainEvents(3);
            if (!screen->attachmentPreviews().busy())
                break;
        }
        screen->historyView().viewport()->repaint();
        drainEvents();
    }

    QString textOf(ThreadScreen *screen, const QString &messageId)
    {
        if (messageId.isEmpty())
            return QStringLiteral("<no message>");
        const auto entry = WidgetTest::entry(screen, QStringLiteral("message-attachment-") + messageId);
        return entry ? entry->text : QStringLiteral("<none>");
    }

private slots:
    void init()
    {
        m_fixture.emplace();
        m_root.emplace();
        // Has to come before anything is stored, so that the objects land in the temporary
        // directory.
        media().setApplicationRootForTests(m_root->path());
        await(F::context().mediaCipher().init());
        m_chat = F::direct(QStringLiteral("ann"), QStringLiteral("Ann"));
    }
    void cleanup()
    {
        drainEvents();
        // media() reaches the storage through the fixture's context, so both overrides are undone
        // before the fixture goes. The directory is removed last, when nothing uses it any more.
        media().setThumbnailExtractor({});
        media().setApplicationRootForTests(std::nullopt);
        m_fixture.reset();
        m_root.reset();
    }

    // Each kind of content, in a narrow and a wide conversation, with and
    // without readability.
    void kinds_data()
    {
        // Every row shows the same seven messages; just the frame width and the readability
        // setting differ.
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("readability");
        QTest::newRow("narrow") << 420 << false;
        QTest::newRow("wide") << 1000 << false;
        QTest::newRow("narrow-readability") << 420 << true;
    }
    void kinds()
    {
        QFETCH(int, width);
        QFETCH(bool, readability);
        if (readability)
            await(F::context().chatReadabilityStore().setEnabled(true));
        // Returns a fixed 640x360 JPEG whatever the file, since the clip stored below is only a
        // header with filler and has no frame to extract.
        media().setThumbnailExtractor([](QString) -> QCoro::Task<QByteArray> { co_return encoded(picture(QSize(640, 360)), "JPEG"); });
        const QString photo = await(media().storeEncryptedBytes(encoded(picture(QSize(800, 600)), "PNG"), QStringLiteral("photo")));
        const QString clip = await(media().storeEncryptedBytes(mp4Head(), QStringLiteral("clip")));
        const ChatMessagePtr image = attachment(m_chat, QStringLiteral("sunset.png"), QStringLiteral("image/png"), 48213, photo,
                                                QStringLiteral("photo"), QStringLiteral("Sunset from the pier"));
        // Has a path, but no file was ever written there. That differs from the pathless message
        // below, whose path is empty.
        const ChatMessagePtr missing = attachment(m_chat, QStringLiteral("lost.png"), QStringLiteral("image/png"), 1200,
                                                  QDir(m_root->path()).filePath(QStringLiteral("nowhere.bin")), QStringLiteral("lost"));
        // The size is 5242880 + 300000 = 5542880 bytes, about 5.3 MiB, and the name is too long
        // for a narrow bubble, so the picture shows how the card copes with both.
        const ChatMessagePtr video = attachment(m_chat, QStringLiteral("A very long name for the holiday video from the beach.mp4"),
                                                QStringLiteral("video/mp4"), 5 * 1024 * 1024 + 300000, clip, QStringLiteral("clip"));
        const ChatMessagePtr bareVideo = attachment(m_chat, QStringLiteral("clip.mp4"), QStringLiteral("video/mp4"), 0,
                                                    QDir(m_root->path()).filePath(QStringLiteral("gone.bin")), QStringLiteral("gone"));
        // Points at the photo's object although its type is PDF: the kind of bubble follows the
        // type in the message, not the stored bytes.
        const ChatMessagePtr file = attachment(m_chat, QStringLiteral("Quarterly report with a long title.pdf"),
                                               QStringLiteral("application/pdf"), 1536, photo, QStringLiteral("doc"));
        const ChatMessagePtr sizeless = attachment(m_chat, QStringLiteral("notes.txt"), QStringLiteral("text/plain"), 0, photo,
                                                   QStringLiteral("notes"));
        const ChatMessagePtr pathless = attachment(m_chat, QStringLiteral("pending.png"), QStringLiteral("image/png"), 99, std::nullopt,
                                                   QStringLiteral("pending"));
        for (const ChatMessagePtr &m : {image, missing, video, bareVideo, file, sizeless, pathless})
            QVERIFY(m);
        QCOMPARE(pathless->attachmentPath(), std::optional<QString>(QString()));

        UiTest::Frame frame(QSize(width, 1600));
        ThreadScreen *screen = open(frame, m_chat);
        QVERIFY(screen);
        settle(screen);

        const QString name = QString::fromLatin1(QTest::currentDataTag()) + QStringLiteral(".png");
        QVERIFY(frame.grab().save(QDir(renderDir()).filePath(QStringLiteral("bubbles-") + name)));

        QCOMPARE(textOf(screen, image->id()), QStringLiteral("View"));
        QCOMPARE(textOf(screen, missing->id()), QStringLiteral("Image unavailable"));
        QCOMPARE(textOf(screen, video->id()), video->attachmentName().value());
        QCOMPARE(textOf(screen, file->id()), QStringLiteral("Quarterly report with a long title.pdf"));
        // Without its file the history draws no attachment content at all.
        QCOMPARE(textOf(screen, pathless->id()), QStringLiteral("<none>"));
        // Dereferences the lookup unchecked, so use it only for messages that have a painted
        // entry, which the pathless one does not.
        const auto entry = [screen](const ChatMessagePtr &m) { return *WidgetTest::entry(screen, QStringLiteral("message-attachment-") + m->id()); };
        // A video whose file is missing can still be tapped; a file card cannot, even though its
        // object exists.
        QVERIFY(entry(image).interactive && entry(video).interactive && entry(bareVideo).interactive);
        QVERIFY(!entry(file).interactive && !entry(sizeless).interactive);
        // Media width by image height; the card under a thumbnail as tall.
        const AttachmentMediaSizes sizes = AttachmentMediaSizes::forWidth(screen->historyView().viewport()->width());
        // The expected sizes come from the width of the history's viewport, not from the frame
        // width in the data row, which may include other parts of the screen.
        QCOMPARE(entry(image).rect.size(), QSize(qRound(sizes.mediaWidth), qRound(sizes.imageHeight)));
        QCOMPARE(entry(video).rect.width(), qRound(sizes.mediaWidth));
        QVERIFY(entry(video).rect.height() > qRound(sizes.thumbnailHeight));
        // A file card is shorter than any media.
        QVERIFY(entry(sizeless).rect.height() < entry(file).rect.height() || entry(sizeless).rect.height() <= 60);

        // One preview per image shown, one still per video: nothing for
        // cards.
        QCOMPARE(screen->attachmentPreviews().previewEntries(), 2);
        // A failed load takes up an entry as well: the previews are the photo and the lost image,
        // the stills those of the video and of the one whose file is gone. The pathless image has
        // none.
        QCOMPARE(screen->attachmentPreviews().thumbnailEntries(), 2);
    }

    // Images of the same id, path and type are decrypted once; one that
    // failed loads again once the screen was pointed at another chat, and
    // when the removed media of the chat change.
    void cachesFollowTheChat()
    {
        const QString photo = await(media().storeEncryptedBytes(encoded(picture(QSize(300, 200)), "PNG"), QStringLiteral("p1")));
        const ChatMessagePtr first = attachment(m_chat, QStringLiteral("a.png"), QStringLiteral("image/png"), 10, photo, QStringLiteral("p1"));
        // A second message with the attachment id, path and type of the first; only the message id
        // differs, so both should share one cache entry.
        const ChatMessagePtr second = attachment(m_chat, QStringLiteral("a.png"), QStringLiteral("image/png"), 10, photo, QStringLiteral("p1"));
        // The path at which "p2" will be stored, worked out before the object exists, so the first
        // load of this image has to fail.
        const QString laterPath = media().openLayout().encryptedObjectFile(QStringLiteral("p2"));
        const ChatMessagePtr later = attachment(m_chat, QStringLiteral("b.png"), QStringLiteral("image/png"), 10, laterPath,
                                                QStringLiteral("p2"));
        const QString other = F::direct(QStringLiteral("bob"), QStringLiteral("Bob"));

        UiTest::Frame frame(QSize(420, 1200));
        ThreadScreen *screen = open(frame, m_chat);
        QVERIFY(screen);
        settle(screen);
        QCOMPARE(textOf(screen, first->id()), QStringLiteral("View"));
        QCOMPARE(textOf(screen, second->id()), QStringLiteral("View"));
        QCOMPARE(textOf(screen, later->id()), QStringLiteral("Image unavailable"));
        // Three images but two entries: one shared by both "p1" messages and one for the failed
        // "p2".
        QCOMPARE(screen->attachmentPreviews().previewEntries(), 2);

        // The object arrives; the failed load stays until the chat changes.
        await(media().storeEncryptedBytes(encoded(picture(QSize(200, 300)), "PNG"), QStringLiteral("p2")));
        // Repaints with the object now in place; the remembered failure must not be retried by
        // painting alone.
        settle(screen);
        QCOMPARE(textOf(screen, later->id()), QStringLiteral("Image unavailable"));
        ThreadScreenParams params = screen->params();
        params.chatId = other;
        screen->setParams(params);
        drainEvents();
        // Switching to a chat without attachments leaves the cache empty, so the failure is
        // forgotten along with the good preview.
        QCOMPARE(screen->attachmentPreviews().previewEntries(), 0);
        params.chatId = m_chat;
        screen->setParams(params);
        // Back in the first chat the images are loaded afresh, and this time "p2" is found.
        settle(screen);
        QCOMPARE(textOf(screen, later->id()), QStringLiteral("View"));

        // Media removed from the device empties the caches too, and the
        // bubble shows the removed placeholder.
        m_steps.clear();
        await(F::context().messageStore().replaceMessage(
            std::make_shared<const ChatMessage>(first->copyWith(ChatMessage::Changes{.localMediaRemoved = true}))));
        drainEvents();
        // The step list was emptied just before the message was replaced, so this reset cannot be
        // left over from the chat switches above.
        QVERIFY(m_steps.contains(QStringLiteral("resetPreviewCaches")));
        settle(screen);
        QCOMPARE(textOf(screen, first->id()), QStringLiteral("<none>"));
        QVERIFY(WidgetTest::entry(screen, QStringLiteral("message-removed-") + first->id()));
        // Asking the screen directly for the bytes gives nothing either, so the removal holds for
        // the read itself and not just for the painted bubble.
        QVERIFY(!TestSupport::await(screen->readAttachmentPreviewBytes(screen->historyModel().messageAt(
            screen->historyModel().loadedRowOf(first->id())))));
    }

    // A tap on an image or a video opens the preview card named after the
    // message; a file card, an image without a file and removed media open
    // nothing.
    void tapsOpenThePreview()
    {
        const QString photo = await(media().storeEncryptedBytes(encoded(picture(QSize(300, 200)), "PNG"), QStringLiteral("p1")));
        const ChatMessagePtr image = attachment(m_chat, QStringLiteral("a.png"), QStringLiteral("image/png"), 10, photo, QStringLiteral("p1"));
        const ChatMessagePtr file = attachment(m_chat, QStringLiteral("f.pdf"), QStringLiteral("application/pdf"), 10, photo,
                                               QStringLiteral("f1"));
        const ChatMessagePtr pathless = attachment(m_chat, QStringLiteral("p.png"), QStringLiteral("image/png"), 10, std::nullopt,
                                                   QStringLiteral("p3"));
        UiTest::Frame frame(QSize(1280, 900));
        ThreadScreen *screen = open(frame, m_chat);
        QVERIFY(screen);
        settle(screen);
        DesktopOverlayCardPresenter *presenter = frame.presenter();

        // The file card is painted and can be hit, so what counts here is that the tap opens
        // nothing, as checked below.
        QVERIFY(WidgetTest::tap(screen, QStringLiteral("message-attachment-") + file->id()));
        // An image without a path is not painted as an attachment and offers nothing to tap, so
        // the opening method is called directly.
        await(screen->openAttachmentPreview(pathless));
        drainEvents(5);
        // Checked before the image is tapped, while any card found could only come from the two
        // attempts above.
        QVERIFY(!presenter->hasActiveCard());
        QVERIFY(!frame.findChild<AttachmentPreviewScreen *>());

        QVERIFY(WidgetTest::tap(screen, QStringLiteral("message-attachment-") + image->id()));
        drainEvents(10);
        // The card's name ends in the message id, not the attachment id, so it identifies the very
        // bubble that was tapped.
        QCOMPARE(presenter->activeCardName(), std::optional<QString>(QStringLiteral("/attachment-preview/") + image->id()));
        auto *preview = frame.findChild<AttachmentPreviewScreen *>();
        QVERIFY(preview);
        QVERIFY(preview->width() <= AttachmentPreviewScreen::kCardWidth);
        // The card opens before its picture is ready, so this keeps processing events until the
        // image view appears or QtTest's timeout runs out.
        QTRY_VERIFY(preview->imageView());
        QCOMPARE(preview->titleText(), QStringLiteral("a.png"));
        drainEvents(5);
        QVERIFY(frame.grab().save(QDir(renderDir()).filePath(QStringLiteral("preview-card-image.png"))));
    }
};

QTEST_MAIN(TstAttachmentBubbles)
#include "tst_attachment_bubbles.moc"
