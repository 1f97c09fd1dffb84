/*
 * Exposes the voice waveform recorder, the waveform parser and the duration texts as named
 * functions. Decibel values are converted one at a time and fed to a recorder, whose levels come
 * back as JSON arrays. Absent results and unknown durations are both written as null on the JSON
 * side.
 */
#include "devtool_fn_registry.h"

#include "core/errors.h"
#include "core/ui/duration_text.h"
#include "models/voice_waveform.h"
#include "models/voice_waveform_recorder.h"

#include <limits>

// The voice-note waveform and the composer's durations.
namespace {

// Tells a missing key from a null one: only the missing key throws, and a null is returned for the
// caller to judge.
const Json &member(const Json &args, const char *key)
{
    const auto it = args.find(key);
    if (it == args.end())
        throw ArgumentError(QStringLiteral("\"%1\" is missing").arg(QLatin1String(key)));
    return *it;
}

qint64 integer(const Json &args, const char *key)
{
    const Json &value = member(args, key);
    if (!value.is_number_integer())
        throw ArgumentError(QStringLiteral("\"%1\" must be an integer").arg(QLatin1String(key)));
    return value.get<qint64>();
}

Json levelsJson(const QList<double> &levels)
{
    Json out = Json::array();
    for (const double level : levels)
        out.push_back(level);
    return out;
}

// Null stands for no waveform at all, which stays distinct from an empty array of levels.
Json waveformJson(const std::optional<QList<double>> &waveform)
{
    return waveform ? levelsJson(*waveform) : Json(nullptr);
}

// A number in dBFS; a text "NaN", "Infinity" or "-Infinity" stands for the
// values JSON cannot hold.
double decibelsOf(const Json &value)
{
    // Numbers pass through without a range check, so positive or extreme levels reach the recorder
    // as given.
    if (value.is_number())
        return value.get<double>();
    if (value.is_string()) {
        const QString text = JsonCodec::toQString(value);
        if (text == QLatin1String("NaN"))
            return std::numeric_limits<double>::quiet_NaN();
        if (text == QLatin1String("Infinity"))
            return std::numeric_limits<double>::infinity();
        if (text == QLatin1String("-Infinity"))
            return -std::numeric_limits<double>::infinity();
    }
    // Other texts end here too, even numeric ones: "-12" is refused while -12 is accepted.
    throw ArgumentError(QStringLiteral("\"decibels\" must hold numbers"));
}

// {"decibels": [...]} fed in order to one fresh recorder -> {"levels",
// "stride", "finished"}.
const DevtoolFn::Registration recorder("voiceWaveformRecorder", [](const Json &args) -> Json {
    const Json &decibels = member(args, "decibels");
    if (!decibels.is_array())
        throw ArgumentError(QStringLiteral("\"decibels\" must be a list"));
    VoiceWaveformRecorder waveform;
    for (const Json &value : decibels)
        waveform.addDecibels(decibelsOf(value));
    Json out = Json::object();
    // Levels and stride are read before finish is called, so they describe the recorder as the
    // last value left it.
    out["levels"] = levelsJson(waveform.levels());
    out["stride"] = waveform.stride();
    out["finished"] = waveformJson(waveform.finish());
    return out;
});

// The value goes to the parser unchecked, whatever its JSON type, so that the parser's own rules
// decide.
const DevtoolFn::Registration parse("voiceWaveformParse", [](const Json &args) -> Json {
    return waveformJson(VoiceWaveform::parse(member(args, "value")));
});

const DevtoolFn::Registration seconds("formatDurationSeconds", [](const Json &args) -> Json {
    return JsonCodec::str(DurationText::formatSeconds(integer(args, "seconds")));
});

const DevtoolFn::Registration milliseconds("formatDurationMs", [](const Json &args) -> Json {
    const Json &value = member(args, "ms");
    // A null is a valid input and asks for the text of an unknown duration. Leaving "ms" out still
    // throws in member, and a fraction throws in integer.
    if (value.is_null())
        return JsonCodec::str(DurationText::formatMs(std::nullopt));
    return JsonCodec::str(DurationText::formatMs(integer(args, "ms")));
});

} // namespace
