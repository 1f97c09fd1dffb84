// Decoding one JSON object of N members against, as the baseline measured in
// the same run, an array holding the same keys and values (a text of nearly
// the same size without any member lookup). A decoder that stays linear
// keeps the ratio about the same for every N.

#include "core/json/json_codec.h"

#include <benchmark/benchmark.h>
#include <chrono>

namespace {

QByteArray objectText(int members)
{
    QByteArray text = "{";
    for (int i = 0; i < members; ++i)
        text += "\"k" + QByteArray::number(i) + "\":" + QByteArray::number(i) + ",";
    text.back() = '}';
    return text;
}

QByteArray arrayText(int members)
{
    QByteArray text = "[";
    for (int i = 0; i < members; ++i)
        text += "\"k" + QByteArray::number(i) + "\"," + QByteArray::number(i) + ",";
    text.back() = ']';
    return text;
}

double secondsToDecode(const QByteArray &text)
{
    const auto start = std::chrono::steady_clock::now();
    Json value = JsonCodec::decode(text);
    benchmark::DoNotOptimize(value);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_DecodeObject(benchmark::State &state)
{
    const int members = int(state.range(0));
    const QByteArray object = objectText(members);
    const QByteArray array = arrayText(members);
    double objectSeconds = 0;
    double arraySeconds = 0;
    for (auto _ : state) {
        const double seconds = secondsToDecode(object);
        objectSeconds += seconds;
        arraySeconds += secondsToDecode(array);
        state.SetIterationTime(seconds);
    }
    state.counters["members"] = double(members);
    state.counters["array_ms"] = 1000.0 * arraySeconds / double(state.iterations());
    state.counters["ratio_to_array"] = objectSeconds / arraySeconds;
}

BENCHMARK(BM_DecodeObject)->Arg(10000)->Arg(100000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
