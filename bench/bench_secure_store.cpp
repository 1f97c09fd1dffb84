// Cost of one secure-store operation as the store grows: every operation
// decrypts the whole sealed file, and every change writes (and syncs) a new
// one.
#include "core/async/async.h"
#include "core/bytes.h"
#include "platform/secure_store_key_file.h"
#include "platform/secure_store_sealed_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <map>

namespace {

// One seeded store per size, kept for the whole run: seeding writes one
// entry at a time and is itself quadratic.
std::shared_ptr<SecureStoreSealedFile> seededStore(int entries)
{
    static std::map<int, std::pair<std::unique_ptr<QTemporaryDir>, std::shared_ptr<SecureStoreSealedFile>>> stores;
    auto &slot = stores[entries];
    if (!slot.second) {
        slot.first = std::make_unique<QTemporaryDir>();
        QTemporaryDir &dir = *slot.first;
        std::vector<std::unique_ptr<SecureStoreKeySource>> sources;
        sources.push_back(std::make_unique<SecureStoreKeyFile>(dir.filePath(QStringLiteral("master.key"))));
        auto store = std::make_shared<SecureStoreSealedFile>(dir.filePath(QStringLiteral("store.dat")), std::move(sources));
        // Attachment keys are the bulk of a real store: a 64-digit name, 44 characters of value.
        for (int i = 0; i < entries; ++i)
            Async::waitFor(store->write(QStringLiteral("oskel_attachment_key_") + Bytes::sha256Hex(QByteArray::number(i)),
                                        Bytes::toBase64(Bytes::randomBytes(32))));
        slot.second = store;
    }
    return slot.second;
}

void secureStoreWrite(benchmark::State &state)
{
    auto store = seededStore(int(state.range(0)));
    int i = 0;
    for (auto _ : state)
        Async::waitFor(store->write(QStringLiteral("oskel_bench_") + QString::number(i++ % 16), QStringLiteral("value")));
}

void secureStoreRead(benchmark::State &state)
{
    auto store = seededStore(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Async::waitFor(store->read(QStringLiteral("oskel_missing"))));
}

BENCHMARK(secureStoreWrite)->Arg(10)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(secureStoreRead)->Arg(10)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
