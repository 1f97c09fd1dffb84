// Catch-up speed of the mailbox sync: a mailbox of text envelopes from one
// approved peer, taken by sync passes over the real stores (the preferences
// file and secure store of a temporary home), the real envelope decoder and
// the helper stand-in on real libsignal. The relay is a fake in this process
// that answers mailbox pages of 50, drops what is acknowledged, offers the
// peer's pre-key bundle and accepts the delivered receipts (each encrypted
// by the helper).
//
// BM_CatchUp/<history>/<backlog>/<cold>: `backlog` envelopes over a history
// of `history` stored messages, with a warm allocator (what earlier work
// freed is kept and reused) or a cold one (1: the freed memory is handed
// back to the OS before the baseline and before the passes). Beside it, in the same run and from the same
// engine state (exported before and imported again), the baseline: the
// helper's decrypt of the same envelopes, all sent at once, so that the
// helper takes them in a few large groups and writes its state a few times
// instead of once per envelope (the engine's own speed here). `ratio` =
// catch-up envelopes per second / baseline decrypts per second. The split
// of a pass's time comes from the sync service's page timings: pages (the
// envelopes taken through: admission, decryption, checks, the stores'
// changes in memory), saves (one confirmed save of each store per page),
// commits (journal marks, notifications, starting the delivered receipts),
// acknowledgement; `receipts_tail_ms` is the time the delivered receipts
// still ran after the last pass, `max_stall_ms` the longest the event loop
// went without running a 1 ms timer during the passes and
// `stalls_over_16ms` how many times it went longer than 16 ms;
// `max_stall_cpu_ms` is the most CPU the event loop's thread used within one
// such gap (a gap with little CPU in it was the wait for a core on a loaded
// machine, not the pass holding the loop). With
// OSKEL_BENCH_TRACE set, every page's timings and every stall over 16 ms are
// written to stderr with their steady-clock times (seconds), to line them up
// with a profile recorded with `perf record -k CLOCK_MONOTONIC`.
#include "bench_support.h"
#include "support/mailbox_fakes.h"
#include "support/prekey_bundle.h"
#include "core/async/async.h"
#include "core/oskel/desktop_oskel_helper_bridge.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "core/oskel/oskel_verification_store.h"
#include "core/preferences/preferences.h"
#include "core/relay/relay_client.h"
#include "core/security/local_data_protection.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "platform/process_memory.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/contacts_store.h"
#include "state/message_store.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include <QTimer>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <sodium.h>

namespace {

// Requests sent to the helper at once while preparing.
constexpr int kBatch = 200;
const OskelAddress kPeer{QStringLiteral("alice"), 2};
const QString kMailbox = QStringLiteral("bench-mailbox");

std::unique_ptr<AppContext> g_context;
int g_run = 0;

AppContext &context()
{
    return *g_context;
}

double seconds(std::chrono::nanoseconds duration)
{
    return std::chrono::duration<double>(duration).count();
}

// Sends `tasks` all at once and awaits them in order.
template<typename T>
QList<T> awaitAll(std::vector<QCoro::Task<T>> tasks)
{
    QList<T> results;
    for (QCoro::Task<T> &task : tasks)
        results.append(Async::waitFor(std::move(task)));
    return results;
}

// A fresh context over the home's storage root with `history` messages
// stored and the stores loaded, the peer a contact with a direct chat and
// its device approved, and `backlog` envelopes the peer encrypted for this
// device.
struct Prepared
{
    OskelAddress local;
    QList<OskelInboundEnvelope> envelopes;
    Json engineState;
    OskelPreKeyBundle peerBundle;
};

Prepared prepare(int history, int backlog)
{
    g_context.reset();
    g_context = std::make_unique<AppContext>();
    ++g_run;
    BenchSupport::openStorageWithHistory(context(), history);
    Async::waitFor(context().identityStore().init());
    Async::waitFor(context().chatStore().init());
    Async::waitFor(context().contactsStore().init());
    Async::waitFor(context().chatUnreadStore().init());
    Async::waitFor(context().messageStore().init());

    Prepared out;
    DesktopOskelHelperBridge &bridge = context().desktopOskelHelperBridge();
    const QString localUser = context().identityStore().identity().userId;
    out.local = OskelAddress{localUser, 1};
    Async::waitFor(bridge.getOrCreateIdentity(localUser, 1));
    const OskelDeviceIdentity peer = Async::waitFor(bridge.getOrCreateIdentity(kPeer.userId, kPeer.deviceId));
    const OskelPreKeyUpload localKeys = Async::waitFor(bridge.generatePreKeyUpload(localUser, 1, 1));
    Async::waitFor(bridge.processPreKeyBundle(kPeer, TestSupport::bundleFromUpload(localKeys)));
    // A conversation under way: one message each way, so that the peer's
    // messages are ordinary (not pre-key) messages.
    const OskelInboundEnvelope first{QStringLiteral("run%1-first").arg(g_run + 1), kPeer,
                                     Async::waitFor(bridge.encrypt(kPeer, OskelAddress{localUser, 1}, "hello")), 1};
    Async::waitFor(bridge.decrypt(OskelAddress{localUser, 1}, first));
    const OskelInboundEnvelope reply{QStringLiteral("run%1-reply").arg(g_run + 1), OskelAddress{localUser, 1},
                                     Async::waitFor(bridge.encrypt(OskelAddress{localUser, 1}, kPeer, "hi")), 2};
    Async::waitFor(bridge.decrypt(kPeer, reply));

    // The peer's keys, for the session the delivered receipts go through.
    const OskelPreKeyUpload peerKeys = Async::waitFor(bridge.generatePreKeyUpload(kPeer.userId, kPeer.deviceId, 1));
    out.peerBundle.address = peerKeys.identity.address;
    out.peerBundle.registrationId = peerKeys.identity.registrationId;
    out.peerBundle.identityPublicKeyB64 = peerKeys.identity.identityPublicKeyB64;
    out.peerBundle.signedPreKey = peerKeys.signedPreKey;
    out.peerBundle.kyberPreKey = peerKeys.kyberPreKey;
    out.peerBundle.oneTimePreKey = peerKeys.oneTimePreKeys.at(0);

    Async::waitFor(context().contactsStore().addContact(NormalizedId(kPeer.userId), QStringLiteral("Alice")));
    Async::waitFor(context().chatStore().createChatForContact(NormalizedId(kPeer.userId), QStringLiteral("Alice")));
    const OskelFingerprint fingerprint = Async::waitFor(bridge.generateFingerprint(out.local, peer));
    Async::waitFor(context().oskelVerificationStore().markVerified(peer, fingerprint));

    const Timestamp start = Timestamp::now();
    for (int from = 0; from < backlog; from += kBatch) {
        std::vector<QCoro::Task<OskelCiphertext>> encrypting;
        for (int i = from; i < std::min(backlog, from + kBatch); ++i) {
            RelayMessage message;
            message.messageId = QStringLiteral("run%1-message-%2").arg(g_run).arg(i);
            message.chatId = QStringLiteral("direct-with-") + localUser;
            message.senderId = kPeer.userId;
            message.senderName = QStringLiteral("Alice");
            message.body = QStringLiteral("Catch-up message number %1, a line of ordinary length for a chat.").arg(i);
            message.createdAt = start.addMillis(i);
            const QByteArray payload = RelayClient::encodePaddedClearPayloadBytes(message, localUser);
            encrypting.push_back(bridge.encrypt(kPeer, out.local, payload));
        }
        const QList<OskelCiphertext> ciphertexts = awaitAll(std::move(encrypting));
        for (qsizetype k = 0; k < ciphertexts.size(); ++k) {
            const int i = from + int(k);
            out.envelopes.append(OskelInboundEnvelope{QStringLiteral("run%1-envelope-%2").arg(g_run).arg(i), kPeer,
                                                      ciphertexts.at(k), start.millis() + i});
        }
    }
    out.engineState = Async::waitFor(bridge.exportState());
    return out;
}

// With a cold allocator: what earlier work freed goes back to the OS first.
void settleAllocator(bool cold)
{
    if (cold)
        ProcessMemory::returnFreedMemory();
}

// The longest time the event loop went without running a 1 ms timer while
// it lives.
class StallMeter
{
    static std::chrono::nanoseconds threadCpu()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    }

public:
    StallMeter()
    {
        m_last = std::chrono::steady_clock::now();
        m_lastCpu = threadCpu();
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const auto at = std::chrono::steady_clock::now();
            const std::chrono::nanoseconds cpu = threadCpu();
            m_longest = std::max(m_longest, at - m_last);
            m_longestCpu = std::max(m_longestCpu, cpu - m_lastCpu);
            const std::chrono::nanoseconds used = cpu - std::exchange(m_lastCpu, cpu);
            if (at - m_last > std::chrono::milliseconds(16))
                ++m_over;
            if (at - m_last > std::chrono::milliseconds(16) && qEnvironmentVariableIsSet("OSKEL_BENCH_TRACE"))
                fprintf(stderr, "STALL %.6f .. %.6f (%.1f ms) cpu %.1f ms\n",
                        std::chrono::duration<double>(m_last.time_since_epoch()).count(),
                        std::chrono::duration<double>(at.time_since_epoch()).count(),
                        std::chrono::duration<double, std::milli>(at - m_last).count(),
                        std::chrono::duration<double, std::milli>(used).count());
            m_last = at;
        });
        m_timer.start(1);
    }
    double longestMs() const { return std::chrono::duration<double, std::milli>(m_longest).count(); }
    // Of the gaps, the most CPU the event loop's thread itself used in one:
    // the part of a stall that is the pass's own work, not the wait for a
    // core on a loaded machine.
    double longestCpuMs() const { return std::chrono::duration<double, std::milli>(m_longestCpu).count(); }
    // How many times the loop was held longer than a frame (16 ms).
    int overFrame() const { return m_over; }

private:
    QTimer m_timer;
    std::chrono::steady_clock::time_point m_last;
    std::chrono::steady_clock::duration m_longest{};
    std::chrono::nanoseconds m_lastCpu{};
    std::chrono::nanoseconds m_longestCpu{};
    int m_over = 0;
};

void BM_CatchUp(benchmark::State &state)
{
    const int history = int(state.range(0));
    const int backlog = int(state.range(1));
    const bool cold = state.range(2) != 0;
    double passSeconds = 0;
    double baselineSeconds = 0;
    double envelopesSeconds = 0;
    double savesSeconds = 0;
    double commitsSeconds = 0;
    double ackSeconds = 0;
    double receiptsTail = 0;
    double longestStall = 0;
    int stallsOverFrame = 0;
    double longestStallCpu = 0;
    int pages = 0;
    int stored = 0;
    int receipts = 0;
    bool drained = true;
    for (auto _ : state) {
        Prepared prepared = prepare(history, backlog);
        DesktopOskelHelperBridge &bridge = context().desktopOskelHelperBridge();

        // The baseline: the same envelopes, all sent at once.
        settleAllocator(cold);
        {
            const auto started = std::chrono::steady_clock::now();
            std::vector<QCoro::Task<QList<qint64>>> decrypting;
            for (const OskelInboundEnvelope &envelope : std::as_const(prepared.envelopes))
                decrypting.push_back(bridge.decrypt(prepared.local, envelope));
            awaitAll(std::move(decrypting));
            baselineSeconds += seconds(std::chrono::steady_clock::now() - started);
        }
        Async::waitFor(bridge.importState(prepared.engineState));

        // The fake relay.
        OskelMailboxSyncService &sync = context().oskelMailboxSyncService();
        auto mailbox = std::make_shared<QList<OskelInboundEnvelope>>(prepared.envelopes);
        auto timings = std::make_shared<OskelMailboxSyncService::PageTimings>();
        auto sent = std::make_shared<int>(0);
        auto relay = std::make_shared<ScriptedMailboxRelay>();
        relay->onFetch = [mailbox](QString mailboxId, int limit) -> QCoro::Task<OskelMailboxFetch> {
            OskelMailboxFetch fetch;
            fetch.mailboxId = mailboxId;
            fetch.envelopes = mailbox->mid(0, limit);
            co_return fetch;
        };
        relay->onAcknowledge = [mailbox](QString, QStringList ids) -> QCoro::Task<bool> {
            const QSet<QString> acknowledged(ids.cbegin(), ids.cend());
            mailbox->removeIf([&](const OskelInboundEnvelope &e) { return acknowledged.contains(e.envelopeId); });
            co_return true;
        };
        relay->onSend = [sent](QString, QList<OskelOutboundEnvelope> envelopes,
                               OskelAddress) -> QCoro::Task<std::optional<OskelSendResult>> {
            ++*sent;
            OskelSendResult result;
            result.ok = true;
            for (const OskelOutboundEnvelope &envelope : envelopes)
                result.accepted.append(envelope.destination);
            co_return result;
        };
        const OskelPreKeyBundle peerBundle = prepared.peerBundle;
        relay->onPreKeyBundle = [peerBundle](OskelAddress) -> QCoro::Task<std::optional<OskelPreKeyBundle>> {
            co_return peerBundle;
        };
        sync.setRelay(relay);
        sync.setRegistration(std::make_shared<FixedMailboxRegistration>(prepared.local, kMailbox));
        sync.setTiming(OskelMailboxSyncService::Timing::system());
        sync.setPageTimingObserver([timings](const OskelMailboxSyncService::PageTimings &page) {
            if (qEnvironmentVariableIsSet("OSKEL_BENCH_TRACE"))
                fprintf(stderr, "%.6f PAGE envelopes %.1f saves %.1f commits %.1f ack %.1f\n",
                        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(),
                        page.envelopes.count() / 1e6, page.saves.count() / 1e6, page.commits.count() / 1e6,
                        page.acknowledgement.count() / 1e6);
            timings->envelopes += page.envelopes;
            timings->saves += page.saves;
            timings->commits += page.commits;
            timings->acknowledgement += page.acknowledgement;
        });
        const int messagesBefore = int(context().messageStore().messages().size());

        settleAllocator(cold);
        const auto started = std::chrono::steady_clock::now();
        int passPages = 0;
        double stall = 0;
        double stallCpu = 0;
        int overFrame = 0;
        {
            StallMeter meter;
            for (int round = 0; round < 1000 && !mailbox->isEmpty(); ++round) {
                const OskelMailboxSyncResult result = Async::waitFor(
                    sync.syncOnce(Timestamp::now().addMillis(600000), OskelMailboxSyncService::kMaxPages));
                passPages += result.pagesPolled;
            }
            stall = meter.longestMs();
            overFrame = meter.overFrame();
            stallCpu = meter.longestCpuMs();
        }
        const auto passed = std::chrono::steady_clock::now();
        Async::waitFor(sync.drainReceipts());
        const auto receiptsDone = std::chrono::steady_clock::now();

        state.SetIterationTime(seconds(passed - started));
        passSeconds += seconds(passed - started);
        receiptsTail += seconds(receiptsDone - passed);
        envelopesSeconds += seconds(timings->envelopes);
        savesSeconds += seconds(timings->saves);
        commitsSeconds += seconds(timings->commits);
        ackSeconds += seconds(timings->acknowledgement);
        longestStall = std::max(longestStall, stall);
        stallsOverFrame += overFrame;
        longestStallCpu = std::max(longestStallCpu, stallCpu);
        pages += passPages;
        stored += int(context().messageStore().messages().size()) - messagesBefore;
        receipts += *sent;
        drained = drained && mailbox->isEmpty();
    }
    if (!drained)
        state.SkipWithError("the mailbox was not drained");
    const double iterations = double(state.iterations());
    const double received = double(backlog) * iterations;
    state.counters["history"] = double(history);
    state.counters["cold"] = double(cold);
    state.counters["backlog"] = double(backlog);
    state.counters["stored"] = double(stored) / iterations;
    state.counters["receipts_sent"] = double(receipts) / iterations;
    state.counters["pages"] = double(pages) / iterations;
    state.counters["envelopes_per_s"] = passSeconds > 0 ? received / passSeconds : 0.0;
    state.counters["baseline_per_s"] = baselineSeconds > 0 ? received / baselineSeconds : 0.0;
    state.counters["ratio"] = passSeconds > 0 && baselineSeconds > 0 ? baselineSeconds / passSeconds : 0.0;
    state.counters["per_envelope_ms"] = passSeconds * 1e3 / received;
    state.counters["pages_ms"] = envelopesSeconds * 1e3 / iterations;
    state.counters["saves_ms"] = savesSeconds * 1e3 / iterations;
    state.counters["commits_ms"] = commitsSeconds * 1e3 / iterations;
    state.counters["ack_ms"] = ackSeconds * 1e3 / iterations;
    state.counters["receipts_tail_ms"] = receiptsTail * 1e3 / iterations;
    state.counters["max_stall_ms"] = longestStall;
    state.counters["stalls_over_16ms"] = double(stallsOverFrame) / iterations;
    state.counters["max_stall_cpu_ms"] = longestStallCpu;
}

BENCHMARK(BM_CatchUp)
    ->Args({10000, 1000, 0})
    ->Args({10000, 1000, 1})
    ->Args({10000, 5000, 0})
    ->Args({10000, 5000, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char **argv)
{
    BenchSupport::TemporaryHome home;
    return BenchSupport::runBenchmarks(
        argc, argv,
        [] {
            if (sodium_init() < 0)
                qFatal("libsodium did not start.");
        },
        [] { g_context.reset(); });
}
