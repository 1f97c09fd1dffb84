// Cost of receiving one 16 MiB attachment as 342 chunks and its manifest
// through the incoming attachment ingest (each piece checked, kept in its
// transfer, then assembled, digested, opened, checked, stored and made a
// message), beside what receiving it cannot avoid, measured in the same run
// on the same bytes: base64-decoding the chunks, one SHA-256 and one
// ChaCha20-Poly1305 (IETF) open of the envelope, and one synced write of it
// renamed into place.
//
// BM arg <cold> (1: what the previous iteration freed goes back to the OS
// before each side, so every buffer is fresh memory; 0: the allocator keeps
// and reuses it). The reported time is the ingest's; "baseline_ms" is the
// baseline's, "ratio" ingest / baseline (wall time) and "cpu_ratio" the same
// for this thread's CPU time.
#include "bench_support.h"
#include "core/async/async.h"
#include "core/bytes.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_platform_storage.h"
#include "main/app_context.h"
#include "platform/process_memory.h"
#include "state/incoming_attachment_ingest.h"
#include "state/media_cipher.h"
#include "state/media_storage.h"
#include "state/message_store.h"

#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <memory>
#include <sodium.h>
#include <stdexcept>

namespace {

using BenchSupport::Side;

constexpr qsizetype kPlaintextBytes = 16 * 1024 * 1024;
constexpr qsizetype kChunkBytes = 49152;

std::unique_ptr<BenchSupport::TemporaryHome> g_home;
std::unique_ptr<AppContext> g_context;

void check(bool ok)
{
    if (!ok)
        throw std::runtime_error("benchmark step failed");
}

RelayMessage pieceOf(RelayPayload payload)
{
    RelayMessage m;
    m.messageId = QStringLiteral("piece");
    m.chatId = QStringLiteral("chat-1");
    m.senderId = QStringLiteral("peer-1");
    m.createdAt = Timestamp::nowUtc();
    m.payload = std::move(payload);
    return m;
}

// The pieces of one attachment as they arrive: 342 chunks, then the
// manifest.
QList<RelayMessage> piecesOf(const QString &id, const QString &messageId, const QByteArray &envelope,
                             const QByteArray &key, qint64 plaintextSize)
{
    QList<RelayMessage> pieces;
    const qint64 count = (envelope.size() + kChunkBytes - 1) / kChunkBytes;
    for (qint64 i = 0; i < count; ++i) {
        RelayAttachmentChunkPayload chunk;
        chunk.attachmentId = id;
        chunk.attachmentChunkCount = count;
        chunk.attachmentChunkIndex = i;
        chunk.attachmentChunkB64 = Bytes::toBase64NonSecret(envelope.mid(i * kChunkBytes, kChunkBytes));
        pieces.append(pieceOf(chunk));
    }
    RelayAttachmentManifestPayload manifest;
    manifest.attachmentId = id;
    manifest.attachmentName = QStringLiteral("data.bin");
    manifest.attachmentMime = QStringLiteral("application/octet-stream");
    manifest.attachmentSize = plaintextSize;
    manifest.attachmentChunkCount = count;
    manifest.attachmentHash = Bytes::sha256Hex(envelope);
    manifest.attachmentKeyB64 = Bytes::toBase64(key);
    RelayMessage last = pieceOf(manifest);
    last.messageId = messageId;
    pieces.append(last);
    return pieces;
}

// The baseline: decode the chunks, digest and open the joined envelope,
// write it synced and renamed.
void decodeDigestOpenWrite(const QString &directory, const QList<RelayMessage> &pieces, const QByteArray &key)
{
    QByteArray envelope;
    envelope.reserve(kPlaintextBytes + 33);
    for (const RelayMessage &piece : pieces) {
        if (const auto *chunk = piece.as<RelayAttachmentChunkPayload>())
            envelope.append(Bytes::fromBase64NonSecret(chunk->attachmentChunkB64));
    }
    benchmark::DoNotOptimize(Bytes::sha256(envelope));
    const auto *in = reinterpret_cast<const unsigned char *>(envelope.constData());
    QByteArray opened(envelope.size() - 33, Qt::Uninitialized);
    check(crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char *>(opened.data()), nullptr, nullptr,
                                                    in + 17, (unsigned long long)(envelope.size() - 17), nullptr, 0, in + 5,
                                                    reinterpret_cast<const unsigned char *>(key.constData()))
          == 0);
    BenchSupport::writeSyncedAndRename(directory, QStringLiteral("baseline.bin"), envelope);
}

void ingest16MiB(benchmark::State &state)
{
    const bool cold = state.range(0) != 0;
    IncomingAttachmentIngest &ingest = g_context->incomingAttachmentIngest();
    const QByteArray plaintext = Bytes::randomBytes(kPlaintextBytes);
    const QByteArray key = MediaCipher::generateAttachmentKey();
    const QByteArray envelope = g_context->mediaCipher().encrypt(plaintext, key);
    QTemporaryDir baselineDir;
    Side work;
    Side baseline;
    int i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString id = QStringLiteral("bench-%1").arg(i);
        const QList<RelayMessage> pieces = piecesOf(id, QStringLiteral("msg-%1").arg(i), envelope, key, plaintext.size());
        ++i;
        check(pieces.size() == 343);
        state.ResumeTiming();
        if (cold)
            ProcessMemory::returnFreedMemory();
        ChatMessagePtr stored;
        state.SetIterationTime(work.run([&] {
            for (const RelayMessage &piece : pieces) {
                const IncomingAttachmentIngestResult result =
                    piece.as<RelayAttachmentChunkPayload>()
                        ? Async::waitFor(ingest.ingestChunk(piece, QStringLiteral("chat-1")))
                        : Async::waitFor(ingest.ingestManifest(piece, QStringLiteral("chat-1")));
                if (result.status == IncomingAttachmentIngestStatus::completed)
                    stored = result.message;
                else
                    check(result.status == IncomingAttachmentIngestStatus::storedPartial);
            }
        }));
        check(stored && stored->attachmentSize() == plaintext.size());
        if (cold)
            ProcessMemory::returnFreedMemory();
        baseline.run([&] { decodeDigestOpenWrite(baselineDir.path(), pieces, key); });
        state.PauseTiming();
        Async::waitFor(g_context->mediaStorage().deleteEncryptedAttachment(id, stored->attachmentPath()));
        state.ResumeTiming();
    }
    state.counters["baseline_ms"] = benchmark::Counter(baseline.wall * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = baseline.wall > 0 ? work.wall / baseline.wall : 0.0;
    state.counters["cpu_ratio"] = baseline.cpu > 0 ? work.cpu / baseline.cpu : 0.0;
}

BENCHMARK(ingest16MiB)->ArgsProduct({{0, 1}})->ArgNames({"cold"})->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return BenchSupport::runBenchmarks(
        argc, argv,
        [] {
            g_home = std::make_unique<BenchSupport::TemporaryHome>();
            g_context = std::make_unique<AppContext>();
            Async::waitFor(g_context->platformStorage().initialize());
            Preferences &prefs = g_context->preferences();
            if (!prefs.isInstalled())
                prefs.install(g_context->platformStorage().preferencesStore());
            Async::waitFor(prefs.reload());
            Async::waitFor(g_context->mediaCipher().init());
            Async::waitFor(g_context->messageStore().init());
        },
        [] {
            Async::waitFor(g_context->close());
            g_context.reset();
            g_home.reset();
        });
}
