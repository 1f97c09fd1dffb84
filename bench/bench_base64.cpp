// Base64 of 1 MiB of ciphertext-like bytes: the fast codec for bytes that
// are no secret (its text as a QString; "ascii_ms" with its text as ASCII
// bytes) against, as the baseline measured in the same run, the
// constant-time codec that secrets go through.

#include "core/bytes.h"

#include <benchmark/benchmark.h>
#include <chrono>

namespace {

template<typename Work>
double secondsFor(Work work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Base64RoundTrip(benchmark::State &state)
{
    const QByteArray bytes = Bytes::randomBytes(qsizetype(state.range(0)));
    double fastSeconds = 0;
    double asciiSeconds = 0;
    double constantTimeSeconds = 0;
    for (auto _ : state) {
        const double seconds = secondsFor([&] {
            QByteArray back = Bytes::fromBase64NonSecret(Bytes::toBase64NonSecret(bytes));
            benchmark::DoNotOptimize(back);
        });
        fastSeconds += seconds;
        asciiSeconds += secondsFor([&] {
            QByteArray back = Bytes::fromBase64NonSecretAscii(Bytes::toBase64NonSecretAscii(bytes));
            benchmark::DoNotOptimize(back);
        });
        constantTimeSeconds += secondsFor([&] {
            QByteArray back = Bytes::fromBase64(Bytes::toBase64(bytes));
            benchmark::DoNotOptimize(back);
        });
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.counters["constant_time_ms"] = 1000.0 * constantTimeSeconds / double(state.iterations());
    state.counters["ascii_ms"] = 1000.0 * asciiSeconds / double(state.iterations());
    state.counters["speedup"] = constantTimeSeconds / fastSeconds;
}

BENCHMARK(BM_Base64RoundTrip)->Arg(1024)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
