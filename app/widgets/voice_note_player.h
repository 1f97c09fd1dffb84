#pragma once

#include "core/json/json_codec.h"

#include <QColor>
#include <QList>
#include <QRectF>
#include <QSlider>
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QPainter;
class QToolButton;
class QHBoxLayout;

// The seek bar of a voice note: the note's waveform as bars when it has one,
// else a thin rounded track. Played part in full colour, the rest at 30 %.
class VoiceNoteSeekBar : public QSlider
{
    Q_OBJECT

public:
    VoiceNoteSeekBar(std::optional<QList<double>> samples, QColor foreground, QWidget *parent = nullptr);

    const std::optional<QList<double>> &samples() const { return m_samples; }
    void setForeground(QColor color)
    {
        m_foreground = std::move(color);
        update();
    }
    // The track rectangle inside the widget and the thumb's centre x.
    QRectF trackRect() const;
    double thumbX() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    void seekTo(double x);

    std::optional<QList<double>> m_samples;
    QColor m_foreground;
};

// The content of a voice-note bubble: play or pause, the seek bar, the speed
// button, and "Voice note" with the position and the length under them. It
// holds no playback state; every action goes to the callbacks.
class VoiceNotePlayer : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kWidth = 280;

    struct State
    {
        bool playing = false;
        bool loading = false;
        qint64 durationMs = 0;
        qint64 positionMs = 0;
        double speed = 1.0;
        // The message's stored levels; none or anything invalid gives the plain track.
        std::optional<Json> waveform;
        QColor foreground = Qt::black;
    };

    struct Bar
    {
        QRectF rect;
        bool played = false;
    };

    static const QList<double> &speeds();
    // The speed after `speed` in 1, 1.5, 2, wrapping; 1 for anything else.
    static double nextSpeed(double speed);
    // "m:ss" of whole seconds, minutes not padded and without hours.
    static QString timeText(qint64 ms);
    // The speed shown and used: `speed` when it is one of the list, else 1.
    static double shownSpeed(double speed);
    static QString speedLabel(double speed);
    // The waveform's bars on `track` with the thumb's centre at `thumbX`.
    static QList<Bar> waveformBars(const QList<double> &samples, const QRectF &track, double thumbX);
    // Length and position as shown: L = max(duration, 0), P clamped to 0..L.
    static qint64 shownLength(qint64 durationMs) { return std::max<qint64>(durationMs, 0); }
    static qint64 shownPosition(qint64 positionMs, qint64 durationMs);
    // The play, pause or loading ("play", "pause", "loading") mark in `box`.
    static void paintControlIcon(QPainter &painter, const QString &kind, const QRectF &box, const QColor &color);
    // The seek bar's track: the waveform's bars (or the plain track without
    // samples), played part in full colour, the thumb, and its halo when
    // asked for.
    static void paintTrack(QPainter &painter, const std::optional<QList<double>> &samples, const QRectF &track, double thumbX,
                           const QColor &foreground, bool enabled, bool halo);

    VoiceNotePlayer(State state, std::function<void()> onToggle = {}, std::function<void(qint64)> onSeek = {},
                    std::function<void(double)> onSpeed = {}, QWidget *parent = nullptr);

    // Shows new values; the seek bar is replaced when it changes between the
    // waveform and the plain track.
    void setState(State state);
    const State &state() const { return m_state; }

    VoiceNoteSeekBar *seekBar() const { return m_seek; }
    QToolButton *playButton() const { return m_play; }
    QToolButton *speedButton() const { return m_speedButton; }
    QString timeLabelText() const;

private:
    void apply();
    void rebuildSeekBar(const std::optional<QList<double>> &samples);

    State m_state;
    std::function<void()> m_onToggle;
    std::function<void(qint64)> m_onSeek;
    std::function<void(double)> m_onSpeed;
    QHBoxLayout *m_row;
    QToolButton *m_play;
    VoiceNoteSeekBar *m_seek = nullptr;
    QToolButton *m_speedButton;
    QLabel *m_title;
    QLabel *m_time;
};
