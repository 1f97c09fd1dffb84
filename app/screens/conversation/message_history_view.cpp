/*
 * Shows the history model as a list scrolled by pixels and turns mouse, wheel and key input into
 * scrolling or into signals that carry a message id. A left press is remembered, and the moves,
 * the release or a delay decide whether it becomes a tap, a long press, a swipe to reply or a
 * voice seek. When rows come, go or change height, the top row's place is captured before the
 * change and restored after the layout, so the screen does not jump. Scrolling near the top queues
 * a fetch of older rows, whose insertion relies on that same pair of calls.
 */
#include "screens/conversation/message_history_view.h"

#include "core/async/async.h"
#include "core/async/clock.h"
#include "screens/conversation/message_history_accessible.h"
#include "screens/conversation/message_history_delegate.h"
#include "screens/conversation/message_history_model.h"
#include "state/chat_readability_store.h"
#include "state/stand_ins/oskel_theme_store.h"
#include "widgets/kit/motion.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QPointer>
#include <QScrollBar>

namespace {

// How far from the top older rows are paged in.
constexpr int kFetchMargin = 400;

} // namespace

// What the view remembers between events. Rows are held as persistent indexes, which follow their
// row when others come or go, or by message id where the state belongs to a fade or a sticker.
struct MessageHistoryView::Private
{
    explicit Private(MessageHistoryModel &m) : model(m) { }

    // Held by reference, so the model has to outlive the view.
    MessageHistoryModel &model;
    MessageHistoryDelegate *delegate = nullptr;

    // The highlight of rows fading in or out: id -> (from, to, now).
    struct Fade
    {
        double from = 0;
        double to = 0;
        double now = 0;
    };
    ClockAnimation *fade = nullptr;
    QHash<QString, Fade> fades;
    // Ids whose highlight is shown or fading in. dataChanged() compares the model's flag with this
    // set to tell a real change from a repeated announcement.
    QSet<QString> highlightShown;

    // Stickers shown so far, and when they first showed (process clock).
    ClockAnimation *stickers = nullptr;
    QHash<QString, qint64> stickerShown;

    // The press and what it became.
    QPersistentModelIndex pressed;
    // The voice note whose waveform is being dragged: moves seek it.
    QPersistentModelIndex voiceSeek;
    QPoint pressAt;
    QPoint lastAt;
    bool longPressed = false;
    // Goes up with each left press and release, and when a press turns into a swipe or a vertical
    // move. A waiting long press goes through only if the number it was given is still the current
    // one.
    quint64 press = 0;
    std::optional<SwipeToReplyReducer> swipe;
    QPersistentModelIndex swiped;
    ClockAnimation *swipeReturn = nullptr;
    double returnShift = 0;

    // The row kept in place while rows come and go above it.
    QPersistentModelIndex anchor;
    // The anchor row's top in viewport pixels, negative when its upper part is scrolled out of
    // sight.
    int anchorTop = 0;
    bool fetchQueued = false;

    ClockAnimation *scroll = nullptr;
    // What animateToEnd() waits on. Code that stops the scroll has to complete it as well, or the
    // waiting coroutine would not resume.
    Completer<void> scrollDone;

    QLabel *empty = nullptr;
};

MessageHistoryView::MessageHistoryView(MessageHistoryModel &model, QWidget *parent)
    : QListView(parent), d(std::make_unique<Private>(model))
{
    MessageHistoryAccessible::install();
    setObjectName(QStringLiteral("message-history"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The scroll bar then counts in pixels, which the anchor, placeAt() and distanceToEnd() depend
    // on when they mix its value with row rectangles.
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setUniformItemSizes(false);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragEnabled(false);
    // A pressed row stays where it is, even when partly shown.
    setAutoScroll(false);
    makeTransparent(this);
    // One stop of Tab: the menu key opens the actions of the current row.
    setFocusPolicy(Qt::StrongFocus);
    verticalScrollBar()->setSingleStep(24);

    // The rows take the active palette, readable when the setting is on.
    const ThreadScreenServices *services = &model.services();
    // Reads both stores at the time of the call, so either listener below gets the current palette
    // together with the current setting.
    const auto colors = [services] {
        return ConversationColors::from(services->oskelThemeStore().activePalette().colors(),
                                        services->chatReadabilityStore().enabledNotifier().value());
    };
    d->delegate = new MessageHistoryDelegate(colors(), this);
    services->oskelThemeStore().themeNotifier().addListener(this, [this, colors] { setColors(colors()); });
    services->chatReadabilityStore().enabledNotifier().addListener(this, [this, colors] { setColors(colors()); });
    d->delegate->setMotion([this](const QModelIndex &index) {
        MessageHistoryDelegate::Motion motion;
        motion.highlight = highlightShare(index);
        motion.shift = swipeShift(index);
        // The arrow belongs to the swipe while it is held; during the slide back just the shift is
        // animated.
        if (d->swipe && d->swiped == index)
            motion.arrow = d->swipe->arrowOpacity();
        if (index.data(MessageHistoryModel::KindRole).toString() == QLatin1String("sticker")) {
            noteStickerShown(index);
            motion.stickerScale = stickerScale(index);
        }
        return motion;
    });
    setItemDelegate(d->delegate);
    d->fade = new ClockAnimation(this);
    d->stickers = new ClockAnimation(this);
    d->swipeReturn = new ClockAnimation(this);
    d->scroll = new ClockAnimation(this);
    // Comes before the connections below. Qt calls slots in the order they were connected, so the
    // base view has dealt with a model signal by the time these run.
    setModel(&model);

    d->empty = new QLabel(QStringLiteral("No messages yet"), viewport());
    d->empty->setObjectName(QStringLiteral("message-history-empty"));
    d->empty->setTextFormat(Qt::PlainText);
    d->empty->setAlignment(Qt::AlignCenter);
    d->empty->setWordWrap(true);
    // The label covers the viewport and would otherwise take the mouse events meant for it.
    d->empty->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont emptyFont = d->empty->font();
    emptyFont.setPixelSize(15);
    d->empty->setFont(emptyFont);
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(&model, signal, this, [this] { showEmptyState(); });
    connect(&model, &QAbstractItemModel::modelReset, this, [this] { showEmptyState(); });
    showEmptyState();

    // Inserts are captured here and restored in the rowsInserted() override. Removals go the other
    // way: captured in the rowsAboutToBeRemoved() override and restored by the connection below.
    connect(&model, &QAbstractItemModel::rowsAboutToBeInserted, this, [this] { captureAnchor(); });
    connect(&model, &QAbstractItemModel::rowsRemoved, this, [this] { restoreAnchor(); });
    connect(&model, &QAbstractItemModel::modelReset, this, [this] {
        // The new rows may belong to another chat, so layouts, fades, sticker times and the press
        // of the former rows are dropped.
        d->delegate->clearCaches();
        d->fades.clear();
        d->fade->stop();
        d->stickerShown.clear();
        d->highlightShown.clear();
        d->anchor = QPersistentModelIndex();
        d->pressed = QPersistentModelIndex();
        d->swipe.reset();
        // Rows that arrive already highlighted are recorded as shown, so they appear at full
        // strength instead of fading in at their next change.
        for (int row = 0; row < d->model.rowCount(); ++row) {
            const QModelIndex index = d->model.index(row);
            if (index.data(MessageHistoryModel::HighlightedRole).toBool())
                d->highlightShown.insert(messageIdAt(index));
        }
    });
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        emit scrolled();
        scheduleFetch();
    });
}

MessageHistoryView::~MessageHistoryView()
{
    // An animation awaited somewhere ends with the view.
    d->scrollDone.complete();
}

MessageHistoryModel &MessageHistoryView::historyModel() const
{
    return d->model;
}

MessageHistoryDelegate *MessageHistoryView::delegate() const
{
    return d->delegate;
}

void MessageHistoryView::setColors(const ConversationColors &colors)
{
    if (d->delegate->colors() == colors)
        return;
    // Compared before the delegate takes the new colors, after which the two would be equal.
    const bool geometry = d->delegate->colors().readability != colors.readability;
    d->delegate->setColors(colors);
    if (geometry) {
        // The metadata lines gain or lose their boxes: every row's height
        // may change, the top row stays in place.
        captureAnchor();
        doItemsLayout();
        restoreAnchor();
    }
    QPalette emptyPalette = d->empty->palette();
    emptyPalette.setColor(QPalette::WindowText, colors.metadata);
    d->empty->setPalette(emptyPalette);
    showEmptyState();
    viewport()->update();
}

QString MessageHistoryView::emptyText() const
{
    // isVisibleTo() tells whether the label would show once the view does, so the answer does not
    // depend on the view being on screen.
    return d->empty->isVisibleTo(const_cast<MessageHistoryView *>(this)) ? d->empty->text() : QString();
}

QString MessageHistoryView::messageIdAt(const QModelIndex &index) const
{
    return index.data(MessageHistoryModel::MessageIdRole).toString();
}

double MessageHistoryView::highlightShare(const QModelIndex &index) const
{
    // A running fade overrides the model's flag. When it ends its entry is dropped, and the flag
    // then yields the value the fade arrived at, 1 or 0.
    const auto fade = d->fades.constFind(messageIdAt(index));
    if (fade != d->fades.constEnd())
        return fade->now;
    return index.data(MessageHistoryModel::HighlightedRole).toBool() ? 1.0 : 0.0;
}

double MessageHistoryView::stickerScale(const QModelIndex &index) const
{
    const auto shown = d->stickerShown.constFind(messageIdAt(index));
    if (shown == d->stickerShown.constEnd())
        return 0.95;
    // The scale grows from 0.95 towards 1 as the time since the first showing nears
    // kStickerScaleMs. With animations disabled t is 1 straight away.
    const qint64 since = Clock::instance().elapsedMillis() - *shown;
    const double t = Motion::animationsDisabled() ? 1.0 : std::clamp(double(since) / kStickerScaleMs, 0.0, 1.0);
    return 0.95 + 0.05 * Motion::easeOutCubic(t);
}

double MessageHistoryView::swipeShift(const QModelIndex &index) const
{
    // Follows the swipe while it is held, then returnShift while the row slides back. Other rows
    // stay at 0.
    if (d->swipe && d->swiped == index)
        return d->swipe->direction() * d->swipe->dragOffset();
    if (d->swipeReturn->isRunning() && d->swiped == index)
        return d->returnShift;
    return 0;
}

std::optional<qreal> MessageHistoryView::distanceToEnd() const
{
    // No value means there are no rows, which callers can tell apart from 0, the view standing at
    // its end.
    if (d->model.rowCount() == 0)
        return std::nullopt;
    const QScrollBar *bar = verticalScrollBar();
    return qreal(bar->maximum() - bar->value());
}

qreal MessageHistoryView::viewportHeight() const
{
    return viewport()->height();
}

void MessageHistoryView::jumpToEnd()
{
    d->scroll->stop();
    d->scrollDone.complete();
    // Runs a pending layout first, since the bar's maximum does not count newly added rows until
    // then.
    executeDelayedItemsLayout();
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

QCoro::Task<void> MessageHistoryView::animateToEnd(int milliseconds)
{
    d->scroll->stop();
    // Releases whoever awaits an earlier scroll before a fresh completer takes its place. Each
    // call keeps its own future in a local, so a later call cannot swap it from under the wait.
    d->scrollDone.complete();
    d->scrollDone = Completer<void>();
    SharedFuture<void> done = d->scrollDone.future();
    executeDelayedItemsLayout();
    const int from = verticalScrollBar()->value();
    QPointer<MessageHistoryView> self(this);
    d->scroll->start(
        milliseconds, Motion::easeOutCubic,
        [self, from](double t) {
            if (!self)
                return;
            // With from = 1000 and a maximum of 2000, t = 0.5 gives 1500. If the maximum has grown
            // to 2400 by then, the same t gives 1700.
            QScrollBar *bar = self->verticalScrollBar();
            // The end may move while the animation runs: aim at it as it is.
            bar->setValue(from + int(std::lround((bar->maximum() - from) * t)));
        },
        [self] {
            if (!self)
                return;
            self->verticalScrollBar()->setValue(self->verticalScrollBar()->maximum());
            self->d->scrollDone.complete();
        });
    // Also resumes when the scroll is cut short by the wheel, a jump, another call or the
    // destructor, so its return does not prove that the end was reached. Nothing of the view may
    // be used after this line, as the view may be on its way out.
    co_await done;
}

void MessageHistoryView::placeAt(const QString &messageId, qreal fraction)
{
    // May prepend rows to reach an older message, which is why the layout is brought up to date
    // before the row's rectangle is read.
    const int row = d->model.rowOf(messageId);
    if (row < 0)
        return;
    if (fraction >= 1) {
        jumpToEnd();
        return;
    }
    d->scroll->stop();
    d->scrollDone.complete();
    executeDelayedItemsLayout();
    const QRect rect = visualRect(d->model.index(row));
    QScrollBar *bar = verticalScrollBar();
    // Puts the row's top at the given fraction of the view's height. With the bar at 100, the
    // row's top at 900, a height of 600 and a fraction of 0.5, the bar goes to 100 + 900 - 300 =
    // 700.
    bar->setValue(bar->value() + rect.top() - int(std::lround(fraction * viewport()->height())));
}

qreal MessageHistoryView::visibleShare(const QString &messageId) const
{
    const QRect shown = viewport()->rect();
    // Measures from the top row shown and stops at the first one below the view, so a long history
    // costs no more than a short one. A row 200 pixels high with 50 of them in view gives 0.25,
    // and a message out of view gives 0.
    const QModelIndex top = indexAt(QPoint(0, 0));
    const int first = top.isValid() ? top.row() : 0;
    for (int row = first; row < d->model.rowCount(); ++row) {
        const QRect rect = visualRect(d->model.index(row));
        if (rect.top() > shown.bottom())
            break;
        if (messageIdAt(d->model.index(row)) != messageId)
            continue;
        if (rect.height() <= 0)
            return 0;
        return qreal(rect.intersected(shown).height()) / rect.height();
    }
    return 0;
}

QStringList MessageHistoryView::visibleIds() const
{
    // The ids come in screen order from top to bottom; keyPressEvent() counts on the last one
    // being the lowest row shown.
    QStringList ids;
    const QRect shown = viewport()->rect();
    const QModelIndex top = indexAt(QPoint(0, 0));
    for (int row = top.isValid() ? top.row() : 0; row < d->model.rowCount(); ++row) {
        const QRect rect = visualRect(d->model.index(row));
        if (rect.top() > shown.bottom())
            break;
        if (rect.intersects(shown))
            ids.append(messageIdAt(d->model.index(row)));
    }
    return ids;
}

// Rows coming or going above what is shown leave the shown rows where they
// are: the top row keeps its place on screen.
void MessageHistoryView::captureAnchor()
{
    // An anchor already held is kept, because it has the place the reader saw before the first of
    // several changes.
    if (d->model.rowCount() == 0 || d->anchor.isValid())
        return;
    const QModelIndex top = indexAt(QPoint(viewport()->width() / 2, 0));
    if (!top.isValid())
        return;
    d->anchor = top;
    d->anchorTop = visualRect(top).top();
}

void MessageHistoryView::restoreAnchor()
{
    // Taken out of d at once, so that the next capture starts anew even when this call returns
    // early.
    const QPersistentModelIndex anchor = std::exchange(d->anchor, QPersistentModelIndex());
    if (!anchor.isValid())
        return;
    executeDelayedItemsLayout();
    // If the anchor stood at -30 and rows of 3000 pixels came in above it, its top is now 2970.
    // Adding the difference of 3000 to the bar brings it back to -30.
    const int delta = visualRect(anchor).top() - d->anchorTop;
    if (delta != 0)
        verticalScrollBar()->setValue(verticalScrollBar()->value() + delta);
}

void MessageHistoryView::rowsInserted(const QModelIndex &parent, int start, int end)
{
    QListView::rowsInserted(parent, start, end);
    for (int row = start; row <= end; ++row) {
        const QModelIndex index = d->model.index(row);
        if (index.data(MessageHistoryModel::HighlightedRole).toBool())
            d->highlightShown.insert(messageIdAt(index));
    }
    // Has to follow the base class call, so that the layout run in here counts the new rows.
    restoreAnchor();
}

void MessageHistoryView::rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end)
{
    // The ids are read now because the rows are still in the model; once they are removed, nothing
    // leads from a row number to the state kept under its id.
    for (int row = start; row <= end; ++row) {
        const QString id = messageIdAt(d->model.index(row));
        d->delegate->forget(id);
        d->highlightShown.remove(id);
        d->fades.remove(id);
        d->stickerShown.remove(id);
    }
    // A press on a row that goes away is given up together with its swipe. Later moves find no
    // pressed row and are ignored.
    if (d->pressed.isValid() && d->pressed.row() >= start && d->pressed.row() <= end) {
        d->pressed = QPersistentModelIndex();
        d->swipe.reset();
    }
    // Captured before the base class reacts, while the rectangles still describe what is on
    // screen.
    captureAnchor();
    // The anchor itself going: the row under it takes its place.
    if (d->anchor.isValid() && d->anchor.row() >= start && d->anchor.row() <= end)
        d->anchor = QPersistentModelIndex();
    QListView::rowsAboutToBeRemoved(parent, start, end);
}

void MessageHistoryView::dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles)
{
    QListView::dataChanged(topLeft, bottomRight, roles);
    // A row whose height changed moves the rows below it.
    if (roles.isEmpty() || roles.contains(MessageHistoryModel::RevisionRole)) {
        QStyleOptionViewItem option;
        initViewItemOption(&option);
        bool moved = false;
        // One row whose wanted height differs from the height it was laid out with is enough,
        // because the new layout covers the others too.
        for (int row = topLeft.row(); row <= bottomRight.row() && !moved; ++row) {
            const QModelIndex index = d->model.index(row);
            moved = d->delegate->sizeHint(option, index).height() != visualRect(index).height();
        }
        if (moved) {
            // The place is taken from the old layout. restoreAnchor() then runs the layout
            // scheduled in between, unless no anchor was found, in which case it happens later
            // from the event loop.
            captureAnchor();
            scheduleDelayedItemsLayout();
            restoreAnchor();
        }
    }
    // An empty role list stands for any role, so such an announcement goes on to the highlight
    // check.
    if (!roles.isEmpty() && !roles.contains(MessageHistoryModel::HighlightedRole))
        return;
    for (int row = topLeft.row(); row <= bottomRight.row(); ++row) {
        const QModelIndex index = d->model.index(row);
        const QString id = messageIdAt(index);
        const bool now = index.data(MessageHistoryModel::HighlightedRole).toBool();
        if (now != d->highlightShown.contains(id))
            startHighlightFade(id, now);
    }
}

void MessageHistoryView::startHighlightFade(const QString &id, bool highlighted)
{
    // A row caught in the middle of a fade turns round where it is: if it had reached 0.4 on the
    // way in, it goes from 0.4 down to 0. Without a running fade it starts at the opposite end.
    const double now = d->fades.contains(id) ? d->fades.value(id).now : (highlighted ? 0.0 : 1.0);
    if (highlighted)
        d->highlightShown.insert(id);
    else
        d->highlightShown.remove(id);
    d->fades.insert(id, Private::Fade{now, highlighted ? 1.0 : 0.0, now});
    // One clock for every fading row; each goes on from where it is.
    for (Private::Fade &fade : d->fades)
        fade.from = fade.now;
    // Restarting the shared clock gives rows that were already fading the full duration again,
    // counted from their present share.
    d->fade->start(
        kHighlightFadeMs, [](double t) { return t; },
        [this](double t) {
            for (Private::Fade &fade : d->fades)
                fade.now = fade.from + (fade.to - fade.from) * t;
            viewport()->update();
        },
        [this] {
            d->fades.clear();
            viewport()->update();
        });
}

void MessageHistoryView::noteStickerShown(const QModelIndex &index)
{
    // The first call for an id stamps the time and later ones return at once, so repaints do not
    // restart the scaling. The stamp is dropped with the row, and a sticker that comes back scales
    // again.
    const QString id = messageIdAt(index);
    if (d->stickerShown.contains(id))
        return;
    d->stickerShown.insert(id, Clock::instance().elapsedMillis());
    if (Motion::animationsDisabled())
        return;
    // Repaints only the stickers while they scale, from the event loop.
    QMetaObject::invokeMethod(
        this,
        [this] {
            d->stickers->start(kStickerScaleMs, [](double t) { return t; }, [this](double) {
                const qint64 now = Clock::instance().elapsedMillis();
                QStyleOptionViewItem option;
                initViewItemOption(&option);
                const QRect shown = viewport()->rect();
                const QModelIndex top = indexAt(QPoint(0, 0));
                for (int row = top.isValid() ? top.row() : 0; row < d->model.rowCount(); ++row) {
                    const QModelIndex at = d->model.index(row);
                    option.rect = visualRect(at);
                    if (option.rect.top() > shown.bottom())
                        break;
                    const auto since = d->stickerShown.constFind(messageIdAt(at));
                    // Goes on for one frame more than the scaling takes, so that the final size is
                    // painted too.
                    if (since != d->stickerShown.constEnd() && now - *since <= kStickerScaleMs + ClockAnimation::kFrameMillis)
                        viewport()->update(d->delegate->layout(option, at).sticker.adjusted(-2, -2, 2, 2));
                }
            });
        },
        Qt::QueuedConnection);
}

bool MessageHistoryView::onQuote(const QModelIndex &index, const QPoint &at) const
{
    if (!index.isValid() || index.data(MessageHistoryModel::QuoteTargetRole).isNull())
        return false;
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = visualRect(index);
    return d->delegate->layout(option, index).quote.contains(at);
}

void MessageHistoryView::mousePressEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() != Qt::LeftButton || !index.isValid()) {
        event->ignore();
        return;
    }
    if (!hasFocus())
        setFocus(Qt::MouseFocusReason);
    // Makes the row current without selecting it, so the menu key afterwards acts on the row that
    // was pressed last.
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    d->pressed = index;
    d->pressAt = event->position().toPoint();
    d->lastAt = d->pressAt;
    d->longPressed = false;
    d->swipe.reset();
    // Outdates a long press wait that is still running for an earlier press.
    ++d->press;
    if (seekVoiceAt(index, d->pressAt, true))
        return;
    watchLongPress(d->press);
}

bool MessageHistoryView::seekVoiceAt(const QModelIndex &index, const QPoint &at, bool press)
{
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = visualRect(index);
    const VoiceBubblePainter::Hit hit = d->delegate->voiceHitAt(option, index, at);
    // A seek has to begin on the waveform. Once it has, the drag calls this with press false and
    // the hit no longer matters: the pointer may leave the waveform, and its x alone gives the
    // position.
    if (press && hit.control != VoiceBubblePainter::Control::Seek)
        return false;
    if (press)
        d->voiceSeek = index;
    const MessageHistoryDelegate::Layout l = d->delegate->layout(option, index);
    const VoiceBubble bubble = d->delegate->voiceBubble(index);
    const VoiceBubblePainter::Geometry g = VoiceBubblePainter::geometry(l.media, option.font, bubble);
    emit voiceSeekRequested(messageIdAt(index), VoiceBubblePainter::positionAt(g, bubble, at.x()));
    return true;
}

void MessageHistoryView::watchLongPress(quint64 press)
{
    // The lambda captures nothing and gets its values as parameters, because parameters are copied
    // into the coroutine's frame. Captures would stay in the temporary lambda, which is gone by
    // the time the delay ends.
    m_scope.start(
        [](QPointer<MessageHistoryView> view, TaskScope *scope, quint64 press) -> QCoro::Task<void> {
            co_await scope->guard(Async::delay(kLongPressMs));
            // During the delay the view may have been destroyed, the row removed, or the press
            // released or turned into a move, so each of these is checked before the menu is asked
            // for.
            if (!view || !view->d->pressed.isValid() || view->d->press != press || view->d->swipe)
                co_return;
            view->d->longPressed = true;
            emit view->actionsRequested(view->messageIdAt(view->d->pressed));
        }(QPointer<MessageHistoryView>(this), &m_scope, press),
        QStringLiteral("long_press"));
}

void MessageHistoryView::mouseMoveEvent(QMouseEvent *event)
{
    // A drag that began on the waveform keeps seeking and can turn into neither a swipe nor a
    // vertical move.
    if (d->voiceSeek.isValid()) {
        seekVoiceAt(d->voiceSeek, event->position().toPoint(), false);
        return;
    }
    if (!d->pressed.isValid() || d->longPressed) {
        event->ignore();
        return;
    }
    const QPoint at = event->position().toPoint();
    if (!d->swipe) {
        const int dx = at.x() - d->pressAt.x();
        const int dy = at.y() - d->pressAt.y();
        const int slop = QApplication::startDragDistance();
        // With a drag distance of 10, a move of (12, 5) starts a swipe, (4, 3) is still undecided,
        // and (12, 15) is mostly vertical and gives the press up.
        if (std::abs(dx) < slop || std::abs(dx) < std::abs(dy)) {
            // A vertical move belongs to scrolling: no swipe, no long press.
            if (std::abs(dy) >= slop) {
                d->pressed = QPersistentModelIndex();
                ++d->press;
            }
            return;
        }
        d->swipe.emplace(d->pressed.data(MessageHistoryModel::OutgoingRole).toBool());
        d->swipe->start();
        d->swiped = d->pressed;
        d->swipeReturn->stop();
        ++d->press;
        // Counts from the press point, so the first update carries the distance already covered
        // while the move was undecided.
        d->lastAt = d->pressAt;
    }
    d->swipe->update(at.x() - d->lastAt.x());
    d->lastAt = at;
    viewport()->update(visualRect(d->swiped));
}

void MessageHistoryView::endSwipe(bool reply)
{
    const QString id = messageIdAt(d->swiped);
    // Read while the swipe still exists, since swipeShift() takes the offset from it. The row then
    // slides back from there: from 40, t = 0.5 leaves 20.
    d->returnShift = swipeShift(d->swiped);
    d->swipe.reset();
    const double from = d->returnShift;
    d->swipeReturn->start(kSwipeReturnMs, Motion::easeOutCubic, [this, from](double t) {
        d->returnShift = from * (1 - t);
        viewport()->update();
    }, [this] { viewport()->update(); });
    if (reply)
        emit replyRequested(id);
}

void MessageHistoryView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    // Ends the long press wait, so a release before the delay can still count as a tap.
    ++d->press;
    if (d->voiceSeek.isValid()) {
        d->voiceSeek = QPersistentModelIndex();
        d->pressed = QPersistentModelIndex();
        return;
    }
    if (d->swipe) {
        d->pressed = QPersistentModelIndex();
        endSwipe(d->swipe->end());
        return;
    }
    const QPersistentModelIndex pressed = std::exchange(d->pressed, QPersistentModelIndex());
    const bool longPressed = std::exchange(d->longPressed, false);
    const QPoint at = event->position().toPoint();
    // A tap needs its press and release on the same row, and no long press in between, which has
    // already asked for the actions.
    if (!pressed.isValid() || longPressed || indexAt(at) != pressed)
        return;
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = visualRect(pressed);
    // The parts of the bubble are tried in turn and the first hit returns, so one tap sends at
    // most one signal.
    if (const QString emoji = d->delegate->reactionAt(option, pressed, at); !emoji.isEmpty()) {
        emit reactionTapped(messageIdAt(pressed), emoji);
        return;
    }
    if (d->delegate->onTappableStatus(option, pressed, at)) {
        emit statusTapped(messageIdAt(pressed));
        return;
    }
    if (d->delegate->onAttachmentPreview(option, pressed, at)) {
        emit attachmentTapped(messageIdAt(pressed));
        return;
    }
    // A release on the waveform after a press elsewhere in the row sends nothing, and also keeps
    // the tap from reaching the quote check.
    if (const auto voice = d->delegate->voiceHitAt(option, pressed, at).control; voice != VoiceBubblePainter::Control::None) {
        if (voice == VoiceBubblePainter::Control::Toggle)
            emit voiceToggleTapped(messageIdAt(pressed));
        else if (voice == VoiceBubblePainter::Control::Speed)
            emit voiceSpeedTapped(messageIdAt(pressed));
        return;
    }
    if (onQuote(pressed, at))
        emit quoteTapped(pressed.data(MessageHistoryModel::QuoteTargetRole).toString());
}

void MessageHistoryView::wheelEvent(QWheelEvent *event)
{
    // The reader's own scrolling ends a scroll to the end.
    if (d->scroll->isRunning()) {
        d->scroll->stop();
        d->scrollDone.complete();
    }
    QListView::wheelEvent(event);
}

void MessageHistoryView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // Qt delivers the second press of a quick pair as a double click. Treating it as a plain press
    // lets two fast taps both count.
    mousePressEvent(event);
}

void MessageHistoryView::contextMenuEvent(QContextMenuEvent *event)
{
    event->accept();
    // A request from the keyboard has no useful pointer position, so it goes to the current row
    // instead.
    const QModelIndex index = event->reason() == QContextMenuEvent::Mouse ? indexAt(event->pos()) : currentIndex();
    if (index.isValid())
        emit actionsRequested(messageIdAt(index));
}

void MessageHistoryView::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    // The keypad flag is masked out so that it cannot spoil the exact comparison of modifiers
    // below.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if ((modifiers == Qt::NoModifier && key == Qt::Key_Menu) || (modifiers == Qt::ShiftModifier && key == Qt::Key_F10)) {
        QModelIndex index = currentIndex();
        if (!index.isValid()) {
            // Without a current row the menu opens for the lowest row in view.
            const QStringList shown = visibleIds();
            if (!shown.isEmpty())
                index = d->model.index(d->model.loadedRowOf(shown.last()));
        }
        if (index.isValid())
            emit actionsRequested(messageIdAt(index));
        return;
    }
    // QListView would move the current row with these keys. Here they move the scroll bar, and the
    // current row stays the one the menu key acts on.
    if (key == Qt::Key_PageUp || key == Qt::Key_PageDown || key == Qt::Key_Home || key == Qt::Key_End || key == Qt::Key_Up
        || key == Qt::Key_Down) {
        QScrollBar *bar = verticalScrollBar();
        switch (key) {
        case Qt::Key_PageUp:
            bar->triggerAction(QAbstractSlider::SliderPageStepSub);
            break;
        case Qt::Key_PageDown:
            bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
            break;
        case Qt::Key_Home:
            bar->setValue(bar->minimum());
            break;
        case Qt::Key_End:
            bar->setValue(bar->maximum());
            break;
        case Qt::Key_Up:
            bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
            break;
        default:
            bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
            break;
        }
        return;
    }
    // Left to the parent widget, so shortcuts handled further up still get their keys.
    event->ignore();
}

void MessageHistoryView::showEmptyState()
{
    const bool empty = d->model.rowCount() == 0;
    // The label is in no layout, so its size is set by hand, here and again through resizeEvent().
    d->empty->setGeometry(viewport()->rect());
    QPalette palette = d->empty->palette();
    palette.setColor(QPalette::WindowText, d->delegate->colors().metadata);
    d->empty->setPalette(palette);
    d->empty->setVisible(empty);
}

void MessageHistoryView::resizeEvent(QResizeEvent *event)
{
    const bool widthChanged = event->oldSize().width() != event->size().width();
    // Read before the base class handles the new size, since that can change the bar's range and
    // hide whether the view stood at its end.
    const std::optional<qreal> distance = distanceToEnd();
    const bool atEnd = distance && *distance <= 1;
    if (widthChanged)
        captureAnchor();
    QListView::resizeEvent(event);
    showEmptyState();
    if (!widthChanged)
        return;
    doItemsLayout();
    if (atEnd) {
        // A view at its end stays at the end, so the captured row is dropped. Left in place, it
        // would block the next capture and bring back an old position.
        d->anchor = QPersistentModelIndex();
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    } else {
        restoreAnchor();
    }
}

void MessageHistoryView::updateGeometries()
{
    // Runs again after a fetched page is laid out, so pages keep coming until the view can scroll
    // or no older rows are left.
    QListView::updateGeometries();
    // Rows that do not fill the view cannot be scrolled up to: bring older
    // ones in.
    if (verticalScrollBar()->maximum() == 0 && d->model.canFetchOlder())
        scheduleFetch();
}

void MessageHistoryView::scheduleFetch()
{
    // Many scroll steps before the event loop turns lead to one fetch. It is queued because this
    // is reached from inside scrolling and layout, where inserting rows would change the list
    // under the running code.
    if (d->fetchQueued || !d->model.canFetchOlder())
        return;
    d->fetchQueued = true;
    QMetaObject::invokeMethod(this, [this] { fetchOlderIfNearTop(); }, Qt::QueuedConnection);
}

void MessageHistoryView::fetchOlderIfNearTop()
{
    // Cleared before the fetch, so that scroll changes caused by the new rows can queue the next
    // one. The model is asked again because it may have changed since the call was queued.
    d->fetchQueued = false;
    if (!d->model.canFetchOlder())
        return;
    // The margin is the larger of 400 pixels and one view height: a view 700 high fetches from 700
    // down, one 300 high from 400. If the reader has moved away in the meantime, nothing is
    // fetched.
    if (verticalScrollBar()->value() > std::max(kFetchMargin, viewport()->height()))
        return;
    d->model.fetchOlder(MessageHistoryModel::kPageRows);
}
