/*
 * Stacks cards and sheets over a parent widget, with one reusable snack bar drawn above them.
 * Opening pushes an entry holding a completer and hands back a task on its future; closing removes
 * the entry and completes it. Changes to the stack or the snack bar update visibility first and
 * geometry after, because both depend on what is currently shown. The parent's resize events, seen
 * through an event filter, trigger the same layout.
 */
#include "core/ui/modal_layer.h"

#include "core/async/async.h"

#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>

ModalLayer::ModalLayer(QWidget *parent)
    : QWidget(parent)
    , m_snackBar(new QLabel(this))
{
    m_snackBar->setObjectName(QStringLiteral("snackBar"));
    m_snackBar->setWordWrap(true);
    m_snackBar->setMargin(12);
    m_snackBar->setStyleSheet(QStringLiteral("QLabel#snackBar { background: #323741; color: #f2f3f5; border-radius: 6px; }"));
    m_snackBar->hide();
    if (parent)
        parent->installEventFilter(this);
    updateVisibility();
}

ModalLayer::~ModalLayer()
{
    // Whoever still awaits a result gets a null value instead of waiting on. The list is emptied
    // first, so code resumed by a completion finds no layers left to close.
    auto layers = std::move(m_layers);
    m_layers.clear();
    for (auto &layer : layers)
        layer.result.complete(QVariant());
}

QCoro::Task<QVariant> ModalLayer::awaitResult(SharedFuture<QVariant> future)
{
    co_return co_await future;
}

QCoro::Task<QVariant> ModalLayer::open(QWidget *content, Kind kind, int maxWidth)
{
    content->setParent(this);
    m_layers.push_back(Layer{content, kind, maxWidth, Completer<QVariant>()});
    auto future = m_layers.back().result.future();
    content->show();
    updateVisibility();
    relayout();
    // The task comes from a static coroutine that holds the future itself, so awaiting it does not
    // touch this object.
    return awaitResult(future);
}

bool ModalLayer::close(QWidget *content, QVariant result)
{
    if (m_layers.empty())
        return false;
    auto it = m_layers.end() - 1;
    if (content) {
        it = std::find_if(m_layers.begin(), m_layers.end(), [content](const Layer &l) { return l.content == content; });
        if (it == m_layers.end())
            return false;
    }
    // The entry leaves the stack before its result is completed: a caller resumed by it may open
    // or close layers, which would invalidate the iterator.
    Layer layer = std::move(*it);
    m_layers.erase(it);
    // Deletion is deferred because the close may come from a signal handler of the content itself,
    // such as a button in the card.
    if (layer.content)
        layer.content->deleteLater();
    layer.result.complete(result);
    updateVisibility();
    relayout();
    return true;
}

QWidget *ModalLayer::topLayer() const
{
    return m_layers.empty() ? nullptr : m_layers.back().content.data();
}

void ModalLayer::showSnackBar(const QString &text, qint64 durationMs)
{
    m_snackBar->setText(text);
    m_snackBar->show();
    updateVisibility();
    relayout();
    // The new generation makes the timers of earlier messages ineffective, so an old one cannot
    // hide this message early.
    expireSnackBar(this, ++m_snackGeneration, durationMs);
}

QString ModalLayer::snackBarText() const
{
    // isVisibleTo ignores whether the layer itself or its ancestors are hidden; isVisible would
    // report no message while the window is not shown.
    return m_snackBar->isVisibleTo(this) ? m_snackBar->text() : QString();
}

QCoro::Task<void> ModalLayer::expireSnackBar(QPointer<ModalLayer> layer, quint64 generation, qint64 durationMs)
{
    co_await Async::delay(durationMs);
    // The layer may have been destroyed during the delay, so the pointer is tested before the
    // generation is read.
    if (!layer || layer->m_snackGeneration != generation)
        co_return;
    layer->m_snackBar->hide();
    layer->m_snackBar->clear();
    layer->updateVisibility();
}

void ModalLayer::updateVisibility()
{
    const bool covering = !m_layers.empty();
    // Without a card or sheet the layer must not swallow clicks meant for the
    // page below the snack bar.
    setAttribute(Qt::WA_TransparentForMouseEvents, !covering);
    setVisible(covering || m_snackBar->isVisibleTo(this));
    if (isVisible())
        raise();
}

void ModalLayer::relayout()
{
    if (QWidget *host = parentWidget())
        setGeometry(host->rect());
    const QRect area = rect();
    for (const auto &layer : m_layers) {
        if (!layer.content)
            continue;
        QWidget *content = layer.content;
        // Leaves 24 pixels on either side of narrow hosts: an area 400 wide gives min(560, 352) =
        // 352, placed at x = 24.
        const int width = std::min(layer.maxWidth, std::max(0, area.width() - 48));
        // heightForWidth is -1 for widgets whose height does not depend on their width; the size
        // hint serves for those.
        const int height = std::min(content->heightForWidth(width) > 0 ? content->heightForWidth(width) : content->sizeHint().height(),
                                    std::max(0, area.height() - 48));
        if (layer.kind == Kind::Card)
            content->setGeometry((area.width() - width) / 2, (area.height() - height) / 2, width, height);
        else
            content->setGeometry((area.width() - width) / 2, area.height() - height, width, height);
        // Raising in stack order leaves the last opened content on top, and the snack bar, raised
        // after the loop, above it.
        content->raise();
    }
    if (m_snackBar->isVisibleTo(this)) {
        const int width = std::min(560, std::max(0, area.width() - 40));
        const int height = m_snackBar->heightForWidth(width);
        m_snackBar->setGeometry((area.width() - width) / 2, area.height() - height - 16, width, height);
        m_snackBar->raise();
    }
}

bool ModalLayer::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        relayout();
    return QWidget::eventFilter(watched, event);
}

void ModalLayer::paintEvent(QPaintEvent *)
{
    if (m_layers.empty())
        return;
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 140));
}

void ModalLayer::mousePressEvent(QMouseEvent *event)
{
    // A click on the backdrop closes the topmost layer.
    if (!m_layers.empty())
        close();
    // Accepting keeps the click from passing on to the parent widget.
    event->accept();
}
