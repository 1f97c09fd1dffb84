#include "core/log.h"

#include <QDebug>

namespace OskelLog {

QString safe(const QString &text, int maxLength)
{
    QString out;
    out.reserve(qMin<qsizetype>(text.size(), maxLength));
    for (const QChar c : text) {
        if (out.size() >= maxLength)
            break;
        const char16_t u = QChar(c).toLower().unicode();
        if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-')
            out += QChar(u);
        else
            out += QLatin1Char('_');
    }
    return out.isEmpty() ? QStringLiteral("none") : out;
}

QString line(const QString &tag, const QString &event, const QString &category)
{
    return QStringLiteral("[") + tag + QStringLiteral("] ") + event + QStringLiteral(" category=") + safe(category, 32);
}

void debug(const QString &tag, const QString &event, const QString &category)
{
    qDebug().noquote() << line(tag, event, category);
}

} // namespace OskelLog
