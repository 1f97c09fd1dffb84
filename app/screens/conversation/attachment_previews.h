#pragma once

#include "core/async/completer.h"
#include "screens/conversation/attachment_content.h"

#include <QByteArray>
#include <QCache>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <functional>
#include <optional>

class MediaStorage;
class TaskScope;

// The conversation's attachment bytes held in memory: the preview cache
// (decrypted, validated image bytes, keyed id|path|MIME type) and the
// thumbnail cache (a video's still, keyed path|id|MIME type). A load is
// started the first time its key is asked for and kept, also when it gave
// nothing, until reset(): the screen resets both when it shows another chat
// and when its set of removed media changes. Loads are bounded in time
// (12 s and 10 s; a timeout or failure gives none) and run in the screen's
// task scope.
//
// The bubbles draw decoded frames, never bytes: a frame is decoded off the
// event loop to the size it is drawn at, once, and a frame of another size
// is kept on screen while the new one decodes. Frames are dropped, oldest
// first, past a memory budget; their bytes stay.
class AttachmentPreviews : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 kPreviewTimeoutMs = 12000;
    static constexpr qint64 kThumbnailTimeoutMs = 10000;
    static constexpr int kFrameBudgetKb = 64 * 1024;

    using Bytes = std::optional<QByteArray>;
    // (stored path, attachment id, MIME type) -> bytes or none.
    using Load = std::function<QCoro::Task<Bytes>(QString path, QString attachmentId, QString mime)>;
    struct Loaders
    {
        Load preview;
        Load thumbnail;
    };
    // The media store's validated preview read and video still.
    static Loaders over(MediaStorage &storage);

    AttachmentPreviews(Loaders loaders, TaskScope &scope, QObject *parent = nullptr);
    ~AttachmentPreviews() override;

    // The preview load of an attachment; for removed media one that gives
    // none at once and is not cached.
    SharedFuture<Bytes> previewBytes(const AttachmentContent &content);
    SharedFuture<Bytes> thumbnailBytes(const QString &path, const QString &attachmentId, const QString &mime);
    // Awaits previewBytes (the shared-items sheet's tiles).
    QCoro::Task<Bytes> readPreviewBytes(AttachmentContent content);

    enum class State { Loading, Ready, Unavailable };
    struct Frame
    {
        State state = State::Loading;
        QImage image;
    };
    // The image fitted inside `box` (device pixels), and a video's still
    // covering it; each starts its load and decode when needed.
    Frame previewFrame(const AttachmentContent &content, QSize box);
    Frame thumbnailFrame(const AttachmentContent &content, QSize box);
    // Whether the preview bytes are still loading, there, or not to be had
    // (starts the load, decodes nothing).
    State previewState(const AttachmentContent &content);
    // Whether loads or decodes are under way (a spinner turns meanwhile).
    bool busy() const;

    // Drops both caches and every frame; loads under way give their result
    // only to those already waiting.
    void reset();

    int previewEntries() const { return int(m_previews.size()); }
    int thumbnailEntries() const { return int(m_thumbnails.size()); }

Q_SIGNALS:
    // A load or decode ended, or the spinner moved: the bubbles repaint.
    void changed();

private:
    struct FrameEntry
    {
        QImage image;
        QSize target;
        bool failed = false;
    };
    SharedFuture<Bytes> cached(QHash<QString, SharedFuture<Bytes>> &cache, const QString &key, const Load &load,
                               const QString &path, const QString &attachmentId, const QString &mime, qint64 timeoutMs);
    Frame frameFor(const QString &frameKey, const SharedFuture<Bytes> &bytes, QSize box, bool cover);
    void startDecode(const QString &frameKey, QByteArray bytes, QSize box, bool cover);
    void workStarted();
    void workEnded(quint64 generation);

    Loaders m_loaders;
    TaskScope &m_scope;
    QHash<QString, SharedFuture<Bytes>> m_previews;
    QHash<QString, SharedFuture<Bytes>> m_thumbnails;
    QCache<QString, FrameEntry> m_frames{kFrameBudgetKb};
    QSet<QString> m_decoding;
    quint64 m_generation = 0;
    int m_running = 0;
    QTimer m_spinner;
};
