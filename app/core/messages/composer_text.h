#pragma once

#include <QString>

// The composer's text rules the conversation screen applies.
namespace ComposerText {

struct Edit
{
    QString text;
    int caret = 0;

    bool operator==(const Edit &) const = default;
};

// `emoji` put in place of the selection (start and end in either order,
// clamped to the text); a negative start or end appends. The caret goes
// right after the emoji.
Edit insertEmoji(const QString &text, int selectionStart, int selectionEnd, const QString &emoji);

// The snack bar of a send that failed, by kind of chat.
QString sendFailureText(bool direct, bool helperConfigured);

} // namespace ComposerText
