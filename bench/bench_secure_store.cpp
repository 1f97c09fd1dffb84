// Cost of one secure-store operation as the store grows, beside what the
// operation cannot avoid, measured in the same run:
// - a write against a plain seal of the same serialized entries
//   (XChaCha20-Poly1305) written to a temporary, synced, renamed over the
//   file, and the directory synced;
// - a read against reading the sealed file and opening it (what every read
//   cost while the store kept nothing in memory).
// The reported time is the store's; "baseline_ms" is the baseline's and
// "ratio" is store / baseline over the same iterations.
#include "core/async/async.h"
#include "core/bytes.h"
#include "core/json/json_codec.h"
#include "platform/secure_store_key_file.h"
#include "platform/secure_store_sealed_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sodium.h>
#include <stdexcept>
#include <unistd.h>

namespace {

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
    const QByteArray temporary = QFile::encodeName(QDir(directory).filePath(QStringLiteral("baseline.dat.writing")));
    const QByteArray target = QFile::encodeName(QDir(directory).filePath(QStringLiteral("baseline.dat")));
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0);
    check(::write(fd, out.constData(), size_t(out.size())) == ssize_t(out.size()));
    check(::fsync(fd) == 0);
    check(::close(fd) == 0);
    check(::rename(temporary.constData(), target.constData()) == 0);
    const int dir = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(dir >= 0);
    check(::fsync(dir) == 0);
    ::close(dir);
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

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(benchmark::State &state, double storeSeconds, double baselineSeconds)
{
    state.counters["baseline_ms"] = benchmark::Counter(baselineSeconds * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = baselineSeconds > 0 ? storeSeconds / baselineSeconds : 0.0;
}

void secureStoreWrite(benchmark::State &state)
{
    Seeded &seeded = seededStore(int(state.range(0)));
    const QByteArray key = Bytes::randomBytes(32);
    double store = 0;
    double baseline = 0;
    int i = 0;
    // Store and baseline take turns, so both see the same machine.
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        Async::waitFor(seeded.store->write(benchKey(i++), QStringLiteral("value")));
        const double elapsed = secondsSince(start);
        state.SetIterationTime(elapsed);
        store += elapsed;
        const Clock::time_point baselineStart = Clock::now();
        plainSealedWrite(seeded.dir->path(), seeded.serialized, key);
        baseline += secondsSince(baselineStart);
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
    double store = 0;
    double baseline = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        benchmark::DoNotOptimize(Async::waitFor(seeded.store->read(QStringLiteral("oskel_missing"))));
        const double elapsed = secondsSince(start);
        state.SetIterationTime(elapsed);
        store += elapsed;
        const Clock::time_point baselineStart = Clock::now();
        benchmark::DoNotOptimize(plainSealedRead(file, key));
        baseline += secondsSince(baselineStart);
    }
    report(state, store, baseline);
}

BENCHMARK(secureStoreWrite)->Arg(10)->Arg(300)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(secureStoreRead)->Arg(10)->Arg(300)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
