// The host program's launch: from starting the process to its root view, with
// 0 / 10,000 / 50,000 stored messages, and its resident memory at that point.
//
// Each launch runs the real program (build/host/the_oskel, or the program
// named by OSKEL_HOST_PROGRAM) over one temporary profile (XDG homes, no
// session bus, so the secure store keeps its key in a file) and waits for
// its "[Startup] Root shown" debug line, written after the root's first
// paint. VmRSS and VmHWM are read from /proc at that moment (rss_MiB,
// hwm_MiB) and again 3 s later (steady_rss_MiB, and peak_MiB: the highest
// the process held from its start to then), then the program is terminated.
// Every launch is a new process, so its allocator always starts cold. Without a display the program runs on the offscreen
// platform (run under xvfb-run for a real X server).
//
// The root can never come before the minimum splash time of 1,700 ms, so
// each size reports its ratio to it (floor_ratio) and to the empty profile's
// launch measured in the same run (vs_empty). One unmeasured launch per size
// goes first: the first launch of a profile creates its identity and keys.

#include "bench_support.h"
#include "core/async/async.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_platform_storage.h"
#include "core/security/local_data_protection.h"
#include "main/app_context.h"
#include "main/bootstrap_sequence.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdio>
#include <optional>

namespace {

const QByteArray kRootShown = "[Startup] Root shown";
constexpr int kLaunchTimeoutMillis = 120000;
constexpr int kSettleMillis = 3000;

BenchSupport::TemporaryHome *g_home = nullptr;
std::optional<double> g_emptyMillis;

QString hostProgram()
{
    const QString given = qEnvironmentVariable("OSKEL_HOST_PROGRAM");
    if (!given.isEmpty())
        return given;
    return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../host/the_oskel"));
}

// The context's storage root in the profile, initialised, with the
// preferences over its file, as the start-up has it before its first step.
void openStorage(AppContext &context)
{
    Async::waitFor(context.platformStorage().initialize());
    context.preferences().install(context.platformStorage().preferencesStore());
}

// The history as the message store keeps it, in the profile's preferences.
void seedHistory(int count)
{
    AppContext context;
    openStorage(context);
    Async::waitFor(context.preferences().reload());
    if (!BenchSupport::storeHistory(context.preferences(), context.localDataProtection(), count))
        qFatal("The history was not stored.");
}

struct Launch
{
    double millis = 0;
    BenchSupport::Memory memory; // at the root
    BenchSupport::Memory steady; // kSettleMillis later
    QString failure;
};

void waitUntilGone(const QList<qint64> &pids)
{
    QElapsedTimer timer;
    timer.start();
    for (const qint64 pid : pids) {
        while (::kill(pid_t(pid), 0) == 0) {
            if (timer.elapsed() > 10000) {
                ::kill(pid_t(pid), SIGKILL);
                break;
            }
            QThread::msleep(5);
        }
    }
}

Launch launchToRoot(const QProcessEnvironment &env)
{
    Launch launch;
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProgram(hostProgram());
    process.setReadChannel(QProcess::StandardError);
    QElapsedTimer timer;
    timer.start();
    process.start();
    if (!process.waitForStarted()) {
        launch.failure = QStringLiteral("could not start ") + hostProgram();
        return launch;
    }
    QByteArray seen;
    while (!seen.contains(kRootShown)) {
        if (process.state() == QProcess::NotRunning || timer.elapsed() > kLaunchTimeoutMillis) {
            process.kill();
            process.waitForFinished();
            seen += process.readAllStandardError();
            launch.failure = QStringLiteral("no root shown (exit %1, status %2): ")
                                 .arg(process.exitCode())
                                 .arg(int(process.exitStatus()))
                             + QString::fromUtf8(seen.right(400));
            return launch;
        }
        process.waitForReadyRead(20);
        seen += process.readAllStandardError();
    }
    launch.millis = double(timer.nsecsElapsed()) / 1e6;
    launch.memory = BenchSupport::memoryOf(process.processId());
    // Steady: what it holds once the start-up's late work has settled.
    QElapsedTimer settling;
    settling.start();
    while (settling.elapsed() < kSettleMillis && process.state() == QProcess::Running) {
        process.waitForReadyRead(50);
        process.readAllStandardError();
    }
    launch.steady = BenchSupport::memoryOf(process.processId());
    // The helper it has started (or is starting) holds the program's files
    // until it has gone too; the next launch waits for that.
    const QList<qint64> children = BenchSupport::childrenOf(process.processId());
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
    }
    waitUntilGone(children);
    return launch;
}

void BM_LaunchToRoot(benchmark::State &state)
{
    const int count = int(state.range(0));
    const QProcessEnvironment env = g_home->programEnvironment();
    seedHistory(count);
    const Launch first = launchToRoot(env);
    if (!first.failure.isEmpty()) {
        state.SkipWithError(first.failure.toStdString().c_str());
        return;
    }
    std::vector<double> millis;
    double rss = 0;
    double hwm = 0;
    double steadyRss = 0;
    double steadyHwm = 0;
    for (auto _ : state) {
        const Launch launch = launchToRoot(env);
        if (!launch.failure.isEmpty()) {
            state.SkipWithError(launch.failure.toStdString().c_str());
            return;
        }
        state.SetIterationTime(launch.millis / 1000.0);
        millis.push_back(launch.millis);
        rss = std::max(rss, launch.memory.rssMiB);
        hwm = std::max(hwm, launch.memory.hwmMiB);
        steadyRss = std::max(steadyRss, launch.steady.rssMiB);
        steadyHwm = std::max(steadyHwm, launch.steady.hwmMiB);
    }
    std::sort(millis.begin(), millis.end());
    const double median = millis[millis.size() / 2];
    if (count == 0)
        g_emptyMillis = median;
    state.counters["messages"] = double(count);
    state.counters["median_ms"] = median;
    state.counters["floor_ratio"] = median / double(BootstrapSequence::kMinimumSplashMillis);
    if (g_emptyMillis)
        state.counters["vs_empty"] = median / *g_emptyMillis;
    state.counters["rss_MiB"] = rss;
    state.counters["hwm_MiB"] = hwm;
    state.counters["steady_rss_MiB"] = steadyRss;
    state.counters["peak_MiB"] = steadyHwm;
}

// In this order: the empty profile is the run's own baseline.
BENCHMARK(BM_LaunchToRoot)->Arg(0)->Arg(10000)->Arg(50000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The start-up steps in this process over the same profile (the preferences
// file read afresh each time), with a timer that should fire every
// millisecond: the longest gap between its ticks is the longest time the
// steps held the event loop (longest_stall_ms).
void BM_BootstrapStepsStall(benchmark::State &state)
{
    const int count = int(state.range(0));
    seedHistory(count);
    double longest = 0;
    for (auto _ : state) {
        // As a new process finds it: the preferences file not read yet.
        state.PauseTiming();
        AppContext context;
        openStorage(context);
        state.ResumeTiming();
        QElapsedTimer sinceTick;
        qint64 gap = 0;
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            gap = std::max(gap, sinceTick.restart());
        });
        sinceTick.start();
        ticker.start();
        Async::waitFor(BootstrapSequence::bootstrapApp(BootstrapSequence::standardSteps(context)));
        ticker.stop();
        gap = std::max(gap, sinceTick.elapsed());
        longest = std::max(longest, double(gap));
    }
    state.counters["messages"] = double(count);
    state.counters["longest_stall_ms"] = longest;
}

BENCHMARK(BM_BootstrapStepsStall)->Arg(0)->Arg(10000)->Arg(50000)->Iterations(3)->Unit(benchmark::kMillisecond);

// Where the memory goes: the start-up steps run one after another in a fresh
// process of this program (no window), which writes for each step its
// resident memory before and after it and its peak while it ran. Reported:
// the memory before the first step (start_MiB), after the last (end_MiB) and
// how much of that is in live allocations (end_allocated_MiB; the rest is
// free memory the allocator keeps),
// the highest peak (peak_MiB), and for each step that adds or passes
// through 2 MiB or more, what it keeps (step<N>_kept_MiB), how much of that
// is live allocations (step<N>_allocated_MiB) and how far above its start it
// peaks (step<N>_peak_MiB).
const QString kStepsMemoryArgument = QStringLiteral("--steps-memory");

int writeStepsMemory()
{
    AppContext context;
    openStorage(context);
    for (BootstrapStep &step : BootstrapSequence::standardSteps(context)) {
        const BenchSupport::Memory before = BenchSupport::memoryOf();
        const double allocatedBefore = BenchSupport::allocatedMiB();
        BenchSupport::resetPeakMemory();
        try {
            Async::waitFor(step.run());
        } catch (...) {
            // A failed step still counts what it took.
        }
        const BenchSupport::Memory after = BenchSupport::memoryOf();
        std::printf("%d %.2f %.2f %.2f %.2f %.2f\n", step.number, before.rssMiB, after.rssMiB, after.hwmMiB,
                    allocatedBefore, BenchSupport::allocatedMiB());
    }
    return 0;
}

// The lines writeStepsMemory() wrote in a new process over the profile;
// empty when it failed.
QByteArray stepsMemoryLines()
{
    QProcess process;
    process.setProcessEnvironment(g_home->programEnvironment());
    process.start(QCoreApplication::applicationFilePath(), {kStepsMemoryArgument});
    if (!process.waitForFinished(kLaunchTimeoutMillis) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0)
        return {};
    return process.readAllStandardOutput();
}

void BM_BootstrapStepsMemory(benchmark::State &state)
{
    const int count = int(state.range(0));
    seedHistory(count);
    // As in the launch benchmark, one unmeasured run first: it writes what a
    // first start writes (the seeding rewrote the file without it).
    if (stepsMemoryLines().isEmpty()) {
        state.SkipWithError("the steps did not finish");
        return;
    }
    for (auto _ : state) {
        const QByteArray lines = stepsMemoryLines();
        if (lines.isEmpty()) {
            state.SkipWithError("the steps did not finish");
            return;
        }
        double peak = 0;
        bool first = true;
        for (const QByteArray &line : lines.split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() != 6)
                continue;
            const double before = fields[1].toDouble(), after = fields[2].toDouble(), high = fields[3].toDouble();
            const double allocatedBefore = fields[4].toDouble(), allocatedAfter = fields[5].toDouble();
            if (first)
                state.counters["start_MiB"] = before;
            first = false;
            state.counters["end_MiB"] = after;
            state.counters["end_allocated_MiB"] = allocatedAfter;
            peak = std::max(peak, high);
            if (after - before >= 2 || high - before >= 2) {
                const std::string name = "step" + fields[0].toStdString();
                state.counters[name + "_kept_MiB"] = after - before;
                state.counters[name + "_peak_MiB"] = high - before;
                state.counters[name + "_allocated_MiB"] = allocatedAfter - allocatedBefore;
            }
        }
        state.counters["peak_MiB"] = peak;
    }
    state.counters["messages"] = double(count);
}

BENCHMARK(BM_BootstrapStepsMemory)->Arg(0)->Arg(10000)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    const auto nameAsTheProgram = [] {
        QCoreApplication::setOrganizationName(QString());
        QCoreApplication::setApplicationName(QStringLiteral("the_oskel"));
    };
    if (argc == 2 && QString::fromLocal8Bit(argv[1]) == kStepsMemoryArgument) {
        // The steps' own process: the parent has set up the profile.
        QCoreApplication app(argc, argv);
        nameAsTheProgram();
        return writeStepsMemory();
    }
    BenchSupport::TemporaryHome home;
    g_home = &home;
    return BenchSupport::runBenchmarks(argc, argv, [nameAsTheProgram] {
        nameAsTheProgram();
        AppContext context;
        openStorage(context);
    });
}
