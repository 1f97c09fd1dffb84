#pragma once

#include "core/ui/oskel_theme_palette.h"

#include "widgets/elided_label.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

class ElidedLabel;
class OskelAvatar;
class OskelIconView;
class QLabel;
class QPushButton;
class QScrollArea;

// The desktop frame of the chat list: the navigation rail, the chat list and
// the conversation pane (or the welcome view), arranged by the width the
// workspace is given. It holds no state of its own: the chat list screen
// gives it the views and the actions. A resize moves the list and the
// conversation, never rebuilds them, so what they show survives.
class DesktopChatWorkspace : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kPadding = 12;
    static constexpr int kTwoPaneWidth = 960;
    static constexpr int kLabelledWidth = 1180;

    struct Actions
    {
        std::function<void()> onConversations;
        std::function<void()> onContacts;
        std::function<void()> onProfile;
        std::function<void()> onNewGroup;
        std::function<void()> onJoinGroup;
        std::function<void()> onSettings;
    };

    // Takes `chatList` and `selectedThread` (may be null) as children.
    DesktopChatWorkspace(OskelThemePalette palette, QString profileName, std::optional<QString> avatarPath,
                         QWidget *chatList, QWidget *selectedThread, Actions actions, QWidget *parent = nullptr);

    // A new conversation view (null: none selected); the previous one is deleted.
    void setSelectedThread(QWidget *thread);
    void setProfile(QString profileName, std::optional<QString> avatarPath);

    bool labelled() const { return width() >= kLabelledWidth; }
    bool twoPane() const { return width() >= kTwoPaneWidth; }
    QWidget *rail() const { return m_rail; }
    QWidget *chatList() const { return m_chatList; }
    QWidget *selectedThread() const { return m_thread; }
    QWidget *welcome() const { return m_welcome; }
    QWidget *backButton() const { return m_back; }
    OskelAvatar *profileAvatar() const { return m_avatar; }
    QWidget *profileLines() const { return m_profileLines; }
    QWidget *groupsCaption() const { return m_groupsCaption; }
    QWidget *brandText() const { return m_brandText; }
    // The rail items, top to bottom.
    QList<QAbstractButton *> navigationItems() const { return m_items; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    class NavigationItem;
    class Welcome;
    class Rail;
    class Divider;
    void relayout();
    QAbstractButton *addItem(const QString &label, const QString &icon, bool selected, std::function<void()> onTap);

    OskelThemePalette m_palette;
    Actions m_actions;
    QString m_profileName;
    QWidget *m_rail;
    QList<QAbstractButton *> m_items;
    QLabel *m_groupsCaption;
    ElidedLabel *m_brandText;
    OskelAvatar *m_avatar;
    QWidget *m_profileLines;
    ElidedLabel *m_profileNameLabel;
    QPointer<QWidget> m_chatList;
    QPointer<QWidget> m_thread;
    QWidget *m_divider;
    QWidget *m_welcome;
    QPushButton *m_back;
};
