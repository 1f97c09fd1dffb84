/*
 * Turns mouse and keyboard input on the rows into two signals, tapped() and menuRequested(), each
 * carrying the contact's id. Where the options button lies is asked of the delegate's layout(),
 * and the same rectangle serves the hit test and the menu's anchor. A press stores its row and
 * whether it hit the button, and the release decides by both. Hover and focus ring are state kept
 * in the delegate, so this class must set it before a repaint.
 */
#include "screens/contacts/contact_list_view.h"

#include "screens/contacts/contact_list_delegate.h"
#include "screens/contacts/contact_list_model.h"
#include "state/contact_photo_store.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>

ContactListView::ContactListView(QAbstractItemModel *model, ContactPhotoStore &photos, OskelThemeColors colors, QWidget *parent)
    : QListView(parent)
    , m_delegate(new ContactListDelegate(photos, colors, this))
{
    setObjectName(QStringLiteral("contacts-list"));
    setAccessibleName(QStringLiteral("Contacts"));
    setModel(model);
    setItemDelegate(m_delegate);
    setUniformItemSizes(false);
    setSelectionMode(QAbstractItemView::NoSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    // Without tracking, move events come only while a button is held, and the options button could
    // not react to hovering.
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QListView { background: transparent; border: none; }"));
    // A photo chosen or shared meanwhile shows at once.
    photos.photos().addListener(this, [this] { viewport()->update(); });
}

ContactListView::~ContactListView() = default;

QString ContactListView::contactIdAt(const QModelIndex &index) const
{
    return index.data(ContactListModel::ContactIdRole).toString();
}

QRect ContactListView::optionsRect(const QModelIndex &index) const
{
    // Measured from the row's current visual rectangle, so the result is in viewport coordinates
    // and follows scrolling.
    QStyleOptionViewItem option;
    option.initFrom(viewport());
    option.rect = visualRect(index);
    return m_delegate->layout(option, index).options;
}

bool ContactListView::onOptions(const QModelIndex &index, const QPoint &at) const
{
    return index.isValid() && optionsRect(index).contains(at);
}

QPoint ContactListView::menuAnchor(const QModelIndex &index) const
{
    return viewport()->mapToGlobal(optionsRect(index).bottomLeft());
}

void ContactListView::mousePressEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() != Qt::LeftButton || !index.isValid()) {
        QListView::mousePressEvent(event);
        return;
    }
    // Held as a persistent index because rows can be inserted, moved or removed before the
    // release; a plain index would then point at the wrong contact.
    m_pressed = index;
    m_pressOnOptions = onOptions(index, event->position().toPoint());
    setCurrentIndex(index);
    event->accept();
}

void ContactListView::mouseReleaseEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    // Cleared before any signal goes out, so one press counts for one release at most. If the
    // pressed row was removed meanwhile, the copy is invalid and cannot equal the valid index.
    const QPersistentModelIndex pressed = m_pressed;
    m_pressed = QPersistentModelIndex();
    if (event->button() != Qt::LeftButton || !index.isValid() || index != pressed) {
        QListView::mouseReleaseEvent(event);
        return;
    }
    event->accept();
    const QString id = contactIdAt(index);
    // Pressed and released on the button asks for the menu; pressed on the button but released
    // elsewhere in the row does nothing; pressed on the rest of the row is a tap wherever in the
    // row it ends.
    if (m_pressOnOptions && onOptions(index, event->position().toPoint()))
        emit menuRequested(id, menuAnchor(index));
    else if (!m_pressOnOptions)
        emit tapped(id);
}

// Qt sends a double-click in place of the second press, so without this the second release would
// find no pressed row.
void ContactListView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // A second click is a click of its own, never an edit.
    mousePressEvent(event);
}

void ContactListView::mouseMoveEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    const QPersistentModelIndex hovered = onOptions(index, event->position().toPoint()) ? QPersistentModelIndex(index)
                                                                                         : QPersistentModelIndex();
    // Moves within the same button, or outside of any, cause no repaint.
    if (hovered != m_hovered) {
        m_hovered = hovered;
        m_delegate->setHoveredOptions(hovered);
        viewport()->update();
    }
    QListView::mouseMoveEvent(event);
}

void ContactListView::leaveEvent(QEvent *event)
{
    m_hovered = QPersistentModelIndex();
    m_delegate->setHoveredOptions(m_hovered);
    viewport()->update();
    QListView::leaveEvent(event);
}

void ContactListView::contextMenuEvent(QContextMenuEvent *event)
{
    // A request from the keyboard has no useful position, so it goes to the current row. The menu
    // is anchored at the options button in both cases.
    QModelIndex index = event->reason() == QContextMenuEvent::Mouse ? indexAt(event->pos()) : currentIndex();
    if (!index.isValid())
        return;
    event->accept();
    emit menuRequested(contactIdAt(index), menuAnchor(index));
}

void ContactListView::keyPressEvent(QKeyEvent *event)
{
    // With no current row the first one stands in; in an empty list that index is invalid too and
    // the key goes to QListView.
    const QModelIndex current = currentIndex().isValid() ? currentIndex() : model()->index(0, 0);
    if (current.isValid()) {
        const bool menu = event->key() == Qt::Key_Menu || (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier);
        if (menu) {
            emit menuRequested(contactIdAt(current), menuAnchor(current));
            event->accept();
            return;
        }
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
            emit tapped(contactIdAt(current));
            event->accept();
            return;
        }
    }
    QListView::keyPressEvent(event);
}

void ContactListView::focusInEvent(QFocusEvent *event)
{
    // Gives the keys a row to act on as soon as the list is entered.
    if (!currentIndex().isValid() && model()->rowCount() > 0)
        setCurrentIndex(model()->index(0, 0));
    // The ring is for focus that came by Tab or was set with OtherFocusReason; a mouse click
    // leaves it off.
    m_delegate->setRingShown(event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason
                             || event->reason() == Qt::OtherFocusReason);
    QListView::focusInEvent(event);
}

void ContactListView::focusOutEvent(QFocusEvent *event)
{
    m_delegate->setRingShown(false);
    QListView::focusOutEvent(event);
}
