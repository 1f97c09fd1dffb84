#pragma once

#include <QImage>
#include <QString>

// The unread badge as the window shows it: the title suffix and the 32 by 32
// overlay picture (a red disc with the count in white).
namespace UnreadBadge {

QString text(qint32 count);
// "The Oskel", "The Oskel (3)", "The Oskel (99+)".
QString windowTitle(const QString &baseTitle, qint32 count);
// A null image for counts of 0 and below. Pixels outside the disc and the
// text are fully transparent; every other pixel is opaque.
QImage render(qint32 count);

} // namespace UnreadBadge
