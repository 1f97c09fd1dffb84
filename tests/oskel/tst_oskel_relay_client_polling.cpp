/*
 * Drives the mailbox sync service through the real relay client against a loopback HTTP server,
 * with the timer, clock and random input replaced by controlled ones. firstAnswer() gives each
 * data row's reply to the first fetch and checks whether the service halts or arms its timer
 * again; fireTimer() then stands in for elapsed time and lets the second pass meet an empty page.
 * The service belongs to the shared test context, so init() prepares that context and cleanup()
 * must stop the service before the next row starts.
 */
#include "core/async/completer.h"
#include "core/chat/conversation_connection_state.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "core/oskel/oskel_relay_client.h"
#include "core/relay/oskel_http_client.h"
#include "core/relay/oskel_http_transport.h"
#include "main/app_context.h"
#include "oskel/trust_test_support.h"
#include "relay/loopback_http_server.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/message_store.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

namespace {

AppContext &ctx()
{
    return TestSupport::context();
}

const OskelAddress kLocal{QStringLiteral("me"), 1};
const QString kMailbox = QStringLiteral("mbx-me-1");
const QByteArray kEmptyPage = "{\"ok\":true,\"mailboxId\":\"mbx-me-1\",\"envelopes\":[]}";

} // namespace

// Automatic polling against the relay client and a loopback relay: answers
// that may come out right when asked again back off and poll on; only a
// refused device halts polling.
class TstOskelRelayClientPolling : public QObject
{
    Q_OBJECT

    std::shared_ptr<MemoryPreferencesStore> m_prefs;
    std::shared_ptr<MemorySecureStore> m_secure;
    QList<qint64> m_timerDelays;
    // One entry for each wait the service has begun, the newest last. fireTimer() takes from the
    // end; what is left is completed in cleanup().
    QList<Completer<void>> m_timers;

    OskelMailboxSyncService &service() { return ctx().oskelMailboxSyncService(); }
    ConversationConnectionPhase phase() { return ctx().conversationConnectionState().phase().value(); }

    // The collaborators hold the relay by reference, so it must live as long as the service may
    // still fetch.
    void install(OskelRelayClient &relay)
    {
        OskelMailboxSyncService::Collaborators c;
        c.ensureReady = []() -> QCoro::Task<bool> { co_return true; };
        c.localAddress = [] { return std::optional<OskelAddress>(kLocal); };
        c.mailboxId = [] { return kMailbox; };
        c.randomUnit = [] { return 0.0; };
        c.now = [] { return Timestamp::fromMillis(Q_INT64_C(1700000000000), true); };
        // The completer is listed before the coroutine suspends, and completing the listed copy
        // resumes this wait. No real time passes: a delay of 2000 only shows up in m_timerDelays.
        c.timer = [this](qint64 ms) -> QCoro::Task<void> {
            m_timerDelays.append(ms);
            Completer<void> fire;
            m_timers.append(fire);
            co_await fire.future();
        };
        c.fetchMailbox = [&relay](QString mailbox, int limit) { return relay.fetchMailbox(std::move(mailbox), limit); };
        c.ackMailbox = [&relay](QString mailbox, QStringList ids) { return relay.ackMailbox(std::move(mailbox), std::move(ids)); };
        service().setCollaborators(c);
    }
    // Fires the pending timer and waits until the pass it starts has ended.
    [[nodiscard]] bool fireTimer()
    {
        if (m_timers.isEmpty())
            return false;
        m_timers.takeLast().complete();
        // Taken after the pending entry is removed, so one newly armed timer is enough to pass it:
        // with a single timer waiting this is 0, and the next wait makes the size 1.
        const qsizetype pending = m_timers.size();
        return QTest::qWaitFor([&] {
            return m_timers.size() > pending || service().isHalted() || service().isInterrupted();
        });
    }

private slots:
    void init()
    {
        m_prefs = MemoryPreferencesStore::install();
        m_secure = MemorySecureStore::install();
        TestSupport::resetContext();
        await(ctx().chatStore().init());
        await(ctx().chatUnreadStore().init());
        await(ctx().messageStore().init());
        m_timerDelays.clear();
        m_timers.clear();
    }
    void cleanup()
    {
        // Pausing has to come first: the completions below resume waiting coroutines, and a new
        // pass would fetch through a relay that went out of scope with the test body.
        service().pause();
        for (Completer<void> &timer : m_timers)
            timer.complete();
        m_timers.clear();
        TestSupport::resetContext();
        TestSupport::uninstallSecureStore();
        TestSupport::uninstallPreferences();
    }

    void firstAnswer_data()
    {
        QTest::addColumn<QByteArray>("reply"); // empty: the answer is lost
        QTest::addColumn<bool>("halts");
        QTest::newRow("reused proof refused")
            << LoopbackHttpServer::response(401, "{\"error\":\"proof_replayed\"}") << false;
        QTest::newRow("garbage page") << LoopbackHttpServer::response(200, "<html>busy</html>") << false;
        QTest::newRow("page of the wrong shape")
            << LoopbackHttpServer::response(200, "{\"ok\":true,\"mailboxId\":\"mbx-me-1\"}") << false;
        QTest::newRow("answer lost") << QByteArray() << false;
        // Status 401 like the replayed proof above; only the error text in the body differs, so
        // the status alone cannot decide between backing off and halting.
        QTest::newRow("device refused") << LoopbackHttpServer::response(401, "{\"error\":\"session\"}") << true;
    }
    void firstAnswer()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, halts);
        int fetches = 0;
        LoopbackHttpServer server([&](const LoopbackHttpServer::Request &request, bool &) {
            if (!request.target.startsWith("/v1/mailboxes/mbx-me-1?"))
                return LoopbackHttpServer::response(404, {});
            // The count goes up for each mailbox request before the reply is chosen, also when the
            // reply is empty and the server drops the answer.
            return ++fetches == 1 && !reply.isEmpty() ? reply : LoopbackHttpServer::response(200, kEmptyPage);
        });
        if (reply.isEmpty())
            server.dropNext(1, true);
        OskelRelayClient relay(
            QUrl(QStringLiteral("https://relay.invalid/")),
            [&server](OskelHttpClient &client, QString method, QUrl uri) {
                // The client is given an invalid host; path and query are moved, still
                // percent-encoded, to the loopback server's address.
                return OskelHttpTransport::openWithoutRedirects(
                    client, method, server.url(uri.path(QUrl::FullyEncoded) + QLatin1Char('?') + uri.query(QUrl::FullyEncoded)));
            },
            [](const QUrl &) { return std::make_unique<OskelHttpClient>(); },
            [] { return Timestamp::fromMillis(Q_INT64_C(1700000000000), true); });
        install(relay);

        await(service().init());
        QCOMPARE(fetches, 1);
        if (halts) {
            QVERIFY(service().isHalted());
            QVERIFY(!service().hasPendingPollTimer());
            QCOMPARE(phase(), ConversationConnectionPhase::needsAttention);
            return;
        }
        // Polling goes on after the first back-off step.
        QVERIFY(!service().isHalted());
        QVERIFY(!service().isInterrupted());
        QCOMPARE(service().transientRetryCount(), 1);
        QCOMPARE(m_timerDelays, QList<qint64>{2000});
        QCOMPARE(phase(), ConversationConnectionPhase::reconnecting);
        // The next pass reads the mailbox and all is well again.
        QVERIFY(fireTimer());
        QCOMPARE(fetches, 2);
        QCOMPARE(service().transientRetryCount(), 0);
        QCOMPARE(phase(), ConversationConnectionPhase::connected);
        // The delay after a good pass is also 2000, so it is the retry count, back from 1 to 0,
        // that shows the back-off was cleared.
        QCOMPARE(m_timerDelays, (QList<qint64>{2000, 2000}));
    }
};

QTEST_GUILESS_MAIN(TstOskelRelayClientPolling)
#include "tst_oskel_relay_client_polling.moc"
