/*
 * Counts the emoji in a text made of nothing else and picks the enlarged font size for it. The
 * text is trimmed, screened by code unit, then split into grapheme clusters that are looked up in
 * the emoji table, and the first cluster that fails gives 0. That 0 falls through to no special
 * size.
 */
#include "core/ui/emoji_only_text.h"

#include "core/ui/emoji_data.h"

#include <QTextBoundaryFinder>

namespace {

// Most text holds a letter no emoji sequence holds: it is turned away
// before its clusters are looked for.
bool mayHoldEmoji(const QString &text)
{
    for (const QChar c : text) {
        if (!EmojiData::mayOccurInSequence(c.unicode()) && !c.isSpace())
            return false;
    }
    return true;
}

} // namespace

namespace EmojiOnlyText {

int clusterCount(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || !mayHoldEmoji(trimmed))
        return 0;
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, trimmed);
    int count = 0;
    qsizetype start = 0;
    for (qsizetype end = clusters.toNextBoundary(); end != -1; end = clusters.toNextBoundary()) {
        // Trimming turns a space between two emoji into an empty cluster, which is skipped, so "😀
        // 😀" counts 2.
        const QStringView cluster = QStringView(trimmed).mid(start, end - start).trimmed();
        start = end;
        if (cluster.isEmpty())
            continue;
        if (!EmojiData::isEmojiSequence(cluster))
            return 0;
        ++count;
    }
    return count;
}

std::optional<qreal> fontSizeForCount(int count, qreal textScale)
{
    switch (count) {
    case 1:
        return 56 * textScale;
    case 2:
        return 44 * textScale;
    case 3:
        return 36 * textScale;
    default:
        return std::nullopt;
    }
}

} // namespace EmojiOnlyText
