// Cost of the start-up's voice migrations (the message store's history pass
// and the scan of every voice file) over 1,000 notes already in the current
// sealed form, beside what the check cannot avoid, measured in the same run:
// reading each of those files and opening its envelope with libsodium
// directly (the key read once beforehand). A note in the current form is
// decoded and checked, never rewritten, so nothing is written on either side.
//
// BM arg: <cold> (1: what the previous iteration freed goes back to the OS
// before each one; 0: the allocator keeps and reuses it). The reported time
// is the migrations'; "baseline_ms" is the baseline's, "ratio" migrations /
// baseline (wall time) and "cpu_ratio" the same for this thread's CPU time.
#include "bench_support.h"
#include "core/async/async.h"
#include "core/attachments/attachment_storage_policy.h"
#include "core/bytes.h"
#include "core/json/json_codec.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_platform_storage.h"
#include "core/security/secure_storage_service.h"
#include "main/app_context.h"
#include "models/chat_message.h"
#include "platform/process_memory.h"
#include "state/voice_note_storage.h"

#include <QFile>
#include <benchmark/benchmark.h>

#include <memory>
#include <sodium.h>
#include <stdexcept>

namespace {

using BenchSupport::Side;

constexpr int kNotes = 1000;
// About 8 s of 16 kbit/s speech.
constexpr int kVoiceBytes = 16 * 1024;

std::unique_ptr<BenchSupport::TemporaryHome> g_home;
std::unique_ptr<AppContext> g_context;
QList<ChatMessagePtr> g_messages;
QStringList g_paths;
QByteArray g_key;

void check(bool ok)
{
    if (!ok)
        throw std::runtime_error("baseline step failed");
}

QString idOf(int i)
{
    return QStringLiteral("voice-note-%1").arg(i);
}

// The baseline: read the file and open the envelope ("OLD", version, key
// id, nonce, ciphertext and tag) under the voice key and the note's context.
void readAndOpen(const QString &path, int i)
{
    QFile file(path);
    check(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    check(bytes.size() > 48);
    const QString keyId = Bytes::toHex(bytes.mid(4, 16));
    Json associated = Json::array();
    associated.push_back("oskel-local");
    associated.push_back(1);
    associated.push_back("voice");
    associated.push_back(JsonCodec::str(QStringLiteral("voice/storage/v2/")
                                        + AttachmentStoragePolicy::storageKeyForProtocolIdentifier(idOf(i))));
    associated.push_back(JsonCodec::str(keyId));
    const QByteArray ad = JsonCodec::encode(associated);
    QByteArray opened(bytes.size() - 48, Qt::Uninitialized);
    const auto *in = reinterpret_cast<const unsigned char *>(bytes.constData());
    check(crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char *>(opened.data()), nullptr, nullptr,
                                                    in + 32, (unsigned long long)(bytes.size() - 32),
                                                    reinterpret_cast<const unsigned char *>(ad.constData()),
                                                    (unsigned long long)ad.size(), in + 20,
                                                    reinterpret_cast<const unsigned char *>(g_key.constData()))
          == 0);
    sodium_memzero(opened.data(), size_t(opened.size()));
}

void migrations(benchmark::State &state)
{
    const bool cold = state.range(0) != 0;
    VoiceNoteStorage &storage = g_context->voiceNoteStorage();
    Side migrate;
    Side baseline;
    for (auto _ : state) {
        if (cold)
            ProcessMemory::returnFreedMemory();
        state.SetIterationTime(migrate.run([&] {
            Async::waitFor(storage.migrateHistory(g_messages));
            Async::waitFor(storage.migrateOrphanedVoiceFiles(g_messages));
        }));
        if (storage.deferredMigrations() != 0)
            state.SkipWithError("notes were deferred");
        if (cold)
            ProcessMemory::returnFreedMemory();
        baseline.run([&] {
            for (int i = 0; i < kNotes; ++i)
                readAndOpen(g_paths.at(i), i);
        });
    }
    state.counters["baseline_ms"] = benchmark::Counter(baseline.wall * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = baseline.wall > 0 ? migrate.wall / baseline.wall : 0.0;
    state.counters["cpu_ratio"] = baseline.cpu > 0 ? migrate.cpu / baseline.cpu : 0.0;
}

BENCHMARK(migrations)->Arg(0)->Arg(1)->ArgNames({"cold"})->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void setUp()
{
    g_home = std::make_unique<BenchSupport::TemporaryHome>();
    g_context = std::make_unique<AppContext>();
    Async::waitFor(g_context->platformStorage().initialize());
    Preferences &prefs = g_context->preferences();
    if (!prefs.isInstalled())
        prefs.install(g_context->platformStorage().preferencesStore());
    Async::waitFor(prefs.reload());
    VoiceNoteStorage &storage = g_context->voiceNoteStorage();
    for (int i = 0; i < kNotes; ++i) {
        const QByteArray voice = QByteArray("OggS") + Bytes::randomBytes(kVoiceBytes - 4);
        const std::optional<QString> path = Async::waitFor(storage.storeBytes(voice, idOf(i), QStringLiteral("audio/ogg")));
        check(path.has_value());
        g_paths.append(*path);
        g_messages.append(std::make_shared<const ChatMessage>(ChatMessage::fromJson(
            Json{{"id", idOf(i).toStdString()},
                 {"chatId", "bench"},
                 {"senderId", "me"},
                 {"type", "voice"},
                 {"body", "Voice message"},
                 {"voicePath", path->toStdString()},
                 {"voiceMime", "audio/ogg"},
                 {"createdAt", "2026-01-01T00:00:00.000Z"}})));
    }
    SecureStorageService &secure = g_context->secureStorageService();
    const std::optional<QString> current = Async::waitFor(secure.read(QStringLiteral("oskel_protected_data_v1.voice.current")));
    check(current.has_value());
    const std::optional<QString> key = Async::waitFor(secure.read(QStringLiteral("oskel_protected_data_v1.voice.key.") + *current));
    check(key.has_value());
    g_key = Bytes::fromBase64(*key);
    check(g_key.size() == 32);
}

} // namespace

int main(int argc, char **argv)
{
    return BenchSupport::runBenchmarks(argc, argv, setUp, [] {
        Async::waitFor(g_context->close());
        g_context.reset();
        g_home.reset();
    });
}
