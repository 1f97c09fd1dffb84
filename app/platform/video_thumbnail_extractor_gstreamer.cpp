/*
 * Turns one video frame into JPEG bytes by running two GStreamer pipelines over the same file. The
 * first decodes a raw frame only to learn its displayed size; the second scales to a size computed
 * from that and encodes the JPEG. Both go through one helper that pauses the pipeline, seeks if
 * asked and pulls the preroll sample. Failures come back as empty results, not exceptions.
 */
#include "platform/video_thumbnail_extractor.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <QtGlobal>
#include <algorithm>
#include <memory>
#include <mutex>

namespace VideoThumbnailExtractor {

namespace {

// How long one pipeline may take to show its first frame.
constexpr GstClockTime kPrerollTimeout = 20 * GST_SECOND;

bool initialised()
{
    // GStreamer is initialised once per process, even with concurrent callers; a failed attempt is
    // remembered and not retried.
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = gst_init_check(nullptr, nullptr, nullptr); });
    return ready;
}

struct PipelineDeleter
{
    void operator()(GstElement *pipeline) const
    {
        // A pipeline must reach the NULL state before its last reference goes, or its streaming
        // threads and open file would still be in use.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
};
using Pipeline = std::unique_ptr<GstElement, PipelineDeleter>;

struct SampleDeleter
{
    void operator()(GstSample *sample) const { gst_sample_unref(sample); }
};
using Sample = std::unique_ptr<GstSample, SampleDeleter>;

// Decodes `path` up to the first frame at `positionMs` and returns the
// sample that reaches the appsink named "sink". The file's name is set as a
// property, never parsed as part of the description.
Sample preroll(const QString &path, const QByteArray &tail, qint64 positionMs)
{
    const QByteArray description = "filesrc name=source ! decodebin ! videoconvert ! " + tail
                                   + " ! appsink name=sink sync=false max-buffers=1 drop=true";
    GError *error = nullptr;
    // The parser can report an error and still return a partial pipeline, so the result is owned
    // before the error is checked.
    Pipeline pipeline(gst_parse_launch(description.constData(), &error));
    if (error) {
        g_error_free(error);
        return nullptr;
    }
    if (!pipeline)
        return nullptr;
    GstElement *source = gst_bin_get_by_name(GST_BIN(pipeline.get()), "source");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink");
    const QByteArray location = path.toLocal8Bit();
    if (source)
        g_object_set(source, "location", location.constData(), nullptr);
    Sample sample;
    if (source && sink && gst_element_set_state(pipeline.get(), GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE
        && gst_element_get_state(pipeline.get(), nullptr, nullptr, kPrerollTimeout) == GST_STATE_CHANGE_SUCCESS) {
        // The flushing seek discards the first prerolled frame, so the state is awaited again
        // until the frame at the new position has arrived.
        if (positionMs > 0) {
            gst_element_seek_simple(pipeline.get(), GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                    positionMs * GST_MSECOND);
            gst_element_get_state(pipeline.get(), nullptr, nullptr, kPrerollTimeout);
        }
        sample.reset(gst_app_sink_try_pull_preroll(GST_APP_SINK(sink), kPrerollTimeout));
    }
    // Looking an element up by name returns a new reference, which is separate from the pipeline's
    // own.
    if (source)
        gst_object_unref(source);
    if (sink)
        gst_object_unref(sink);
    return sample;
}

// The displayed size of the first frame (pixel aspect ratio applied).
bool frameSize(const QString &path, qint64 positionMs, int &width, int &height)
{
    const Sample sample = preroll(path, "video/x-raw", positionMs);
    // The caps belong to the sample, which therefore has to live until the last read from them.
    GstCaps *caps = sample ? gst_sample_get_caps(sample.get()) : nullptr;
    if (!caps || gst_caps_get_size(caps) < 1)
        return false;
    const GstStructure *structure = gst_caps_get_structure(caps, 0);
    if (!gst_structure_get_int(structure, "width", &width) || !gst_structure_get_int(structure, "height", &height))
        return false;
    int parN = 1;
    int parD = 1;
    // For example, 1440x1080 with a pixel ratio of 4/3 is shown 1920 wide; the 64-bit product
    // avoids overflow.
    if (gst_structure_get_fraction(structure, "pixel-aspect-ratio", &parN, &parD) && parN > 0 && parD > 0)
        width = int(qint64(width) * parN / parD);
    return width > 0 && height > 0;
}

} // namespace

QByteArray jpegStill(const QString &path, const Request &request)
{
    if (!initialised() || request.maxWidth < 1)
        return {};
    int width = 0;
    int height = 0;
    if (!frameSize(path, request.positionMs, width, height))
        return {};
    const int targetWidth = std::min(width, request.maxWidth);
    // Even sizes suit every JPEG chroma layout.
    const int scaledWidth = std::max(2, targetWidth & ~1);
    // The height follows the unrounded target width. A 1920x1080 frame limited to 960 becomes
    // 960x540, and 641x361 becomes 640x360. The minimum of 2 keeps tiny or very flat frames from
    // rounding to zero.
    const int scaledHeight = std::max(2, int(qint64(height) * targetWidth / width) & ~1);
    const QByteArray tail = "videoscale ! video/x-raw,pixel-aspect-ratio=1/1,width=" + QByteArray::number(scaledWidth)
                            + ",height=" + QByteArray::number(scaledHeight) + " ! jpegenc quality="
                            + QByteArray::number(std::clamp(request.quality, 0, 100));
    const Sample sample = preroll(path, tail, request.positionMs);
    GstBuffer *buffer = sample ? gst_sample_get_buffer(sample.get()) : nullptr;
    if (!buffer)
        return {};
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return {};
    // Copies the bytes, since the mapped memory is valid only until the unmap.
    QByteArray jpeg(reinterpret_cast<const char *>(map.data), qsizetype(map.size));
    gst_buffer_unmap(buffer, &map);
    return jpeg;
}

} // namespace VideoThumbnailExtractor
