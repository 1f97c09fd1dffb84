#pragma once

#include "core/ui/oskel_theme_palette.h"
#include "widgets/archive_pull_detector.h"

#include <QAbstractScrollArea>
#include <QPointer>
#include <QWidget>
#include <functional>


// Wraps the chat list: a pull of 64 px past the top while archived chats exist
// reveals the "Archived Chats" row, which opens the archive. Qt lists do not
// overscroll, so a drag on the list (press, moves, release) is read here: it
// scrolls the list and what lies beyond its top counts as the pull; wheel and
// programmatic scrolls count nothing.
class PullToRevealArchive : public QWidget
{
    Q_OBJECT

public:
    // Builds the list, placing the row at its top when one is given (null
    // otherwise); it may return the same list each time.
    using ListBuilder = std::function<QAbstractScrollArea *(QWidget *row)>;

    PullToRevealArchive(qint64 archivedCount, qint64 archivedUnreadCount, bool showingArchived,
                        std::function<void()> onToggleArchived, ListBuilder listBuilder, OskelThemeColors colors,
                        QWidget *parent = nullptr);
    ~PullToRevealArchive() override;

    void setInputs(qint64 archivedCount, qint64 archivedUnreadCount, bool showingArchived);
    const ArchivePullDetector &detector() const { return m_detector; }
    QWidget *revealRow() const { return m_row; }
    QAbstractScrollArea *list() const { return m_list; }

    // The reveal row's texts.
    static QString conversationsText(qint64 archivedCount);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuild();
    void feed(ArchivePullDetector::Notification notification);
    ArchivePullDetector::Notification at(ArchivePullDetector::Kind kind, double delta, bool byDrag) const;
    QWidget *buildRow();

    qint64 m_archivedCount;
    qint64 m_archivedUnreadCount;
    bool m_showingArchived;
    std::function<void()> m_onToggleArchived;
    ListBuilder m_listBuilder;
    OskelThemeColors m_colors;
    ArchivePullDetector m_detector;
    QPointer<QAbstractScrollArea> m_list;
    QPointer<QWidget> m_row;
    bool m_dragging = false;
    bool m_settingScroll = false;
    double m_lastY = 0;
};
