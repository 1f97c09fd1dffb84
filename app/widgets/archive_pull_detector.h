#pragma once

#include <QtGlobal>

// Decides when a pull past the top of the chat list reveals the archive row.
// Fed with the list's scroll notifications; a reveal needs one continuous
// drag of 64 px beyond the top while archived chats exist and the archive is
// not shown.
class ArchivePullDetector
{
public:
    static constexpr double kRevealDistance = 64;

    enum class Kind { ScrollStart, ScrollUpdate, Overscroll, ScrollEnd };

    struct Notification
    {
        Kind kind = Kind::ScrollUpdate;
        // The list's scroll position and its minimum extent.
        double position = 0;
        double minExtent = 0;
        // Scroll updates: the change of position; overscrolls: the overscroll (negative past the top).
        double delta = 0;
        // Caused by the user's drag (not a fling, a wheel or a programmatic scroll).
        bool byDrag = false;
        // From the list itself and along its vertical axis.
        bool fromList = true;
        bool vertical = true;
    };

    // New inputs; an archive count of 0 or a switch between the archive and
    // the list hides the row and forgets the pull.
    void setInputs(qint64 archivedCount, bool showingArchived);
    // Returns true when this notification revealed the row.
    bool notify(const Notification &notification);
    // The row was swiped away.
    void dismiss();

    bool revealed() const { return m_revealed; }
    double pullDistance() const { return m_pullDistance; }
    // Whether the row is built now.
    bool rowShown() const { return m_revealed && !m_showingArchived && m_archivedCount >= 1; }

private:
    qint64 m_archivedCount = 0;
    bool m_showingArchived = false;
    bool m_revealed = false;
    double m_pullDistance = 0;
};
