#pragma once

#include "core/async/task_scope.h"
#include "core/ui/oskel_theme_palette.h"

#include <QHash>
#include <QListView>
#include <QPersistentModelIndex>
#include <QPointer>

class ChatListDelegate;
class ClockAnimation;
class ContactPhotoStore;

// The chat list ("chat-list-scroll"): a list view over ChatListModel whose
// rows ChatListDelegate paints. A tap on a row opens its chat; the options
// button, a long press or a secondary click ask for the chat's actions.
// From the keyboard the list is one stop of Tab, at the row that was
// current last (else the first): the arrows, Home and End move between the
// rows, Enter or Space opens the chat, the menu key or Shift+F10 its
// actions. The archive reveal row sits above the rows; an empty state, when
// given, takes their place. These two are the only live widgets in it.
class ChatListView : public QListView
{
    Q_OBJECT

public:
    static constexpr int kLongPressMs = 500;

    ChatListView(QAbstractItemModel *model, ContactPhotoStore &photos, OskelThemeColors colors, QWidget *parent = nullptr);
    ~ChatListView() override;

    ChatListDelegate *delegate() const { return m_delegate; }
    // New colours: the rows are painted in them from now on.
    void setColors(const OskelThemeColors &colors);

    // The reveal row above the rows (null for none); a row replaced is only
    // taken out, its maker deletes it.
    void setRevealRow(QWidget *row);
    QWidget *revealRow() const { return m_reveal; }
    // Shows `emptyState` (owned from here on, null for none) in place of the rows.
    void setEmptyState(QWidget *emptyState);
    QWidget *emptyState() const { return m_empty; }

    // The chat id of a row of the model.
    QString chatIdAt(const QModelIndex &index) const;
    // The underlay's opacity of a row now (0 .. 0.1 of the accent colour).
    double underlayOpacity(const QModelIndex &index) const;

signals:
    void tapped(const QString &chatId);
    void actionsRequested(const QString &chatId);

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
    void resizeEvent(QResizeEvent *event) override;
    void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles = QList<int>()) override;
    void rowsInserted(const QModelIndex &parent, int start, int end) override;

private:
    bool onOptions(const QModelIndex &index, const QPoint &at) const;
    void watchLongPress(quint64 press);
    void placeOverlays();
    void noteSelection();
    void moveCurrent(int row);

    ChatListDelegate *m_delegate;
    ContactPhotoStore &m_photos;
    int m_photoListener = 0;
    ClockAnimation *m_animation;
    // Rows whose underlay is on its way: chat id -> (from, to, now).
    struct Fade
    {
        double from = 0;
        double to = 0;
        double now = 0;
    };
    QHash<QString, Fade> m_fades;
    QHash<QString, bool> m_selectedShown;
    QPersistentModelIndex m_pressed;
    bool m_pressOnOptions = false;
    bool m_longPressed = false;
    quint64 m_press = 0;
    QPersistentModelIndex m_hovered;
    QPointer<QWidget> m_reveal;
    QPointer<QWidget> m_empty;
    // The long-press timer; it ends with the view.
    TaskScope m_scope{QStringLiteral("ChatList")};
};
