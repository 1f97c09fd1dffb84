/*
 * Checks a voice note's levels, from JSON or from a list in memory, against the same limits. The
 * result is the whole list or nothing: one bad level rejects it all, with no clamping or skipping.
 */
#include "models/voice_waveform.h"

#include <cmath>

namespace VoiceWaveform {

namespace {

bool isLevel(double value)
{
    return std::isfinite(value) && value >= 0.0 && value <= 1.0;
}

} // namespace

std::optional<QList<double>> parse(const Json &value)
{
    if (!value.is_array() || value.empty() || value.size() > std::size_t(maxLevels))
        return std::nullopt;
    QList<double> levels;
    levels.reserve(qsizetype(value.size()));
    for (const Json &element : value) {
        // Must precede get<double>(), which throws on an element that is not a number.
        if (!element.is_number())
            return std::nullopt;
        const double level = element.get<double>();
        if (!isLevel(level))
            return std::nullopt;
        levels.append(level);
    }
    return levels;
}

std::optional<QList<double>> parse(const QList<double> &levels)
{
    if (levels.isEmpty() || levels.size() > maxLevels)
        return std::nullopt;
    for (const double level : levels) {
        if (!isLevel(level))
            return std::nullopt;
    }
    return levels;
}

} // namespace VoiceWaveform
