#pragma once

// What the benchmarks share: a temporary home, a stored history of N
// messages, the file steps of a save's baseline, timing of the two sides of
// a comparison, and the memory of a process read from /proc.

#include <QByteArray>
#include <QEvent>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <QWidget>
#include <chrono>
#include <functional>

class LocalDataProtection;
class Preferences;

class AppContext;

namespace BenchSupport {

// A temporary home for the run: XDG data, config, cache, state and runtime
// folders (owner only) in a temporary directory, set in this process's
// environment, and no session bus, so the secure store keeps its key in a
// file. Made before anything reads a storage path.
class TemporaryHome
{
public:
    TemporaryHome();
    TemporaryHome(const TemporaryHome &) = delete;
    TemporaryHome &operator=(const TemporaryHome &) = delete;

    QString path() const { return m_dir.path(); }
    // The environment of a program started over this home; without a
    // display it uses the offscreen platform.
    QProcessEnvironment programEnvironment() const;

private:
    QTemporaryDir m_dir;
};

// The message store's history key.
QString historyKey();
// `count` messages as the message store keeps them (its stored JSON text):
// 20 chats, half own (submitted, delivered), half received, bodies of about
// 60 characters (about 250 bytes each).
QString historyText(int count);
// Stores historyText(count) sealed in the given preferences, replacing any
// earlier history; false when it was not stored.
bool storeHistory(Preferences &prefs, LocalDataProtection &protection, int count);
// Opens the context's storage root and preferences file as the start-up
// does and stores a history of `count` messages in it (fatal on failure).
void openStorageWithHistory(AppContext &context, int count);

// The file steps of a save's baseline: `bytes` written to a temporary
// beside `name` in `directory`, synced, renamed over `name`, and the
// directory synced. Throws std::runtime_error when a step fails.
void writeSyncedAndRename(const QString &directory, const QString &name, const QByteArray &bytes);

double threadCpuSeconds();

// Wall and this thread's CPU time of one side of a comparison.
struct Side
{
    double wall = 0;
    double cpu = 0;

    // Runs `work` once and adds its times; returns its wall time in seconds.
    template<typename Work>
    double run(Work &&work)
    {
        const double cpuStart = threadCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        work();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        wall += elapsed;
        cpu += threadCpuSeconds() - cpuStart;
        return elapsed;
    }
};

// Resident memory of a process (its own process for 0) from /proc, in MiB:
// now (VmRSS) and at its peak (VmHWM). Zero when it cannot be read.
struct Memory
{
    double rssMiB = 0;
    double hwmMiB = 0;
};
Memory memoryOf(qint64 pid = 0);
// What this process's allocations hold now, in MiB (the allocator's own
// count: memory it has freed but kept does not count).
double allocatedMiB();
// Sets this process's peak (VmHWM) back to what it holds now, so that the
// next peak read is that of the work in between.
void resetPeakMemory();
// The processes whose parent is `parent`.
QList<qint64> childrenOf(qint64 parent);

// Makes the application object, runs `setUp` (after the application object
// exists, before any benchmark), then the benchmarks the arguments select,
// then `tearDown` (while the application object still exists); the exit code
// of main.
int runBenchmarks(int argc, char **argv, const std::function<void()> &setUp = {},
                  const std::function<void()> &tearDown = {});

// Whether a widget painted since `painted` was last cleared (set as its
// paint begins; the paint ends before that turn of the event loop returns).
class PaintWatch : public QObject
{
public:
    explicit PaintWatch(QWidget *widget) : m_widget(widget) { widget->installEventFilter(this); }
    ~PaintWatch() override
    {
        if (m_widget)
            m_widget->removeEventFilter(this);
    }
    bool painted = false;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_widget && event->type() == QEvent::Paint)
            painted = true;
        return false;
    }

private:
    QPointer<QWidget> m_widget;
};

} // namespace BenchSupport
