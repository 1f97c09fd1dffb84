/*
 * Measures how far a drag goes past the top and latches the reveal at the threshold. Once
 * revealed, notifications are ignored until setInputs() or dismiss() hides the row.
 */
#include "widgets/archive_pull_detector.h"

#include <algorithm>

void ArchivePullDetector::setInputs(qint64 archivedCount, bool showingArchived)
{
    const bool switched = showingArchived != m_showingArchived;
    m_archivedCount = archivedCount;
    m_showingArchived = showingArchived;
    if (archivedCount == 0 || switched) {
        m_revealed = false;
        m_pullDistance = 0;
    }
}

void ArchivePullDetector::dismiss()
{
    m_revealed = false;
}

bool ArchivePullDetector::notify(const Notification &n)
{
    if (!n.fromList || !n.vertical)
        return false;
    if (m_showingArchived || m_archivedCount == 0 || m_revealed)
        return false;
    if (n.kind == Kind::ScrollStart || n.kind == Kind::ScrollEnd) {
        m_pullDistance = 0;
        return false;
    }
    const double offset = std::max(0.0, n.position - n.minExtent);
    // Up to half a pixel still counts as the top: 0.4 keeps the pull, 0.6 drops it.
    if (offset > 0.5) {
        m_pullDistance = 0;
        return false;
    }
    if (n.kind == Kind::Overscroll) {
        // Overscroll comes in steps that add up: -30 and then -34 reach 64.
        if (n.byDrag && n.delta < 0)
            m_pullDistance += -n.delta;
    } else if (n.byDrag) {
        // Here the position already holds the whole distance, so it replaces the sum.
        if (n.position < n.minExtent)
            m_pullDistance = n.minExtent - n.position;
        else if (n.delta > 0)
            m_pullDistance = 0;
    }
    if (m_pullDistance >= kRevealDistance) {
        m_revealed = true;
        return true;
    }
    return false;
}
