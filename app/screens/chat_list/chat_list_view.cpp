/*
 * Shows the chats as painted rows and turns mouse and keyboard input into two signals, tapped and
 * actionsRequested, both carrying a chat id. A press records its row and starts a timer; the
 * release, or the timer if it fires first, decides which signal goes out. The current row of the
 * selection model is only the keyboard position, while the selected chat comes from the model's
 * SelectedRole. Changes of that role start fades, whose opacity the delegate reads back through
 * underlayOpacity while painting. The reveal row and empty state are real widgets, laid out by
 * placeOverlays whenever they or the view's size change.
 */
#include "screens/chat_list/chat_list_view.h"

#include "core/async/async.h"
#include "widgets/kit/focus_ring.h"
#include "widgets/kit/motion.h"
#include "screens/chat_list/chat_list_delegate.h"
#include "screens/chat_list/chat_list_model.h"
#include "state/contact_photo_store.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>

ChatListView::ChatListView(QAbstractItemModel *model, ContactPhotoStore &photos, OskelThemeColors colors, QWidget *parent)
    : QListView(parent)
    , m_delegate(new ChatListDelegate(photos, colors, this))
    , m_photos(photos)
    , m_animation(new ClockAnimation(this))
{
    setObjectName(QStringLiteral("chat-list-scroll"));
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Lets QListView take one row's size for all of them, so the delegate has to give every row
    // the same height.
    setUniformItemSizes(true);
    // The view's own selection stays unused; a row looks selected because of SelectedRole.
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragEnabled(false);
    // Without tracking, moves arrive only while a button is held, and the options button could not
    // react to hovering.
    setMouseTracking(true);
    setCursor(Qt::PointingHandCursor);
    // No style sheet here: the rows take their colours from the delegate.
    makeTransparent(this);
    // The list is one stop of Tab; the ring is drawn around its current row.
    setFocusPolicy(Qt::StrongFocus);
    FocusRing::setDrawsOwnRing(this);
    m_delegate->setUnderlay([this](const QModelIndex &index) { return underlayOpacity(index); });
    setItemDelegate(m_delegate);
    setModel(model);
    // rowsInserted does not run for rows the model already holds, so their selected state is noted
    // here. Otherwise dataChanged would take a selected row for an unselected one.
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex index = model->index(row, 0);
        m_selectedShown.insert(chatIdAt(index), index.data(ChatListModel::SelectedRole).toBool());
    }
    m_photoListener = m_photos.photos().addListener(this, [this] { viewport()->update(); });
}

ChatListView::~ChatListView()
{
    // The listener's callback uses this view, and the photo store may outlive it.
    m_photos.photos().removeListener(m_photoListener);
}

void ChatListView::setColors(const OskelThemeColors &colors)
{
    if (m_delegate->colors() == colors)
        return;
    m_delegate->setColors(colors);
    viewport()->update();
}

QString ChatListView::chatIdAt(const QModelIndex &index) const
{
    return index.data(ChatListModel::ChatIdRole).toString();
}

// A running fade takes precedence over the role, which already holds the final state while the
// underlay is still on its way.
double ChatListView::underlayOpacity(const QModelIndex &index) const
{
    const auto fade = m_fades.constFind(chatIdAt(index));
    if (fade != m_fades.constEnd())
        return fade->now;
    return index.data(ChatListModel::SelectedRole).toBool() ? ChatListDelegate::kSelectedUnderlay : 0.0;
}

void ChatListView::setRevealRow(QWidget *row)
{
    if (m_reveal == row)
        return;
    if (m_reveal) {
        m_reveal->hide();
        // Without a parent the old row is no longer deleted along with the view, which leaves it
        // to its maker.
        m_reveal->setParent(nullptr);
    }
    m_reveal = row;
    if (m_reveal) {
        m_reveal->setParent(this);
        // setParent hides a widget, so it has to be shown again.
        m_reveal->show();
    }
    placeOverlays();
}

void ChatListView::setEmptyState(QWidget *emptyState)
{
    if (m_empty && m_empty != emptyState)
        delete m_empty.data();
    m_empty = emptyState;
    if (m_empty) {
        // A child of the viewport, so it is placed within the area left below the reveal row; the
        // reveal row is a child of the view itself and does not scroll.
        m_empty->setParent(viewport());
        m_empty->show();
    }
    placeOverlays();
}

// The reveal row takes the top of the area, above the rows; the empty state
// sits in the middle of what is left.
void ChatListView::placeOverlays()
{
    const int top = m_reveal ? m_reveal->sizeHint().height() : 0;
    // The rows keep their gap below the reveal row.
    setViewportMargins(0, m_reveal ? top + ChatListDelegate::kGap : 0, 0, 0);
    if (m_reveal)
        m_reveal->setGeometry(0, frameWidth(), width() - 2 * frameWidth(), top);
    if (m_empty) {
        // Read after the margins are set, so the reveal row's strip is already taken off. In an
        // area 600 high, an empty state wanting 200 gets y = 200; in one 150 high it is cut to 150
        // at y = 0.
        const QRect area = viewport()->rect();
        const int wanted = m_empty->hasHeightForWidth() ? m_empty->heightForWidth(area.width()) : m_empty->sizeHint().height();
        const int height = std::min(area.height(), wanted);
        m_empty->setGeometry(0, (area.height() - height) / 2, area.width(), height);
    }
}

void ChatListView::resizeEvent(QResizeEvent *event)
{
    QListView::resizeEvent(event);
    placeOverlays();
}

bool ChatListView::onOptions(const QModelIndex &index, const QPoint &at) const
{
    if (!index.isValid())
        return false;
    // The options button is painted, not a widget, so the delegate is asked for its rectangle with
    // the row's present position and the view's font.
    QStyleOptionViewItem option;
    option.initFrom(viewport());
    option.font = font();
    option.rect = visualRect(index);
    return m_delegate->layout(option, index).options.contains(at);
}

void ChatListView::mousePressEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() != Qt::LeftButton || !index.isValid()) {
        event->ignore();
        return;
    }
    // A press takes the focus (no ring) and makes the row the stop of Tab.
    if (!hasFocus())
        setFocus(Qt::MouseFocusReason);
    // Needed even though focusInEvent sets the ring: when the list already has the focus, that
    // handler does not run, and a ring left by the arrow keys would stay.
    m_delegate->setRingShown(false);
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    // A persistent index follows its row when the model moves it during the press, and turns
    // invalid when the row is removed.
    m_pressed = index;
    m_longPressed = false;
    m_pressOnOptions = onOptions(index, event->position().toPoint());
    // Numbers the press so that a timer can tell whether it is still the one being held. A press
    // on the options button gets a number but no timer.
    ++m_press;
    if (!m_pressOnOptions)
        watchLongPress(m_press);
    viewport()->update();
}

void ChatListView::watchLongPress(quint64 press)
{
    // The lambda captures nothing and takes its values as parameters: a coroutine keeps its
    // parameters in its own frame, while captures would go with the temporary lambda at the first
    // suspension.
    m_scope.start(
        [](QPointer<ChatListView> view, TaskScope *scope, quint64 press) -> QCoro::Task<void> {
            // Ends there when the view has gone meanwhile.
            co_await scope->guard(Async::delay(kLongPressMs));
            // The release raises m_press too. If press 1 is released early, the counter is 2 when
            // its timer ends, so 2 != 1 and nothing is sent, even when another press is under way.
            if (!view || !view->m_pressed.isValid() || view->m_press != press)
                co_return;
            // Set before the signal, so that a release handled while the receiver is still running
            // already finds it and does not send a tap as well.
            view->m_longPressed = true;
            emit view->actionsRequested(view->chatIdAt(view->m_pressed));
        }(QPointer<ChatListView>(this), &m_scope, press),
        QStringLiteral("long_press"));
}

void ChatListView::mouseReleaseEvent(QMouseEvent *event)
{
    // Also covers a row removed while it was held: its index is invalid by now, and the release
    // does nothing.
    if (event->button() != Qt::LeftButton || !m_pressed.isValid()) {
        event->ignore();
        return;
    }
    // The press is copied and cleared before any signal goes out, so a receiver finds no press
    // pending.
    const QPersistentModelIndex pressed = m_pressed;
    m_pressed = QPersistentModelIndex();
    ++m_press;
    const QPoint at = event->position().toPoint();
    const bool inside = indexAt(at) == pressed;
    const bool longPressed = std::exchange(m_longPressed, false);
    if (!inside || longPressed)
        return;
    const QString chatId = chatIdAt(pressed);
    // The press decides what the gesture means: one begun on the options button must also end
    // there, while one begun elsewhere on the row is a tap wherever on that row it ends.
    if (m_pressOnOptions) {
        if (onOptions(pressed, at))
            emit actionsRequested(chatId);
        return;
    }
    emit tapped(chatId);
}

void ChatListView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // A second press of a double click is a press like the first.
    mousePressEvent(event);
}

void ChatListView::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint at = event->position().toPoint();
    const QModelIndex index = indexAt(at);
    // An invalid index stands for no button hovered; comparing it with the last one limits
    // repaints to moves that enter or leave a button.
    const QPersistentModelIndex hovered = onOptions(index, at) ? QPersistentModelIndex(index) : QPersistentModelIndex();
    if (hovered != m_hovered) {
        m_hovered = hovered;
        m_delegate->setHoveredOptions(m_hovered);
        viewport()->update();
    }
    event->ignore();
}

void ChatListView::leaveEvent(QEvent *event)
{
    QListView::leaveEvent(event);
    // Once the pointer is outside no further move arrives to clear the highlight.
    if (m_hovered.isValid()) {
        m_hovered = QPersistentModelIndex();
        m_delegate->setHoveredOptions(m_hovered);
        viewport()->update();
    }
}

void ChatListView::contextMenuEvent(QContextMenuEvent *event)
{
    event->accept();
    // The menu key has no meaningful pointer position, so a request not made by mouse goes to the
    // current row.
    QModelIndex index = event->reason() == QContextMenuEvent::Mouse ? indexAt(event->pos()) : currentIndex();
    if (index.isValid())
        emit actionsRequested(chatIdAt(index));
}

void ChatListView::moveCurrent(int row)
{
    const QModelIndex index = model()->index(row, 0);
    if (!index.isValid())
        return;
    // NoUpdate moves the current row without selecting it.
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    scrollTo(index);
    viewport()->update();
}

void ChatListView::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    // The keypad flag is dropped so that Enter and the arrows on the keypad count as unmodified
    // keys.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    const int rows = model() ? model()->rowCount() : 0;
    const int at = currentIndex().isValid() ? currentIndex().row() : 0;
    if (modifiers == Qt::NoModifier && (key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_Home || key == Qt::Key_End)) {
        if (rows == 0)
            return;
        int to = at;
        // Clamped, with no wrap-around: with 5 rows, Down at row 4 gives min(4, 5) = 4, and Up at
        // row 0 stays at 0.
        if (key == Qt::Key_Up)
            to = std::max(0, at - 1);
        else if (key == Qt::Key_Down)
            to = std::min(rows - 1, at + 1);
        else if (key == Qt::Key_Home)
            to = 0;
        else
            to = rows - 1;
        m_delegate->setRingShown(true);
        moveCurrent(to);
        return;
    }
    if (modifiers == Qt::NoModifier && (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space)) {
        if (currentIndex().isValid())
            emit tapped(chatIdAt(currentIndex()));
        return;
    }
    if ((modifiers == Qt::NoModifier && key == Qt::Key_Menu) || (modifiers == Qt::ShiftModifier && key == Qt::Key_F10)) {
        if (currentIndex().isValid())
            emit actionsRequested(chatIdAt(currentIndex()));
        return;
    }
    // Tab and the rest go on to the window (no type-ahead, no paging here).
    if (key == Qt::Key_PageUp || key == Qt::Key_PageDown) {
        // The page keys are the only ones left to QListView's own handling.
        QListView::keyPressEvent(event);
        return;
    }
    event->ignore();
}

void ChatListView::focusInEvent(QFocusEvent *event)
{
    QListView::focusInEvent(event);
    const Qt::FocusReason reason = event->reason();
    // The ring shows for focus from the keyboard or the program, as elsewhere.
    m_delegate->setRingShown(reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason
                             || reason == Qt::ShortcutFocusReason || reason == Qt::OtherFocusReason);
    // Gives the keys a row to act on when the list is first entered; an empty model leaves no
    // current row.
    if (!currentIndex().isValid() && model() && model()->rowCount() > 0)
        selectionModel()->setCurrentIndex(model()->index(0, 0), QItemSelectionModel::NoUpdate);
    if (currentIndex().isValid())
        scrollTo(currentIndex());
    viewport()->update();
}

void ChatListView::focusOutEvent(QFocusEvent *event)
{
    QListView::focusOutEvent(event);
    // An opened menu takes the focus only for a while, so the ring stays as it was meanwhile.
    if (event->reason() != Qt::PopupFocusReason)
        m_delegate->setRingShown(false);
    viewport()->update();
}

void ChatListView::rowsInserted(const QModelIndex &parent, int start, int end)
{
    QListView::rowsInserted(parent, start, end);
    for (int row = start; row <= end; ++row) {
        const QModelIndex index = model()->index(row, 0, parent);
        // Noted as already shown, so a chat that arrives selected has its full underlay at once
        // instead of fading in.
        m_selectedShown.insert(chatIdAt(index), index.data(ChatListModel::SelectedRole).toBool());
    }
}

// A row selected or no longer selected fades its underlay in or out.
void ChatListView::dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles)
{
    QListView::dataChanged(topLeft, bottomRight, roles);
    // An empty role list means that anything may have changed, so it is examined as well.
    if (!roles.isEmpty() && !roles.contains(ChatListModel::SelectedRole))
        return;
    bool started = false;
    for (int row = topLeft.row(); row <= bottomRight.row(); ++row) {
        const QModelIndex index = model()->index(row, 0);
        const QString id = chatIdAt(index);
        const bool selected = index.data(ChatListModel::SelectedRole).toBool();
        const auto shown = m_selectedShown.constFind(id);
        // Compared with what was last shown, since the model already holds the new value. An id
        // not seen before counts as unselected.
        const bool was = shown != m_selectedShown.constEnd() && *shown;
        m_selectedShown.insert(id, selected);
        if (was == selected)
            continue;
        // A row caught in mid-fade goes on from its present opacity; otherwise it starts from the
        // full underlay or from none.
        const double now = m_fades.contains(id) ? m_fades.value(id).now : (was ? ChatListDelegate::kSelectedUnderlay : 0.0);
        m_fades.insert(id, Fade{now, selected ? ChatListDelegate::kSelectedUnderlay : 0.0, now});
        started = true;
    }
    if (!started)
        return;
    // One clock for every fading row; each restarts from where it is.
    for (Fade &fade : m_fades)
        fade.from = fade.now;
    // The clock starts again at t = 0 for all fades, which is why each was rebased first. A fade
    // from 0 to 0.1 stopped at 0.04 now runs from 0.04, and at t = 0.5 shows 0.04 + 0.06 * 0.5 =
    // 0.07.
    m_animation->start(
        200, [](double t) { return t; },
        [this](double t) {
            for (Fade &fade : m_fades)
                fade.now = fade.from + (fade.to - fade.from) * t;
            viewport()->update();
        },
        [this] {
            // With the entries gone, underlayOpacity falls back to SelectedRole, which gives the
            // value the fades ended on.
            m_fades.clear();
            viewport()->update();
        });
}
