/*
 * Draws a voice note's controls from one State value and reports the user's actions through
 * callbacks. setState() stores the value and apply() pushes it into the controls: it parses the
 * waveform, rebuilds the seek bar if the levels changed, then sets range, position, icon and
 * texts. In the other direction a click or a slider move calls a callback and leaves m_state
 * alone, so the owner has to answer with a new setState() before the icon, speed or time changes.
 * Painting and arithmetic are static functions of their arguments.
 */
#include "widgets/voice_note_player.h"

#include "models/voice_waveform.h"
#include "widgets/settings_sections.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

namespace {

// Replaces the colour's alpha instead of scaling it, so a translucent foreground is still drawn at
// exactly the opacity given here.
QColor withAlpha(QColor color, double opacity)
{
    color.setAlphaF(float(opacity));
    return color;
}

QIcon playerIcon(const QString &kind, const QColor &color)
{
    QPixmap pixmap(24, 24);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    VoiceNotePlayer::paintControlIcon(painter, kind, QRectF(0, 0, 24, 24), color);
    return QIcon(pixmap);
}

} // namespace

VoiceNoteSeekBar::VoiceNoteSeekBar(std::optional<QList<double>> samples, QColor foreground, QWidget *parent)
    : QSlider(Qt::Horizontal, parent)
    , m_samples(std::move(samples))
    , m_foreground(std::move(foreground))
{
    setObjectName(m_samples ? QStringLiteral("voice-note-waveform") : QStringLiteral("voice-note-progress"));
    setAccessibleName(QStringLiteral("Voice note position"));
    setMinimumHeight(m_samples ? 40 : 24);
}

QSize VoiceNoteSeekBar::sizeHint() const
{
    return QSize(160, m_samples ? 40 : 24);
}

QRectF VoiceNoteSeekBar::trackRect() const
{
    // The thumb's halo (14 px) stays inside the widget at both ends.
    const double inset = 7;
    const double height = m_samples ? 32 : 3;
    return QRectF(inset, (this->height() - height) / 2.0, std::max(0.0, width() - 2 * inset), height);
}

double VoiceNoteSeekBar::thumbX() const
{
    const QRectF track = trackRect();
    // An empty range counts as 1, which avoids dividing by zero and leaves the thumb at the left
    // end. In a 160 px wide bar the track is 146 px from x = 7, so 2500 in 0..10000 gives 7 + 146
    // * 0.25 = 43.5.
    const double span = std::max(1, maximum() - minimum());
    return track.left() + track.width() * double(value() - minimum()) / span;
}

void VoiceNoteSeekBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    VoiceNotePlayer::paintTrack(painter, m_samples, trackRect(), thumbX(), m_foreground, isEnabled(), hasFocus() || underMouse());
}

// The inverse of thumbX(): x = 80 on a 160 px bar gives (80 - 7) / 146 = 0.5, so 5000 in 0..10000.
// A drag past either end clamps to it. setValue() emits valueChanged only for a new value, so
// moves that round to the same one report no second seek.
void VoiceNoteSeekBar::seekTo(double x)
{
    const QRectF track = trackRect();
    if (track.width() <= 0)
        return;
    const double fraction = std::clamp((x - track.left()) / track.width(), 0.0, 1.0);
    setValue(int(std::lround(minimum() + fraction * (maximum() - minimum()))));
}

void VoiceNoteSeekBar::mousePressEvent(QMouseEvent *event)
{
    // Left presses bypass QSlider's own handling, which, depending on the style, may step by a
    // page instead of jumping to the click.
    if (!isEnabled() || event->button() != Qt::LeftButton)
        return QSlider::mousePressEvent(event);
    seekTo(event->position().x());
    event->accept();
}

void VoiceNoteSeekBar::mouseMoveEvent(QMouseEvent *event)
{
    // A move event's button() is always NoButton, so a drag is recognised by the buttons held.
    if (!isEnabled() || !(event->buttons() & Qt::LeftButton))
        return QSlider::mouseMoveEvent(event);
    seekTo(event->position().x());
    event->accept();
}

const QList<double> &VoiceNotePlayer::speeds()
{
    // These values are exact in binary, so the == lookups in nextSpeed() and shownSpeed() find
    // them. Both fall back to 1.0, which therefore has to stay in the list.
    static const QList<double> list{1.0, 1.5, 2.0};
    return list;
}

double VoiceNotePlayer::nextSpeed(double speed)
{
    const QList<double> &list = speeds();
    const qsizetype index = list.indexOf(speed);
    if (index < 0)
        return 1.0;
    return list.at((index + 1) % list.size());
}

QString VoiceNotePlayer::timeText(qint64 ms)
{
    const qint64 seconds = std::max<qint64>(0, ms < 0 ? 0 : ms / 1000);
    return QString::number(seconds / 60) + QLatin1Char(':') + QStringLiteral("%1").arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

double VoiceNotePlayer::shownSpeed(double speed)
{
    return speeds().contains(speed) ? speed : 1.0;
}

QString VoiceNotePlayer::speedLabel(double speed)
{
    const double shown = shownSpeed(speed);
    return QString::number(shown, 'g', 3) + QLatin1Char('x');
}

void VoiceNotePlayer::paintControlIcon(QPainter &painter, const QString &kind, const QRectF &box, const QColor &color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.topLeft());
    painter.scale(box.width() / 24.0, box.height() / 24.0);
    if (kind == QLatin1String("pause")) {
        painter.fillRect(QRectF(6, 5, 4, 14), color);
        painter.fillRect(QRectF(14, 5, 4, 14), color);
    } else if (kind == QLatin1String("play")) {
        QPainterPath path;
        path.moveTo(8, 5);
        path.lineTo(19, 12);
        path.lineTo(8, 19);
        path.closeSubpath();
        painter.fillPath(path, color);
    } else {
        // The progress circle while the audio loads: 22 px.
        painter.setPen(QPen(color, 2.5, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock: this
        // starts at the top and runs clockwise to nine o'clock.
        painter.drawArc(QRectF(2.5, 2.5, 19, 19), 90 * 16, -270 * 16);
    }
    painter.restore();
}

void VoiceNotePlayer::paintTrack(QPainter &painter, const std::optional<QList<double>> &samples, const QRectF &track, double thumbX,
                                 const QColor &foreground, bool enabled, bool halo)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor played = withAlpha(foreground, enabled ? 1.0 : 0.5);
    const QColor unplayed = withAlpha(foreground, enabled ? 0.3 : 0.2);
    painter.setPen(Qt::NoPen);
    if (samples) {
        for (const Bar &bar : waveformBars(*samples, track, thumbX)) {
            painter.setBrush(bar.played ? played : unplayed);
            painter.drawRoundedRect(bar.rect, 1, 1);
        }
    } else if (track.width() > 0) {
        painter.setBrush(unplayed);
        painter.drawRoundedRect(track, 1.5, 1.5);
        painter.setBrush(played);
        painter.drawRoundedRect(QRectF(track.left(), track.top(), thumbX - track.left(), track.height()), 1.5, 1.5);
    }
    if (halo) {
        painter.setBrush(withAlpha(foreground, 0.12));
        painter.drawEllipse(QPointF(thumbX, track.center().y()), 7, 7);
    }
    painter.setBrush(played);
    painter.drawEllipse(QPointF(thumbX, track.center().y()), 2.5, 2.5);
    painter.restore();
}

qint64 VoiceNotePlayer::shownPosition(qint64 positionMs, qint64 durationMs)
{
    // shownLength() is never negative, so the bounds are in the order std::clamp needs. 12000 of
    // 10000 ms shows as 10000; a length of 0 holds the position at 0.
    return std::clamp<qint64>(positionMs, 0, shownLength(durationMs));
}

QList<VoiceNotePlayer::Bar> VoiceNotePlayer::waveformBars(const QList<double> &samples, const QRectF &track, double thumbX)
{
    QList<Bar> bars;
    const qsizetype n = samples.size();
    if (track.width() <= 0 || n == 0)
        return bars;
    // At most one bar per 3 px and never more bars than samples: 100 samples on 146 px give
    // floor(48.67) = 48 bars, about 3.04 px apart. A track narrower than 3 px still gets one.
    const qsizetype count = std::min<qsizetype>(n, std::max<qsizetype>(1, qsizetype(std::floor(track.width() / 3))));
    const double step = track.width() / double(count);
    const double barWidth = std::min(step, 2.0);
    bars.reserve(count);
    for (qsizetype i = 0; i < count; ++i) {
        // Multiplying before dividing splits the samples without gap or overlap: with 100 samples
        // in 48 bars, bar 0 takes 0 and 1, bar 47 takes 97 to 99. As count never exceeds n, no
        // share is empty. The highest level in a share sets the bar, so short peaks stay visible.
        const qsizetype from = n * i / count;
        const qsizetype to = n * (i + 1) / count;
        double level = 0;
        for (qsizetype k = from; k < to; ++k)
            level = std::max(level, samples.at(k));
        const double height = std::max(level * track.height(), 2.0);
        const double centre = track.left() + (double(i) + 0.5) * step;
        bars.append(Bar{QRectF(centre - barWidth / 2, track.center().y() - height / 2, barWidth, height), centre <= thumbX});
    }
    return bars;
}

VoiceNotePlayer::VoiceNotePlayer(State state, std::function<void()> onToggle, std::function<void(qint64)> onSeek,
                                 std::function<void(double)> onSpeed, QWidget *parent)
    : QWidget(parent)
    , m_state(std::move(state))
    , m_onToggle(std::move(onToggle))
    , m_onSeek(std::move(onSeek))
    , m_onSpeed(std::move(onSpeed))
{
    setObjectName(QStringLiteral("voice-note-player"));
    setFixedWidth(kWidth);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 4);
    column->setSpacing(0);
    m_row = new QHBoxLayout;
    m_row->setContentsMargins(0, 0, 0, 0);
    m_row->setSpacing(0);
    m_play = new QToolButton;
    m_play->setObjectName(QStringLiteral("voice-note-play"));
    m_play->setAutoRaise(true);
    m_play->setIconSize(QSize(24, 24));
    m_play->setFixedSize(48, 48);
    connect(m_play, &QToolButton::clicked, this, [this] {
        if (!m_state.loading && m_onToggle)
            m_onToggle();
    });
    m_speedButton = new QToolButton;
    m_speedButton->setObjectName(QStringLiteral("voice-note-speed"));
    m_speedButton->setAutoRaise(true);
    m_speedButton->setMinimumSize(48, 48);
    m_speedButton->setToolTip(QStringLiteral("Playback speed"));
    connect(m_speedButton, &QToolButton::clicked, this, [this] {
        // An unlisted speed first becomes the 1.0 on display, so 1.25 moves on to 1.5.
        // nextSpeed(1.25) alone would give 1.0, and the label would not change.
        if (!m_state.loading && m_onSpeed)
            m_onSpeed(nextSpeed(shownSpeed(m_state.speed)));
    });
    m_row->addWidget(m_play);
    m_row->addWidget(m_speedButton);
    column->addLayout(m_row);

    auto *texts = new QHBoxLayout;
    texts->setContentsMargins(12, 0, 12, 0);
    m_title = new QLabel(QStringLiteral("Voice note"));
    m_title->setObjectName(QStringLiteral("voice-note-title"));
    m_time = new QLabel;
    m_time->setObjectName(QStringLiteral("voice-note-time"));
    for (QLabel *label : {m_title, m_time})
        label->setFont(settingsFont(this, 12, 400));
    texts->addWidget(m_title);
    texts->addStretch(1);
    texts->addWidget(m_time);
    column->addLayout(texts);
    // Has to come last: it writes to the controls made above and creates the seek bar, which is
    // null until then.
    apply();
}

void VoiceNotePlayer::setState(State state)
{
    m_state = std::move(state);
    apply();
}

QString VoiceNotePlayer::timeLabelText() const
{
    const qint64 length = shownLength(m_state.durationMs);
    return timeText(shownPosition(m_state.positionMs, m_state.durationMs)) + QStringLiteral(" / ") + timeText(length);
}

void VoiceNotePlayer::rebuildSeekBar(const std::optional<QList<double>> &samples)
{
    // Equal levels keep the widget, so a position update does not cost it the keyboard focus or a
    // drag in progress. Different levels replace it, since the bar takes its samples only at
    // construction.
    if (m_seek && m_seek->samples().has_value() == samples.has_value() && m_seek->samples() == samples)
        return;
    if (m_seek) {
        m_row->removeWidget(m_seek);
        delete m_seek;
    }
    m_seek = new VoiceNoteSeekBar(samples, m_state.foreground);
    m_row->insertWidget(1, m_seek, 1);
    connect(m_seek, &QSlider::valueChanged, this, [this](int value) {
        if (m_onSeek && m_seek->isEnabled())
            m_onSeek(qint64(value));
    });
}

void VoiceNotePlayer::apply()
{
    const qint64 length = shownLength(m_state.durationMs);
    const qint64 position = shownPosition(m_state.positionMs, m_state.durationMs);
    std::optional<QList<double>> samples;
    if (m_state.waveform)
        samples = VoiceWaveform::parse(*m_state.waveform);
    rebuildSeekBar(samples);
    m_seek->setForeground(m_state.foreground);

    // setRange() and setValue() can emit valueChanged, which would send a playback update back to
    // the owner as a seek. The blocker has to follow rebuildSeekBar(), which may have replaced the
    // slider.
    const QSignalBlocker blocker(m_seek);
    // The range is set before the value because setValue() clamps to it. A length of 0 becomes the
    // range 0..1, with the bar disabled below; lengths above INT_MAX ms, about 24.8 days, are cut
    // to fit the slider's int.
    m_seek->setRange(0, int(std::min<qint64>(std::max<qint64>(length, 1), INT_MAX)));
    m_seek->setValue(int(std::min<qint64>(position, INT_MAX)));
    m_seek->setEnabled(length >= 1 && !m_state.loading);
    m_seek->setAccessibleDescription(timeText(position) + QStringLiteral(" of ") + timeText(length));

    m_play->setEnabled(!m_state.loading);
    m_play->setIcon(playerIcon(m_state.loading ? QStringLiteral("loading")
                                               : (m_state.playing ? QStringLiteral("pause") : QStringLiteral("play")),
                               m_state.foreground));
    m_play->setToolTip(m_state.playing ? QStringLiteral("Pause voice note") : QStringLiteral("Play voice note"));
    m_play->setAccessibleName(m_play->toolTip());
    m_speedButton->setEnabled(!m_state.loading);
    m_speedButton->setText(speedLabel(m_state.speed));
    m_time->setText(timeLabelText());
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, m_state.foreground);
    // Labels draw with WindowText and tool buttons with ButtonText, so setting both lets one
    // palette serve all three.
    palette.setColor(QPalette::ButtonText, m_state.foreground);
    m_title->setPalette(palette);
    m_time->setPalette(palette);
    m_speedButton->setPalette(palette);
    update();
}
