#include "core/ui/emoji_only_text.h"

namespace EmojiOnlyText {

int clusterCount(const QString &text)
{
    Q_UNUSED(text);
    return 0;
}

std::optional<qreal> fontSizeForCount(int count, qreal textScale)
{
    Q_UNUSED(count);
    Q_UNUSED(textScale);
    return std::nullopt;
}

} // namespace EmojiOnlyText
