// Cost of the storage manager's scan over 1,000 attachments and 1,000 voice
// notes in the app's own folders, beside what the scan cannot avoid,
// measured in the same run: an lstat and a realpath of each of the same
// 2,000 files. The scan also resolves each message's file through the
// stores, checks every directory on the way and reads the outbox.
//
// BM arg: <cold> (1: what the previous iteration freed goes back to the OS
// before each one; 0: the allocator keeps and reuses it). The reported time
// is the scan's; "baseline_ms" is the baseline's, "ratio" scan / baseline
// (wall time), "cpu_ratio" the same for this thread's CPU time,
// "max_stall_ms" the longest the event loop went without running a 1 ms
// timer while the scan ran and "stalls_over_16ms" how often it went longer
// than a frame.
#include "bench_support.h"
#include "core/async/async.h"
#include "core/attachments/attachment_storage_layout.h"
#include "core/bytes.h"
#include "core/json/json_codec.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_platform_storage.h"
#include "core/security/local_data_protection.h"
#include "main/app_context.h"
#include "models/chat_message.h"
#include "platform/process_memory.h"
#include "state/media_cipher.h"
#include "state/media_storage.h"
#include "state/message_store.h"
#include "state/storage_manager_service.h"
#include "state/voice_note_storage.h"

#include <QFile>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>

namespace {

using BenchSupport::Side;

constexpr int kEach = 1000;
constexpr int kFileBytes = 4 * 1024;

std::unique_ptr<BenchSupport::TemporaryHome> g_home;
std::unique_ptr<AppContext> g_context;
std::unique_ptr<StorageManagerService> g_service;
QList<QByteArray> g_paths;

void check(bool ok, const char *step)
{
    if (!ok)
        throw std::runtime_error(step);
}

// The longest time the event loop went without running a 1 ms timer while
// it lives.
class StallMeter
{
public:
    StallMeter()
    {
        m_last = std::chrono::steady_clock::now();
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const auto at = std::chrono::steady_clock::now();
            m_longest = std::max(m_longest, at - m_last);
            if (at - m_last > std::chrono::milliseconds(16))
                ++m_over;
            m_last = at;
        });
        m_timer.start(1);
    }
    // The gap still open when the work ended counts too.
    void finish()
    {
        const auto at = std::chrono::steady_clock::now();
        m_longest = std::max(m_longest, at - m_last);
        if (at - m_last > std::chrono::milliseconds(16))
            ++m_over;
    }
    double longestMs() const { return std::chrono::duration<double, std::milli>(m_longest).count(); }
    int overFrame() const { return m_over; }

private:
    QTimer m_timer;
    std::chrono::steady_clock::time_point m_last;
    std::chrono::steady_clock::duration m_longest{};
    int m_over = 0;
};

void scan(benchmark::State &state)
{
    const bool cold = state.range(0) != 0;
    Side scanning;
    Side baseline;
    double longestStall = 0;
    int stalls = 0;
    for (auto _ : state) {
        if (cold)
            ProcessMemory::returnFreedMemory();
        std::optional<StorageUsageSnapshot> snapshot;
        {
            StallMeter meter;
            state.SetIterationTime(scanning.run([&] { snapshot = Async::waitFor(g_service->scan()); }));
            meter.finish();
            longestStall = std::max(longestStall, meter.longestMs());
            stalls += meter.overFrame();
        }
        if (snapshot->items.size() != 2 * kEach || snapshot->unresolved != 0)
            state.SkipWithError("the scan did not find every file");
        snapshot.reset();
        if (cold)
            ProcessMemory::returnFreedMemory();
        baseline.run([&] {
            char resolved[PATH_MAX];
            for (const QByteArray &path : std::as_const(g_paths)) {
                struct stat st{};
                check(::lstat(path.constData(), &st) == 0, "lstat");
                check(::realpath(path.constData(), resolved) != nullptr, "realpath");
            }
        });
    }
    state.counters["baseline_ms"] = benchmark::Counter(baseline.wall * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = baseline.wall > 0 ? scanning.wall / baseline.wall : 0.0;
    state.counters["cpu_ratio"] = baseline.cpu > 0 ? scanning.cpu / baseline.cpu : 0.0;
    state.counters["max_stall_ms"] = longestStall;
    state.counters["stalls_over_16ms"] = stalls;
}

BENCHMARK(scan)->Arg(0)->Arg(1)->ArgNames({"cold"})->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void setUp()
{
    g_home = std::make_unique<BenchSupport::TemporaryHome>();
    g_context = std::make_unique<AppContext>();
    AppContext &c = *g_context;
    Async::waitFor(c.platformStorage().initialize());
    Preferences &prefs = c.preferences();
    if (!prefs.isInstalled())
        prefs.install(c.platformStorage().preferencesStore());
    Async::waitFor(prefs.reload());
    Async::waitFor(c.mediaCipher().init());

    // Received files, so that none is protected and every check runs.
    const qint64 start = Q_INT64_C(1700000000000);
    Json history = Json::array();
    for (int i = 0; i < 2 * kEach; ++i) {
        const bool voice = i % 2 == 1;
        const QString id = QStringLiteral("%1-%2").arg(voice ? QStringLiteral("voice") : QStringLiteral("file")).arg(i);
        const QByteArray bytes = Bytes::randomBytes(kFileBytes);
        ChatMessage::Fields f;
        f.id = id;
        f.chatId = QStringLiteral("chat-%1").arg(i % 20);
        f.senderId = QStringLiteral("peer-%1").arg(i % 20);
        f.protocolMessageId = id;
        f.createdAt = Timestamp::fromMillis(start + i * 1000, true);
        f.deliveredAt = f.createdAt;
        QString path;
        if (voice) {
            const std::optional<QString> stored =
                Async::waitFor(c.voiceNoteStorage().storeBytes(QByteArray("OggS") + bytes, id, QStringLiteral("audio/ogg")));
            check(stored.has_value(), "store voice note");
            path = *stored;
            f.type = QStringLiteral("voice");
            f.body = QStringLiteral("Voice message");
            f.voicePath = path;
            f.voiceMime = QStringLiteral("audio/ogg");
        } else {
            const QString attachmentId = QStringLiteral("attachment-%1").arg(i);
            path = Async::waitFor(c.mediaStorage().storeEncryptedBytes(bytes, attachmentId));
            f.type = QStringLiteral("attachment");
            f.body = QStringLiteral("Attachment: report.pdf");
            f.attachmentId = attachmentId;
            f.attachmentName = QStringLiteral("report.pdf");
            f.attachmentMime = QStringLiteral("application/pdf");
            f.attachmentSize = kFileBytes;
            f.attachmentPath = path;
        }
        g_paths.append(QFile::encodeName(path));
        history.push_back(ChatMessage(f).toJson());
    }
    check(Async::waitFor(c.localDataProtection().writePreference(prefs, BenchSupport::historyKey(), JsonCodec::encodeToString(history))),
          "store history");
    Async::waitFor(c.messageStore().init());

    StorageManagerService::Dependencies deps{.layout = AttachmentStorageLayout::openProduction(c.platformStorage()),
                                             .supportDirectory = Async::waitFor(c.platformStorage().applicationSupportDirectory())};
    deps.messages = &c.messageStore();
    deps.media = &c.mediaStorage();
    deps.voice = &c.voiceNoteStorage();
    deps.prefs = &prefs;
    deps.protection = &c.localDataProtection();
    deps.ownUserId = [] { return QStringLiteral("me"); };
    g_service = std::make_unique<StorageManagerService>(deps);
}

} // namespace

int main(int argc, char **argv)
{
    return BenchSupport::runBenchmarks(argc, argv, setUp, [] {
        g_service.reset();
        Async::waitFor(g_context->close());
        g_context.reset();
        g_home.reset();
    });
}
