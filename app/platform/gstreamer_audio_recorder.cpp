/*
 * Records sound by describing a GStreamer pipeline as text, launching it, and reading its messages
 * from a timer on the event loop. start() prepares the file and the pipeline, pollBus() turns
 * messages into the failed and finished flags and the amplitude signal, and stop() asks for end of
 * stream and polls until one of those flags is set. Each way out passes through tearDown(), which
 * resets the shared state, so callers copy the path or flags they still need beforehand. A stop
 * suspended between polls compares the generation to learn whether its pipeline is still the
 * current one.
 */
#include "platform/gstreamer_audio_recorder.h"

#include "core/errors.h"
#include "core/log.h"
#include "oskel_config.h"
#include "platform/audio_input_source.h"

// The level meter still reports in GValueArray, which GLib marks as old.
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include <gst/gst.h>

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <mutex>

namespace {

const QString kTag = QStringLiteral("VoiceRecorder");
// How often the pipeline's messages are read while recording.
constexpr int kBusPollMs = 20;
// How long a stop may take to finish the file.
constexpr int kFinishTimeoutMs = 5000;
// GST_MSECOND counts nanoseconds, so this is 100,000,000, in the unit the level element's interval
// takes.
constexpr guint64 kLevelIntervalNs = 100 * GST_MSECOND;

// The result of the first attempt is kept for the life of the process, so a failed initialisation
// is not tried again.
bool initialised()
{
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = gst_init_check(nullptr, nullptr, nullptr); });
    return ready;
}

bool hasElement(const char *name)
{
    GstElementFactory *factory = gst_element_factory_find(name);
    if (!factory)
        return false;
    // The lookup hands over a reference, which must be given back even though only the element's
    // existence matters.
    gst_object_unref(factory);
    return true;
}

// The AAC encoder this machine has, if any.
const char *aacEncoder()
{
    // The order is the preference: avenc_aac is used only where voaacenc is absent.
    for (const char *name : {"voaacenc", "avenc_aac"}) {
        if (hasElement(name))
            return name;
    }
    return nullptr;
}

// The encoder and container of `config`, ending before the sink; empty when
// an element is missing.
QByteArray encoderChain(const AudioRecordConfig &config)
{
    const QByteArray rate = QByteArray::number(config.bitRate);
    switch (config.encoder) {
    case AudioEncoder::Opus:
        if (!hasElement("opusenc") || !hasElement("oggmux"))
            return {};
        return "opusenc bitrate=" + rate + " audio-type=voice ! oggmux";
    case AudioEncoder::AmrNb:
        // 12,200 bit/s is the codec's highest mode; the others are lower.
        if (!hasElement("amrnbenc"))
            return {};
        return config.bitRate >= 12200 ? QByteArray("amrnbenc band-mode=MR122") : QByteArray("amrnbenc");
    case AudioEncoder::AacLc:
        if (const char *encoder = aacEncoder(); encoder && hasElement("mp4mux"))
            return QByteArray(encoder) + " bitrate=" + rate + " ! mp4mux";
        return {};
    }
    return {};
}

// Takes the loudest channel of a level message: peaks of -20 and -6 dB give -6. A message without
// usable peaks gives NaN, which pollBus() passes on to listeners like any other level.
double peakOf(const GstStructure *structure)
{
    const GValue *value = gst_structure_get_value(structure, "peak");
    if (!value || !G_VALUE_HOLDS(value, G_TYPE_VALUE_ARRAY))
        return std::nan("");
    const auto *channels = static_cast<const GValueArray *>(g_value_get_boxed(value));
    if (!channels || channels->n_values < 1)
        return std::nan("");
    // Peaks in decibels are normally negative, so a start at 0 would hide them.
    double loudest = -HUGE_VAL;
    for (guint i = 0; i < channels->n_values; ++i)
        loudest = std::max(loudest, g_value_get_double(&channels->values[i]));
    return loudest;
}

} // namespace

struct GStreamerAudioRecorder::Private
{
    // Owned here; non-null from a successful launch until tearDown(), even after the pipeline has
    // reported an error.
    GstElement *pipeline = nullptr;
    QString path;
    QTimer busTimer;
    bool failed = false;
    bool finished = false;
    // Raised with each pipeline, so a stop that waits sees a cancel.
    quint64 generation = 0;
};

GStreamerAudioRecorder::GStreamerAudioRecorder(QObject *parent) : AudioRecorder(parent), d(std::make_unique<Private>())
{
    d->busTimer.setInterval(kBusPollMs);
    connect(&d->busTimer, &QTimer::timeout, this, &GStreamerAudioRecorder::pollBus);
}

GStreamerAudioRecorder::~GStreamerAudioRecorder()
{
    // Copied first because tearDown() clears it. The file is removed only after the pipeline has
    // been shut down and no longer writes to it.
    const QString path = d->path;
    const bool running = d->pipeline != nullptr;
    tearDown();
    if (running && !path.isEmpty())
        QFile::remove(path);
}

QByteArray GStreamerAudioRecorder::sourceDescription()
{
#if !OSKEL_RELEASE_BUILD
    const QByteArray test = qgetenv("OSKEL_TEST_AUDIO_SOURCE").trimmed();
    if (!test.isEmpty())
        return test;
#endif
    return AudioInputSource::elementDescription();
}

bool GStreamerAudioRecorder::usesTestSource()
{
#if OSKEL_RELEASE_BUILD
    return false;
#else
    return !qgetenv("OSKEL_TEST_AUDIO_SOURCE").trimmed().isEmpty();
#endif
}

QByteArray GStreamerAudioRecorder::pipelineDescription(const AudioRecordConfig &config, const QByteArray &source)
{
    if (!initialised())
        return {};
    // These have no substitute, so one missing element leaves the description empty; webrtcdsp
    // below is optional and merely left out.
    for (const char *name : {"audioconvert", "audioresample", "level", "filesink"}) {
        if (!hasElement(name))
            return {};
    }
    const QByteArray encoder = encoderChain(config);
    if (encoder.isEmpty())
        return {};
    // The caps after the resampler force the format for what follows: 16000 and 1 become
    // "rate=16000,channels=1".
    QByteArray description = source + " ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate="
                             + QByteArray::number(config.sampleRate) + ",channels=" + QByteArray::number(config.channels);
    // Echo cancellation needs the far end's audio as its reference, which a
    // recording alone does not have: gain and noise are processed here and
    // the echo is left to the device.
    if ((config.autoGain || config.noiseSuppress) && hasElement("webrtcdsp")) {
        description += QByteArray(" ! webrtcdsp echo-cancel=false gain-control=") + (config.autoGain ? "true" : "false")
                       + " noise-suppression=" + (config.noiseSuppress ? "true" : "false");
    }
    // The meter sits after the voice processing, so it reports the level that gets recorded. The
    // second audioconvert serves encoders that do not take S16LE.
    description += " ! level interval=" + QByteArray::number(kLevelIntervalNs) + " post-messages=true";
    description += " ! audioconvert ! " + encoder + " ! filesink name=sink";
    // start() has already written the signature into this file; without append the sink would
    // truncate it.
    if (config.encoder == AudioEncoder::AmrNb)
        description += " append=true";
    return description;
}

QCoro::Task<bool> GStreamerAudioRecorder::hasPermission()
{
    if (usesTestSource())
        co_return true;
    if (!initialised())
        co_return false;
    GstDeviceMonitor *monitor = gst_device_monitor_new();
    // Null caps accept a source of any format. The answer rests on a device being listed; none is
    // opened.
    gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
    bool found = false;
    if (gst_device_monitor_start(monitor)) {
        GList *devices = gst_device_monitor_get_devices(monitor);
        // An empty GList is a null pointer, so this test means at least one device.
        found = devices != nullptr;
        g_list_free_full(devices, gst_object_unref);
        gst_device_monitor_stop(monitor);
    }
    gst_object_unref(monitor);
    co_return found;
}

QCoro::Task<bool> GStreamerAudioRecorder::isEncoderSupported(AudioEncoder encoder)
{
    AudioRecordConfig config;
    config.encoder = encoder;
    co_return initialised() && !encoderChain(config).isEmpty();
}

QCoro::Task<void> GStreamerAudioRecorder::start(AudioRecordConfig config, QString path)
{
    // Must come before the new file is prepared: cancelling deletes the old recording, which may
    // have the same path.
    if (d->pipeline)
        co_await cancel();
    const QByteArray description = pipelineDescription(config, sourceDescription());
    if (description.isEmpty())
        throw StateError(QStringLiteral("The recorder cannot write this format here."));
    // A leftover file must not pass for this recording when stop() checks that the file exists.
    QFile::remove(path);
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (config.encoder == AudioEncoder::AmrNb) {
        // The raw AMR file's signature; the frames follow it.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write("#!AMR\n", 6) != 6)
            throw StateError(QStringLiteral("The recording file could not be written."));
    }

    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description.constData(), &error);
    // The parser can report an error and still return a partly built pipeline, so both are
    // released.
    if (error) {
        g_error_free(error);
        if (pipeline)
            gst_object_unref(pipeline);
        QFile::remove(path);
        throw StateError(QStringLiteral("The recorder could not be made."));
    }
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    const QByteArray location = QFile::encodeName(path);
    if (sink) {
        // Set as a property and not in the description, so spaces or quotes in the path need no
        // escaping for the parser.
        g_object_set(sink, "location", location.constData(), nullptr);
        gst_object_unref(sink);
    }
    ++d->generation;
    d->pipeline = pipeline;
    d->path = path;
    d->failed = false;
    d->finished = false;
    if (!sink || gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        tearDown();
        QFile::remove(path);
        OskelLog::debug(OskelLog::Area::Main, kTag, QStringLiteral("Start failed"), QStringLiteral("pipeline"));
        throw StateError(QStringLiteral("The recorder could not start."));
    }
    // Picks up errors already posted, so that an early failure is thrown to the caller here.
    pollBus();
    if (d->failed) {
        tearDown();
        QFile::remove(path);
        throw StateError(QStringLiteral("The recorder could not start."));
    }
    d->busTimer.start();
    co_return;
}

void GStreamerAudioRecorder::pollBus()
{
    if (!d->pipeline)
        return;
    GstBus *bus = gst_element_get_bus(d->pipeline);
    // Levels are gathered while the bus is drained and sent once the flags are up to date.
    QList<double> levels;
    while (GstMessage *message = gst_bus_pop(bus)) {
        switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_ELEMENT:
            if (const GstStructure *s = gst_message_get_structure(message); s && gst_structure_has_name(s, "level"))
                levels.append(peakOf(s));
            break;
        case GST_MESSAGE_ERROR:
            d->failed = true;
            break;
        case GST_MESSAGE_EOS:
            // A pipeline posts this only when its sinks have received the end of stream, after the
            // encoder and container have passed on their last data.
            d->finished = true;
            break;
        default:
            break;
        }
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    // The pipeline is kept after a failure; stop(), cancel() or the next start() releases it.
    if (d->failed) {
        d->busTimer.stop();
        OskelLog::debug(OskelLog::Area::Main, kTag, QStringLiteral("Recording failed"), QStringLiteral("pipeline"));
    }
    // Told last: a listener may stop or cancel the recording.
    const QPointer<GStreamerAudioRecorder> self(this);
    // A listener may even delete the recorder, so the pointer is checked before each signal.
    for (const double level : std::as_const(levels)) {
        if (!self)
            return;
        Q_EMIT amplitude(level);
    }
}

QCoro::Task<std::optional<QString>> GStreamerAudioRecorder::stop()
{
    if (!d->pipeline)
        co_return std::nullopt;
    d->busTimer.stop();
    const quint64 generation = d->generation;
    const QString path = d->path;
    // The event travels through the pipeline and makes the container write its closing data,
    // without which an MP4 file cannot be played.
    if (!d->failed)
        gst_element_send_event(d->pipeline, gst_event_new_eos());
    QPointer<GStreamerAudioRecorder> self(this);
    int waited = 0;
    // At 20 ms a round this allows at most 250 rounds. Only the requested sleeps are counted, so
    // the real wait can be longer.
    while (!d->failed && !d->finished && waited < kFinishTimeoutMs) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(kBusPollMs));
        waited += kBusPollMs;
        // The recorder may be gone, so self is tested before d is touched. If generation was 1 and
        // a cancel made it 2, the path no longer belongs to this call and is left alone.
        if (!self || self->d->generation != generation)
            co_return std::nullopt;
        pollBus();
    }
    // Read before tearDown() resets both flags. A timeout leaves finished false, so the partial
    // file is deleted.
    const bool complete = d->finished && !d->failed;
    tearDown();
    const QFileInfo info(path);
    if (!complete || !info.exists() || info.size() <= 0) {
        QFile::remove(path);
        co_return std::nullopt;
    }
    co_return path;
}

QCoro::Task<void> GStreamerAudioRecorder::cancel()
{
    const QString path = d->path;
    const bool running = d->pipeline != nullptr;
    tearDown();
    if (running && !path.isEmpty())
        QFile::remove(path);
    co_return;
}

bool GStreamerAudioRecorder::isRecording() const
{
    // False after a pipeline error although the pipeline is still held, so this is not the test
    // for whether anything needs releasing.
    return d->pipeline != nullptr && !d->failed;
}

void GStreamerAudioRecorder::tearDown()
{
    d->busTimer.stop();
    ++d->generation;
    if (d->pipeline) {
        // GStreamer requires an element to be in the NULL state before its last reference is
        // dropped.
        gst_element_set_state(d->pipeline, GST_STATE_NULL);
        gst_object_unref(d->pipeline);
        d->pipeline = nullptr;
    }
    d->path.clear();
    d->failed = false;
    d->finished = false;
}
