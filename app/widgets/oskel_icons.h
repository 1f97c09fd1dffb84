#pragma once

#include <QColor>
#include <QRectF>
#include <QString>

class QIcon;
class QPainter;

// The line icons the shared views draw, by name ("chevron_right", "close",
// "arrow_back", "lock", "palette", "bell", "shield", "info", "star",
// "person", "inbox", "check", "timer", "eye", "chat", "forum", "add_comment",
// "people", "group", "add", "link", "tune", "archive", "pin", "more_vert",
// "add_photo", "schedule", "undo", "reply", "sync", "refresh", "cloud_done",
// "cloud_off", "keyboard", "mail_unread", "qr_scanner", "lock_open", "search",
// "edit", "call"). An
// unknown name draws a dot.
namespace OskelIcons {

void paint(QPainter &painter, const QString &name, const QRectF &area, const QColor &color);
// The icon as a button's icon (drawn at 48 px with a 6 px inset).
QIcon icon(const QString &name, const QColor &color);

} // namespace OskelIcons
