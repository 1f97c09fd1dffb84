// Cost of storing and reading back one 16 MiB attachment through the media
// storage, beside what the operation cannot avoid, measured in the same run:
// the raw ChaCha20-Poly1305 (IETF) seal of the same bytes, written to a
// temporary, synced, renamed and the directory synced, then read back and
// opened.
//
// BM args: <keyed> (1: a per-attachment key kept in secure storage, 0: the
// device's media key) and <cold> (1: what the previous iteration freed goes
// back to the OS before each one, so every buffer is fresh memory; 0: the
// allocator keeps and reuses it). The reported time is the media storage's;
// "baseline_ms" is the baseline's, "ratio" store+read / baseline (wall time)
// and "cpu_ratio" the same for this thread's CPU time.
#include "bench_support.h"
#include "core/async/async.h"
#include "core/bytes.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_platform_storage.h"
#include "main/app_context.h"
#include "platform/process_memory.h"
#include "state/media_cipher.h"
#include "state/media_storage.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <memory>
#include <sodium.h>
#include <stdexcept>

namespace {

using BenchSupport::Side;

constexpr qsizetype kPlaintextBytes = 16 * 1024 * 1024;

std::unique_ptr<BenchSupport::TemporaryHome> g_home;
std::unique_ptr<AppContext> g_context;

void check(bool ok)
{
    if (!ok)
        throw std::runtime_error("baseline step failed");
}

// The baseline: seal as the envelope does (12-byte nonce, 16-byte tag),
// write synced and renamed, read back and open.
QByteArray rawSealWriteReadOpen(const QString &directory, const QByteArray &plaintext, const QByteArray &key)
{
    QByteArray sealed(12 + plaintext.size() + 16, Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(sealed.data());
    randombytes_buf(out, 12);
    crypto_aead_chacha20poly1305_ietf_encrypt(out + 12, nullptr, reinterpret_cast<const unsigned char *>(plaintext.constData()),
                                              (unsigned long long)plaintext.size(), nullptr, 0, nullptr, out,
                                              reinterpret_cast<const unsigned char *>(key.constData()));
    BenchSupport::writeSyncedAndRename(directory, QStringLiteral("baseline.bin"), sealed);
    sealed = QByteArray();

    QFile file(QDir(directory).filePath(QStringLiteral("baseline.bin")));
    check(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    QByteArray opened(bytes.size() - 12 - 16, Qt::Uninitialized);
    const auto *in = reinterpret_cast<const unsigned char *>(bytes.constData());
    check(crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char *>(opened.data()), nullptr, nullptr, in + 12,
                                                    (unsigned long long)(bytes.size() - 12), nullptr, 0, in,
                                                    reinterpret_cast<const unsigned char *>(key.constData()))
          == 0);
    return opened;
}

void storeAndRead(benchmark::State &state)
{
    const bool keyed = state.range(0) != 0;
    const bool cold = state.range(1) != 0;
    MediaStorage &media = g_context->mediaStorage();
    const QByteArray plaintext = Bytes::randomBytes(kPlaintextBytes);
    const QByteArray rawKey = Bytes::randomBytes(32);
    QTemporaryDir baselineDir;
    Side store;
    Side baseline;
    int i = 0;
    for (auto _ : state) {
        const QString id = QStringLiteral("bench-%1").arg(i++);
        const std::optional<QByteArray> key = keyed ? std::optional<QByteArray>(MediaCipher::generateAttachmentKey()) : std::nullopt;
        if (cold)
            ProcessMemory::returnFreedMemory();
        QString path;
        state.SetIterationTime(store.run([&] {
            path = Async::waitFor(media.storeEncryptedBytes(plaintext, id, key));
            const std::optional<QByteArray> read = Async::waitFor(media.readDecryptedBytes(path, id));
            check(read && read->size() == plaintext.size());
        }));
        if (cold)
            ProcessMemory::returnFreedMemory();
        baseline.run([&] { benchmark::DoNotOptimize(rawSealWriteReadOpen(baselineDir.path(), plaintext, rawKey)); });
        state.PauseTiming();
        Async::waitFor(media.deleteEncryptedAttachment(id, path));
        state.ResumeTiming();
    }
    state.counters["baseline_ms"] = benchmark::Counter(baseline.wall * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = baseline.wall > 0 ? store.wall / baseline.wall : 0.0;
    state.counters["cpu_ratio"] = baseline.cpu > 0 ? store.cpu / baseline.cpu : 0.0;
}

BENCHMARK(storeAndRead)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"keyed", "cold"})
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return BenchSupport::runBenchmarks(
        argc, argv,
        [] {
            g_home = std::make_unique<BenchSupport::TemporaryHome>();
            g_context = std::make_unique<AppContext>();
            Async::waitFor(g_context->platformStorage().initialize());
            Preferences &prefs = g_context->preferences();
            if (!prefs.isInstalled())
                prefs.install(g_context->platformStorage().preferencesStore());
            Async::waitFor(prefs.reload());
            Async::waitFor(g_context->mediaCipher().init());
        },
        [] {
            Async::waitFor(g_context->close());
            g_context.reset();
            g_home.reset();
        });
}
