/*
 * Checks that an attachment's bytes are fetched once per key and turned into frames of the asked
 * size, with time, loads and decodes all under the test's control. Requests go through the
 * previews object to a loader that counts the call, parks a gate under a text key and waits; the
 * test looks the gate up by that key and completes it with bytes or an error. Draining the event
 * loop then carries the answer back to the cache and its waiters. Frames need a further step,
 * since decoding runs on the global thread pool and has to be waited for separately. The clock,
 * scope, loads and previews are built anew for each test and taken down in a fixed order.
 */
#include "support/fake_clock.h"
#include "support/test_support.h"

#include "core/async/task_scope.h"
#include "core/errors.h"
#include "models/chat_message.h"
#include "screens/conversation/attachment_previews.h"

#include <QBuffer>
#include <QImage>
#include <QThreadPool>
#include <QtTest>

using TestSupport::drainEvents;

namespace {

// A load the test answers by hand, counted per key.
struct GatedLoads
{
    // Keys read "preview:/o/1|att|image/png": the loader's name, then path, id and type as the
    // loader received them. Tests spell these out by hand, so a change of format must be made in
    // both places.
    QHash<QString, int> calls;
    // Holds the latest gate for a key. A second load of the same key replaces the entry, while its
    // count goes on rising.
    QHash<QString, Completer<AttachmentPreviews::Bytes>> pending;

    // The returned loader keeps this object's address and the bare pointer, so the object must
    // stay in place while loads can start, and the name should be a string literal.
    AttachmentPreviews::Load load(const char *which)
    {
        return [this, which](QString path, QString id, QString mime) -> QCoro::Task<AttachmentPreviews::Bytes> {
            const QString key = QLatin1String(which) + QLatin1Char(':') + path + QLatin1Char('|') + id + QLatin1Char('|') + mime;
            ++calls[key];
            Completer<AttachmentPreviews::Bytes> gate;
            // Stored before the wait below; otherwise the test would find no gate to complete
            // while the load is suspended.
            pending.insert(key, gate);
            co_return co_await gate.future();
        };
    }
    // Counts calls, not keys: one key loaded again after a reset gives 2.
    int total() const
    {
        int n = 0;
        for (const int c : calls)
            n += c;
        return n;
    }
};

AttachmentContent content(const QString &messageId, const QString &attachmentId, const QString &path, const QString &mime)
{
    ChatMessage::Fields f;
    f.id = messageId;
    f.chatId = QStringLiteral("c1");
    f.type = QStringLiteral("attachment");
    f.attachmentId = attachmentId;
    f.attachmentPath = path;
    f.attachmentMime = mime;
    f.createdAt = Timestamp::fromMillis(1700000000000, true);
    return AttachmentContent::of(ChatMessage(f), false);
}

// A single colour in a lossless format, so a pixel of the decoded frame can be compared exactly.
QByteArray png(QSize size, QColor color)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

// The conversation's preview and thumbnail caches: one load per key, kept
// also when it gave nothing, emptied by reset; bounded in time; decoded
// frames drawn at their size, the previous one kept while another decodes.
class TstAttachmentPreviews : public QObject
{
    Q_OBJECT

    std::optional<FakeClock> m_clock;
    std::optional<TaskScope> m_scope;
    std::optional<GatedLoads> m_loads;
    std::unique_ptr<AttachmentPreviews> m_previews;

    // Waiting for the pool finishes the decoding work, and draining events lets its results arrive
    // on this thread; both are repeated while anything is busy. An unanswered load also counts as
    // busy, so answer loads first. The limit of 20 rounds turns a stuck decode into a failed check
    // instead of a hang.
    void settleDecodes()
    {
        for (int i = 0; i < 20 && m_previews->busy(); ++i) {
            QThreadPool::globalInstance()->waitForDone();
            drainEvents();
        }
    }

private slots:
    void init()
    {
        m_clock.emplace();
        m_scope.emplace(QStringLiteral("test"));
        m_loads.emplace();
        // The loaders point into m_loads and the previews are given the scope, so both must exist
        // by now.
        m_previews = std::make_unique<AttachmentPreviews>(
            AttachmentPreviews::Loaders{m_loads->load("preview"), m_loads->load("thumbnail")}, *m_scope);
    }
    void cleanup()
    {
        // The previews go before the scope they were given. Events are drained while the gates and
        // the clock still exist, so that work ending late can still reach them.
        m_previews.reset();
        m_scope.reset();
        drainEvents();
        m_loads.reset();
        m_clock.reset();
    }

    // Two bubbles of the same id, path and type share one load; any other
    // part of the key makes another; the thumbnail cache is apart.
    void oneLoadPerKey()
    {
        const AttachmentContent a = content(QStringLiteral("m1"), QStringLiteral("att"), QStringLiteral("/o/1"), QStringLiteral("image/png"));
        // Differs from the first in its message id, which is no part of the key, and in outer
        // spaces, which are trimmed from id and path.
        const AttachmentContent same = content(QStringLiteral("m2"), QStringLiteral(" att "), QStringLiteral("/o/1 "), QStringLiteral("image/png"));
        const AttachmentContent otherType = content(QStringLiteral("m3"), QStringLiteral("att"), QStringLiteral("/o/1"), QStringLiteral("image/jpeg"));
        // Both are asked for before any answer, so the second has to join a load still under way.
        auto first = m_previews->previewBytes(a);
        auto second = m_previews->previewBytes(same);
        QCOMPARE(m_loads->total(), 1);
        m_previews->previewBytes(otherType);
        QCOMPARE(m_loads->total(), 2);
        m_previews->thumbnailBytes(QStringLiteral("/o/1"), QStringLiteral("att"), QStringLiteral("image/png"));
        QCOMPARE(m_loads->total(), 3);
        QCOMPARE(m_previews->previewEntries(), 2);
        QCOMPARE(m_previews->thumbnailEntries(), 1);

        // One completion must finish both requests.
        m_loads->pending.value(QStringLiteral("preview:/o/1|att|image/png")).complete(QByteArray("bytes"));
        drainEvents();
        QVERIFY(first.isDone() && second.isDone());
        QCOMPARE(*TestSupport::await(m_previews->readPreviewBytes(same)), QByteArray("bytes"));
        QCOMPARE(m_loads->total(), 3);
    }

    // A load that failed stays failed until reset; after a reset the same
    // key loads again.
    void failureStaysUntilReset()
    {
        const AttachmentContent a = content(QStringLiteral("m1"), QStringLiteral("att"), QStringLiteral("/o/1"), QStringLiteral("image/png"));
        m_previews->previewBytes(a);
        m_loads->pending.value(QStringLiteral("preview:/o/1|att|image/png")).completeError(std::make_exception_ptr(StateError("gone")));
        drainEvents();
        QCOMPARE(m_previews->previewState(a), AttachmentPreviews::State::Unavailable);
        QCOMPARE(m_previews->previewFrame(a, QSize(100, 100)).state, AttachmentPreviews::State::Unavailable);
        QCOMPARE(m_loads->total(), 1);

        // Set up after the failure, so that only the signal from reset is counted.
        QSignalSpy changed(m_previews.get(), &AttachmentPreviews::changed);
        m_previews->reset();
        QCOMPARE(changed.size(), 1);
        QCOMPARE(m_previews->previewEntries(), 0);
        // Asking for the state of an unknown key starts its load, hence Loading here and a total
        // of 2 below.
        QCOMPARE(m_previews->previewState(a), AttachmentPreviews::State::Loading);
        QCOMPARE(m_loads->total(), 2);
    }

    // Removed media gives none at once, loads nothing and is not cached.
    void removedMediaGivesNone()
    {
        AttachmentContent a = content(QStringLiteral("m1"), QStringLiteral("att"), QStringLiteral("/o/1"), QStringLiteral("image/png"));
        // Path, id and type stay filled in, so the refusal comes from the kind alone.
        a.kind = AttachmentContent::Kind::RemovedMedia;
        const auto bytes = m_previews->previewBytes(a);
        QVERIFY(bytes.isDone());
        QVERIFY(!TestSupport::await(m_previews->readPreviewBytes(a)));
        QCOMPARE(m_loads->total(), 0);
        QCOMPARE(m_previews->previewEntries(), 0);
    }

    // A preview gives up after 12 s and a thumbnail after 10 s; the late
    // answer changes nothing.
    void loadsAreBounded()
    {
        const AttachmentContent image = content(QStringLiteral("m1"), QStringLiteral("att"), QStringLiteral("/o/1"), QStringLiteral("image/png"));
        const AttachmentContent video = content(QStringLiteral("m2"), QStringLiteral("vid"), QStringLiteral("/o/2"), QStringLiteral("video/mp4"));
        const auto preview = m_previews->previewBytes(image);
        const auto still = m_previews->thumbnailBytes(video.path, video.attachmentId, video.mime);
        QVERIFY(m_previews->busy());
        // One millisecond short of the limit: at 9999 ms the thumbnail still waits, at 10000 it
        // gives none. The preview then needs the 2000 ms between the two limits to reach its own
        // 12000.
        m_clock->advance(AttachmentPreviews::kThumbnailTimeoutMs - 1);
        drainEvents();
        QVERIFY(!still.isDone());
        m_clock->advance(1);
        drainEvents();
        QVERIFY(still.isDone());
        QVERIFY(!still.await_resume());
        QVERIFY(!preview.isDone());
        m_clock->advance(AttachmentPreviews::kPreviewTimeoutMs - AttachmentPreviews::kThumbnailTimeoutMs);
        drainEvents();
        QVERIFY(preview.isDone());
        QVERIFY(!preview.await_resume());
        QVERIFY(!m_previews->busy());
        // The gate outlives the timeout; completing it must neither revive the entry nor start a
        // third load.
        m_loads->pending.value(QStringLiteral("preview:/o/1|att|image/png")).complete(QByteArray("late"));
        drainEvents();
        QCOMPARE(m_previews->previewState(image), AttachmentPreviews::State::Unavailable);
        QCOMPARE(m_loads->total(), 2);
    }

    // An image is fitted into its box, a still covers its own; a frame of
    // another size stays drawn while the new one decodes.
    void framesKeepThePreviousOne()
    {
        const AttachmentContent image = content(QStringLiteral("m1"), QStringLiteral("att"), QStringLiteral("/o/1"), QStringLiteral("image/png"));
        QCOMPARE(m_previews->previewFrame(image, QSize(100, 100)).state, AttachmentPreviews::State::Loading);
        m_loads->pending.value(QStringLiteral("preview:/o/1|att|image/png")).complete(png(QSize(400, 200), Qt::red));
        drainEvents();
        // Bytes are there; the frame decodes off the event loop.
        QCOMPARE(m_previews->previewFrame(image, QSize(100, 100)).state, AttachmentPreviews::State::Loading);
        settleDecodes();
        AttachmentPreviews::Frame frame = m_previews->previewFrame(image, QSize(100, 100));
        QCOMPARE(frame.state, AttachmentPreviews::State::Ready);
        // Fitting 400x200 into 100x100 takes the smaller ratio, 100/400 = 0.25, which gives
        // 100x50.
        QCOMPARE(frame.image.size(), QSize(100, 50));
        QCOMPARE(frame.image.pixelColor(50, 25), QColor(Qt::red));

        // The 60x60 frame is not decoded yet, so the 100x50 one comes back as Ready. After the
        // decode the ratio is 60/400 = 0.15, giving 60x30 from the same single load.
        frame = m_previews->previewFrame(image, QSize(60, 60));
        QCOMPARE(frame.state, AttachmentPreviews::State::Ready);
        QCOMPARE(frame.image.size(), QSize(100, 50));
        settleDecodes();
        QCOMPARE(m_previews->previewFrame(image, QSize(60, 60)).image.size(), QSize(60, 30));
        QCOMPARE(m_loads->total(), 1);

        const AttachmentContent video = content(QStringLiteral("m2"), QStringLiteral("vid"), QStringLiteral("/o/2"), QStringLiteral("video/mp4"));
        QCOMPARE(m_previews->thumbnailFrame(video, QSize(100, 60)).state, AttachmentPreviews::State::Loading);
        m_loads->pending.value(QStringLiteral("thumbnail:/o/2|vid|video/mp4")).complete(png(QSize(400, 200), Qt::blue));
        drainEvents();
        // Asked for again now that the bytes are there, so the decode for this size is under way
        // before it is waited for.
        m_previews->thumbnailFrame(video, QSize(100, 60));
        settleDecodes();
        const AttachmentPreviews::Frame still = m_previews->thumbnailFrame(video, QSize(100, 60));
        QCOMPARE(still.state, AttachmentPreviews::State::Ready);
        // Covering takes the larger ratio, 60/200 = 0.3: the picture would be 120x60, and the
        // frame keeps only the 100 that the box is wide.
        QCOMPARE(still.image.size(), QSize(100, 60));

        // Bytes that are no picture show as unavailable.
        const AttachmentContent broken = content(QStringLiteral("m3"), QStringLiteral("bad"), QStringLiteral("/o/3"), QStringLiteral("image/png"));
        m_previews->previewFrame(broken, QSize(50, 50));
        // The load itself succeeds here; it is the decode that fails.
        m_loads->pending.value(QStringLiteral("preview:/o/3|bad|image/png")).complete(QByteArray("not a picture"));
        drainEvents();
        m_previews->previewFrame(broken, QSize(50, 50));
        settleDecodes();
        QCOMPARE(m_previews->previewFrame(broken, QSize(50, 50)).state, AttachmentPreviews::State::Unavailable);
    }

    // A load under way when the caches are reset reaches its waiters but
    // fills nothing of the new caches.
    void resetDropsLoadsUnderWay()
    {
        const AttachmentContent a = content(QStringLiteral("m1"), QStringLiteral("att"), QStringLiteral("/o/1"), QStringLiteral("image/png"));
        const auto old = m_previews->previewBytes(a);
        // Taken before the reset, this gate belongs to the first load; the state check at the end
        // puts a new one under the same key.
        auto gate = m_loads->pending.value(QStringLiteral("preview:/o/1|att|image/png"));
        m_previews->reset();
        gate.complete(QByteArray("old"));
        drainEvents();
        QVERIFY(old.isDone());
        QCOMPARE(*old.await_resume(), QByteArray("old"));
        // Must come before the state check, which itself adds an entry by starting the second
        // load.
        QCOMPARE(m_previews->previewEntries(), 0);
        QCOMPARE(m_previews->previewState(a), AttachmentPreviews::State::Loading);
        QCOMPARE(m_loads->total(), 2);
    }
};

QTEST_MAIN(TstAttachmentPreviews)
#include "tst_attachment_previews.moc"
