// The media envelope beside libsodium's raw ChaCha20-Poly1305 (IETF) over
// the same 16 MiB, each side measured in the same run:
// - seal: MediaCipher::encrypt with a per-attachment key, against one raw
//   encryption into a fresh buffer (nonce drawn, no header);
// - open: MediaCipher::decrypt of that envelope, against one raw decryption
//   into a fresh buffer;
// - the same with the device's media key (the envelope's second kind).
// "ratio" is the envelope's time over the raw time (goal: at most 1.43, so
// the envelope reaches 70 % of the raw rate). Each runs with a warm
// allocator and a cold one (second argument 1: freed memory goes back to the
// OS before each side, so each side faults its output pages in afresh).
#include "bench_support.h"
#include "core/async/async.h"
#include "main/app_context.h"
#include "platform/process_memory.h"
#include "state/media_cipher.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>
#include <memory>

namespace {

using BenchSupport::Side;

constexpr qsizetype kSize = 16 * 1024 * 1024;

std::unique_ptr<AppContext> g_context;
bool g_tunedAllocator = true;

MediaCipher &cipher()
{
    return g_context->mediaCipher();
}

void settleAllocator(bool cold)
{
    if (cold)
        ProcessMemory::returnFreedMemory();
}

QByteArray plaintext()
{
    QByteArray bytes(kSize, Qt::Uninitialized);
    randombytes_buf(bytes.data(), size_t(bytes.size()));
    return bytes;
}

QByteArray rawSeal(const QByteArray &plain, const QByteArray &key, QByteArray &nonce)
{
    nonce = QByteArray(crypto_aead_chacha20poly1305_ietf_NPUBBYTES, Qt::Uninitialized);
    randombytes_buf(nonce.data(), size_t(nonce.size()));
    QByteArray sealed(plain.size() + crypto_aead_chacha20poly1305_ietf_ABYTES, Qt::Uninitialized);
    unsigned long long length = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char *>(sealed.data()), &length, reinterpret_cast<const unsigned char *>(plain.constData()),
        (unsigned long long)plain.size(), nullptr, 0, nullptr, reinterpret_cast<const unsigned char *>(nonce.constData()),
        reinterpret_cast<const unsigned char *>(key.constData()));
    return sealed;
}

QByteArray rawOpen(const QByteArray &sealed, const QByteArray &key, const QByteArray &nonce)
{
    QByteArray plain(sealed.size() - crypto_aead_chacha20poly1305_ietf_ABYTES, Qt::Uninitialized);
    unsigned long long length = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char *>(plain.data()), &length, nullptr,
            reinterpret_cast<const unsigned char *>(sealed.constData()), (unsigned long long)sealed.size(), nullptr, 0,
            reinterpret_cast<const unsigned char *>(nonce.constData()), reinterpret_cast<const unsigned char *>(key.constData()))
        != 0)
        qFatal("raw open failed");
    return plain;
}

void report(benchmark::State &state, const Side &envelope, const Side &raw, bool cold)
{
    state.counters["MiB"] = double(kSize) / (1024 * 1024);
    state.counters["cold"] = double(cold);
    state.counters["tuned_allocator"] = double(g_tunedAllocator);
    state.counters["raw_ms"] = benchmark::Counter(raw.wall * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = raw.wall > 0 ? envelope.wall / raw.wall : 0.0;
    state.counters["MiB_per_s"] = envelope.wall > 0 ? double(state.iterations()) * kSize / (1024 * 1024) / envelope.wall : 0.0;
    state.SetBytesProcessed(state.iterations() * kSize);
}

// Argument 0: 1 for the device's media key, 0 for a per-attachment key.
std::optional<QByteArray> keyFor(benchmark::State &state, const QByteArray &attachmentKey)
{
    return state.range(0) != 0 ? std::nullopt : std::optional<QByteArray>(attachmentKey);
}

void BM_Seal(benchmark::State &state)
{
    const QByteArray plain = plaintext();
    const QByteArray key = MediaCipher::generateAttachmentKey();
    const std::optional<QByteArray> given = keyFor(state, key);
    const bool cold = state.range(1) != 0;
    Side envelope;
    Side raw;
    for (auto _ : state) {
        settleAllocator(cold);
        state.SetIterationTime(envelope.run([&] { benchmark::DoNotOptimize(cipher().encrypt(plain, given)); }));
        settleAllocator(cold);
        raw.run([&] {
            QByteArray nonce;
            benchmark::DoNotOptimize(rawSeal(plain, key, nonce));
        });
    }
    report(state, envelope, raw, cold);
}

void BM_Open(benchmark::State &state)
{
    const QByteArray plain = plaintext();
    const QByteArray key = MediaCipher::generateAttachmentKey();
    const std::optional<QByteArray> given = keyFor(state, key);
    const QByteArray sealedEnvelope = cipher().encrypt(plain, given);
    QByteArray nonce;
    const QByteArray sealedRaw = rawSeal(plain, key, nonce);
    if (cipher().decrypt(sealedEnvelope, given) != plain)
        state.SkipWithError("the envelope did not open");
    const bool cold = state.range(1) != 0;
    Side envelope;
    Side raw;
    for (auto _ : state) {
        settleAllocator(cold);
        state.SetIterationTime(envelope.run([&] { benchmark::DoNotOptimize(cipher().decrypt(sealedEnvelope, given)); }));
        settleAllocator(cold);
        raw.run([&] { benchmark::DoNotOptimize(rawOpen(sealedRaw, key, nonce)); });
    }
    report(state, envelope, raw, cold);
}

BENCHMARK(BM_Seal)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"device_key", "cold"})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"device_key", "cold"})->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[argc - 1], "--default-allocator") == 0) {
        g_tunedAllocator = false;
        --argc;
    } else {
        ProcessMemory::configureAllocator();
    }
    BenchSupport::TemporaryHome home;
    return BenchSupport::runBenchmarks(
        argc, argv,
        [] {
            if (sodium_init() < 0)
                qFatal("libsodium did not start.");
            g_context = std::make_unique<AppContext>();
            BenchSupport::openStorageWithHistory(*g_context, 1);
            Async::waitFor(g_context->mediaCipher().init());
        },
        [] { g_context.reset(); });
}
