#pragma once

#include "core/ui/oskel_theme_palette.h"
#include "screens/chat_list/chat_list_summaries.h"

#include <QWidget>
#include <functional>

class ClockAnimation;
class ContactAvatar;
class ContactPhotoStore;
class ElidedLabel;
class OskelIconView;
class QBoxLayout;
class QToolButton;
class UnreadBadge;

// One chat of the chat list: avatar, title with pin and time, preview with
// unread badge, and the options button. A tap selects the chat; the options
// button, a long press or a secondary click open the chat's actions. Keyed
// "desktop-chat-<chat id>" so it keeps its identity when the list reorders.
// From the keyboard the list is one stop of Tab: the row that had the focus
// last (else the first) takes it, the arrows move it between the rows, Enter
// or Space opens the chat and the menu key (or Shift+F10) its actions.
class DesktopConversationRow : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kLongPressMs = 500;
    static constexpr int kHeight = 68;

    DesktopConversationRow(ChatListSummaries::ConversationRowInputs inputs, ContactPhotoStore &photos,
                           OskelThemeColors colors, std::function<void()> onTap, std::function<void()> onActions,
                           QWidget *parent = nullptr);
    ~DesktopConversationRow() override;

    const ChatListSummaries::ConversationRowInputs &inputs() const { return m_inputs; }
    const OskelThemeColors &colors() const { return m_colors; }
    // New inputs for the same chat, shown in place: only the parts that
    // changed are touched; a change of selection animates as setSelected.
    void setInputs(ChatListSummaries::ConversationRowInputs inputs);
    // The underlay's opacity now (0 .. 0.1 of the accent colour).
    double underlayOpacity() const { return m_underlay; }
    void setSelected(bool selected);
    QString badgeText() const;
    bool titleBold() const;
    ContactAvatar *avatar() const { return m_avatar; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;

private:
    void watchLongPress(quint64 press);
    ContactAvatar *makeAvatar() const;
    void showPin();
    void showBadge();
    void raiseInLayoutOrder();
    void updateAccessibleName();
    QList<DesktopConversationRow *> siblings() const;

    ChatListSummaries::ConversationRowInputs m_inputs;
    OskelThemeColors m_colors;
    std::function<void()> m_onTap;
    std::function<void()> m_onActions;
    ContactPhotoStore &m_photos;
    QBoxLayout *m_rowLayout = nullptr;
    QBoxLayout *m_firstLine = nullptr;
    QBoxLayout *m_secondLine = nullptr;
    ContactAvatar *m_avatar;
    ElidedLabel *m_title;
    OskelIconView *m_pin = nullptr;
    ElidedLabel *m_time;
    ElidedLabel *m_preview;
    UnreadBadge *m_badge = nullptr;
    QToolButton *m_options = nullptr;
    ClockAnimation *m_animation;
    double m_underlay = 0;
    quint64 m_press = 0;
    bool m_pressed = false;
    bool m_longPressed = false;
};
