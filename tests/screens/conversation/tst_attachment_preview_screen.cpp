/*
 * Runs the attachment preview screen and the video player against fake services that log each call
 * and return whatever the test has put in the members. A test sets those members first, then
 * builds the screen or player, lets the event loop run and compares the notice, the view and the
 * log. The members are cleared before each test function and each data row, so counts in the log
 * start from zero. Pictures and clips are generated on the spot, and the playback test is skipped
 * where GStreamer or the video backend cannot do its part. Some tests also save a rendering of the
 * widget to a folder.
 */
#include "support/fake_clock.h"
#include "support/test_support.h"

#include "core/errors.h"
#include "models/chat_message.h"
#include "screens/conversation/attachment_preview_screen.h"
#include "screens/conversation/video_attachment_player.h"
#include "screens/conversation/zoomable_image_view.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QMediaPlayer>
#include <QPainter>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <gst/gst.h>

using TestSupport::drainEvents;

namespace {

// Type and path stay optional so that a test can pass an absent value as well as a blank one.
ChatMessagePtr message(const QString &name, const std::optional<QString> &mime, const std::optional<QString> &path)
{
    ChatMessage::Fields f;
    f.id = QStringLiteral("m1");
    f.chatId = QStringLiteral("c1");
    f.senderId = QStringLiteral("ann");
    f.type = QStringLiteral("attachment");
    f.attachmentId = QStringLiteral("att");
    f.attachmentName = name;
    f.attachmentMime = mime;
    f.attachmentPath = path;
    f.createdAt = Timestamp::fromMillis(1700000000000, true);
    return std::make_shared<const ChatMessage>(f);
}

QByteArray png(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    // A new QImage has undefined pixels, so the whole area is filled before the second colour goes
    // over the top left quarter, 600 × 400 for a 1200 × 800 picture.
    painter.fillRect(image.rect(), QColor(0x3a, 0x6e, 0xa5));
    painter.fillRect(QRect(QPoint(0, 0), size / 2), QColor(0xf2, 0xa6, 0x5a));
    // Painting has to be finished before the image is encoded below.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A one-second WebM clip made with GStreamer, or nothing where it cannot.
bool makeClip(const QString &path)
{
    // Unlike gst_init, this call reports a failure instead of ending the program, so the caller
    // can skip its test.
    if (!gst_init_check(nullptr, nullptr, nullptr))
        return false;
    GError *error = nullptr;
    // 30 frames at 30 per second make the one second that the playback test later expects as 0:01.
    // The source ends the stream by itself after the last frame. The sink gets its location
    // separately, so the path needs no quoting inside the pipeline text.
    GstElement *pipeline = gst_parse_launch("videotestsrc num-buffers=30 ! video/x-raw,width=320,height=180,framerate=30/1 ! "
                                            "vp8enc deadline=1 ! webmmux ! filesink name=sink",
                                            &error);
    // The parser can set an error and still return a partly built pipeline, so both have to be
    // released.
    if (error) {
        g_error_free(error);
        if (pipeline)
            gst_object_unref(pipeline);
        return false;
    }
    // The lookup returns a reference of its own, which is dropped once the location is set; the
    // pipeline goes on holding the sink.
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    g_object_set(sink, "location", path.toLocal8Bit().constData(), nullptr);
    gst_object_unref(sink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipeline);
    // Blocks for at most 30 seconds and yields null on a timeout, which is why done is tested
    // before each use. Only the end of the stream counts as success.
    GstMessage *done = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ok = done && GST_MESSAGE_TYPE(done) == GST_MESSAGE_EOS;
    if (done)
        gst_message_unref(done);
    gst_object_unref(bus);
    // An element must be back in the NULL state before its last reference goes. This also closes
    // the output file, so the caller can open it as soon as the function returns.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ok;
}

// The environment variable replaces the default folder under the current directory. An existing
// folder is accepted and missing parents are created.
QString renderDir()
{
    const QString dir = qEnvironmentVariable("OSKEL_RENDER_DIR", QDir::current().filePath(QStringLiteral("attachment_render")));
    QDir().mkpath(dir);
    return dir;
}

} // namespace

// The attachment preview: its notices, the image load (fresh, bounded in
// time, zoomable up to 4 times) and the video player's preparation, with
// the temporary file deleted whenever the player goes or fails.
class TstAttachmentPreviewScreen : public QObject
{
    Q_OBJECT

    // The fakes' log: "read", "materialize", "delete <path>".
    QStringList m_log;
    // While this is set, materializing waits for the test to complete it; otherwise m_materialized
    // is returned without waiting.
    std::optional<Completer<std::optional<QString>>> m_materializeGate;
    // Left empty, this plays the part of a file that could not be prepared.
    std::optional<QString> m_materialized;
    std::optional<QByteArray> m_bytes;
    bool m_readHangs = false;

    AttachmentPreviewServices services()
    {
        AttachmentPreviewServices s;
        s.readPreviewBytes = [this](QString, QString, QString) -> QCoro::Task<std::optional<QByteArray>> {
            m_log << QStringLiteral("read");
            // Nothing else holds this completer, so nobody can complete it and the read stays
            // pending for as long as the test lasts.
            if (m_readHangs)
                co_await Completer<void>().future();
            // Returns a copy, so the same bytes are there for the next read when a test opens the
            // screen twice.
            co_return std::optional<QByteArray>(m_bytes);
        };
        s.materializeTempFile = [this](QString, QString, QString) -> QCoro::Task<std::optional<QString>> {
            m_log << QStringLiteral("materialize");
            // The captures of a coroutine lambda live in the lambda, not in the coroutine's frame.
            // The future is fetched before the wait and nothing captured is read afterwards, so
            // the wait can end even if the lambda went away with the player.
            if (m_materializeGate)
                co_return co_await m_materializeGate->future();
            co_return std::optional<QString>(m_materialized);
        };
        s.deletePreview = [this](QString, QString path) -> QCoro::Task<void> {
            // The call is logged before the file is touched, so a path with no file behind it, as
            // in closedWhilePreparing(), still shows up in the log.
            m_log << QStringLiteral("delete ") + path;
            QFile::remove(path);
            co_return;
        };
        return s;
    }

private slots:
    // Qt Test calls this before each test function and each data row. A gate or a log entry left
    // from an earlier test would otherwise stall the next video or upset its counts.
    void init()
    {
        m_log.clear();
        m_materializeGate.reset();
        m_materialized.reset();
        m_bytes.reset();
        m_readHangs = false;
    }

    void notices_data()
    {
        QTest::addColumn<std::optional<QString>>("mime");
        QTest::addColumn<std::optional<QString>>("path");
        QTest::addColumn<QString>("notice");
        const std::optional<QString> stored = QStringLiteral("/objects/a.bin");
        QTest::newRow("no stored file") << std::optional<QString>(QStringLiteral("image/png")) << std::optional<QString>()
                                        << QStringLiteral("Attachment unavailable.");
        QTest::newRow("blank stored file") << std::optional<QString>(QStringLiteral("video/mp4"))
                                           << std::optional<QString>(QStringLiteral("  ")) << QStringLiteral("Attachment unavailable.");
        QTest::newRow("pdf") << std::optional<QString>(QStringLiteral("application/pdf")) << stored
                             << QStringLiteral("Preview not available for this file type.");
        QTest::newRow("no type") << std::optional<QString>() << stored << QStringLiteral("Preview not available for this file type.");
        // init() has emptied m_bytes, so the read succeeds but brings nothing, and that must end
        // in a notice too.
        QTest::newRow("image without bytes") << std::optional<QString>(QStringLiteral("image/png")) << stored
                                             << QStringLiteral("Image unavailable.");
    }
    void notices()
    {
        QFETCH(std::optional<QString>, mime);
        QFETCH(std::optional<QString>, path);
        QFETCH(QString, notice);
        AttachmentPreviewScreen screen(message(QStringLiteral("a.bin"), mime, path), services());
        screen.resize(760, 600);
        screen.show();
        // Polled, because the image row gets its notice only after the asynchronous read has
        // returned.
        QTRY_COMPARE(screen.noticeText(), notice);
        QVERIFY(!screen.imageView());
        QVERIFY(!screen.videoPlayer());
        // Neither an image nor a video with a blank path may ask for a temporary file.
        QCOMPARE(m_log.contains(QStringLiteral("materialize")), false);
    }

    // The image is read each time the screen is made (no cache), shown
    // fitted, and zooms from 1 to 4 times at most.
    void imageZooms()
    {
        // Larger than the 760 × 620 window, so the picture has to be scaled down to fit.
        m_bytes = png(QSize(1200, 800));
        const ChatMessagePtr m = message(QStringLiteral("A long name of a holiday photo that does not fit the title.png"),
                                         QStringLiteral("image/png"), QStringLiteral("/objects/a.bin"));
        // The first round covers zooming and panning. The second opens the same message again to
        // prove a second read, then saves the unzoomed picture and stops.
        for (int round = 1; round <= 2; ++round) {
            AttachmentPreviewScreen screen(m, services());
            screen.resize(760, 620);
            screen.show();
            QVERIFY(screen.isLoading());
            QTRY_VERIFY(screen.imageView());
            // The log is not cleared between rounds, so it must hold one read and then two; a
            // cached image would leave it at one.
            QCOMPARE(m_log.count(QStringLiteral("read")), round);
            ZoomableImageView *view = screen.imageView();
            QTRY_VERIFY(view->isVisible());
            // The layout has to settle first, because this rectangle is the reference for all the
            // later size checks.
            drainEvents();
            const QRectF fitted = view->imageRect();
            QVERIFY(fitted.width() <= view->width() + 0.5 && fitted.height() <= view->height() + 0.5);
            if (round == 2) {
                QVERIFY(screen.grab().save(QDir(renderDir()).filePath(QStringLiteral("preview-image.png"))));
                break;
            }
            const QPoint centre = view->rect().center();
            for (int i = 0; i < 20; ++i) {
                // 120 is one notch of an ordinary mouse wheel. Twenty of them overshoot the limit,
                // so the test pins the maximum and not the size of a step.
                QWheelEvent wheel(centre, view->mapToGlobal(centre), {}, QPoint(0, 120), Qt::NoButton, {}, Qt::NoScrollPhase, false);
                QCoreApplication::sendEvent(view, &wheel);
            }
            QCOMPARE(view->zoom(), ZoomableImageView::kMaxZoom);
            // Uses the literal 4 and not the constant, so changing kMaxZoom alone makes this fail.
            QVERIFY(qAbs(view->imageRect().width() - 4 * fitted.width()) < 1);
            // Dragging pans, never past the picture's edge.
            QTest::mousePress(view, Qt::LeftButton, {}, centre);
            // A move event names no button of its own and reports the held one in its buttons. The
            // 5000 pixels go far past the edge, so the picture must stop with its left side at 0.
            QMouseEvent move(QEvent::MouseMove, QPointF(centre + QPoint(5000, 0)), view->mapToGlobal(QPointF(centre + QPoint(5000, 0))),
                             Qt::NoButton, Qt::LeftButton, {});
            QCoreApplication::sendEvent(view, &move);
            QVERIFY(qAbs(view->imageRect().left()) < 1);
            for (int i = 0; i < 20; ++i) {
                QWheelEvent wheel(centre, view->mapToGlobal(centre), {}, QPoint(0, -120), Qt::NoButton, {}, Qt::NoScrollPhase, false);
                QCoreApplication::sendEvent(view, &wheel);
            }
            // Zooming right out has to undo the pan as well, or the rectangle would not match the
            // fitted one.
            QCOMPARE(view->zoom(), 1.0);
            QCOMPARE(view->imageRect(), fitted);
        }
    }

    // An image read that takes longer than 12 s shows as unavailable.
    void imageTimesOut()
    {
        // Set up before the screen, so that the time limit follows advance() and the test does not
        // wait 12 real seconds.
        FakeClock clock;
        m_readHangs = true;
        AttachmentPreviewScreen screen(message(QStringLiteral("a.png"), QStringLiteral("image/png"), QStringLiteral("/o/a")), services());
        screen.show();
        // Lets the load start before time moves, so that the whole 12000 ms are counted: still
        // loading after 11999, given up one millisecond later.
        drainEvents();
        clock.advance(11999);
        drainEvents();
        QVERIFY(screen.isLoading());
        clock.advance(1);
        QTRY_COMPARE(screen.noticeText(), QStringLiteral("Image unavailable."));
    }

    void videoFailures_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("materializes");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("deleted");
        QTest::newRow("no stored file") << QString() << false << QByteArray() << QStringLiteral("Video unavailable.") << false;
        QTest::newRow("not decrypted") << QStringLiteral("/o/v") << false << QByteArray() << QStringLiteral("Could not prepare this video.")
                                       << false;
        // 4096 letters x are no video, yet the file was prepared. This is the one row where a file
        // exists and has to be deleted after the failure.
        QTest::newRow("cannot play") << QStringLiteral("/o/v") << true << QByteArray(4096, 'x')
                                     << QStringLiteral("This video could not be played.") << true;
    }
    void videoFailures()
    {
        QFETCH(QString, path);
        QFETCH(bool, materializes);
        QFETCH(QByteArray, content);
        QFETCH(QString, error);
        QFETCH(bool, deleted);
        QTemporaryDir dir;
        if (materializes) {
            const QString file = dir.filePath(QStringLiteral("preview.mp4"));
            QFile out(file);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(content);
            // Closing writes out the buffered content before the player opens the file.
            out.close();
            m_materialized = file;
        }
        // The table holds plain strings, so an empty path is turned into an absent one here.
        const ChatMessagePtr m = message(QStringLiteral("clip.mp4"), QStringLiteral("video/mp4"),
                                         path.isEmpty() ? std::nullopt : std::optional<QString>(path));
        VideoAttachmentPlayer player(AttachmentContent::of(*m, false), services());
        player.resize(640, 480);
        player.show();
        // Allows far more than the usual wait, since the real media backend needs time to reject
        // the file.
        QTRY_VERIFY_WITH_TIMEOUT(!player.isLoading(), 15000);
        QCOMPARE(player.errorText(), error);
        // After a failure neither the media player nor the path may be left, so a later close has
        // no file to delete again.
        QVERIFY(!player.player());
        QVERIFY(!player.previewPath());
        QCOMPARE(m_log.contains(QStringLiteral("delete ") + m_materialized.value_or(QString())), deleted);
        if (deleted)
            QVERIFY(!QFile::exists(*m_materialized));
        if (materializes)
            QVERIFY(player.grab().save(QDir(renderDir()).filePath(QStringLiteral("video-cannot-play.png"))));
    }

    // Closed while the file is still being decrypted: the file is deleted
    // as soon as it is there.
    void closedWhilePreparing()
    {
        m_materializeGate.emplace();
        // Held by a pointer so that it can be destroyed in the middle of the test. It is not
        // shown, so preparation has to start without that.
        auto player = std::make_unique<VideoAttachmentPlayer>(
            AttachmentContent::of(*message(QStringLiteral("clip.mp4"), QStringLiteral("video/mp4"), QStringLiteral("/o/v")), false),
            services());
        drainEvents();
        QCOMPARE(m_log, QStringList{QStringLiteral("materialize")});
        player.reset();
        drainEvents();
        // No path is known yet, so closing alone can delete nothing.
        QCOMPARE(m_log.size(), 1);
        // The answer arrives after the player has gone, so the code that then deletes the file
        // must not rely on the player still existing.
        m_materializeGate->complete(QStringLiteral("/tmp/previews/v.mp4"));
        QTRY_COMPARE(m_log, (QStringList{QStringLiteral("materialize"), QStringLiteral("delete /tmp/previews/v.mp4")}));
    }

    // A real clip plays: the player is kept with its file, the time row
    // reads position / duration, a tap on the video pauses, and removing the
    // player deletes the file.
    void playsAClip()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("clip.webm"));
        // A skip ends the test here without counting as a failure.
        if (!makeClip(file))
            QSKIP("GStreamer cannot encode a WebM clip here");
        m_materialized = file;
        auto player = std::make_unique<VideoAttachmentPlayer>(
            AttachmentContent::of(*message(QStringLiteral("clip.webm"), QStringLiteral("video/webm"), QStringLiteral("/o/v")), false),
            services());
        player->resize(640, 480);
        player->show();
        // No play call comes before this or before the end of the clip is awaited, so playback has
        // to start by itself.
        QTRY_VERIFY_WITH_TIMEOUT(!player->isLoading(), 15000);
        if (!player->player())
            QSKIP("No working video backend here");
        QCOMPARE(player->errorText(), QString());
        QCOMPARE(player->previewPath(), std::optional<QString>(file));
        QTRY_VERIFY_WITH_TIMEOUT(player->player()->duration() > 0, 10000);
        // Only the duration is compared, because the position is still moving.
        QVERIFY(player->timeText().endsWith(QStringLiteral(" / 0:01")));
        // Waiting for the end gives the seek a fixed starting point, away from the middle that it
        // should reach.
        QTRY_COMPARE_WITH_TIMEOUT(player->player()->mediaStatus(), QMediaPlayer::EndOfMedia, 10000);
        QVERIFY(player->grab().save(QDir(renderDir()).filePath(QStringLiteral("video-player.png"))));
        // A tap on the progress bar seeks there.
        QWidget *progress = player->findChild<QWidget *>(QStringLiteral("video-progress"));
        QVERIFY(progress);
        QTest::mouseClick(progress, Qt::LeftButton, {}, QPoint(progress->width() / 2, progress->height() / 2));
        const qint64 half = player->player()->duration() / 2;
        // For a clip of 1000 ms the target is 500 and the position must lie between 300 and 700,
        // which leaves room for an inexact seek.
        QTRY_VERIFY(qAbs(player->player()->position() - half) < player->player()->duration() / 5);
        // The clip had ended, so the first toggle starts it again. The second has to follow while
        // the remaining half is still playing.
        player->togglePlayback();
        QTRY_COMPARE(player->player()->playbackState(), QMediaPlayer::PlayingState);
        player->togglePlayback();
        QCOMPARE(player->player()->playbackState(), QMediaPlayer::PausedState);
        player.reset();
        // Deletion is asynchronous and therefore polled. The temporary folder still exists at this
        // point, so the file's absence is the player's doing and not the folder's cleanup.
        QTRY_VERIFY(m_log.contains(QStringLiteral("delete ") + file));
        QVERIFY(!QFile::exists(file));
    }
};

// Widgets are shown and grabbed here, so this main, unlike a guiless one, sets up a full
// application.
QTEST_MAIN(TstAttachmentPreviewScreen)
#include "tst_attachment_preview_screen.moc"
