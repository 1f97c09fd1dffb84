#pragma once

#include "screens/conversation/thread_screen_services.h"

#include <QColor>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>

struct OskelThemeColors;

// What the header shows.
struct ThreadHeaderInputs
{
    QString displayTitle;
    std::optional<QString> categoryLabel;
    bool direct = false;
    QString contactId;
    bool hasUnreadAnchor = false;

    bool operator==(const ThreadHeaderInputs &) const = default;
};

// The chat's category under its title: the label on one line in a rounded
// pill of the accent colour, at most 120 px wide, cut with an ellipsis.
class ThreadCategoryPill : public QWidget
{
    Q_OBJECT
    // The label as painted (elided), for tools that read views.
    Q_PROPERTY(QString oskelText READ shownText)

public:
    static constexpr int kMaxWidth = 120;

    explicit ThreadCategoryPill(QWidget *parent = nullptr);

    void setLabel(const QString &label);
    QString label() const { return m_label; }
    void setColors(const QColor &fill, const QColor &text);
    QString shownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_label;
    QColor m_fill;
    QColor m_text;
};

// The conversation's header: avatar (direct chats), title, kind and
// category, the display-name pencil, then the actions (more options,
// search, call for a direct chat, settings). As a page it starts with a
// back control, which closes the page or card the header sits in
// (ViewFrame::maybePop) and emits backRequested when nothing closed.
//
// Keys: "thread-back", "thread-avatar", "thread-title", "thread-kind",
// "thread-category", "thread-display-name-edit-button",
// "thread-more-options" (its menu "thread-more-options-menu" with the
// entries "thread-menu-<value>"), "thread-search", "thread-call",
// "thread-settings".
class ThreadHeader : public QWidget
{
    Q_OBJECT

public:
    ThreadHeader(ThreadScreenServices services, bool embedded, QWidget *parent = nullptr);
    ~ThreadHeader() override;

    void setInputs(const ThreadHeaderInputs &inputs);
    const ThreadHeaderInputs &inputs() const;
    void setColors(const OskelThemeColors &colors);

    // The entry values of the options menu as it stands, in order.
    QStringList menuValues() const;

Q_SIGNALS:
    // "saved", "media", "unread" or "mute" from the options menu. The
    // screen acts on each: "unread" jumps to the unread anchor, "mute"
    // opens showChatMuteOptions for its chat.
    void menuChosen(const QString &value);
    void searchRequested();
    void settingsRequested();
    void editDisplayNameRequested();
    void backRequested();

private:
    void rebuildTitle();
    void rebuildMenu();
    void refreshCall();
    void restyle();

    struct Private;
    std::unique_ptr<Private> d;
};
