#include "core/messages/history_scroll_rules.h"

#include <algorithm>

namespace HistoryScrollRules {

bool isNearBottom(std::optional<qreal> distanceToEnd, qreal viewportHeight)
{
    if (!distanceToEnd)
        return true;
    return *distanceToEnd <= std::max(0.18 * viewportHeight, 96.0);
}

bool isNearEnoughToFollow(std::optional<qreal> distanceToEnd, qreal viewportHeight)
{
    if (!distanceToEnd)
        return true;
    return *distanceToEnd <= std::max(0.35 * viewportHeight, 220.0);
}

StickyAction stickyStep(StickyRecord &record, qsizetype count, const QString &lastId, bool hasTarget,
                        bool anchoredAtEnd)
{
    if (count <= 0) {
        record = StickyRecord();
        return StickyAction::None;
    }
    const QString id = lastId.trimmed();
    if (!record.initialised) {
        record = StickyRecord{true, count, id};
        return StickyAction::JumpToEnd;
    }
    const bool added = count > record.count || id != record.lastId;
    record.count = count;
    record.lastId = id;
    // Centred on a message (the unread anchor, a jump target), the view stays
    // where the reader put it; only "latest" placement follows the end.
    if (added && (!hasTarget || anchoredAtEnd))
        return StickyAction::FollowIfNear;
    return StickyAction::None;
}

} // namespace HistoryScrollRules
