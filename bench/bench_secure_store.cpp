// Cost of one secure-store operation as the store grows, beside what the
// operation cannot avoid, measured in the same run:
// - a write against a plain seal of the same serialized entries
//   (XChaCha20-Poly1305) written to a temporary, synced, renamed over the
//   file, and the directory synced;
// - a read against reading the sealed file and opening it (what every read
//   cost while the store kept nothing in memory).
// The reported time is the store's; "baseline_ms" is the baseline's and
// "ratio" is store / baseline over the same iterations (wall time).
// "cpu_ratio" compares the CPU time this thread spent on each, which a busy
// machine's waits for the disk do not blur.
#include "bench_support.h"
#include "core/async/async.h"
#include "core/bytes.h"
#include "core/json/json_codec.h"
#include "platform/secure_store_key_file.h"
#include "platform/secure_store_sealed_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <sodium.h>
#include <stdexcept>

namespace {

using BenchSupport::Side;

constexpr int kBenchKeys = 16;

QString benchKey(int i)
{
    return QStringLiteral("oskel_bench_") + QString::number(i % kBenchKeys);
}

struct Seeded
{
    std::unique_ptr<QTemporaryDir> dir;
    std::shared_ptr<SecureStoreSealedFile> store;
    // The store's entries as it serializes them, for the baseline.
    QByteArray serialized;
};

// One seeded store per size, kept for the whole run: seeding writes one
// entry at a time.
Seeded &seededStore(int entries)
{
    static std::map<int, Seeded> stores;
    Seeded &slot = stores[entries];
    if (!slot.store) {
        slot.dir = std::make_unique<QTemporaryDir>();
        std::vector<std::unique_ptr<SecureStoreKeySource>> sources;
        sources.push_back(std::make_unique<SecureStoreKeyFile>(slot.dir->filePath(QStringLiteral("master.key"))));
        slot.store = std::make_shared<SecureStoreSealedFile>(slot.dir->filePath(QStringLiteral("store.dat")), std::move(sources));
        // Attachment keys are the bulk of a real store: a 64-digit name, 44 characters of value.
        for (int i = 0; i < entries; ++i)
            Async::waitFor(slot.store->write(QStringLiteral("oskel_attachment_key_") + Bytes::sha256Hex(QByteArray::number(i)),
                                             Bytes::toBase64(Bytes::randomBytes(32))));
        // The keys the write benchmark rewrites, so the file keeps its size.
        for (int i = 0; i < kBenchKeys; ++i)
            Async::waitFor(slot.store->write(benchKey(i), QStringLiteral("value")));
        const QMap<QString, QString> all = Async::waitFor(slot.store->readAll());
        Json object = Json::object();
        for (auto it = all.cbegin(); it != all.cend(); ++it)
            object[it.key().toStdString()] = it.value().toStdString();
        slot.serialized = JsonCodec::encode(object);
    }
    return slot;
}

void check(bool ok)
{
    if (!ok)
        throw std::runtime_error("baseline file operation failed");
}

// The baseline of a write: seal, write a temporary, sync, rename, sync the
// directory.
void plainSealedWrite(const QString &directory, const QByteArray &plain, const QByteArray &key)
{
    const qsizetype header = 30;
    QByteArray out(header + plain.size() + qsizetype(crypto_aead_xchacha20poly1305_ietf_ABYTES), Qt::Uninitialized);
    auto *data = reinterpret_cast<unsigned char *>(out.data());
    std::memcpy(data, "OSKS\x01\x02", 6);
    randombytes_buf(data + 6, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    crypto_aead_xchacha20poly1305_ietf_encrypt(data + header, nullptr, reinterpret_cast<const unsigned char *>(plain.constData()),
                                               (unsigned long long)plain.size(), data, header, nullptr, data + 6,
                                               reinterpret_cast<const unsigned char *>(key.constData()));
    BenchSupport::writeSyncedAndRename(directory, QStringLiteral("baseline.dat"), out);
}

// The baseline of a read: read the sealed file and open it.
QByteArray plainSealedRead(const QString &path, const QByteArray &key)
{
    QFile file(path);
    check(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const qsizetype header = 30;
    QByteArray plain(bytes.size() - header - qsizetype(crypto_aead_xchacha20poly1305_ietf_ABYTES), Qt::Uninitialized);
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
    check(crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char *>(plain.data()), nullptr, nullptr,
                                                     data + header, (unsigned long long)(bytes.size() - header), data,
                                                     header, data + 6, reinterpret_cast<const unsigned char *>(key.constData()))
          == 0);
    return plain;
}

void report(benchmark::State &state, const Side &store, const Side &baseline)
{
    state.counters["baseline_ms"] = benchmark::Counter(baseline.wall * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = baseline.wall > 0 ? store.wall / baseline.wall : 0.0;
    state.counters["cpu_ratio"] = baseline.cpu > 0 ? store.cpu / baseline.cpu : 0.0;
    state.counters["cpu_ms"] = benchmark::Counter(store.cpu * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["baseline_cpu_ms"] = benchmark::Counter(baseline.cpu * 1e3, benchmark::Counter::kAvgIterations);
}

void secureStoreWrite(benchmark::State &state)
{
    Seeded &seeded = seededStore(int(state.range(0)));
    const QByteArray key = Bytes::randomBytes(32);
    Side store;
    Side baseline;
    int i = 0;
    // Store and baseline take turns, so both see the same machine.
    for (auto _ : state) {
        state.SetIterationTime(store.run([&] { Async::waitFor(seeded.store->write(benchKey(i++), QStringLiteral("value"))); }));
        baseline.run([&] { plainSealedWrite(seeded.dir->path(), seeded.serialized, key); });
    }
    report(state, store, baseline);
}

void secureStoreRead(benchmark::State &state)
{
    Seeded &seeded = seededStore(int(state.range(0)));
    QFile keyFile(seeded.dir->filePath(QStringLiteral("master.key")));
    keyFile.open(QIODevice::ReadOnly);
    const QByteArray key = keyFile.readAll();
    const QString file = seeded.store->filePath();
    Side store;
    Side baseline;
    for (auto _ : state) {
        state.SetIterationTime(
            store.run([&] { benchmark::DoNotOptimize(Async::waitFor(seeded.store->read(QStringLiteral("oskel_missing")))); }));
        baseline.run([&] { benchmark::DoNotOptimize(plainSealedRead(file, key)); });
    }
    report(state, store, baseline);
}

BENCHMARK(secureStoreWrite)->Arg(10)->Arg(300)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(secureStoreRead)->Arg(10)->Arg(300)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    return BenchSupport::runBenchmarks(argc, argv);
}
