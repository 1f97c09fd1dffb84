// Cost of normalising a profile photo (ProfilePhotoCodec::normalize: header,
// decode, orientation, nearest-pixel square, JPEG at quality 80) beside a
// plain QImageReader::read of the same bytes, measured in the same run, for
// a 24-megapixel JPEG and a PNG of almost 16 MiB.
//
// BM arg: <input> (0: the JPEG, 1: the PNG). The reported time is the
// normalisation's; "baseline_ms" is the plain read's, "ratio" normalise /
// read (wall time). "added_mib" is the resident memory the normalisation
// adds at its peak over what the process held before it, "decoded_mib" the
// size of the decoded image, and "memory_ratio" added / decoded.
#include "bench_support.h"
#include "platform/process_memory.h"
#include "state/profile_photo_codec.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QRandomGenerator>
#include <benchmark/benchmark.h>

#include <stdexcept>

namespace {

using BenchSupport::Side;

QByteArray g_inputs[2];

QByteArray encode(const QImage &image, const char *format, int quality)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    if (!writer.write(image))
        throw std::runtime_error("the input was not encoded");
    return buffer.data();
}

// A photo-like picture: smooth gradients with fine grain, so that neither
// codec finds it trivially compressible.
QImage picture(int width, int height, int grain)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(42);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int noise = int(random.bounded(grain));
            line[x] = qRgb((x * 255 / width + noise) & 255, (y * 255 / height + noise) & 255, ((x + y) / 16 + noise) & 255);
        }
    }
    return image;
}

QImage plainRead(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return reader.read();
}

void normalize(benchmark::State &state)
{
    const QByteArray &input = g_inputs[state.range(0)];
    Side normalise;
    Side baseline;
    double added = 0;
    double decoded = 0;
    for (auto _ : state) {
        ProcessMemory::returnFreedMemory();
        const double before = BenchSupport::memoryOf().rssMiB;
        BenchSupport::resetPeakMemory();
        QByteArray jpeg;
        state.SetIterationTime(normalise.run([&] { jpeg = ProfilePhotoCodec::normalize(input); }));
        added = qMax(added, BenchSupport::memoryOf().hwmMiB - before);
        if (jpeg.isEmpty())
            state.SkipWithError("nothing normalised");
        ProcessMemory::returnFreedMemory();
        baseline.run([&] {
            const QImage image = plainRead(input);
            decoded = double(image.sizeInBytes()) / (1024 * 1024);
        });
    }
    state.counters["baseline_ms"] = benchmark::Counter(baseline.wall * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = baseline.wall > 0 ? normalise.wall / baseline.wall : 0.0;
    state.counters["added_mib"] = added;
    state.counters["decoded_mib"] = decoded;
    state.counters["memory_ratio"] = decoded > 0 ? added / decoded : 0.0;
    state.counters["input_mib"] = double(input.size()) / (1024 * 1024);
}

BENCHMARK(normalize)->Arg(0)->Arg(1)->ArgNames({"input"})->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void setUp()
{
    // 6000 x 4000 = 24 megapixels.
    g_inputs[0] = encode(picture(6000, 4000, 24), "jpeg", 90);
    // Almost 16 MiB of PNG (the largest input taken is 16 MiB).
    g_inputs[1] = encode(picture(2350, 2350, 256), "png", 0);
    for (const QByteArray &input : g_inputs) {
        if (input.size() > ProfilePhotoCodec::kMaxInputBytes)
            throw std::runtime_error("an input is larger than a photo may be");
    }
}

} // namespace

int main(int argc, char **argv)
{
    return BenchSupport::runBenchmarks(argc, argv, setUp);
}
