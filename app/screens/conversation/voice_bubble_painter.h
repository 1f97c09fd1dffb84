#pragma once

#include <QColor>
#include <QFont>
#include <QList>
#include <QRect>
#include <QString>
#include <optional>

class QPainter;

// What a voice bubble shows: the playing and loading marks, the length and
// position, the speed and the note's levels.
struct VoiceBubble
{
    bool playing = false;
    bool loading = false;
    bool speakerphone = true;
    qint64 durationMs = 0;
    qint64 positionMs = 0;
    double speed = 1.0;
    std::optional<QList<double>> samples;

    bool operator==(const VoiceBubble &) const = default;
};

// Paints a voice note's player inside its bubble as the VoiceNotePlayer
// widget looks (play or pause, the waveform or plain track, the speed
// button, "Voice note" and the time under them) and tells which control a
// point of it is on. Controls are off while loading; seeking needs a
// length of at least 1 ms.
class VoiceBubblePainter
{
public:
    static constexpr int kButton = 48;
    static constexpr int kTextInset = 12;
    static constexpr int kBottom = 4;

    struct Geometry
    {
        QRect content;
        QRect play;
        // The seek control (the row between the buttons) and its track.
        QRect seek;
        QRectF track;
        QRect speed;
        QRect title;
        QRect time;
    };

    enum class Control { None, Toggle, Seek, Speed };
    struct Hit
    {
        Control control = Control::None;
        // The position a press on the seek control asks for.
        qint64 positionMs = 0;
    };

    // The content's size within `maxWidth`.
    static QSize size(int maxWidth, const QFont &base);
    static Geometry geometry(const QRect &content, const QFont &base, const VoiceBubble &bubble);
    static void paint(QPainter &painter, const QRect &content, const QFont &base, const VoiceBubble &bubble, const QColor &foreground);
    static Hit hit(const QRect &content, const QFont &base, const VoiceBubble &bubble, const QPoint &at);
    // The seek target for `x` on the track, whether or not it is enabled.
    static qint64 positionAt(const Geometry &geometry, const VoiceBubble &bubble, double x);
    // The time as the widget shows it, "0:03 / 0:10".
    static QString timeText(const VoiceBubble &bubble);
};
