/*
 * Gives the benchmarks a throwaway place to store data, a generated message history, and process
 * figures taken from Linux interfaces. The home is set through environment variables of the whole
 * process, so it has to exist before a context opens its storage. openStorageWithHistory then
 * brings up storage, preferences and history in that order, blocking on each step. The measuring
 * functions keep no state between calls, so a caller takes differences itself, as Side does with
 * the thread's CPU time.
 */
#include "bench_support.h"

#include "core/async/async.h"
#include "core/json/json_codec.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_platform_storage.h"
#include "core/security/local_data_protection.h"
#include "main/app_context.h"
#include "models/chat_message.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <stdexcept>
#include <time.h>
#include <unistd.h>

namespace BenchSupport {

namespace {

// Shared by the constructor and programEnvironment(), so this process and the programs it starts
// resolve the same folders.
const std::pair<const char *, const char *> kHomeFolders[] = {
    {"XDG_DATA_HOME", "data"},   {"XDG_CONFIG_HOME", "config"}, {"XDG_CACHE_HOME", "cache"},
    {"XDG_STATE_HOME", "state"}, {"XDG_RUNTIME_DIR", "runtime"},
};

void check(bool ok, const char *step)
{
    if (!ok)
        throw std::runtime_error(std::string("baseline file operation failed: ") + step);
}

// Takes the first word after the colon, which /proc gives in kB: "VmRSS:   20480 kB" yields 20480
// / 1024 = 20 MiB. A missing field yields 0.
double statusMiB(const QByteArray &status, const QByteArray &field)
{
    for (const QByteArray &line : status.split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

} // namespace

TemporaryHome::TemporaryHome()
{
    const QDir home(m_dir.path());
    for (const auto &[name, sub] : kHomeFolders) {
        const QString path = home.filePath(QString::fromLatin1(sub));
        QDir().mkpath(path);
        // The XDG rules require the runtime folder to be accessible to its owner alone; the other
        // folders get the same mode.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv(name, QFile::encodeName(path));
    }
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
}

QProcessEnvironment TemporaryHome::programEnvironment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QDir home(m_dir.path());
    for (const auto &[name, sub] : kHomeFolders)
        env.insert(QString::fromLatin1(name), home.filePath(QString::fromLatin1(sub)));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    // A platform or display already chosen in the environment is kept.
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")) && !env.contains(QStringLiteral("DISPLAY"))
        && !env.contains(QStringLiteral("WAYLAND_DISPLAY")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

QString historyKey()
{
    return QStringLiteral("am_messages_v1");
}

QString historyText(int count)
{
    // A fixed start instead of the clock keeps ids and times equal from run to run.
    const qint64 start = Q_INT64_C(1700000000000);
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
        // As 20 is even, each chat holds one side only: messages 0, 20 and 40 are own and fall in
        // chat-0, while 1, 21 and 41 are received and fall in chat-1.
        const bool own = i % 2 == 0;
        ChatMessage::Fields f;
        f.id = QStringLiteral("%1_chat-%2").arg(start + i).arg(i % 20);
        f.chatId = QStringLiteral("chat-%1").arg(i % 20);
        f.senderId = own ? QStringLiteral("local") : QStringLiteral("peer-%1").arg(i % 20);
        f.body = QStringLiteral("Message number %1, a line of ordinary length for a chat.").arg(i);
        f.createdAt = Timestamp::fromMillis(start + i * 1000, true);
        if (own) {
            // Both times stay below the 1000 ms between messages: message 0 is delivered at +900
            // ms, before message 1 is created at +1000 ms.
            f.submittedAt = f.createdAt.addMillis(300);
            f.deliveredAt = f.createdAt.addMillis(900);
        } else {
            f.protocolMessageId = QStringLiteral("p-%1").arg(i);
        }
        list.push_back(ChatMessage(f).toJson());
    }
    return JsonCodec::encodeToString(list);
}

bool storeHistory(Preferences &prefs, LocalDataProtection &protection, int count)
{
    return Async::waitFor(protection.writePreference(prefs, historyKey(), historyText(count)));
}

void openStorageWithHistory(AppContext &context, int count)
{
    OskelPlatformStorage &storage = context.platformStorage();
    Async::waitFor(storage.initialize());
    Preferences &prefs = context.preferences();
    // Preferences that already have a store keep it; reload() below then reads from whichever is
    // installed.
    if (!prefs.isInstalled())
        prefs.install(storage.preferencesStore());
    Async::waitFor(prefs.reload());
    if (!storeHistory(prefs, context.localDataProtection(), count))
        qFatal("The history was not stored.");
}

void writeSyncedAndRename(const QString &directory, const QString &name, const QByteArray &bytes)
{
    const QByteArray target = QFile::encodeName(QDir(directory).filePath(name));
    // Being in the target's directory keeps the rename within one file system, where it replaces
    // the target atomically.
    const QByteArray temporary = target + ".writing";
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0, "open");
    // A short write counts as a failure and is not continued.
    check(::write(fd, bytes.constData(), size_t(bytes.size())) == ssize_t(bytes.size()), "write");
    // The data must reach the disk before the rename, or a crash could leave the final name on
    // incomplete content.
    check(::fsync(fd) == 0, "fsync");
    check(::close(fd) == 0, "close");
    check(::rename(temporary.constData(), target.constData()) == 0, "rename");
    // The rename is a change to the directory, so it survives a crash for certain only once the
    // directory is synced too.
    const int dir = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(dir >= 0, "open directory");
    // The result is held so that the descriptor is closed before check() can throw.
    const bool synced = ::fsync(dir) == 0;
    ::close(dir);
    check(synced, "fsync directory");
}

double threadCpuSeconds()
{
    timespec now;
    // Counts the calling thread only: time spent asleep or in other threads does not show.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

Memory memoryOf(qint64 pid)
{
    QFile status(pid == 0 ? QStringLiteral("/proc/self/status") : QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = status.readAll();
    return {statusMiB(text, "VmRSS"), statusMiB(text, "VmHWM")};
}

double allocatedMiB()
{
    // Large blocks that malloc maps separately are counted in hblkhd, not in uordblks, hence the
    // sum.
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

void resetPeakMemory()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    // If the file cannot be opened, the old peak stays and the next reading still includes earlier
    // work.
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

QList<qint64> childrenOf(qint64 parent)
{
    QList<qint64> children;
    for (const QString &name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const qint64 pid = name.toLongLong(&isPid);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(name));
        // Skips entries that are not processes, and processes that ended after the listing.
        if (!isPid || !stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (command) state ppid ...": the command may hold spaces.
        const QByteArray text = stat.readAll();
        // The last ')' is sought because the command may contain one itself. "42 (a b) S 7" leaves
        // "S 7", so field 1 is the parent, 7.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(1).toLongLong() == parent)
            children.append(pid);
    }
    return children;
}

int runBenchmarks(int argc, char **argv, const std::function<void()> &setUp, const std::function<void()> &tearDown)
{
    QCoreApplication app(argc, argv);
    if (setUp)
        setUp();
    // Removes the flags it recognises from argv, so what remains can be reported as unknown.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (tearDown)
        tearDown();
    return 0;
}

} // namespace BenchSupport
