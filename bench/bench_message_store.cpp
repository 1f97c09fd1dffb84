// The message store over the real preferences file and secure store in a
// temporary home, with 1,000 / 10,000 / 50,000 stored messages:
// - one added message (add + save), beside two baselines measured in the
//   same iterations, store and baselines taking turns (wall time):
//   "strict_baseline_ms", a plain seal (ChaCha20-Poly1305) of the same clear
//   bytes written to a file and synced, with "strict_ratio" = save / it (the
//   goal's measure); and "baseline_ms", the same seal written as base64 to a
//   temporary file, synced, renamed over the old file and the directory
//   synced, with "ratio" = save / it. "loop_cpu_ms" is the event loop's own
//   CPU time per save;
// - the longest stall of the event loop while one message is added and
//   saved at 50,000: a timer ticks every millisecond and the longest gap
//   between two ticks is reported ("max_stall_ms");
// - the load at start (init).
// Each runs with a warm allocator (what earlier iterations freed is kept
// and reused) and a cold one (second argument 1: the freed memory is handed
// back to the OS before each iteration, so the iteration faults its pages in
// afresh, as a save long after the last one does). The allocator is set up
// as the program sets it up at start, unless the run is given
// --default-allocator ("tuned_allocator" 0).
#include "bench_support.h"
#include "core/async/async.h"
#include "core/json/json_codec.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_platform_storage.h"
#include "core/security/app_lock_credentials.h"
#include "core/security/local_data_protection.h"
#include "core/security/local_security_material.h"
#include "core/security/secure_storage_service.h"
#include "features/identity/identity_store.h"
#include "state/media_cipher.h"
#include "state/media_storage.h"
#include "state/security_store.h"
#include "state/message_store.h"
#include "state/voice_note_cache.h"
#include "state/voice_note_storage.h"
#include "platform/process_memory.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <QFile>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sodium.h>
#include <stdexcept>
#include <unistd.h>

namespace {

using BenchSupport::Side;

// The store under measure, made afresh before each load.
std::unique_ptr<OskelPlatformStorage> g_storage;
std::unique_ptr<Preferences> g_prefs;
std::unique_ptr<IdentityStore> g_identity;
std::unique_ptr<SecureStorageService> g_secure;
std::unique_ptr<LocalDataProtection> g_protection;
std::unique_ptr<LocalSecurityMaterial> g_material;
std::unique_ptr<AppLockCredentials> g_credentials;
std::unique_ptr<SecurityStore> g_security;
std::unique_ptr<MediaCipher> g_cipher;
std::unique_ptr<MediaStorage> g_mediaStorage;
std::unique_ptr<VoiceNoteCache> g_voiceNoteCache;
std::unique_ptr<VoiceNoteStorage> g_voiceNoteStorage;
std::unique_ptr<MessageStore> g_store;

MessageStore &store()
{
    return *g_store;
}

void freshStore()
{
    g_store.reset();
    if (!g_identity)
        g_identity = std::make_unique<IdentityStore>(*g_prefs);
    if (!g_secure)
        g_secure = std::make_unique<SecureStorageService>(g_storage.get());
    if (!g_protection)
        g_protection = std::make_unique<LocalDataProtection>(*g_secure);
    if (!g_mediaStorage) {
        // The message store only calls it to delete what removed messages
        // owned; it is made whole all the same.
        g_material = std::make_unique<LocalSecurityMaterial>(*g_secure);
        g_credentials = std::make_unique<AppLockCredentials>(*g_secure, *g_prefs, *g_protection);
        g_security = std::make_unique<SecurityStore>(*g_prefs, *g_credentials);
        g_cipher = std::make_unique<MediaCipher>(*g_protection, *g_secure, *g_security);
        g_mediaStorage = std::make_unique<MediaStorage>(*g_storage, *g_material, *g_protection, *g_cipher);
        g_voiceNoteCache = std::make_unique<VoiceNoteCache>(*g_storage);
        g_voiceNoteStorage = std::make_unique<VoiceNoteStorage>(*g_storage, *g_protection, *g_secure, *g_voiceNoteCache);
    }
    g_store = std::make_unique<MessageStore>(*g_prefs, *g_identity, *g_protection, *g_mediaStorage, *g_voiceNoteStorage, *g_storage);
}

// Stores `count` messages sealed.
void prepare(int count)
{
    freshStore();
    // Replaces the previous size's history (it opens, so it may be replaced).
    if (!BenchSupport::storeHistory(*g_prefs, *g_protection, count))
        qFatal("The history was not stored.");
}

// Loads `count` messages and saves once: the first save after a load
// encodes every message, later ones only what is new.
void loadAndSaveOnce(int count)
{
    prepare(count);
    Async::waitFor(store().init());
    Async::waitFor(store().addMessage(QStringLiteral("chat-1"), QStringLiteral("local"), QStringLiteral("First.")));
}

// The clear bytes a save of the current list seals.
QByteArray currentHistoryBytes()
{
    QByteArray out("[");
    const QList<ChatMessagePtr> messages = store().messages();
    for (qsizetype i = 0; i < messages.size(); ++i) {
        if (i > 0)
            out.append(',');
        out.append(JsonCodec::encode(messages.at(i)->toJson()));
    }
    out.append(']');
    return out;
}

// The baseline of a save: seal, base64, write a temporary, sync, rename,
// sync the directory.
void plainSealedWrite(const QString &directory, const QByteArray &plain, const QByteArray &key)
{
    const qsizetype header = 32;
    QByteArray envelope(header + plain.size() + qsizetype(crypto_aead_chacha20poly1305_ietf_ABYTES), Qt::Uninitialized);
    auto *data = reinterpret_cast<unsigned char *>(envelope.data());
    std::memcpy(data, "OLD\x01", 4);
    randombytes_buf(data + 4, 28);
    crypto_aead_chacha20poly1305_ietf_encrypt(data + header, nullptr, reinterpret_cast<const unsigned char *>(plain.constData()),
                                              (unsigned long long)plain.size(), data, 4, nullptr, data + 20,
                                              reinterpret_cast<const unsigned char *>(key.constData()));
    BenchSupport::writeSyncedAndRename(directory, QStringLiteral("baseline.json"), "oskel-sealed:1:" + envelope.toBase64());
}

// The strict baseline: the same seal, written to a file and synced.
void strictSealedWrite(const QString &path, const QByteArray &plain, const QByteArray &key)
{
    const qsizetype header = 32;
    QByteArray envelope(header + plain.size() + qsizetype(crypto_aead_chacha20poly1305_ietf_ABYTES), Qt::Uninitialized);
    auto *data = reinterpret_cast<unsigned char *>(envelope.data());
    std::memcpy(data, "OLD\x01", 4);
    randombytes_buf(data + 4, 28);
    crypto_aead_chacha20poly1305_ietf_encrypt(data + header, nullptr, reinterpret_cast<const unsigned char *>(plain.constData()),
                                              (unsigned long long)plain.size(), data, 4, nullptr, data + 20,
                                              reinterpret_cast<const unsigned char *>(key.constData()));
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("open");
    const bool written = ::write(fd, envelope.constData(), size_t(envelope.size())) == ssize_t(envelope.size());
    const bool synced = written && ::fsync(fd) == 0;
    ::close(fd);
    if (!synced)
        throw std::runtime_error("write");
}

bool g_tunedAllocator = true;

// With a cold allocator: what earlier work freed goes back to the OS first.
void settleAllocator(bool cold)
{
    if (cold)
        ProcessMemory::returnFreedMemory();
}

void addOne()
{
    auto added = Async::waitFor(
        store().addMessage(QStringLiteral("chat-1"), QStringLiteral("local"), QStringLiteral("One more message.")));
    benchmark::DoNotOptimize(added);
}

void BM_AddOneMessage(benchmark::State &state)
{
    loadAndSaveOnce(int(state.range(0)));
    const QByteArray plain = currentHistoryBytes();
    const QByteArray key = QByteArray(32, '\x5a');
    QTemporaryDir baselineDir(QDir(g_storage->supportDirectory()).filePath(QStringLiteral("baseline-XXXXXX")));
    const QString strictPath = QDir(baselineDir.path()).filePath(QStringLiteral("strict.sealed"));
    const bool cold = state.range(1) != 0;
    Side store;
    Side baseline;
    Side strict;
    for (auto _ : state) {
        settleAllocator(cold);
        state.SetIterationTime(store.run(addOne));
        settleAllocator(cold);
        baseline.run([&] { plainSealedWrite(baselineDir.path(), plain, key); });
        settleAllocator(cold);
        strict.run([&] { strictSealedWrite(strictPath, plain, key); });
    }
    state.counters["messages"] = double(state.range(0));
    state.counters["cold"] = double(cold);
    state.counters["tuned_allocator"] = double(g_tunedAllocator);
    state.counters["baseline_ms"] = benchmark::Counter(baseline.wall * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = baseline.wall > 0 ? store.wall / baseline.wall : 0.0;
    state.counters["strict_baseline_ms"] = benchmark::Counter(strict.wall * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["strict_ratio"] = strict.wall > 0 ? store.wall / strict.wall : 0.0;
    state.counters["loop_cpu_ms"] = benchmark::Counter(store.cpu * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["rss_MiB"] = BenchSupport::memoryOf().rssMiB;
}

void BM_SaveStall(benchmark::State &state)
{
    loadAndSaveOnce(int(state.range(0)));
    const bool cold = state.range(1) != 0;
    double longest = 0;
    for (auto _ : state) {
        settleAllocator(cold);
        QElapsedTimer sinceTick;
        qint64 longestGap = 0;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longestGap = std::max(longestGap, sinceTick.nsecsElapsed());
            sinceTick.restart();
        });
        sinceTick.start();
        ticker.start();
        addOne();
        ticker.stop();
        longestGap = std::max(longestGap, sinceTick.nsecsElapsed());
        longest = std::max(longest, double(longestGap) / 1e6);
    }
    state.counters["messages"] = double(state.range(0));
    state.counters["max_stall_ms"] = longest;
    state.counters["cold"] = double(cold);
    state.counters["tuned_allocator"] = double(g_tunedAllocator);
}

void BM_Load(benchmark::State &state)
{
    prepare(int(state.range(0)));
    for (auto _ : state) {
        freshStore();
        Async::waitFor(store().init());
    }
    if (store().messages().size() != state.range(0))
        state.SkipWithError("wrong message count");
    state.counters["messages"] = double(state.range(0));
}

BENCHMARK(BM_AddOneMessage)
    ->ArgsProduct({{1000, 10000, 50000}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveStall)->Args({50000, 0})->Args({50000, 1})->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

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
            g_storage = std::make_unique<OskelPlatformStorage>();
            Async::waitFor(g_storage->initialize());
            g_prefs = std::make_unique<Preferences>(g_storage->preferencesStore());
            Async::waitFor(g_prefs->reload());
        },
        [] {
            g_store.reset();
            g_protection.reset();
            g_secure.reset();
            g_identity.reset();
            g_prefs.reset();
            g_storage.reset();
        });
}
