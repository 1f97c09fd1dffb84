#include "screens/conversation/thread_typing_line.h"

ThreadTypingLine::ThreadTypingLine(QWidget *parent) : QLabel(parent)
{
    setObjectName(QStringLiteral("thread-typing-line"));
    setTextFormat(Qt::PlainText);
    hide();
}

void ThreadTypingLine::setTypingLabels(const QStringList &labels)
{
    Q_UNUSED(labels);
}
