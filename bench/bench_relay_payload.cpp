// The relay payload of a voice note near the largest the outbox sends
// (750,936 base64 characters): padding and encoding it, and decoding the
// padded bytes as the mailbox does, each against, as the baseline measured
// in the same run, the JSON codec's own encode or decode of the same map.

#include "core/bytes.h"
#include "core/relay/relay_client.h"

#include <benchmark/benchmark.h>
#include <chrono>

namespace {

// Runs the work once and returns its wall time in seconds. The steady clock keeps a system clock
// change from distorting a sample.
template<typename Work>
double secondsFor(Work work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

RelayMessage voiceMessage(qsizetype base64Length)
{
    RelayMessage message;
    message.messageId = QStringLiteral("msg-1");
    message.chatId = QStringLiteral("direct:bob");
    message.senderId = QStringLiteral("alice");
    RelayVoicePayload voice;
    // Three raw bytes become four base64 characters, so a length divisible by 4 comes out exact
    // and without base64 padding: 750936 / 4 * 3 = 563202 bytes, which encode back to 750936
    // characters.
    voice.voiceB64 = Bytes::toBase64NonSecret(Bytes::randomBytes(base64Length / 4 * 3));
    voice.voiceMime = QStringLiteral("audio/ogg");
    voice.voiceDurationMs = 60000;
    voice.setVoiceWaveform(QList<double>(96, 0.5));
    message.payload = std::move(voice);
    message.createdAt = Timestamp::nowUtc();
    return message;
}

void BM_RelayPayloadEncode(benchmark::State &state)
{
    const RelayMessage message = voiceMessage(state.range(0));
    // Built before the loop, so the baseline times only the codec's encode of a ready map, whereas
    // the measured call starts from the message.
    const Json map = RelayClient::payloadMapForMessage(message);
    double baselineSeconds = 0;
    for (auto _ : state) {
        state.SetIterationTime(secondsFor([&] {
            QByteArray bytes = RelayClient::encodePaddedClearPayloadBytes(message);
            benchmark::DoNotOptimize(bytes);
        }));
        // Summed apart from the iteration time, in the same loop, so both sides run under like
        // conditions; the counter below divides the sum by the iterations to give a mean.
        baselineSeconds += secondsFor([&] {
            QByteArray bytes = JsonCodec::encode(map);
            benchmark::DoNotOptimize(bytes);
        });
    }
    state.counters["baseline_ms"] = 1000.0 * baselineSeconds / double(state.iterations());
}

void BM_RelayPayloadDecode(benchmark::State &state)
{
    const QByteArray padded = RelayClient::encodePaddedClearPayloadBytes(voiceMessage(state.range(0)));
    const Timestamp fallback = Timestamp::nowUtc();
    double baselineSeconds = 0;
    for (auto _ : state) {
        state.SetIterationTime(secondsFor([&] {
            RelayDecodeResult result = RelayClient::decodePayloadBytes(padded, fallback, QStringLiteral("env"));
            // Without this check a refused payload would pass as a very fast decode.
            if (!result.message)
                state.SkipWithError("payload refused");
            benchmark::DoNotOptimize(result);
        }));
        baselineSeconds += secondsFor([&] {
            Json map = JsonCodec::decode(padded);
            benchmark::DoNotOptimize(map);
        });
    }
    // Throughput counts the padded size, not the base64 length given as the argument.
    state.SetBytesProcessed(state.iterations() * padded.size());
    state.counters["baseline_ms"] = 1000.0 * baselineSeconds / double(state.iterations());
}

// Manual time makes the reported figure only what SetIterationTime receives, leaving the
// baseline's share of each iteration out.
BENCHMARK(BM_RelayPayloadEncode)->Arg(1024)->Arg(750936)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayPayloadDecode)->Arg(1024)->Arg(750936)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
