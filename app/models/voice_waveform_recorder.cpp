/*
 * Reduces a stream of decibel samples to a bounded list of levels between 0 and 1. Samples gather
 * as a running peak, and a full bucket goes into the list. finish() works on a copy, so recording
 * may go on afterwards.
 */
#include "models/voice_waveform_recorder.h"

#include "models/voice_waveform.h"

#include <algorithm>
#include <cmath>

void VoiceWaveformRecorder::clear()
{
    m_levels.clear();
    m_stride = 1;
    m_count = 0;
    m_bucketMaximum = 0.0;
}

void VoiceWaveformRecorder::addDecibels(double decibels)
{
    if (!std::isfinite(decibels))
        return;
    // An input of -30 gives (-30 + 60) / 60 = 0.5.
    const double level = (std::clamp(decibels, -60.0, 0.0) + 60.0) / 60.0;
    m_bucketMaximum = std::max(m_bucketMaximum, level);
    if (++m_count < m_stride)
        return;
    m_levels.append(m_bucketMaximum);
    m_count = 0;
    m_bucketMaximum = 0.0;
    if (m_levels.size() < kFillLevels)
        return;
    const qsizetype half = kFillLevels / 2;
    // Level i is written only after 2i and 2i + 1 are read, so merging in place loses nothing.
    for (qsizetype i = 0; i < half; ++i)
        m_levels[i] = std::max(m_levels[2 * i], m_levels[2 * i + 1]);
    m_levels.resize(half);
    m_stride *= 2;
}

std::optional<QList<double>> VoiceWaveformRecorder::finish() const
{
    QList<double> copy = m_levels;
    if (m_count > 0)
        copy.append(m_bucketMaximum);
    const qsizetype n = copy.size();
    if (n <= VoiceWaveform::maxLevels)
        return VoiceWaveform::parse(copy);
    const qsizetype target = VoiceWaveform::maxLevels;
    QList<double> out;
    out.reserve(target);
    for (qsizetype i = 0; i < target; ++i) {
        // As n exceeds target here, no range is empty: with n = 97 and target 96, the last one
        // covers levels 95 and 96.
        const qsizetype from = n * i / target;
        const qsizetype to = n * (i + 1) / target;
        double peak = 0.0;
        for (qsizetype j = from; j < to; ++j)
            peak = std::max(peak, copy[j]);
        out.append(peak);
    }
    return VoiceWaveform::parse(out);
}
