#include "core/messages/composer_text.h"

namespace ComposerText {

Edit insertEmoji(const QString &text, int, int, const QString &emoji)
{
    return Edit{text + emoji, int(text.size() + emoji.size())};
}

QString sendFailureText(bool, bool)
{
    return QString();
}

} // namespace ComposerText
