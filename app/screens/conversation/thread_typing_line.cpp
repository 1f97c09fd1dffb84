/*
 * Shows who is typing as one small italic line built from the senders' labels, hidden at first and
 * whenever the built line is empty.
 */
#include "screens/conversation/thread_typing_line.h"

#include "core/chat/thread_titles.h"

ThreadTypingLine::ThreadTypingLine(QWidget *parent) : QLabel(parent)
{
    setObjectName(QStringLiteral("thread-typing-line"));
    setTextFormat(Qt::PlainText);
    // Long names wrap rather than widen the column.
    setWordWrap(true);
    setContentsMargins(16, 2, 16, 4);
    QFont small = font();
    small.setPixelSize(12);
    small.setItalic(true);
    setFont(small);
    hide();
}

void ThreadTypingLine::setTypingLabels(const QStringList &labels)
{
    // At most two names are passed on, with the full count beside them: five labels give the first
    // two and 5.
    const QString line = ThreadTitles::typingLine(labels.mid(0, 2), int(labels.size()));
    setText(line);
    setAccessibleName(line);
    setVisible(!line.isEmpty());
}

void ThreadTypingLine::setColor(const QColor &color)
{
    QPalette colors = palette();
    colors.setColor(QPalette::WindowText, color);
    setPalette(colors);
}
