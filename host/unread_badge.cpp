#include "unread_badge.h"

#include "common/unread_badge_rules.h"

#include <QFont>
#include <QPainter>

namespace UnreadBadge {

QString text(qint32 count)
{
    return QString::fromStdString(UnreadBadgeRules::text(count));
}

QString windowTitle(const QString &baseTitle, qint32 count)
{
    if (count <= 0)
        return baseTitle;
    return baseTitle + QStringLiteral(" (") + text(count) + QLatin1Char(')');
}

QImage render(qint32 count)
{
    using namespace UnreadBadgeRules;
    if (count <= 0)
        return QImage();
    // Drawn opaque on black, as on a 32-bit device context: the disc without
    // smoothing or outline, the text smoothed against the disc.
    QImage canvas(kIconSize, kIconSize, QImage::Format_RGB32);
    canvas.fill(QColor(0, 0, 0));
    {
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(kDiscRed, kDiscGreen, kDiscBlue));
        painter.drawEllipse(QRect(kDiscLeft, kDiscTop, kDiscRight - kDiscLeft, kDiscBottom - kDiscTop));
        QFont font(QStringLiteral("Segoe UI"));
        font.setPixelSize(fontPixelHeight(count));
        font.setWeight(QFont::Bold);
        painter.setFont(font);
        painter.setPen(QColor(255, 255, 255));
        painter.setRenderHint(QPainter::TextAntialiasing, true);
        painter.drawText(QRect(0, 0, kIconSize, kIconSize), Qt::AlignCenter | Qt::TextSingleLine, text(count));
    }
    // Alpha: any pixel with a colour is opaque, black stays transparent.
    QImage badge(kIconSize, kIconSize, QImage::Format_ARGB32);
    for (int y = 0; y < kIconSize; ++y) {
        const auto *from = reinterpret_cast<const QRgb *>(canvas.constScanLine(y));
        auto *to = reinterpret_cast<QRgb *>(badge.scanLine(y));
        for (int x = 0; x < kIconSize; ++x) {
            const QRgb colour = from[x] & 0x00FFFFFFu;
            to[x] = colour ? (colour | 0xFF000000u) : 0u;
        }
    }
    return badge;
}

} // namespace UnreadBadge
