#pragma once

#include "core/ui/oskel_theme_palette.h"

#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>

// The action sheet of one message: a drag handle, the sender in bold, the
// message's preview, a wrapping row of quick-reaction chips, then "Star
// message" or "Unstar message", "Message details", "Edit message" (when
// allowed), "Reply", "More reactions" and "Copy text" (when allowed). Every
// entry closes the sheet with its result (see the result functions); "Copy
// text" instead hands the sheet to `onCopy`, which closes it.
class MessageActionsSheet : public QWidget
{
    Q_OBJECT

public:
    static constexpr double kMaxHeightFactor = 0.85;

    struct Content
    {
        QString senderLabel;
        QString preview;
        QStringList reactions;
        bool starred = false;
        bool canEdit = false;
        bool canCopy = false;
        OskelThemeColors colors = OskelThemePalette::obsidianRose().colors();
    };

    // What the sheet closes with for each entry.
    static QString reactionResult(const QString &emoji) { return QStringLiteral("reaction:") + emoji; }
    static QString starResult() { return QStringLiteral("star"); }
    static QString detailsResult() { return QStringLiteral("details"); }
    static QString editResult() { return QStringLiteral("edit"); }
    static QString replyResult() { return QStringLiteral("reply"); }
    static QString moreReactionsResult() { return QStringLiteral("more-reactions"); }
    static QString copyResult() { return QStringLiteral("copy"); }

    MessageActionsSheet(Content content, std::function<void(QWidget *sheet)> onCopy, QWidget *parent = nullptr);

    // The titles of the list entries, top to bottom.
    QStringList entryTitles() const;

private:
    void choose(const QString &result);

    std::function<void(QWidget *sheet)> m_onCopy;
    QStringList m_titles;
};
