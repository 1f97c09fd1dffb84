#include "core/messages/history_scroll_rules.h"

namespace HistoryScrollRules {

bool isNearBottom(std::optional<qreal> distanceToEnd, qreal viewportHeight)
{
    Q_UNUSED(viewportHeight);
    return !distanceToEnd;
}

bool isNearEnoughToFollow(std::optional<qreal> distanceToEnd, qreal viewportHeight)
{
    Q_UNUSED(viewportHeight);
    return !distanceToEnd;
}

StickyAction stickyStep(StickyRecord &record, qsizetype count, const QString &lastId, bool hasTarget,
                        bool anchoredAtEnd)
{
    Q_UNUSED(record);
    Q_UNUSED(count);
    Q_UNUSED(lastId);
    Q_UNUSED(hasTarget);
    Q_UNUSED(anchoredAtEnd);
    return StickyAction::None;
}

} // namespace HistoryScrollRules
