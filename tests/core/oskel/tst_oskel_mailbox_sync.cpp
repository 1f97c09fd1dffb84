/*
 * Drives the mailbox sync service through automatic and direct passes, and checks what it fetches,
 * acknowledges, schedules and shows as connection phase. A scripted relay and decoder answer from
 * fields of the test object, so a test changes the next pass by assigning a field and then firing
 * the captured timer or calling the service. The clock and the random unit come from fields too,
 * which makes deadlines and back-off delays exact numbers. The state is reset and the fakes are
 * installed again before each test row, and tests that expect nothing to happen let the event loop
 * run briefly before they count fetches.
 */
#include "core/async/completer.h"
#include "core/chat/conversation_connection_state.h"
#include "core/oskel/oskel_bridge_error.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "core/oskel/oskel_relay_client.h"
#include "core/relay/relay_auth_errors.h"
#include "main/app_context.h"
#include "core/oskel/trust_test_support.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/message_store.h"
#include "state/stand_ins/notification_health.h"
#include "support/mailbox_sync_fixture.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

namespace {

const OskelAddress kLocal{QStringLiteral("me"), 1};
const QString kMailbox = QStringLiteral("mbx-me-1");

// A page of `count` envelopes; the ciphertext is of no stageable form, so
// admission lets them through to the (fake) decoder.
OskelMailboxFetch pageOf(int count, const QString &prefix = QStringLiteral("e"), qint64 dropped = 0)
{
    // The ids are the prefix plus the index, so pageOf(3) holds e0, e1 and e2. The dropped count
    // travels beside the envelopes and stands for malformed ones that are not in the list.
    OskelMailboxFetch fetch{kMailbox, {}, dropped};
    for (int i = 0; i < count; ++i)
        fetch.envelopes.append(OskelInboundEnvelope{prefix + QString::number(i), {QStringLiteral("bob"), 2},
                                                    {QStringLiteral("x"), QStringLiteral("AAAA")}, 1000 + i});
    return fetch;
}

} // namespace

// The scheduling of automatic passes, with the relay, the timer and the
// random unit in the test's hands.
class TstOskelMailboxSync : public QObject, MailboxSyncFixture
{
    Q_OBJECT

    // What the next fetch does: throw (a failure) or give a page.
    std::function<OskelMailboxFetch()> m_fetch;
    // Counts fetches over all passes of one test row, including those that throw.
    int m_fetches = 0;
    // One entry per acknowledge call, holding the ids of that call, so its size is the number of
    // pages acknowledged and not the number of envelopes.
    QList<QStringList> m_acks;
    // At 0 the back-off delays come out without jitter; at 1 they are stretched by the full 20 %.
    double m_unit = 0;
    // The service's clock; each fetch moves it on by m_fetchTakesMs.
    Timestamp m_now = Timestamp::fromMillis(Q_INT64_C(1700000000000), true);
    qint64 m_fetchTakesMs = 0;
    // False makes the relay refuse the acknowledgement without throwing; the ids are still
    // recorded in m_acks.
    bool m_ackAnswer = true;
    // What decoding answers: nothing and quarantined (so the envelope is
    // acknowledged), or the given engine error.
    QString m_decodeError;

    // Wires the fakes into the service. The lambdas capture this and read the fields when they are
    // called, so a test can replace m_fetch or m_decodeError between two passes without installing
    // again.
    void install()
    {
        const std::shared_ptr<ScriptedMailboxRelay> relay = useMailbox(kLocal, kMailbox);
        OskelMailboxSyncService::Timing t = timing();
        t.randomUnit = [this] { return m_unit; };
        // Deadlines in these tests are computed from m_now, so the service has to read the same
        // clock. With the real clock a deadline of m_now plus 20 s would not mean 20 s from now.
        t.now = [this] { return m_now; };
        service().setTiming(t);
        relay->onFetch = [this](QString, int) -> QCoro::Task<OskelMailboxFetch> {
            // Counted and timed before m_fetch runs, because m_fetch may throw: a failed fetch
            // still counts and still uses up time.
            ++m_fetches;
            m_now = m_now.addMillis(m_fetchTakesMs);
            co_return m_fetch();
        };
        relay->onAcknowledge = [this](QString, QStringList ids) -> QCoro::Task<bool> {
            m_acks.append(ids);
            co_return m_ackAnswer;
        };
        service().setDecoding(std::make_shared<ScriptedEnvelopeDecoding>(
            [this](OskelInboundEnvelope, OskelAddress, QString) -> QCoro::Task<OskelDeliveryDecodeResult> {
                if (!m_decodeError.isEmpty())
                    throw OskelBridgeError(m_decodeError);
                co_return OskelDeliveryDecodeResult{std::nullopt, true};
            }));
    }
    // Never returns; the return type lets a lambda written as "return transient();" deduce
    // OskelMailboxFetch and so fit m_fetch. A lambda that only throws would deduce void.
    static OskelMailboxFetch transient(std::optional<qint64> after = std::nullopt)
    {
        throw OskelMailboxTransientFailure(after);
    }

private slots:
    // QtTest runs this before each test function and each data row on the same object, so a field
    // that is not reset here would carry over. Resetting m_fetch also drops lambdas that hold
    // references to locals of a test that has ended.
    void init()
    {
        setUpMailboxSync();
        m_fetches = 0;
        m_acks.clear();
        m_unit = 0;
        m_now = Timestamp::fromMillis(Q_INT64_C(1700000000000), true);
        m_fetchTakesMs = 0;
        m_ackAnswer = true;
        m_decodeError.clear();
        m_fetch = [] { return OskelMailboxFetch{kMailbox, {}, 0}; };
        install();
    }
    void cleanup() { tearDownMailboxSync(); }

    // What follows an automatic pass: the next pass's delay and the banner.
    void schedulingAfterAPass_data()
    {
        // The outcome string selects the script in the test body; the last two rows also use it as
        // the engine error that decoding throws.
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<qint64>("delay");
        QTest::addColumn<ConversationConnectionPhase>("banner");
        QTest::newRow("empty mailbox") << "empty" << qint64(2000) << ConversationConnectionPhase::connected;
        QTest::newRow("four full pages") << "full" << qint64(2000) << ConversationConnectionPhase::connected;
        QTest::newRow("malformed envelopes") << "partial" << qint64(15000) << ConversationConnectionPhase::connected;
        QTest::newRow("deadline reached after a full page")
            << "deadline" << qint64(2000) << ConversationConnectionPhase::reconnecting;
        QTest::newRow("acknowledgement failed") << "ackFailed" << qint64(2000)
                                                << ConversationConnectionPhase::reconnecting;
        QTest::newRow("no engine") << "UNIMPLEMENTED" << qint64(2000) << ConversationConnectionPhase::reconnecting;
        QTest::newRow("engine storage unavailable")
            << "oskel_storage_unavailable" << qint64(2000) << ConversationConnectionPhase::reconnecting;
    }
    void schedulingAfterAPass()
    {
        QFETCH(QString, outcome);
        QFETCH(qint64, delay);
        QFETCH(ConversationConnectionPhase, banner);
        int page = 0;
        // 21 s for one fetch takes the clock past the deadline of the automatic pass while the
        // first page is being fetched. That page is still acknowledged, but no second one is
        // requested.
        if (outcome == QLatin1String("deadline"))
            m_fetchTakesMs = 21000;
        // Full pages of 50 keep the pass going until its budget or deadline ends it. The page
        // number in the prefix keeps the ids distinct: p0-0 to p0-49, then p1-0 and so on.
        if (outcome == QLatin1String("full") || outcome == QLatin1String("deadline"))
            m_fetch = [&page] { return pageOf(50, QStringLiteral("p%1-").arg(page++)); };
        else if (outcome == QLatin1String("partial"))
            m_fetch = [] { return pageOf(3, QStringLiteral("e"), 2); };
        else if (outcome != QLatin1String("empty"))
            m_fetch = [] { return pageOf(3); };
        if (outcome == QLatin1String("ackFailed"))
            m_ackAnswer = false;
        // The error code must be set before init, since the first pass runs inside it.
        if (outcome.startsWith(QLatin1String("UNIMPLEMENTED")) || outcome.startsWith(QLatin1String("oskel_")))
            m_decodeError = outcome;

        await(service().init());
        // Comparing the whole list also proves that the pass set exactly one timer.
        QCOMPARE(m_timerDelays, QList<qint64>{delay});
        QCOMPARE(phase(), banner);
        QVERIFY(service().hasPendingPollTimer());
        QVERIFY(!service().isHalted());
        // None of these outcomes counts as a transient transport failure, even where the banner
        // says reconnecting, so the back-off does not grow.
        QCOMPARE(service().transientRetryCount(), 0);
        const OskelMailboxSyncResult last = service().lastSyncResult();
        if (outcome == QLatin1String("full")) {
            // The automatic page budget is four pages.
            QCOMPARE(m_fetches, 4);
            QVERIFY(last.completed);
            QCOMPARE(last.envelopesSeen, 200);
        } else if (outcome == QLatin1String("deadline")) {
            QCOMPARE(m_fetches, 1);
            QVERIFY(last.deadlineReached);
            QVERIFY(!last.completed);
            QCOMPARE(m_acks.size(), 1);
        } else if (outcome == QLatin1String("partial")) {
            QCOMPARE(toString(last.failureKind), QStringLiteral("partialPage"));
            // The well-formed envelopes are acknowledged all the same.
            QCOMPARE(m_acks, (QList<QStringList>{{"e0", "e1", "e2"}}));
        } else if (outcome != QLatin1String("empty") && outcome != QLatin1String("ackFailed")) {
            // Without an engine nothing of the page is acknowledged.
            QVERIFY(m_acks.isEmpty());
            QVERIFY(!last.completed);
        }
        // The timer starts the next pass.
        QVERIFY(fireTimer());
        // The second pass repeats the first: four more fetches for full pages, one more for the
        // other outcomes.
        QCOMPARE(m_fetches, outcome == QLatin1String("full") ? 8 : 2);
    }

    void backOffAndTheNinthFailure()
    {
        // With the unit at 1.0 the jitter is at its largest, so the cap is tested after stretching
        // as well as before: the seventh delay would be 120 s times 1.2, or 144 s, and stays at
        // 120 s.
        m_fetch = [] { return transient(); };
        m_unit = 1.0;
        // The pass inside init is the first failure; the seven timers that follow bring the count
        // to eight.
        await(service().init());
        QCOMPARE(phase(), ConversationConnectionPhase::reconnecting);
        for (int i = 0; i < 7; ++i)
            QVERIFY(fireTimer());
        // 2, 4, 8, 16, 32, 64, 120, 120 s, each stretched by the random
        // unit's 20 % but never above 120 s.
        QCOMPARE(m_timerDelays, (QList<qint64>{2400, 4800, 9600, 19200, 38400, 76800, 120000, 120000}));
        QCOMPARE(phase(), ConversationConnectionPhase::reconnecting);
        QCOMPARE(service().transientRetryCount(), 8);
        QVERIFY(!service().isInterrupted());
        // The ninth failure in a row interrupts polling and schedules nothing.
        QVERIFY(fireTimer());
        QVERIFY(service().isInterrupted());
        QVERIFY(!service().isHalted());
        QVERIFY(!service().hasPendingPollTimer());
        // No timer is left to fire, and the list of delays below stays at eight entries, so
        // polling cannot start again by itself.
        QVERIFY(m_timers.isEmpty());
        QCOMPARE(m_timerDelays.size(), 8);
        QCOMPARE(phase(), ConversationConnectionPhase::interrupted);
        QCOMPARE(m_fetches, 9);
        // Coming back to the foreground shows it again and polls nothing.
        service().pause();
        service().resume();
        QCOMPARE(phase(), ConversationConnectionPhase::interrupted);
        // Lets the event loop turn, so that a poll started by mistake would show up in the count
        // below.
        QTest::qWait(10);
        QCOMPARE(m_fetches, 9);
        // The user's refresh clears it and polls at once.
        m_fetch = [] { return OskelMailboxFetch{kMailbox, {}, 0}; };
        // Unlike resume, the user's refresh lifts the interruption. The clean pass it runs also
        // sets the retry count to 0 and brings back the normal 2 s interval.
        await(service().refreshForUser());
        QVERIFY(!service().isInterrupted());
        QCOMPARE(m_fetches, 10);
        QCOMPARE(service().transientRetryCount(), 0);
        QCOMPARE(phase(), ConversationConnectionPhase::connected);
        QCOMPARE(m_timerDelays.last(), qint64(2000));
    }

    // The jitter's draw: the back-off delay without retry-after, with the
    // random unit at its ends and outside them.
    void backOffDelay_data()
    {
        QTest::addColumn<int>("retries");
        QTest::addColumn<qint64>("retryAfter"); // -1: none
        QTest::addColumn<double>("unit");
        QTest::addColumn<qint64>("delay");
        QTest::newRow("first, no jitter") << 0 << qint64(-1) << 0.0 << qint64(2000);
        QTest::newRow("first, half") << 0 << qint64(-1) << 0.5 << qint64(2200);
        // A unit that is not a number counts as 0, leaving the plain third delay of 8 s.
        QTest::newRow("third, unit not a number") << 2 << qint64(-1) << std::nan("") << qint64(8000);
        // Clamped to 1, the unit gives 4000 times 1.2, or 4800 ms; unclamped, 7 would give 9600
        // ms.
        QTest::newRow("unit above 1 clamped") << 1 << qint64(-1) << 7.0 << qint64(4800);
        QTest::newRow("unit below 0 clamped") << 1 << qint64(-1) << -3.0 << qint64(4000);
        // The base is 2000 times 2 to the fifth, or 64000 ms, and the stretch is 1 + 0.2 × 0.99 =
        // 1.198, which makes 76672 ms.
        QTest::newRow("sixth stretched") << 5 << qint64(-1) << 0.99 << qint64(76672);
        QTest::newRow("capped") << 6 << qint64(-1) << 1.0 << qint64(120000);
        // The doubling must stay within the cap for a large count too, not just for the few
        // retries that automatic polling reaches.
        QTest::newRow("many retries") << 40 << qint64(-1) << 0.0 << qint64(120000);
        // The longer of the back-off and the retry-after wins: 5000 over 2000 here, and 16000 over
        // 1000 in the next row.
        QTest::newRow("retry-after longer") << 0 << qint64(5000) << 0.0 << qint64(5000);
        QTest::newRow("retry-after shorter") << 3 << qint64(1000) << 0.0 << qint64(16000);
        QTest::newRow("retry-after 300 s") << 0 << qint64(300000) << 0.5 << qint64(120000);
        // Jitter applies to a retry-after as well: 2001 beats 2000, and 2001 times 1.1 is 2201.1,
        // which becomes 2201 ms.
        QTest::newRow("rounded half up") << 0 << qint64(2001) << 0.5 << qint64(2201);
    }
    void backOffDelay()
    {
        QFETCH(int, retries);
        QFETCH(qint64, retryAfter);
        QFETCH(double, unit);
        QFETCH(qint64, delay);
        // The column type has no empty value, so the table's -1 is turned into an absent
        // retry-after here.
        const std::optional<qint64> after = retryAfter < 0 ? std::nullopt : std::optional<qint64>(retryAfter);
        QCOMPARE(OskelMailboxSyncService::transientDelayMs(retries, after, unit), delay);
    }

    // The relay's retry-after reaches the timer (capped at 120 s), and a
    // clean pass resets the count.
    void retryAfterAndReset()
    {
        m_fetch = [] { return transient(300000); };
        await(service().init());
        QCOMPARE(m_timerDelays, QList<qint64>{120000});
        m_fetch = [] { return transient(); };
        QVERIFY(fireTimer());
        // A long retry-after does not disturb the doubling: this is the second failure in a row,
        // so it waits 4 s.
        QCOMPARE(m_timerDelays.last(), qint64(4000));
        QCOMPARE(service().transientRetryCount(), 2);
        // A clean pass resets the count: the next failure waits 2 s again.
        m_fetch = [] { return OskelMailboxFetch{kMailbox, {}, 0}; };
        QVERIFY(fireTimer());
        QCOMPARE(service().transientRetryCount(), 0);
        QCOMPARE(phase(), ConversationConnectionPhase::connected);
        m_fetch = [] { return transient(); };
        QVERIFY(fireTimer());
        QCOMPARE(m_timerDelays.last(), qint64(2000));
        QCOMPARE(phase(), ConversationConnectionPhase::reconnecting);
    }

    void haltsAndResumes_data()
    {
        QTest::addColumn<int>("failure");
        QTest::newRow("enrollment rejected") << 0;
        QTest::newRow("permanent") << 1;
        QTest::newRow("unexpected") << 2;
    }
    void haltsAndResumes()
    {
        QFETCH(int, failure);
        // The return type is spelled out because the body only throws and would otherwise be
        // deduced as void.
        m_fetch = [failure]() -> OskelMailboxFetch {
            if (failure == 0)
                throw RelayEnrollmentRejected();
            if (failure == 1)
                throw OskelMailboxPermanentFailure();
            throw StateError(QStringLiteral("boom"));
        };
        // An unexpected failure reaches whoever called the pass directly.
        if (failure == 2)
            QCOMPARE(TestSupport::failureOf(service().syncOnce(m_now.addMillis(20000), 1)),
                     QStringLiteral("Bad state: boom"));
        // The automatic pass does not pass the exception on to its caller, even the unexpected
        // one; it halts the service instead.
        await(service().init());
        QVERIFY(service().isHalted());
        // A halt differs from back-off in that the very first failure of this kind leaves no timer
        // behind.
        QVERIFY(m_timerDelays.isEmpty());
        QVERIFY(!service().hasPendingPollTimer());
        QCOMPARE(phase(), ConversationConnectionPhase::needsAttention);
        // Remembered instead of written as a number, because the unexpected row has already
        // fetched once through syncOnce.
        const int fetches = m_fetches;
        // Coming back to the foreground shows it again and polls nothing.
        service().pause();
        QCOMPARE(phase(), ConversationConnectionPhase::inactive);
        service().resume();
        QCOMPARE(phase(), ConversationConnectionPhase::needsAttention);
        // An ordinary poll request respects the halt; it takes refreshForUser below to clear it.
        await(service().pollNow());
        QTest::qWait(10);
        QCOMPARE(m_fetches, fetches);
        // The user's refresh clears the halt and polls at once.
        m_fetch = [] { return OskelMailboxFetch{kMailbox, {}, 0}; };
        await(service().refreshForUser());
        QVERIFY(!service().isHalted());
        QCOMPARE(m_fetches, fetches + 1);
        QCOMPARE(phase(), ConversationConnectionPhase::connected);
        // The list holds this single delay because no halted pass ever scheduled anything.
        QCOMPARE(m_timerDelays, QList<qint64>{2000});
    }

    // A timer cancelled by pause fires into nothing; resume polls at once.
    void pauseCancelsTheTimer()
    {
        await(service().init());
        QCOMPARE(m_fetches, 1);
        service().pause();
        QVERIFY(!service().hasPendingPollTimer());
        QCOMPARE(phase(), ConversationConnectionPhase::inactive);
        // Completes the old timer by hand after the pause, as a real timer might that was already
        // due. The service must recognise it as stale and start no pass.
        m_timers.takeLast().complete();
        QTest::qWait(10);
        QCOMPARE(m_fetches, 1);
        service().resume();
        // Waits for the next timer as well as for the fetch, because the fetch is counted before
        // the pass has finished; the banner is settled only after that.
        QVERIFY(QTest::qWaitFor([&] { return m_fetches == 2 && service().hasPendingPollTimer(); }));
        QCOMPARE(phase(), ConversationConnectionPhase::connected);
    }

    void suspensionPausesPolling()
    {
        await(service().init());
        // Suspension blocks direct passes too: the syncOnce below returns a result with no pages,
        // and the fetch count stays at the one from init.
        await(service().suspendAndDrain());
        QVERIFY(!service().isAutomaticPollingActive());
        QVERIFY(!service().hasPendingPollTimer());
        const OskelMailboxSyncResult none = await(service().syncOnce(m_now.addMillis(20000), 4));
        QCOMPARE(none.pagesPolled, 0);
        QCOMPARE(m_fetches, 1);
        // After a chat deletion that found polling paused, it stays paused.
        service().releaseSyncSuspension(false);
        QVERIFY(!service().isAutomaticPollingActive());
        // Passing true is what starts polling again; passing false above ended the suspension
        // without doing so.
        service().releaseSyncSuspension(true);
        QVERIFY(service().isAutomaticPollingActive());
        QVERIFY(QTest::qWaitFor([&] { return m_fetches == 2; }));
        // Stopped: nothing polls until the next init.
        await(service().stopAndDrain());
        QVERIFY(!service().isInitialized());
        await(service().pollNow());
        QCOMPARE(m_fetches, 2);
        // The last result reads as empty after the stop, although a page was polled before it.
        QCOMPARE(service().lastSyncResult().pagesPolled, 0);
    }

    // A suspension during a pass ends it after the page under way, and
    // nothing is scheduled.
    void suspensionEndsThePassBetweenPages()
    {
        await(service().init());
        QCOMPARE(m_fetches, 1);
        int page = 0;
        // Holds the drain outside the fetch that starts it. Awaiting it inside the fetch would
        // deadlock, because the drain waits for the pass and the pass waits for the fetch.
        std::optional<QCoro::Task<void>> drain;
        m_fetch = [&] {
            // Starts the drain once; a second fetch, should one wrongly happen, would just be
            // counted. The task begins to run as soon as it is called, so the suspension is in
            // place before the page is returned.
            if (!drain)
                drain.emplace(service().suspendAndDrain());
            return pageOf(50, QStringLiteral("p%1-").arg(page++));
        };
        m_timers.takeLast().complete();
        // The fetch count alone would be reached too early, while the page is still being
        // processed; the result that is not completed shows that the pass has ended.
        QVERIFY(QTest::qWaitFor([&] { return m_fetches == 2 && !service().lastSyncResult().completed; }));
        await(std::move(*drain));
        QCOMPARE(m_fetches, 2);
        // The page was full and the budget allowed more, so the suspension is what kept the pass
        // from fetching a second page.
        QCOMPARE(service().lastSyncResult().pagesPolled, 1);
        QCOMPARE(m_acks.size(), 1); // the page under way was finished
        QVERIFY(!service().hasPendingPollTimer());
        QVERIFY(m_timers.isEmpty());
        QVERIFY(service().isSuspended());
    }

    // Budget: 0 pages polls one, 20 at most eight; a failure ends the pass.
    void pageBudget_data()
    {
        QTest::addColumn<int>("maximumPages");
        QTest::addColumn<int>("polled");
        QTest::newRow("none asked") << 0 << 1;
        QTest::newRow("two") << 2 << 2;
        QTest::newRow("twenty") << 20 << 8;
    }
    void pageBudget()
    {
        QFETCH(int, maximumPages);
        QFETCH(int, polled);
        int page = 0;
        // Every page is full, so the mailbox never looks drained and the page budget alone ends
        // the pass.
        m_fetch = [&page] { return pageOf(50, QStringLiteral("p%1-").arg(page++)); };
        OskelMailboxSyncResult result = await(service().syncOnce(m_now.addMillis(20000), maximumPages));
        QCOMPARE(result.pagesPolled, polled);
        QCOMPARE(result.envelopesSeen, polled * 50);
        // Using up the budget counts as a completed pass, unlike reaching the deadline.
        QVERIFY(result.completed);
        QVERIFY(!result.deadlineReached);
        QCOMPARE(m_acks.size(), polled);
        m_fetch = [] { return transient(); };
        result = await(service().syncOnce(m_now.addMillis(20000), maximumPages));
        QCOMPARE(toString(result.failureKind), QStringLiteral("transientTransport"));
        // The page whose fetch failed is counted as polled, and no further page is tried even when
        // the budget allows it.
        QCOMPARE(result.pagesPolled, 1);
        QVERIFY(!result.completed);
    }

    // Past the deadline no page is fetched.
    void deadlineStopsThePass()
    {
        // The deadline lies 1 ms before the service's clock, so the check has to come before the
        // first fetch.
        const OskelMailboxSyncResult result = await(service().syncOnce(m_now.addMillis(-1), 4));
        QVERIFY(result.deadlineReached);
        QVERIFY(!result.completed);
        QCOMPARE(result.pagesPolled, 0);
        QCOMPARE(m_fetches, 0);
    }

    // Callers that arrive during a pass share it.
    void singleFlight()
    {
        // Holds the fetch open so that both callers are certain to overlap. The lambda captures a
        // copy, and completing this one releases the fetch waiting on that copy.
        Completer<void> release;
        auto slowFetch = [this, release](QString, int) -> QCoro::Task<OskelMailboxFetch> {
            ++m_fetches;
            co_await release.future();
            co_return pageOf(1);
        };
        // Installed again with a fetch that waits.
        {
            auto slow = std::make_shared<ScriptedMailboxRelay>();
            slow->onFetch = slowFetch;
            slow->onAcknowledge = [this](QString, QStringList ids) -> QCoro::Task<bool> {
                m_acks.append(ids);
                co_return true;
            };
            service().setRelay(slow);
            service().setRegistration(std::make_shared<FixedMailboxRegistration>(kLocal, kMailbox));
            // Takes the service's own timing and replaces just the clock, because the deadlines
            // below are still computed from m_now.
            OskelMailboxSyncService::Timing t = OskelMailboxSyncService::Timing::system();
            t.now = [this] { return m_now; };
            service().setTiming(t);
            service().setDecoding(std::make_shared<ScriptedEnvelopeDecoding>(
                [](OskelInboundEnvelope, OskelAddress, QString) -> QCoro::Task<OskelDeliveryDecodeResult> {
                    co_return OskelDeliveryDecodeResult{std::nullopt, true};
                }));
        }
        QCoro::Task<OskelMailboxSyncResult> first = service().syncOnce(m_now.addMillis(20000), 1);
        // Called while the first pass waits in its fetch, so it must join that pass. Were a second
        // pass started, the fetch count and the acknowledgements would double.
        QCoro::Task<OskelMailboxSyncResult> second = service().syncOnce(m_now.addMillis(20000), 1);
        QVERIFY(QTest::qWaitFor([&] { return m_fetches == 1; }));
        release.complete();
        // Both tasks are awaited after the release; awaiting the first one earlier would hang,
        // since nothing else completes the fetch.
        const OskelMailboxSyncResult a = await(std::move(first));
        const OskelMailboxSyncResult b = await(std::move(second));
        QCOMPARE(m_fetches, 1);
        QCOMPARE(a.envelopesSeen, 1);
        QCOMPARE(b.envelopesSeen, 1);
        QCOMPARE(m_acks, (QList<QStringList>{{"e0"}}));
    }

    // The background catch-up opens nothing while a restore is under way,
    // and nothing is fetched without a registration.
    void backgroundCatchUpStopsEarly_data()
    {
        QTest::addColumn<bool>("restoring");
        QTest::newRow("restore under way") << true;
        QTest::newRow("not registered") << false;
    }
    void backgroundCatchUpStopsEarly()
    {
        QFETCH(bool, restoring);
        // The journal entry must be stored before the run, since its presence is what marks a
        // restore as under way. The other row leaves it out and reaches the registration check.
        if (restoring)
            m_secure->values.insert(QString::fromLatin1(OskelBackgroundCatchUp::kRestoreJournalKey), QStringLiteral("x"));
        const OskelBackgroundCatchUpResult result =
            await(ctx().oskelBackgroundCatchUp().run(Timestamp::now().addMillis(45000), 4));
        QVERIFY(!result.completed);
        QVERIFY(!result.recovered);
        QCOMPARE(result.pagesPolled, 0);
        QCOMPARE(m_fetches, 0);
        // No start event is recorded, so the catch-up gave up before it reported a relay sync, not
        // merely before it fetched.
        QCOMPARE(ctx().notificationHealth().count(NotificationHealthEvent::relaySyncStarted), 0);
    }
};

// Runs on a QCoreApplication, which provides the event loop that waiting and coroutines need
// without a GUI. The moc include below is required because the Q_OBJECT class is defined in a
// source file.
QTEST_GUILESS_MAIN(TstOskelMailboxSync)
#include "tst_oskel_mailbox_sync.moc"
