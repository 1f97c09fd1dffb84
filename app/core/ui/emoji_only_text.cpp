#include "core/ui/emoji_only_text.h"

#include "core/ui/emoji_data.h"

#include <QTextBoundaryFinder>

namespace {

// No emoji sequence holds an ASCII character other than the keycaps' bases
// (the build checks it), so most plain text is turned away before its
// clusters are looked for.
bool mayHoldEmoji(const QString &text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u >= 0x80)
            continue;
        if ((u >= u'0' && u <= u'9') || u == u'#' || u == u'*' || c.isSpace())
            continue;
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
