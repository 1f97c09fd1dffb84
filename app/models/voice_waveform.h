#pragma once

#include "core/json/json_codec.h"

#include <QList>
#include <optional>

// The amplitude outline of a voice note: 1 to 96 levels, each a finite real
// from 0.0 to 1.0. Everything else is no waveform.
namespace VoiceWaveform {

constexpr qsizetype maxLevels = 96;

// Accepts a JSON list of numbers (integers become reals); anything else,
// including a list of the wrong length or with one bad element, gives none.
// Never fails.
std::optional<QList<double>> parse(const Json &value);
std::optional<QList<double>> parse(const QList<double> &levels);

} // namespace VoiceWaveform
