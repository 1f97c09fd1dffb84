/*
 * Computes the composer's text and caret after an emoji is inserted, and picks the wording for a
 * failed send. Both functions work from their arguments alone and change no state.
 */
#include "core/messages/composer_text.h"

#include <algorithm>

namespace ComposerText {

Edit insertEmoji(const QString &text, int selectionStart, int selectionEnd, const QString &emoji)
{
    const int length = int(text.size());
    // No selection at all: append.
    if (selectionStart < 0 || selectionEnd < 0)
        selectionStart = selectionEnd = length;
    const int a = std::clamp(selectionStart, 0, length);
    const int b = std::clamp(selectionEnd, 0, length);
    const int from = std::min(a, b);
    const int to = std::max(a, b);
    // Positions count UTF-16 units: in "hello" with selection 4 to 1, a two-unit emoji replaces
    // "ell" and the caret lands at 3.
    return Edit{text.left(from) + emoji + text.mid(to), from + int(emoji.size())};
}

QString sendFailureText(bool direct, bool helperConfigured)
{
    if (direct && !helperConfigured)
        return QStringLiteral("Direct Oskel messaging is not available on this desktop build yet. Use Android, iPhone, or a "
                              "supported Windows build for now.");
    if (direct)
        return QStringLiteral("Direct message not sent yet. Ask them to open The Oskel, then try again in a moment.");
    return QStringLiteral("Message could not be sent. Try again in a moment.");
}

} // namespace ComposerText
