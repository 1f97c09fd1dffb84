/*
 * Runs the mailbox sync service over an OskelRelayClient whose requests go to a loopback server,
 * and checks how the first poll's answer steers what follows. Each data row supplies that first
 * answer. The test binds the client to the service, lets init() make the first fetch, then fires
 * the recorded timer by hand to drive the second. Fetch count, retry count, timer delays and
 * connection phase together show which way the service went.
 */
#include "core/async/completer.h"
#include "core/chat/conversation_connection_state.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "core/oskel/oskel_relay_client.h"
#include "core/relay/oskel_http_client.h"
#include "core/relay/oskel_http_transport.h"
#include "main/app_context.h"
#include "core/oskel/trust_test_support.h"
#include "support/loopback_http_server.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/message_store.h"
#include "support/mailbox_sync_fixture.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

namespace {

const OskelAddress kLocal{QStringLiteral("me"), 1};
const QString kMailbox = QStringLiteral("mbx-me-1");
const QByteArray kEmptyPage = "{\"ok\":true,\"mailboxId\":\"mbx-me-1\",\"envelopes\":[]}";

} // namespace

// Automatic polling against the relay client and a loopback relay: answers
// that may come out right when asked again back off and poll on; only a
// refused device halts polling.
class TstOskelRelayClientPolling : public QObject, MailboxSyncFixture
{
    Q_OBJECT

    void install(OskelRelayClient &relay)
    {
        useMailbox(kLocal, kMailbox);
        service().setRelay(std::make_shared<OskelRelayClientMailbox>(&relay));
    }
private slots:
    void init() { setUpMailboxSync(); }
    void cleanup() { tearDownMailboxSync(); }

    void firstAnswer_data()
    {
        QTest::addColumn<QByteArray>("reply"); // empty: the answer is lost
        QTest::addColumn<bool>("halts");
        // Shares status 401 with the "device refused" row and differs only in the error text, so
        // the pair proves that the status alone does not decide whether polling halts.
        QTest::newRow("reused proof refused")
            << LoopbackHttpServer::response(401, "{\"error\":\"proof_replayed\"}") << false;
        QTest::newRow("garbage page") << LoopbackHttpServer::response(200, "<html>busy</html>") << false;
        // Well-formed JSON with ok set to true, but without the envelopes array that kEmptyPage
        // carries.
        QTest::newRow("page of the wrong shape")
            << LoopbackHttpServer::response(200, "{\"ok\":true,\"mailboxId\":\"mbx-me-1\"}") << false;
        QTest::newRow("answer lost") << QByteArray() << false;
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
            // The increment comes first, so every mailbox request is counted, even when reply is
            // empty. In that row the first request is also given the empty page, and the drop set
            // up below keeps it from the client.
            return ++fetches == 1 && !reply.isEmpty() ? reply : LoopbackHttpServer::response(200, kEmptyPage);
        });
        // Has to be armed before init(), which sends the first request.
        if (reply.isEmpty())
            server.dropNext(1, true);
        OskelRelayClient relay(
            QUrl(QStringLiteral("https://relay.invalid/")),
            [&server](OskelHttpClient &client, QString method, QUrl uri) {
                // Keeps the path and query the client built, still percent-encoded, and swaps only
                // the host, so the handler's target check sees the client's own request.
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
        // The list accumulates: the first 2000 is the back-off step, the second is the wait set
        // after the successful pass.
        QCOMPARE(m_timerDelays, (QList<qint64>{2000, 2000}));
    }
};

QTEST_GUILESS_MAIN(TstOskelRelayClientPolling)
#include "tst_oskel_relay_client_polling.moc"
