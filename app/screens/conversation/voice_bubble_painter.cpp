/*
 * Lays out, draws and hit-tests a voice note's controls as plain rectangles inside a bubble. Both
 * paint and hit start from geometry, so a press lands on what was drawn only while the caller
 * passes them the same content, font and bubble. Nothing is kept between calls: the state comes in
 * with each VoiceBubble, and hit only reports the control and position for the caller to act on.
 */
#include "screens/conversation/voice_bubble_painter.h"

#include "widgets/voice_note_player.h"

#include <QFontMetrics>
#include <QPainter>
#include <cmath>

namespace {

QFont textFont(const QFont &base)
{
    QFont font = base;
    font.setPixelSize(12);
    font.setWeight(QFont::Normal);
    return font;
}

// Replaces the colour's own alpha rather than multiplying it.
QColor withAlpha(QColor color, double opacity)
{
    color.setAlphaF(float(opacity));
    return color;
}

// Asked by both paint and hit, so the track is painted with the same answer that decides whether a
// press on it seeks.
bool seekable(const VoiceBubble &bubble)
{
    return VoiceNotePlayer::shownLength(bubble.durationMs) >= 1 && !bubble.loading;
}

} // namespace

QSize VoiceBubblePainter::size(int maxWidth, const QFont &base)
{
    // At least 1 px wide, even for a zero or negative maxWidth.
    const int width = std::max(1, std::min(VoiceNotePlayer::kWidth, maxWidth));
    return QSize(width, kButton + QFontMetrics(textFont(base)).height() + kBottom);
}

VoiceBubblePainter::Geometry VoiceBubblePainter::geometry(const QRect &content, const QFont &base, const VoiceBubble &bubble)
{
    Geometry g;
    g.content = content;
    g.play = QRect(content.left(), content.top(), kButton, kButton);
    // A long label widens the button past 48 px. It is measured in the base font, the one paint
    // draws it with.
    const int speedWidth = std::max(kButton, QFontMetrics(base).horizontalAdvance(VoiceNotePlayer::speedLabel(bubble.speed)) + 16);
    // QRect::right() is left + width - 1, hence the + 1 here and below. With content 300 px wide
    // at x 0 and a 48 px speed button, speed starts at 252, play ends at 47, seek is 204 px wide
    // from 48, and the track runs from 55 for 190 px.
    g.speed = QRect(content.right() + 1 - speedWidth, content.top(), speedWidth, kButton);
    g.seek = QRect(g.play.right() + 1, content.top(), std::max(0, g.speed.left() - g.play.right() - 1), kButton);
    // As the seek bar lays out its track: 7 px in from both ends, centred.
    const double inset = 7;
    const double height = bubble.samples ? 32 : 3;
    g.track = QRectF(g.seek.left() + inset, g.seek.top() + (g.seek.height() - height) / 2.0, std::max(0.0, g.seek.width() - 2 * inset),
                     height);
    const int line = QFontMetrics(textFont(base)).height();
    const QRect texts(content.left() + kTextInset, content.top() + kButton, std::max(0, content.width() - 2 * kTextInset), line);
    // The time takes its full width first and the title gets the rest, so a narrow bubble shortens
    // the title.
    const int timeWidth = QFontMetrics(textFont(base)).horizontalAdvance(timeText(bubble)) + 1;
    g.time = QRect(texts.right() + 1 - timeWidth, texts.top(), timeWidth, line);
    g.title = QRect(texts.left(), texts.top(), std::max(0, g.time.left() - texts.left()), line);
    return g;
}

QString VoiceBubblePainter::timeText(const VoiceBubble &bubble)
{
    const qint64 length = VoiceNotePlayer::shownLength(bubble.durationMs);
    return VoiceNotePlayer::timeText(VoiceNotePlayer::shownPosition(bubble.positionMs, bubble.durationMs)) + QStringLiteral(" / ")
        + VoiceNotePlayer::timeText(length);
}

qint64 VoiceBubblePainter::positionAt(const Geometry &geometry, const VoiceBubble &bubble, double x)
{
    const QRectF &track = geometry.track;
    // An empty track would divide by zero below.
    if (track.width() <= 0)
        return 0;
    // Presses in the insets beside the track clamp to the start or the end. On a track 190 px wide
    // from 55, x 150 gives 0.5, which is 5000 ms of a 10000 ms note.
    const double fraction = std::clamp((x - track.left()) / track.width(), 0.0, 1.0);
    const qint64 length = std::max<qint64>(VoiceNotePlayer::shownLength(bubble.durationMs), 1);
    return qint64(std::llround(fraction * double(length)));
}

void VoiceBubblePainter::paint(QPainter &painter, const QRect &content, const QFont &base, const VoiceBubble &bubble,
                               const QColor &foreground)
{
    const Geometry g = geometry(content, base, bubble);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Disabled controls, as the widget shows them while the note loads.
    const QColor controls = bubble.loading ? withAlpha(foreground, 0.5) : foreground;
    const QString icon = bubble.loading ? QStringLiteral("loading") : (bubble.playing ? QStringLiteral("pause") : QStringLiteral("play"));
    VoiceNotePlayer::paintControlIcon(painter, icon, QRectF(QPointF(g.play.center()) - QPointF(11.5, 11.5), QSizeF(24, 24)), controls);

    const qint64 length = VoiceNotePlayer::shownLength(bubble.durationMs);
    const qint64 position = VoiceNotePlayer::shownPosition(bubble.positionMs, bubble.durationMs);
    // Kept at 1 or more so that a note without a length does not divide by zero.
    const double span = double(std::max<qint64>(length, 1));
    const double thumb = g.track.left() + g.track.width() * double(position) / span;
    VoiceNotePlayer::paintTrack(painter, bubble.samples, g.track, thumb, foreground, seekable(bubble), false);

    painter.setPen(controls);
    painter.setFont(base);
    painter.drawText(g.speed, Qt::AlignCenter | Qt::TextSingleLine, VoiceNotePlayer::speedLabel(bubble.speed));

    painter.setPen(foreground);
    painter.setFont(textFont(base));
    painter.drawText(g.title, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     QFontMetrics(textFont(base)).elidedText(QStringLiteral("Voice note"), Qt::ElideRight, g.title.width()));
    painter.drawText(g.time, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, timeText(bubble));
    painter.restore();
}

VoiceBubblePainter::Hit VoiceBubblePainter::hit(const QRect &content, const QFont &base, const VoiceBubble &bubble, const QPoint &at)
{
    // The buttons keep their 48 px even in narrower content; this check cuts off the part that
    // sticks out.
    if (bubble.loading || !content.contains(at))
        return {};
    const Geometry g = geometry(content, base, bubble);
    // In narrow content the two buttons can overlap; play is asked first and wins.
    if (g.play.contains(at))
        return {Control::Toggle, 0};
    if (g.speed.contains(at))
        return {Control::Speed, 0};
    if (g.seek.contains(at) && seekable(bubble))
        return {Control::Seek, positionAt(g, bubble, at.x())};
    return {};
}
