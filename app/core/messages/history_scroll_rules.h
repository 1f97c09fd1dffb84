#pragma once

#include <QString>
#include <optional>

// When the conversation's history follows its end. `distanceToEnd` is how
// far the view is from the end of its content, `viewportHeight` the height
// it shows, both in pixels; no position (nothing laid out yet) counts as at
// the end.
namespace HistoryScrollRules {

// Near enough to the end to count as reading the newest messages: within
// 18 % of the viewport, and never less than 96 px.
bool isNearBottom(std::optional<qreal> distanceToEnd, qreal viewportHeight);
// Near enough to the end to follow a new message there: within 35 % of the
// viewport, and never less than 220 px.
bool isNearEnoughToFollow(std::optional<qreal> distanceToEnd, qreal viewportHeight);

// What the history knew of its messages when it last looked.
struct StickyRecord
{
    bool initialised = false;
    qsizetype count = 0;
    QString lastId;

    bool operator==(const StickyRecord &) const = default;
};

enum class StickyAction {
    None,
    // The first messages arrived: jump to the end.
    JumpToEnd,
    // Messages were added at the end: follow them when near the end.
    FollowIfNear,
};

// Looks at the history's messages (`count`, the newest one's id) against
// the record and brings the record up to date. `hasTarget`: the view is
// placed at a message; `anchoredAtEnd`: that placement keeps to the end.
// An empty history resets the record; the first messages seen jump to the
// end; more messages, or another newest one, are followed only while the
// view is not centred elsewhere.
StickyAction stickyStep(StickyRecord &record, qsizetype count, const QString &lastId, bool hasTarget,
                        bool anchoredAtEnd);

} // namespace HistoryScrollRules
