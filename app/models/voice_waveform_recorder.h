#pragma once

#include <QList>
#include <optional>

// Turns the input levels of a recording (dBFS, one sample every 100 ms) into
// the note's waveform. Each level is the peak of `stride` consecutive
// samples; when the list fills (192 levels) neighbours are merged pairwise
// and the stride doubles, so any length keeps its whole shape in at most
// 191 levels with constant work per sample.
class VoiceWaveformRecorder
{
public:
    // Levels kept before the list is halved.
    static constexpr qsizetype kFillLevels = 192;

    void clear();
    // A sample in dBFS; -60 and below is silence, 0 and above full scale.
    // NaN and infinities are ignored.
    void addDecibels(double decibels);
    // The waveform so far (the open bucket included), resampled to 96
    // levels by peak when longer; none without any sample. The recorder
    // itself is left as it is.
    std::optional<QList<double>> finish() const;

    const QList<double> &levels() const { return m_levels; }
    int stride() const { return m_stride; }

private:
    QList<double> m_levels;
    int m_stride = 1;
    int m_count = 0;
    double m_bucketMaximum = 0.0;
};
