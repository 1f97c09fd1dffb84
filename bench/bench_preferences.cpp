// Cost of one small, unrelated preference change while the preferences file
// also holds a large sealed history value (about 250 bytes per stored
// message: 2.5 MB at 10,000 messages, 12.5 MB at 50,000), against the floor
// of any such change: writing and syncing the same file bytes once.
//
// Each iteration makes one change through the preferences facility (timed)
// and then writes the resulting file's bytes to a new file with a sync (the
// baseline, timed apart); "raw_ms" is the baseline's mean and "ratio" the
// change's mean over it.

#include "bench_support.h"
#include "core/async/async.h"
#include "core/bytes.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_non_roaming_preferences_store.h"
#include "platform/file_system.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace {

constexpr qsizetype kBytesPerMessage = 250;

// A sealed history text of about `bytes` bytes, as the message store keeps it.
QString sealedHistory(qsizetype bytes)
{
    const QByteArray sealed = Bytes::randomBytes(int(bytes * 3 / 4));
    return QStringLiteral("oskel-sealed:1:") + QString::fromLatin1(sealed.toBase64());
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

void unrelatedChange(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString file = QDir(dir.path()).filePath(QStringLiteral("shared_preferences.json"));
    {
        // The file as a running application has it: a few dozen small
        // values around the history.
        OskelNonRoamingPreferencesStore seed(file);
        for (int i = 0; i < 40; ++i)
            Async::waitFor(seed.setValue(Preferences::keyPrefix() + QStringLiteral("am_small_%1").arg(i),
                                         PreferenceValue(QStringLiteral("value %1").arg(i))));
        Async::waitFor(seed.setValue(Preferences::keyPrefix() + QStringLiteral("am_messages_v1"),
                                     PreferenceValue(sealedHistory(state.range(0) * kBytesPerMessage))));
    }
    Preferences prefs(std::make_shared<OskelNonRoamingPreferencesStore>(file));
    Async::waitFor(prefs.reload());

    const QString raw = QDir(dir.path()).filePath(QStringLiteral("raw.json"));
    double changeSeconds = 0;
    double rawSeconds = 0;
    bool flag = false;
    for (auto _ : state) {
        flag = !flag;
        QElapsedTimer timer;
        timer.start();
        const bool saved = Async::waitFor(prefs.setBool(QStringLiteral("am_unrelated_flag"), flag));
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        changeSeconds += seconds;
        state.SetIterationTime(seconds);
        if (!saved) {
            state.SkipWithError("not saved");
            break;
        }

        const QByteArray bytes = fileBytes(file);
        timer.restart();
        FileSystem::writeNewFile(raw, bytes);
        rawSeconds += double(timer.nsecsElapsed()) / 1e9;
        FileSystem::removeFileOrLink(raw);
    }
    const double iterations = double(state.iterations());
    state.counters["messages"] = double(state.range(0));
    state.counters["file_MB"] = double(QFileInfo(file).size()) / 1e6;
    state.counters["raw_ms"] = iterations > 0 ? rawSeconds * 1000 / iterations : 0;
    state.counters["ratio"] = rawSeconds > 0 ? changeSeconds / rawSeconds : 0;
}

BENCHMARK(unrelatedChange)->Arg(10000)->Arg(50000)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return BenchSupport::runBenchmarks(argc, argv);
}
