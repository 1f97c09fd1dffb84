#pragma once

#include "screens/conversation/thread_screen_services.h"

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

// The conversation's header: avatar (direct chats), title, kind and
// category, the display-name pencil, then the actions (more options,
// search, call for a direct chat, settings). As a page it starts with a
// back control.
class ThreadHeader : public QWidget
{
    Q_OBJECT

public:
    ThreadHeader(ThreadScreenServices services, bool embedded, QWidget *parent = nullptr);
    ~ThreadHeader() override;

    void setInputs(const ThreadHeaderInputs &inputs);
    const ThreadHeaderInputs &inputs() const;
    void setColors(const OskelThemeColors &colors);

Q_SIGNALS:
    // "saved", "media", "unread" or "mute" from the options menu.
    void menuChosen(const QString &value);
    void searchRequested();
    void settingsRequested();
    void editDisplayNameRequested();
    void backRequested();

private:
    struct Private;
    std::unique_ptr<Private> d;
};
