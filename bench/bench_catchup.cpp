// Catch-up speed of the mailbox sync: a mailbox of 500 text envelopes from
// one approved peer, taken by sync passes over the real stores (the
// preferences file and secure store of a temporary home), the real envelope
// decoder and the helper stand-in on real libsignal. The relay is a fake in
// this process that answers mailbox pages of 50 from the 500 envelopes,
// drops what is acknowledged, offers the peer's pre-key bundle and accepts
// the delivered receipts (each encrypted by the helper).
//
// BM_CatchUp/<history>: the 500 envelopes over a history of 0 and 10,000
// stored messages. Beside it, in the same run and from the same engine
// state (exported before and imported again), the helper's raw decrypt of
// the same 500 envelopes one after another: `ratio` = received messages per
// second / raw decrypts per second. The split of a pass's time comes from
// the sync service's page timings and a timed decoder: decrypt (the
// decoder, the helper's decrypt with its checks), in memory (the rest of
// taking the envelopes through: admission, checks, the stores' changes),
// saves (one confirmed save of each store per page), commits (journal
// marks, notifications, starting the delivered receipts), acknowledgement;
// `receipts_tail_ms` is the time the delivered receipts still ran after the
// last pass.
#include "bench_support.h"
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
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/contacts_store.h"
#include "state/message_store.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <sodium.h>

namespace {

constexpr int kEnvelopes = 500;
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

// A fresh context over the home's storage root with `history` messages
// stored and the stores loaded, the peer a contact with a direct chat and
// its device approved, and 500 envelopes the peer encrypted for this device.
struct Prepared
{
    OskelAddress local;
    QList<OskelInboundEnvelope> envelopes;
    Json engineState;
    OskelPreKeyBundle peerBundle;
};

Prepared prepare(int history)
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

    Async::waitFor(context().contactsStore().addContact(kPeer.userId, QStringLiteral("Alice")));
    Async::waitFor(context().chatStore().createChatForContact(kPeer.userId, QStringLiteral("Alice")));
    const OskelFingerprint fingerprint = Async::waitFor(bridge.generateFingerprint(out.local, peer));
    Async::waitFor(context().oskelVerificationStore().markVerified(peer, fingerprint));

    const Timestamp start = Timestamp::now();
    for (int i = 0; i < kEnvelopes; ++i) {
        RelayMessage message;
        message.messageId = QStringLiteral("run%1-message-%2").arg(g_run).arg(i);
        message.chatId = QStringLiteral("direct-with-") + localUser;
        message.senderId = kPeer.userId;
        message.senderName = QStringLiteral("Alice");
        message.type = QStringLiteral("text");
        message.body = QStringLiteral("Catch-up message number %1, a line of ordinary length for a chat.").arg(i);
        message.createdAt = start.addMillis(i);
        const QByteArray payload = RelayClient::encodePaddedClearPayloadBytes(message, localUser);
        const OskelCiphertext ciphertext = Async::waitFor(bridge.encrypt(kPeer, out.local, payload));
        out.envelopes.append(OskelInboundEnvelope{QStringLiteral("run%1-envelope-%2").arg(g_run).arg(i), kPeer,
                                                  ciphertext, start.millis() + i});
    }
    out.engineState = Async::waitFor(bridge.exportState());
    return out;
}

void BM_CatchUp(benchmark::State &state)
{
    const int history = int(state.range(0));
    double passSeconds = 0;
    double rawSeconds = 0;
    double decryptSeconds = 0;
    double envelopesSeconds = 0;
    double savesSeconds = 0;
    double commitsSeconds = 0;
    double ackSeconds = 0;
    double receiptsTail = 0;
    int pages = 0;
    int stored = 0;
    int receipts = 0;
    bool drained = true;
    for (auto _ : state) {
        Prepared prepared = prepare(history);
        DesktopOskelHelperBridge &bridge = context().desktopOskelHelperBridge();

        // The helper alone: the same envelopes, one decrypt after another.
        {
            const auto started = std::chrono::steady_clock::now();
            for (const OskelInboundEnvelope &envelope : std::as_const(prepared.envelopes))
                Async::waitFor(bridge.decrypt(prepared.local, envelope));
            rawSeconds += seconds(std::chrono::steady_clock::now() - started);
        }
        Async::waitFor(bridge.importState(prepared.engineState));

        // The fake relay.
        OskelMailboxSyncService &sync = context().oskelMailboxSyncService();
        auto mailbox = std::make_shared<QList<OskelInboundEnvelope>>(prepared.envelopes);
        auto decrypting = std::make_shared<std::chrono::nanoseconds>(0);
        auto timings = std::make_shared<OskelMailboxSyncService::PageTimings>();
        auto sent = std::make_shared<int>(0);
        OskelMailboxSyncService::Collaborators c;
        const OskelAddress local = prepared.local;
        c.localAddress = [local]() { return std::optional<OskelAddress>(local); };
        c.mailboxId = []() { return kMailbox; };
        c.ensureReady = []() -> QCoro::Task<bool> { co_return true; };
        c.fetchMailbox = [mailbox](QString mailboxId, int limit) -> QCoro::Task<OskelMailboxFetch> {
            OskelMailboxFetch fetch;
            fetch.mailboxId = mailboxId;
            fetch.envelopes = mailbox->mid(0, limit);
            co_return fetch;
        };
        c.ackMailbox = [mailbox](QString, QStringList ids) -> QCoro::Task<bool> {
            const QSet<QString> acknowledged(ids.cbegin(), ids.cend());
            mailbox->removeIf([&](const OskelInboundEnvelope &e) { return acknowledged.contains(e.envelopeId); });
            co_return true;
        };
        c.sendMessages = [sent](QString, QList<OskelOutboundEnvelope> envelopes,
                                OskelAddress) -> QCoro::Task<std::optional<OskelSendResult>> {
            ++*sent;
            OskelSendResult result;
            result.ok = true;
            for (const OskelOutboundEnvelope &envelope : envelopes)
                result.accepted.append(envelope.destination);
            co_return result;
        };
        const OskelPreKeyBundle peerBundle = prepared.peerBundle;
        c.fetchPreKeyBundle = [peerBundle](OskelAddress) -> QCoro::Task<std::optional<OskelPreKeyBundle>> {
            co_return peerBundle;
        };
        OskelMailboxSyncService *service = &sync;
        c.decode = [service, decrypting](OskelInboundEnvelope envelope, OskelAddress at,
                                         QString mailboxId) -> QCoro::Task<OskelDeliveryDecodeResult> {
            const auto started = std::chrono::steady_clock::now();
            OskelDeliveryDecodeResult result = co_await service->decodeForDelivery(envelope, at, mailboxId);
            *decrypting += std::chrono::steady_clock::now() - started;
            co_return result;
        };
        sync.setCollaborators(std::move(c));
        sync.setPageTimingObserver([timings](const OskelMailboxSyncService::PageTimings &page) {
            timings->envelopes += page.envelopes;
            timings->saves += page.saves;
            timings->commits += page.commits;
            timings->acknowledgement += page.acknowledgement;
        });
        const int messagesBefore = int(context().messageStore().messages().size());

        const auto started = std::chrono::steady_clock::now();
        int passPages = 0;
        for (int round = 0; round < 10 && !mailbox->isEmpty(); ++round) {
            const OskelMailboxSyncResult result =
                Async::waitFor(sync.syncOnce(Timestamp::now().addMillis(600000), OskelMailboxSyncService::kMaxPages));
            passPages += result.pagesPolled;
        }
        const auto passed = std::chrono::steady_clock::now();
        Async::waitFor(sync.drainReceipts());
        const auto receiptsDone = std::chrono::steady_clock::now();

        state.SetIterationTime(seconds(passed - started));
        passSeconds += seconds(passed - started);
        receiptsTail += seconds(receiptsDone - passed);
        decryptSeconds += seconds(*decrypting);
        envelopesSeconds += seconds(timings->envelopes);
        savesSeconds += seconds(timings->saves);
        commitsSeconds += seconds(timings->commits);
        ackSeconds += seconds(timings->acknowledgement);
        pages += passPages;
        stored += int(context().messageStore().messages().size()) - messagesBefore;
        receipts += *sent;
        drained = drained && mailbox->isEmpty();
    }
    if (!drained)
        state.SkipWithError("the mailbox was not drained");
    const double iterations = double(state.iterations());
    const double received = double(kEnvelopes) * iterations;
    state.counters["history"] = double(history);
    state.counters["stored"] = double(stored) / iterations;
    state.counters["receipts_sent"] = double(receipts) / iterations;
    state.counters["pages"] = double(pages) / iterations;
    state.counters["envelopes_per_s"] = passSeconds > 0 ? received / passSeconds : 0.0;
    state.counters["raw_decrypts_per_s"] = rawSeconds > 0 ? received / rawSeconds : 0.0;
    state.counters["ratio"] = passSeconds > 0 && rawSeconds > 0 ? rawSeconds / passSeconds : 0.0;
    state.counters["per_envelope_ms"] = passSeconds * 1e3 / received;
    state.counters["decrypt_ms"] = decryptSeconds * 1e3 / iterations;
    state.counters["in_memory_ms"] = (envelopesSeconds - decryptSeconds) * 1e3 / iterations;
    state.counters["saves_ms"] = savesSeconds * 1e3 / iterations;
    state.counters["commits_ms"] = commitsSeconds * 1e3 / iterations;
    state.counters["ack_ms"] = ackSeconds * 1e3 / iterations;
    state.counters["receipts_tail_ms"] = receiptsTail * 1e3 / iterations;
}

BENCHMARK(BM_CatchUp)->Arg(0)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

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
