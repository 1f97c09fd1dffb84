#pragma once

#include <QString>
#include <optional>

// Text made only of emoji is drawn large. A text counts as emoji only when
// each of its grapheme clusters, once trimmed, is an emoji sequence of the
// Unicode emoji data (never a letter, digit or word that happens to name
// one).
namespace EmojiOnlyText {

// The number of emoji clusters of the trimmed text when every cluster is an
// emoji sequence; 0 for a blank text or any cluster that is not.
int clusterCount(const QString &text);

// The font size of an emoji-only text of `count` clusters: 56, 44 or 36
// (one, two or three) times `textScale`; none for other counts.
std::optional<qreal> fontSizeForCount(int count, qreal textScale);

} // namespace EmojiOnlyText
