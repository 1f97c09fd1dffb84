/*
 * Answers painting code at once with whatever is ready: a frame request finds or starts a shared
 * load of the bytes, then finds or starts a decode off the event loop. Loads and decodes are
 * counted in m_running, which keeps a timer emitting changed() for the spinner, and the end of one
 * emits changed() so that the painter asks again. m_generation marks the period between two resets
 * in which work began, so late work neither fills the new caches nor upsets the new count.
 */
#include "screens/conversation/attachment_previews.h"

#include "core/async/async.h"
#include "core/async/off_loop.h"
#include "core/async/task_scope.h"
#include "core/errors.h"
#include "state/media_storage.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QPointer>
#include <algorithm>

namespace {

// Each tick emits changed(), so the bubbles are asked to repaint 20 times a second while work is
// under way.
constexpr int kSpinnerTickMs = 50;

// `image` scaled to fit inside `box`, or to cover it and cut to it.
QImage fitted(const QImage &image, QSize box, bool cover)
{
    if (image.isNull() || box.isEmpty())
        return QImage();
    // For a 4000x3000 picture and a 400x400 box, fitting gives 400x300 and covering gives 533x400.
    const QSize size = image.size().scaled(box, cover ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
    // A very flat picture can round to nothing: 3000x2 fitted into 100x100 gives a height of 0,
    // which is raised to 1 so that the result is not null.
    QImage scaled = image.scaled(size.expandedTo(QSize(1, 1)), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (!cover)
        return scaled;
    // Cuts from the middle: 533 wide for a box of 400 starts at 66. The intersection keeps the
    // copy from adding blank pixels beyond the picture.
    const QRect cut(QPoint((scaled.width() - box.width()) / 2, (scaled.height() - box.height()) / 2), box);
    return scaled.copy(cut.intersected(scaled.rect()));
}

// Decodes the bytes straight to about the size they are drawn at (when the
// picture is not turned on its side, the reader scales while it decodes).
QImage decodeFrame(QByteArray bytes, QSize box, bool cover)
{
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize stored = reader.size();
    // This bit is set in each of the quarter-turn orientations. The stored width and height change
    // places in those, so a size worked out from them would not suit the box.
    const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
    if (stored.isValid() && !turned && reader.supportsOption(QImageIOHandler::ScaledSize)) {
        const QSize wanted = stored.scaled(box, cover ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
        // Scales in the reader only when both sides shrink; enlarging is left to fitted(), which
        // also cuts a covering picture and scales a turned one.
        if (wanted.width() < stored.width() && wanted.height() < stored.height())
            reader.setScaledSize(wanted.expandedTo(QSize(1, 1)));
    }
    const QImage image = reader.read();
    QImage out = fitted(image, box, cover);
    // Converts to formats that Qt paints without a further conversion, so that cost falls here and
    // not on the event loop while painting.
    if (!out.isNull() && out.format() != QImage::Format_ARGB32_Premultiplied && out.format() != QImage::Format_RGB32)
        out = out.convertToFormat(out.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    return out;
}

// Completes the future on success, failure and cancellation alike, so those waiting for it are not
// left hanging.
QCoro::Task<void> runLoad(QPointer<AttachmentPreviews> self, TaskScope *scope, quint64 generation,
                          AttachmentPreviews::Load load, QString path, QString attachmentId, QString mime, qint64 timeoutMs,
                          Completer<AttachmentPreviews::Bytes> done, std::function<void(quint64)> ended)
{
    AttachmentPreviews::Bytes bytes;
    try {
        bytes = co_await scope->interruptible(Async::withDeadline(load(path, attachmentId, mime), timeoutMs,
                                                                  QStringLiteral("Attachment load timed out")));
    } catch (const CancelledError &) {
        done.complete(std::nullopt);
        throw;
    } catch (...) {
        // Missing, unreadable, invalid or late: nothing to show.
        bytes.reset();
    }
    // The future is completed before the end is reported, because that emits changed() and a
    // repaint must then find the bytes done.
    done.complete(std::move(bytes));
    if (self)
        ended(generation);
}

} // namespace

AttachmentPreviews::Loaders AttachmentPreviews::over(MediaStorage &storage)
{
    Loaders loaders;
    loaders.preview = [&storage](QString path, QString attachmentId, QString mime) {
        return storage.readValidatedPreviewBytes(path, attachmentId, mime);
    };
    loaders.thumbnail = [&storage](QString path, QString attachmentId, QString mime) {
        // The store takes the id before the path here, the reverse of the loader's own order.
        return storage.readVideoThumbnailBytes(attachmentId, path, mime);
    };
    return loaders;
}

AttachmentPreviews::AttachmentPreviews(Loaders loaders, TaskScope &scope, QObject *parent)
    : QObject(parent)
    , m_loaders(std::move(loaders))
    , m_scope(scope)
{
    m_spinner.setInterval(kSpinnerTickMs);
    connect(&m_spinner, &QTimer::timeout, this, &AttachmentPreviews::changed);
}

AttachmentPreviews::~AttachmentPreviews() = default;

// The first request for a key starts its load and later ones share the same future. A result of
// none is kept as well, so a failed load is not tried again before reset().
SharedFuture<AttachmentPreviews::Bytes> AttachmentPreviews::cached(QHash<QString, SharedFuture<Bytes>> &cache,
                                                                  const QString &key, const Load &load, const QString &path,
                                                                  const QString &attachmentId, const QString &mime,
                                                                  qint64 timeoutMs)
{
    const auto found = cache.constFind(key);
    if (found != cache.constEnd())
        return *found;
    Completer<Bytes> done;
    // Stored before the load starts, so a request made meanwhile joins it and does not start a
    // second one.
    cache.insert(key, done.future());
    if (!load || m_scope.isCancelled()) {
        done.complete(std::nullopt);
        return done.future();
    }
    // Counted before the start: a load that ended at once would otherwise find the count at 0,
    // leave it there, and the spinner would then never stop.
    workStarted();
    QPointer<AttachmentPreviews> self(this);
    m_scope.start(runLoad(self, &m_scope, m_generation, load, path, attachmentId, mime, timeoutMs, done,
                          [self](quint64 generation) {
                              if (self)
                                  self->workEnded(generation);
                          }),
                  QStringLiteral("attachment load"));
    return done.future();
}

SharedFuture<AttachmentPreviews::Bytes> AttachmentPreviews::previewBytes(const AttachmentContent &content)
{
    // Tested before the cache, so bytes loaded under the same key before the removal are not
    // handed out.
    if (content.kind == AttachmentContent::Kind::RemovedMedia) {
        Completer<Bytes> none;
        none.complete(std::nullopt);
        return none.future();
    }
    return cached(m_previews, content.previewKey(), m_loaders.preview, content.path, content.attachmentId, content.mime,
                  kPreviewTimeoutMs);
}

SharedFuture<AttachmentPreviews::Bytes> AttachmentPreviews::thumbnailBytes(const QString &path, const QString &attachmentId,
                                                                          const QString &mime)
{
    return cached(m_thumbnails, AttachmentContent::thumbnailKey(path, attachmentId, mime), m_loaders.thumbnail,
                  path.trimmed(), attachmentId.trimmed(), mime.trimmed(), kThumbnailTimeoutMs);
}

QCoro::Task<AttachmentPreviews::Bytes> AttachmentPreviews::readPreviewBytes(AttachmentContent content)
{
    // Holds its own copy of the future, so a reset() during the wait does not lose the result.
    SharedFuture<Bytes> bytes = previewBytes(content);
    co_return co_await bytes;
}

AttachmentPreviews::Frame AttachmentPreviews::previewFrame(const AttachmentContent &content, QSize box)
{
    if (content.kind == AttachmentContent::Kind::RemovedMedia)
        return Frame{State::Unavailable, {}};
    // The prefix keeps previews and video stills apart, as both share m_frames and m_decoding.
    return frameFor(QStringLiteral("p\n") + content.previewKey(), previewBytes(content), box, false);
}

AttachmentPreviews::Frame AttachmentPreviews::thumbnailFrame(const AttachmentContent &content, QSize box)
{
    return frameFor(QStringLiteral("t\n") + content.thumbnailKey(), thumbnailBytes(content.path, content.attachmentId, content.mime),
                    box, true);
}

AttachmentPreviews::Frame AttachmentPreviews::frameFor(const QString &frameKey, const SharedFuture<Bytes> &bytes, QSize box,
                                                       bool cover)
{
    if (!bytes.isDone())
        return Frame{State::Loading, {}};
    if (bytes.hasError())
        return Frame{State::Unavailable, {}};
    // Takes the finished result without suspending, which is why the two tests above come first.
    const Bytes value = bytes.await_resume();
    if (!value || value->isEmpty())
        return Frame{State::Unavailable, {}};
    // The lookup also counts as a use in the cache, so frames painted lately are the last to be
    // dropped.
    const FrameEntry *entry = m_frames.object(frameKey);
    // A failure holds for any box size, so bytes that do not decode are not tried again at each
    // repaint.
    if (entry && entry->failed)
        return Frame{State::Unavailable, {}};
    if (entry && entry->target == box)
        return Frame{State::Ready, entry->image};
    // One decode runs per key. If the box grows from 200 to 300 meanwhile, the 200 frame is stored
    // and shown first, and the next request starts the 300 one.
    if (!m_decoding.contains(frameKey))
        startDecode(frameKey, *value, box, cover);
    // The frame of another size stays until the new one is there.
    if (entry && !entry->image.isNull())
        return Frame{State::Ready, entry->image};
    return Frame{State::Loading, {}};
}

void AttachmentPreviews::startDecode(const QString &frameKey, QByteArray bytes, QSize box, bool cover)
{
    m_decoding.insert(frameKey);
    workStarted();
    QPointer<AttachmentPreviews> self(this);
    const quint64 generation = m_generation;
    // The coroutine is a lambda without captures, given its values as arguments: captures would
    // vanish with the temporary lambda while the coroutine is suspended, but arguments live in its
    // frame.
    m_scope.start(
        [](QPointer<AttachmentPreviews> self, QString key, QByteArray bytes, QSize box, bool cover,
           quint64 generation) -> QCoro::Task<void> {
            QImage image;
            try {
                image = co_await Async::offLoop([bytes, box, cover] { return decodeFrame(bytes, box, cover); });
            } catch (const CancelledError &) {
                throw;
            } catch (...) {
                image = QImage();
            }
            if (!self)
                co_return;
            // After a reset() the same key may already be decoding anew, so an older decode must
            // neither clear that mark nor store its image.
            if (generation == self->m_generation) {
                self->m_decoding.remove(key);
                auto *entry = new FrameEntry{image, box, image.isNull()};
                // The cache takes ownership of the entry. Its cost is in KiB, so a 400x300 frame
                // at 4 bytes a pixel costs 468 of the 65536 allowed; a null image costs 1.
                self->m_frames.insert(key, entry, std::max<qsizetype>(1, image.sizeInBytes() / 1024));
            }
            self->workEnded(generation);
        }(self, frameKey, std::move(bytes), box, cover, generation),
        QStringLiteral("attachment decode"));
}

// Judges by the bytes alone: a picture that loads but does not decode is Ready here, though its
// frame is Unavailable.
AttachmentPreviews::State AttachmentPreviews::previewState(const AttachmentContent &content)
{
    const SharedFuture<Bytes> bytes = previewBytes(content);
    if (!bytes.isDone())
        return State::Loading;
    if (bytes.hasError())
        return State::Unavailable;
    const Bytes value = bytes.await_resume();
    return value && !value->isEmpty() ? State::Ready : State::Unavailable;
}

bool AttachmentPreviews::busy() const
{
    return m_running > 0;
}

void AttachmentPreviews::workStarted()
{
    if (m_running++ == 0)
        m_spinner.start();
}

// Work from before a reset() is no longer in the count. With two old loads and one new one under
// way the count is 1, and the old ones ending must leave it at 1. changed() is emitted in either
// case.
void AttachmentPreviews::workEnded(quint64 generation)
{
    if (generation == m_generation && m_running > 0 && --m_running == 0)
        m_spinner.stop();
    Q_EMIT changed();
}

// Cancels nothing: raising the generation is what parts the work under way from the new count and
// caches.
void AttachmentPreviews::reset()
{
    ++m_generation;
    m_previews.clear();
    m_thumbnails.clear();
    m_frames.clear();
    m_decoding.clear();
    m_running = 0;
    m_spinner.stop();
    Q_EMIT changed();
}
