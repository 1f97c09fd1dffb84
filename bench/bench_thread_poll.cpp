// The conversation screen's own mailbox poll beside the background page
// pass: 50 text envelopes from one approved peer over a history of 10,000
// stored messages, each taken through by the real stores (the preferences
// file and secure store of a temporary home), the real envelope decoder and
// the helper stand-in on real libsignal. The relay is a fake in this process
// that answers one page of 50 and drops what is acknowledged.
//
// BM_ThreadPoll/<history>/<envelopes>, in one run: the helper's raw decrypt
// of the envelopes all sent at once (`baseline_per_envelope_ms`, the
// engine's own speed), the background page pass over them
// (`background_per_envelope_ms`), then, from a fresh context over the same
// history and envelopes made the same way, one pass of the screen's poll
// (`screen_per_envelope_ms`). `ratio` = screen / background cost per
// envelope; `max_stall_ms` is the longest the event loop went without
// running a 1 ms timer during the screen's pass and `stalls_over_16ms` how
// many times it went longer than a frame, `max_stall_cpu_ms` the most CPU
// the loop's thread used within one gap. The screen's delivered receipts
// are not queued here (the outbox is not running), as the background
// pass's receipts run after its pass.
#include "bench_support.h"
#include "support/mailbox_fakes.h"
#include "support/prekey_bundle.h"
#include "core/async/async.h"
#include "core/oskel/desktop_oskel_helper_bridge.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "core/oskel/oskel_verification_store.h"
#include "core/relay/relay_client.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "main/screen_factory.h"
#include "platform/process_memory.h"
#include "screens/conversation/thread_relay_poll.h"
#include "screens/conversation/thread_screen.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/contacts_store.h"
#include "state/message_store.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <sodium.h>

namespace {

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

template<typename T>
QList<T> awaitAll(std::vector<QCoro::Task<T>> tasks)
{
    QList<T> results;
    for (QCoro::Task<T> &task : tasks)
        results.append(Async::waitFor(std::move(task)));
    return results;
}

struct Prepared
{
    OskelAddress local;
    QString chatId;
    QList<OskelInboundEnvelope> envelopes;
    Json engineState;
};

// A fresh context over the home's storage root with `history` messages
// stored, the peer a contact with a direct chat and its device approved, and
// `count` envelopes the peer encrypted for this device.
Prepared prepare(int history, int count)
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
    // A conversation under way, so that the peer's messages are ordinary
    // (not pre-key) messages.
    const OskelInboundEnvelope first{QStringLiteral("run%1-first").arg(g_run), kPeer,
                                     Async::waitFor(bridge.encrypt(kPeer, out.local, "hello")), 1};
    Async::waitFor(bridge.decrypt(out.local, first));
    const OskelInboundEnvelope reply{QStringLiteral("run%1-reply").arg(g_run), out.local,
                                     Async::waitFor(bridge.encrypt(out.local, kPeer, "hi")), 2};
    Async::waitFor(bridge.decrypt(kPeer, reply));

    Async::waitFor(context().contactsStore().addContact(NormalizedId(kPeer.userId), QStringLiteral("Alice")));
    out.chatId =
        Async::waitFor(context().chatStore().createChatForContact(NormalizedId(kPeer.userId), QStringLiteral("Alice")))->id();
    const OskelFingerprint fingerprint = Async::waitFor(bridge.generateFingerprint(out.local, peer));
    Async::waitFor(context().oskelVerificationStore().markVerified(peer, fingerprint));

    const Timestamp start = Timestamp::now();
    std::vector<QCoro::Task<OskelCiphertext>> encrypting;
    for (int i = 0; i < count; ++i) {
        RelayMessage message;
        message.messageId = QStringLiteral("run%1-message-%2").arg(g_run).arg(i);
        message.chatId = QStringLiteral("direct-with-") + localUser;
        message.senderId = kPeer.userId;
        message.senderName = QStringLiteral("Alice");
        message.body = QStringLiteral("Poll message number %1, a line of ordinary length for a chat.").arg(i);
        message.createdAt = start.addMillis(i);
        encrypting.push_back(bridge.encrypt(kPeer, out.local, RelayClient::encodePaddedClearPayloadBytes(message, localUser)));
    }
    const QList<OskelCiphertext> ciphertexts = awaitAll(std::move(encrypting));
    for (qsizetype i = 0; i < ciphertexts.size(); ++i)
        out.envelopes.append(OskelInboundEnvelope{QStringLiteral("run%1-envelope-%2").arg(g_run).arg(i), kPeer,
                                                  ciphertexts.at(i), start.millis() + i});
    out.engineState = Async::waitFor(bridge.exportState());
    return out;
}

// A relay holding `envelopes`, answering pages of the asked size and
// dropping what is acknowledged.
std::shared_ptr<ScriptedMailboxRelay> relayOver(std::shared_ptr<QList<OskelInboundEnvelope>> mailbox)
{
    auto relay = std::make_shared<ScriptedMailboxRelay>();
    relay->onFetch = [mailbox](QString mailboxId, int limit) -> QCoro::Task<OskelMailboxFetch> {
        co_return OskelMailboxFetch{mailboxId, mailbox->mid(0, limit), 0};
    };
    relay->onAcknowledge = [mailbox](QString, QStringList ids) -> QCoro::Task<bool> {
        const QSet<QString> acknowledged(ids.cbegin(), ids.cend());
        mailbox->removeIf([&](const OskelInboundEnvelope &e) { return acknowledged.contains(e.envelopeId); });
        co_return true;
    };
    return relay;
}

// The longest time the event loop went without running a 1 ms timer while
// it lives, how often it went longer than a frame, and the most CPU the
// loop's thread used within one such gap (a gap with little CPU in it was
// the wait for a core on a loaded machine, not the pass holding the loop).
class StallMeter
{
public:
    StallMeter()
    {
        m_last = std::chrono::steady_clock::now();
        m_lastCpu = BenchSupport::threadCpuSeconds();
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const auto at = std::chrono::steady_clock::now();
            const double cpu = BenchSupport::threadCpuSeconds();
            m_longest = std::max(m_longest, at - m_last);
            m_longestCpu = std::max(m_longestCpu, cpu - m_lastCpu);
            if (at - m_last > std::chrono::milliseconds(16))
                ++m_over;
            m_last = at;
            m_lastCpu = cpu;
        });
        m_timer.start(1);
    }
    double longestMs() const { return std::chrono::duration<double, std::milli>(m_longest).count(); }
    double longestCpuMs() const { return m_longestCpu * 1e3; }
    int overFrame() const { return m_over; }

private:
    QTimer m_timer;
    std::chrono::steady_clock::time_point m_last;
    std::chrono::steady_clock::duration m_longest{};
    double m_lastCpu = 0;
    double m_longestCpu = 0;
    int m_over = 0;
};

void BM_ThreadPoll(benchmark::State &state)
{
    const int history = int(state.range(0));
    const int count = int(state.range(1));
    double baselineSeconds = 0;
    double backgroundSeconds = 0;
    double screenSeconds = 0;
    double longestStall = 0;
    double longestStallCpu = 0;
    int stallsOverFrame = 0;
    int storedByScreen = 0;
    bool drained = true;
    for (auto _ : state) {
        // The engine's own speed and the background pass.
        {
            Prepared prepared = prepare(history, count);
            DesktopOskelHelperBridge &bridge = context().desktopOskelHelperBridge();
            const auto started = std::chrono::steady_clock::now();
            std::vector<QCoro::Task<QList<qint64>>> decrypting;
            for (const OskelInboundEnvelope &envelope : std::as_const(prepared.envelopes))
                decrypting.push_back(bridge.decrypt(prepared.local, envelope));
            awaitAll(std::move(decrypting));
            baselineSeconds += seconds(std::chrono::steady_clock::now() - started);
            Async::waitFor(bridge.importState(prepared.engineState));

            OskelMailboxSyncService &sync = context().oskelMailboxSyncService();
            auto mailbox = std::make_shared<QList<OskelInboundEnvelope>>(prepared.envelopes);
            sync.setRelay(relayOver(mailbox));
            sync.setRegistration(std::make_shared<FixedMailboxRegistration>(prepared.local, kMailbox));
            const auto passStarted = std::chrono::steady_clock::now();
            Async::waitFor(sync.syncOnce(Timestamp::now().addMillis(600000), 1));
            backgroundSeconds += seconds(std::chrono::steady_clock::now() - passStarted);
            drained = drained && mailbox->isEmpty();
            Async::waitFor(sync.drainReceipts());
        }

        // The screen's pass, from a fresh context over the same history.
        Prepared prepared = prepare(history, count);
        OskelMailboxSyncService &sync = context().oskelMailboxSyncService();
        auto mailbox = std::make_shared<QList<OskelInboundEnvelope>>(prepared.envelopes);
        sync.setRelay(relayOver(mailbox));
        sync.setRegistration(std::make_shared<FixedMailboxRegistration>(prepared.local, kMailbox));
        ThreadScreenParams params;
        params.chatId = prepared.chatId;
        params.contactId = kPeer.userId;
        auto *screen = qobject_cast<ThreadScreen *>(ScreenFactory(context()).threadScreen(params));
        // Only the measured pass runs, once the screen's own opening work
        // (its history, the registration check) has settled.
        screen->relayPoll().cancel();
        {
            QEventLoop loop;
            QTimer::singleShot(1500, &loop, &QEventLoop::quit);
            loop.exec();
        }
        const int before = int(context().messageStore().messages().size());
        {
            StallMeter meter;
            const auto started = std::chrono::steady_clock::now();
            Async::waitFor(screen->relayPoll().pollOnce());
            const double taken = seconds(std::chrono::steady_clock::now() - started);
            screen->relayPoll().cancel();
            screenSeconds += taken;
            state.SetIterationTime(taken);
            longestStall = std::max(longestStall, meter.longestMs());
            longestStallCpu = std::max(longestStallCpu, meter.longestCpuMs());
            stallsOverFrame += meter.overFrame();
        }
        storedByScreen += int(context().messageStore().messages().size()) - before;
        drained = drained && mailbox->isEmpty();
        delete screen;
        QCoreApplication::processEvents();
    }
    if (!drained)
        state.SkipWithError("a pass left envelopes on the relay");
    const double iterations = double(state.iterations());
    const double envelopes = double(count) * iterations;
    state.counters["history"] = double(history);
    state.counters["envelopes"] = double(count);
    state.counters["stored_by_screen"] = double(storedByScreen) / iterations;
    state.counters["baseline_per_envelope_ms"] = baselineSeconds * 1e3 / envelopes;
    state.counters["background_per_envelope_ms"] = backgroundSeconds * 1e3 / envelopes;
    state.counters["screen_per_envelope_ms"] = screenSeconds * 1e3 / envelopes;
    state.counters["ratio"] = backgroundSeconds > 0 ? screenSeconds / backgroundSeconds : 0.0;
    state.counters["max_stall_ms"] = longestStall;
    state.counters["max_stall_cpu_ms"] = longestStallCpu;
    state.counters["stalls_over_16ms"] = double(stallsOverFrame) / iterations;
}

BENCHMARK(BM_ThreadPoll)->Args({10000, 50})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    ProcessMemory::configureAllocator();
    BenchSupport::TemporaryHome home;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (sodium_init() < 0)
        qFatal("libsodium did not start.");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    g_context.reset();
    benchmark::Shutdown();
    return 0;
}
