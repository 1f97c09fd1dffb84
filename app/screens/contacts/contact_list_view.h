#pragma once

#include "core/ui/oskel_theme_palette.h"

#include <QListView>
#include <QPersistentModelIndex>

class ContactListDelegate;
class ContactPhotoStore;

// The contacts list ("contacts-list"): a list view over ContactListModel
// whose rows ContactListDelegate paints. A click on a row opens the
// contact's chat; the options button, a secondary click, the menu key or
// Shift+F10 ask for the contact's menu. From the keyboard the list is one
// stop of Tab: the arrows move, Enter or Space opens the chat.
class ContactListView : public QListView
{
    Q_OBJECT

public:
    ContactListView(QAbstractItemModel *model, ContactPhotoStore &photos, OskelThemeColors colors, QWidget *parent = nullptr);
    ~ContactListView() override;

    ContactListDelegate *delegate() const { return m_delegate; }
    QString contactIdAt(const QModelIndex &index) const;
    // Where a row's options button is, in global coordinates (its bottom left).
    QPoint menuAnchor(const QModelIndex &index) const;

signals:
    void tapped(const QString &contactId);
    void menuRequested(const QString &contactId, const QPoint &globalPos);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    bool onOptions(const QModelIndex &index, const QPoint &at) const;
    QRect optionsRect(const QModelIndex &index) const;

    ContactListDelegate *m_delegate;
    QPersistentModelIndex m_pressed;
    bool m_pressOnOptions = false;
    QPersistentModelIndex m_hovered;
};
