/*
 * Tests the relay client against a real HTTP server on the loopback interface. A test scripts the
 * server's answer or a failure to open, calls a client operation, then checks the outcome and
 * usually the requests the server recorded. The client gets its request opener, its HTTP client
 * factory and its clock as arguments, so the tests swap the opener to send relay addresses to the
 * loopback server. Failures come back in two ways: the mailbox fetch throws, while the other
 * operations return a result holding a failure category, apart from a few group answers that throw
 * too. Openers hold the server by reference, so a server must outlive the client that uses it.
 */
#include "core/oskel/oskel_relay_client.h"
#include "core/relay/oskel_http_client.h"
#include "core/relay/oskel_http_transport.h"
#include "core/relay/relay_auth_errors.h"
#include "support/loopback_http_server.h"
#include "support/relay_auth_fakes.h"
#include "support/fake_clock.h"
#include "support/test_support.h"

#include <QTest>

using TestSupport::await;

namespace {

// A relay client whose requests reach the loopback server at the same path
// and query.
OskelRelayClient clientFor(LoopbackHttpServer &server)
{
    // The relay address is under the reserved "invalid" domain, which does not resolve, so a
    // request that went round the opener would fail instead of reaching a real host. The clock is
    // a constant, which keeps the runs repeatable.
    return OskelRelayClient(
        QUrl(QStringLiteral("https://relay.invalid/")),
        [&server](OskelHttpClient &client, QString method, QUrl uri) {
            // The path must stay encoded. Decoding would turn the single segment "m%2F1" back into
            // "m/1", and the tests that compare recorded targets could no longer tell an encoded
            // id from two segments.
            QString target = uri.path(QUrl::FullyEncoded);
            if (uri.hasQuery())
                target += QLatin1Char('?') + uri.query(QUrl::FullyEncoded);
            // Redirects are not followed here, so a 302 comes back to the client as an answer with
            // its own status, which the redirect rows below depend on.
            return OskelHttpTransport::openWithoutRedirects(client, method, server.url(target));
        },
        [](const QUrl &) { return std::make_unique<OskelHttpClient>(); },
        [] { return Timestamp::fromMillis(1700000000000, true); });
}

// Gives a handler that answers each request alike. It captures by value because the server calls
// it long after the arguments are gone, and it ignores the keep-open flag, which only the tests
// without an answer set.
LoopbackHttpServer::Reply fixed(int status, QByteArray body, QByteArray headers = {})
{
    return [=](const LoopbackHttpServer::Request &, bool &) { return LoopbackHttpServer::response(status, body, headers); };
}

// A device directory that names u1, so it is a good answer only to a question about u1. Tests that
// ask for someone else, or for another kind of object, get a failure from it although the status
// is 200.
const QByteArray kDevices = "{\"ok\":true,\"userId\":\"u1\",\"devices\":[]}";
const QByteArray kReusedProof = "{\"error\":\"proof_replayed\"}";

// The authentication service over fakes, with a random source that never
// repeats itself: the headers of every request come from it.
struct SignedRequests
{
    // Members are initialised in the order they are declared, and the later ones take references
    // to the earlier ones: the log comes before the fakes that write to it, the key before the
    // API, and the service last. Keep that order when adding a member.
    RelayAuthLog log;
    FakeRelayAuthKey key{log};
    FakeIdentityProof proof{log};
    FakeIdentitySource identity;
    MemoryCredentialStore store{log};
    FakeRelayAuthApi api{log, key};
    int draws = 0;
    // Each draw is filled with the value of a counter, so the first is all 0x01 bytes and the
    // second all 0x02; values repeat only after 256 draws. The lambda holds this, so the struct
    // has to stay where it was built.
    RelayAuthService service{key, store, api, identity, proof, [this](qsizetype count) {
                                 return QByteArray(count, char(++draws));
                             }};
};

// Opens at the loopback server what the relay client asks of the relay, and
// signs it for the relay address as the relay transport does.
QCoro::Task<std::shared_ptr<OskelHttpRequest>> openSigned(LoopbackHttpServer *server, RelayAuthService *auth,
                                                          OskelHttpClient *client, QString method, QUrl uri)
{
    // The server, service and client come in as pointers and are used after suspension points, so
    // they must stay alive until the task has finished.
    QString target = uri.path(QUrl::FullyEncoded);
    if (uri.hasQuery())
        target += QLatin1Char('?') + uri.query(QUrl::FullyEncoded);
    auto request = co_await OskelHttpTransport::openWithoutRedirects(*client, method, server->url(target));
    // Signing uses the relay address, not the loopback address the request was opened at. It needs
    // the opened request, so it cannot come before the line above, and the request is handed on
    // only once signing is done.
    co_await auth->authorizeRequest(request, method, uri);
    co_return request;
}

// These strings select the branch in failureOf, and its last operation is the fall-through. A name
// added here without a branch there would quietly test fetchIceServers again. The mailbox fetch is
// absent because it throws its failures instead of returning a result.
const QStringList kOperations{
    QStringLiteral("registerDevice"),    QStringLiteral("uploadPreKeys"),         QStringLiteral("fetchDevices"),
    QStringLiteral("fetchPreKeyBundle"), QStringLiteral("sendMessages"),          QStringLiteral("fetchGroupDevices"),
    QStringLiteral("ensureGroup"),       QStringLiteral("joinGroup"),             QStringLiteral("createGroupInvitation"),
    QStringLiteral("ackMailbox"),        QStringLiteral("fetchIceServers"),
};

// Drops the value type, so that operations with different results can share one return type in
// failureOf. The failure is read only when the result holds no value.
template<typename T>
std::optional<OskelRelayFailure> failureIn(const OskelRelayResult<T> &result)
{
    return result ? std::nullopt : std::optional<OskelRelayFailure>(result.failure());
}

// The failure of one operation asked with ids it can send; none when it
// gave a value.
QCoro::Task<std::optional<OskelRelayFailure>> failureOf(OskelRelayClient *client, QString operation)
{
    // The ids must be ones the client accepts. It refuses some, such as "..", without sending
    // anything, and the table test below expects one request at the server.
    const QString user = QStringLiteral("u1");
    const QString group = QStringLiteral("g1");
    if (operation == QLatin1String("registerDevice"))
        co_return failureIn(co_await client->registerDevice(std::nullopt, QString(), user));
    if (operation == QLatin1String("uploadPreKeys"))
        co_return failureIn(co_await client->uploadPreKeys(OskelPreKeyUpload{}));
    if (operation == QLatin1String("fetchDevices"))
        co_return failureIn(co_await client->fetchDevices(user));
    if (operation == QLatin1String("fetchPreKeyBundle"))
        co_return failureIn(co_await client->fetchPreKeyBundle(OskelAddress{user, 2}));
    if (operation == QLatin1String("sendMessages"))
        co_return failureIn(co_await client->sendMessages(QStringLiteral("c1"), {}, OskelAddress{user, 1}));
    if (operation == QLatin1String("fetchGroupDevices"))
        co_return failureIn(co_await client->fetchGroupDevices(group));
    if (operation == QLatin1String("ensureGroup"))
        co_return failureIn(co_await client->ensureGroup(user, group, QStringLiteral("Team")));
    if (operation == QLatin1String("joinGroup"))
        co_return failureIn(co_await client->joinGroup(group, std::nullopt, std::nullopt, user));
    if (operation == QLatin1String("createGroupInvitation"))
        co_return failureIn(co_await client->createGroupInvitation(group));
    // One envelope id is the least that works here: with an empty list the acknowledgement
    // succeeds without asking the relay, so there would be no failure to look at.
    if (operation == QLatin1String("ackMailbox"))
        co_return failureIn(co_await client->ackMailbox(QStringLiteral("m1"), {QStringLiteral("e1")}));
    // Reached for "fetchIceServers" and also for a name that matched no branch above.
    co_return failureIn(co_await client->fetchIceServers());
}

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for the
// slot of the same name without that ending. Each test builds its own servers and clients, so the
// tests share no state and can run alone.
class TestOskelRelayClient : public QObject
{
    Q_OBJECT

private slots:
    // Rows give the answer's status and body and the category expected from them. An empty
    // category stands for success.
    void sendSetsTheFailureCategory_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("category");
        // A 404 is split by its body: the JSON detail "Unknown device" means the recipient does
        // not exist, while the next row's 404 without that detail counts as an invalid recipient.
        QTest::newRow("unknown device") << 404 << QByteArray("{\"detail\":\"Unknown device\"}") << "recipient_not_found";
        QTest::newRow("404 without json") << 404 << QByteArray("nope") << "invalid_recipient";
        QTest::newRow("too large") << 413 << QByteArray() << "invalid_envelope";
        QTest::newRow("redirect") << 302 << QByteArray() << "unknown";
        QTest::newRow("forbidden") << 403 << QByteArray() << "unauthorized";
        QTest::newRow("proof refused") << 401 << QByteArray("{\"error\":\"proof\"}") << "unauthorized";
        // The relay saw this request before: its first answer was lost.
        QTest::newRow("reused proof refused") << 401 << kReusedProof << "network_error";
        // The body about a reused proof counts only together with a 401. With a 403 the status
        // decides, so the same bytes give "unauthorized" here and "network_error" in the row
        // above.
        QTest::newRow("reused proof, other status") << 403 << kReusedProof << "unauthorized";
        QTest::newRow("timeout status") << 408 << QByteArray() << "timeout";
        QTest::newRow("rate limited") << 429 << QByteArray() << "rate_limited";
        // Client errors without a category of their own end up as "invalid_envelope"; 418 below
        // stands for a status nobody planned for.
        QTest::newRow("other 4xx") << 422 << QByteArray() << "invalid_envelope";
        QTest::newRow("bad request") << 400 << QByteArray("{\"detail\":\"bad\"}") << "invalid_envelope";
        QTest::newRow("teapot") << 418 << QByteArray() << "invalid_envelope";
        QTest::newRow("server") << 503 << QByteArray() << "backend_error";
        // The status says success but the body is an array, so there is no answer to read, and
        // this counts as a fault of the relay.
        QTest::newRow("2xx not an object") << 200 << QByteArray("[]") << "backend_error";
        QTest::newRow("accepted") << 200 << QByteArray("{\"ok\":true,\"accepted\":[],\"rejected\":[]}") << "";
    }
    void sendSetsTheFailureCategory()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, category);
        LoopbackHttpServer server(fixed(status, body));
        OskelRelayClient client = clientFor(server);
        // The spaces around the message id are deliberate: the body compared below holds "c1",
        // which shows that the client trims the id before sending.
        const auto result = await(client.sendMessages(QStringLiteral(" c1 "), {}, OskelAddress{QStringLiteral("me"), 7}));
        QCOMPARE(result.ok(), category.isEmpty());
        // The category is read only on failure; success is turned into an empty string so that
        // both outcomes fit one comparison with the row.
        QCOMPARE(result ? QString() : relayFailureCategoryText(result.category()), category);
        // Exactly one request in every row, including 408, 429 and 503: the client reports such
        // failures and leaves another attempt to its caller.
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().first().target, QByteArray("/v1/messages/send"));
        // Compared byte for byte, so the order of the keys is fixed too, and an empty message list
        // is still sent as an empty array.
        QCOMPARE(server.requests().first().body,
                 QByteArray("{\"source\":{\"userId\":\"me\",\"deviceId\":7},\"messages\":[],\"clientMessageId\":\"c1\"}"));
        QCOMPARE(server.requests().first().header("content-type"), QByteArray("application/json; charset=utf-8"));
    }

    // Takes an address from a server that is gone by the time of the send, so that the connection
    // itself fails and no HTTP answer exists.
    void sendToAClosedPortIsANetworkError()
    {
        QByteArray target;
        {
            LoopbackHttpServer gone(fixed(200, "{}"));
            // The address has to be copied out before the block ends, as the server is destroyed
            // there.
            target = gone.url(QString()).toEncoded();
        }
        OskelRelayClient client(
            QUrl(QStringLiteral("https://relay.invalid/")),
            [target](OskelHttpClient &http, QString method, QUrl uri) {
                return OskelHttpTransport::openWithoutRedirects(http, method, QUrl(QString::fromLatin1(target) + uri.path()));
            },
            [](const QUrl &) { return std::make_unique<OskelHttpClient>(); }, [] { return Timestamp::nowUtc(); });
        const auto result = await(client.sendMessages(QString(), {}, OskelAddress{QStringLiteral("me"), 1}));
        QVERIFY(!result);
        QCOMPARE(relayFailureCategoryText(result.category()), QStringLiteral("network_error"));
    }

    void sendWithoutAnswerTimesOut()
    {
        FakeClock clock;
        // Keeps the connection open and sends no bytes, so the client sees silence. A connection
        // that closed without an answer would be reported as a network error instead of a
        // time-out.
        LoopbackHttpServer server([](const LoopbackHttpServer::Request &, bool &keepOpen) {
            keepOpen = true;
            return QByteArray();
        });
        OskelRelayClient client = clientFor(server);
        // A QCoro task starts running when it is called, so the request is already on its way
        // while the test keeps the task and stays free to move the clock.
        auto sending = client.sendMessages(QString(), {}, OskelAddress{QStringLiteral("me"), 1});
        // The clock moves only after the request has arrived. This puts the wait after the
        // sending, and the whole response wait passes at once instead of in real time.
        QTRY_COMPARE(server.requests().size(), 1);
        clock.advance(OskelRelayClient::kResponseWaitMs);
        const auto result = await(std::move(sending));
        QVERIFY(!result);
        QCOMPARE(relayFailureCategoryText(result.category()), QStringLiteral("timeout"));
    }

    // An empty failure means a page was returned, and -1 in retryMs means that no delay was given,
    // which differs from a delay of 0.
    void mailboxFailuresAreMapped_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<qint64>("retryMs");
        QTest::newRow("429 seven") << 429 << QByteArray("Retry-After: 7\r\n") << QByteArray() << "transient" << qint64(7000);
        // A negative Retry-After becomes 0 and not "no delay": -5 seconds gives 0 ms here, whereas
        // the next row, without the header, gives none.
        QTest::newRow("429 negative") << 429 << QByteArray("Retry-After: -5\r\n") << QByteArray() << "transient" << qint64(0);
        QTest::newRow("429 bare") << 429 << QByteArray() << QByteArray() << "transient" << qint64(-1);
        QTest::newRow("503") << 503 << QByteArray() << QByteArray() << "transient" << qint64(-1);
        QTest::newRow("408") << 408 << QByteArray() << QByteArray() << "transient" << qint64(-1);
        QTest::newRow("404") << 404 << QByteArray() << QByteArray() << "permanent" << qint64(-1);
        QTest::newRow("401") << 401 << QByteArray() << QByteArray() << "rejected" << qint64(-1);
        QTest::newRow("401 proof refused") << 401 << QByteArray() << QByteArray("{\"error\":\"proof\"}") << "rejected"
                                           << qint64(-1);
        QTest::newRow("403") << 403 << QByteArray() << QByteArray() << "rejected" << qint64(-1);
        // A reused proof: the relay answered this request before and the
        // answer was lost; asking again with a new proof may succeed.
        QTest::newRow("401 reused proof") << 401 << QByteArray() << kReusedProof << "transient" << qint64(-1);
        QTest::newRow("403 reused proof") << 403 << QByteArray() << kReusedProof << "rejected" << qint64(-1);
        // The status settles this one. A body that cannot be decoded must not turn a 503 into some
        // other failure.
        QTest::newRow("503 not UTF-8") << 503 << QByteArray() << QByteArray("\xff\xfe") << "transient" << qint64(-1);
        // A 2xx body that is no page of this mailbox is a garbled answer.
        QTest::newRow("not an object") << 200 << QByteArray() << QByteArray("[]") << "transient" << qint64(-1);
        QTest::newRow("garbage") << 200 << QByteArray() << QByteArray("<html>busy</html>") << "transient" << qint64(-1);
        QTest::newRow("not UTF-8") << 200 << QByteArray() << QByteArray("{\"ok\":true,\"\xff\":1}") << "transient"
                                   << qint64(-1);
        QTest::newRow("truncated") << 200 << QByteArray() << QByteArray("{\"ok\":true,\"mailboxId\":\"m/1\",\"envel")
                                   << "transient" << qint64(-1);
        QTest::newRow("no envelopes") << 200 << QByteArray() << QByteArray("{\"ok\":true,\"mailboxId\":\"m/1\"}")
                                      << "transient" << qint64(-1);
        // Well formed, but the page names "other" while "m/1" was asked for, so its envelopes must
        // not be taken as this mailbox's.
        QTest::newRow("other mailbox") << 200 << QByteArray()
                                       << QByteArray("{\"ok\":true,\"mailboxId\":\"other\",\"envelopes\":[]}") << "transient"
                                       << qint64(-1);
        QTest::newRow("page") << 200 << QByteArray() << QByteArray("{\"ok\":true,\"mailboxId\":\"m/1\",\"envelopes\":[]}")
                              << "" << qint64(-1);
    }
    void mailboxFailuresAreMapped()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, headers);
        QFETCH(QByteArray, body);
        QFETCH(QString, failure);
        QFETCH(qint64, retryMs);
        LoopbackHttpServer server(fixed(status, body, headers));
        OskelRelayClient client = clientFor(server);
        // Both stay unset unless a catch block fills them: an empty string then means that the
        // fetch returned a page, and an empty delay compares as -1 below.
        QString seen;
        std::optional<qint64> delay;
        try {
            const OskelMailboxFetch page = await(client.fetchMailbox(QStringLiteral("m/1")));
            QCOMPARE(page.mailboxId, QStringLiteral("m/1"));
        } catch (const OskelMailboxTransientFailure &error) {
            seen = QStringLiteral("transient");
            delay = error.retryAfterMs;
        } catch (const OskelMailboxPermanentFailure &) {
            seen = QStringLiteral("permanent");
        } catch (const RelayEnrollmentRejected &) {
            seen = QStringLiteral("rejected");
        }
        QCOMPARE(seen, failure);
        QCOMPARE(delay.value_or(-1), retryMs);
        // The slash in "m/1" has to travel as %2F to stay within one path segment. The page limit
        // is part of the query, which is why clientFor passes the query on.
        QCOMPARE(server.requests().first().target, QByteArray("/v1/mailboxes/m%2F1?limit=50"));
    }

    // A session that cannot be refreshed now ("try again later") or a
    // request that times out is a transient mailbox failure, so polling backs
    // off instead of halting; a rejected device stays a rejection.
    void mailboxOpeningFailuresAreMapped_data()
    {
        // The first column is a tag that the opener below turns into an exception; the second is
        // the mailbox failure it must come out as.
        QTest::addColumn<QString>("thrown");
        QTest::addColumn<QString>("failure");
        QTest::newRow("authentication unavailable") << "unavailable" << "transient";
        QTest::newRow("timed out") << "timeout" << "transient";
        QTest::newRow("enrollment rejected") << "rejected" << "rejected";
        QTest::newRow("anything else") << "state" << "permanent";
    }
    void mailboxOpeningFailuresAreMapped()
    {
        QFETCH(QString, thrown);
        QFETCH(QString, failure);
        // No server is needed, since the opener fails before there is a request. This checks the
        // mapping of exceptions apart from the mapping of statuses.
        OskelRelayClient client(
            QUrl(QStringLiteral("https://relay.invalid/")),
            [thrown](OskelHttpClient &, QString, QUrl) -> QCoro::Task<std::shared_ptr<OskelHttpRequest>> {
                if (thrown == QLatin1String("unavailable"))
                    throw RelayAuthenticationUnavailable();
                if (thrown == QLatin1String("timeout"))
                    throw TimeoutError(QStringLiteral("opening"));
                if (thrown == QLatin1String("rejected"))
                    throw RelayEnrollmentRejected();
                throw StateError(QStringLiteral("broken"));
                // Not reached, but the co_return makes this lambda a coroutine. Without it the
                // exceptions would leave the call itself, not arrive through the awaited task as
                // they do from a real opener.
                co_return std::shared_ptr<OskelHttpRequest>();
            },
            [](const QUrl &) { return std::make_unique<OskelHttpClient>(); },
            [] { return Timestamp::fromMillis(1700000000000, true); });
        QString seen;
        try {
            await(client.fetchMailbox(QStringLiteral("m1")));
        } catch (const OskelMailboxTransientFailure &error) {
            seen = QStringLiteral("transient");
            // Only an answer can carry Retry-After, so a failure while opening has no delay to
            // offer.
            QVERIFY(!error.retryAfterMs);
        } catch (const OskelMailboxPermanentFailure &) {
            seen = QStringLiteral("permanent");
        } catch (const RelayEnrollmentRejected &) {
            seen = QStringLiteral("rejected");
        }
        QCOMPARE(seen, failure);
    }

    // The relay acted on a request but its answer never arrived (the
    // connection ended first). Nothing sends that request again: the next
    // attempt is a request of its own, with a new proof, which the relay
    // accepts. A relay that remembers proof ids refuses any copy of the first.
    void aLostAnswerIsAskedAgainWithAFreshProof_data()
    {
        // Each operation loses its answer in two ways, by an ordinary close and by a reset, and
        // both must be reported alike.
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("reset");
        QTest::newRow("mailbox, connection closed") << "mailbox" << false;
        QTest::newRow("mailbox, connection reset") << "mailbox" << true;
        QTest::newRow("send, connection closed") << "send" << false;
        QTest::newRow("send, connection reset") << "send" << true;
    }
    void aLostAnswerIsAskedAgainWithAFreshProof()
    {
        QFETCH(QString, operation);
        QFETCH(bool, reset);
        QSet<QByteArray> proofIds;
        // Accepts a proof id once. A missing id is answered like a repeated one, so an unsigned
        // request cannot pass unnoticed.
        LoopbackHttpServer server([&proofIds](const LoopbackHttpServer::Request &request, bool &) {
            const QByteArray proofId = request.header("X-Oskel-Auth-Proof-Id");
            if (proofId.isEmpty() || proofIds.contains(proofId))
                return LoopbackHttpServer::response(401, kReusedProof);
            proofIds.insert(proofId);
            if (request.target.startsWith("/v1/mailboxes/"))
                return LoopbackHttpServer::response(200, "{\"ok\":true,\"mailboxId\":\"m1\",\"envelopes\":[]}");
            return LoopbackHttpServer::response(200, "{\"ok\":true,\"accepted\":[],\"rejected\":[]}");
        });
        // Must be set before the first request. That request is still recorded, as the counts
        // below show, but the client gets no answer to it.
        server.dropNext(1, reset);
        // One service signs both attempts, so the session is shared and only the proof can change
        // between them. It is declared before the client because the opener refers to it.
        SignedRequests auth;
        OskelRelayClient client(
            QUrl(QStringLiteral("https://relay.oskel.test/")),
            [&server, &auth](OskelHttpClient &http, QString method, QUrl uri) {
                return openSigned(&server, &auth.service, &http, std::move(method), std::move(uri));
            },
            [](const QUrl &) { return std::make_unique<OskelHttpClient>(); },
            [] { return Timestamp::fromMillis(1700000000000, true); });
        const OskelAddress me{QStringLiteral("user-1"), 7};

        if (operation == QLatin1String("mailbox")) {
            QVERIFY_THROWS_EXCEPTION(OskelMailboxTransientFailure, await(client.fetchMailbox(QStringLiteral("m1"))));
            // Checked before the second call: a count of 2 here would mean that the client had
            // repeated the request by itself.
            QCOMPARE(server.requests().size(), 1);
            QCOMPARE(await(client.fetchMailbox(QStringLiteral("m1"))).mailboxId, QStringLiteral("m1"));
        } else {
            const auto lost = await(client.sendMessages(QStringLiteral("c1"), {}, me));
            QVERIFY(!lost);
            QCOMPARE(relayFailureCategoryText(lost.category()), QStringLiteral("network_error"));
            QCOMPARE(server.requests().size(), 1);
            // The message id is the same as in the lost attempt, so the two bodies are equal and
            // the requests differ only in their headers.
            QVERIFY(await(client.sendMessages(QStringLiteral("c1"), {}, me)));
        }
        QCOMPARE(server.requests().size(), 2);
        const LoopbackHttpServer::Request &first = server.requests().at(0);
        const LoopbackHttpServer::Request &second = server.requests().at(1);
        QCOMPARE(first.target, second.target);
        QCOMPARE(first.body, second.body);
        QVERIFY(first.header("X-Oskel-Auth-Proof-Id").startsWith("proof_"));
        // The id is 30 bytes long: the six of "proof_" and 24 more.
        QCOMPARE(second.header("X-Oskel-Auth-Proof-Id").size(), 30);
        QVERIFY(first.header("X-Oskel-Auth-Proof-Id") != second.header("X-Oskel-Auth-Proof-Id"));
        QVERIFY(first.header("X-Oskel-Auth-Proof") != second.header("X-Oskel-Auth-Proof"));
        // The authorization is unchanged, so the new proof did not come from starting a new
        // session.
        QCOMPARE(first.header("Authorization"), second.header("Authorization"));
    }

    // Tests both sides of the size limit: a body of exactly the cap is read, and one byte more is
    // refused.
    void mailboxBodyCap()
    {
        const QByteArray head = "{\"ok\":true,\"mailboxId\":\"m1\",\"envelopes\":[],\"pad\":\"";
        // The head is 50 bytes and the closing quote and brace are 2, so the padding is the cap
        // less 52 and the body comes to exactly the cap.
        QByteArray body = head + QByteArray(OskelRelayClient::kMailboxBodyCap - head.size() - 2, 'x') + "\"}";
        QCOMPARE(body.size(), OskelRelayClient::kMailboxBodyCap);
        {
            LoopbackHttpServer server(fixed(200, body));
            OskelRelayClient client = clientFor(server);
            QCOMPARE(await(client.fetchMailbox(QStringLiteral("m1"))).mailboxId, QStringLiteral("m1"));
        }
        // The extra byte goes inside the padding string, so the body is still valid JSON for the
        // right mailbox and its size alone can cause the failure.
        body.insert(head.size(), 'x');
        LoopbackHttpServer server(fixed(200, body));
        OskelRelayClient client = clientFor(server);
        // Too large is permanent, unlike a garbled page, which is transient.
        QVERIFY_THROWS_EXCEPTION(OskelMailboxPermanentFailure, await(client.fetchMailbox(QStringLiteral("m1"))));
    }

    void idsAreOnePathSegment()
    {
        // The answer is always u1's directory, so the first two calls below fail on the answer
        // although they were sent. What counts for them is the recorded target.
        LoopbackHttpServer server(fixed(200, kDevices));
        OskelRelayClient client = clientFor(server);
        // Ids that would leave their segment are encoded; "." and ".." are refused.
        QVERIFY(!await(client.fetchDevices(QStringLiteral("../admin?x=1"))));
        // The slash, question mark and equals sign are encoded, so the whole id stays one segment.
        // The two dots can remain, as the segment is then longer than "..".
        QCOMPARE(server.requests().last().target, QByteArray("/v1/devices/..%2Fadmin%3Fx%3D1"));
        QVERIFY(!await(client.fetchPreKeyBundle(OskelAddress{QStringLiteral("a/b"), 2})));
        QCOMPARE(server.requests().last().target, QByteArray("/v1/prekeys/a%2Fb/2"));
        // Remembers the count so that the check after the refusals can show that none of them sent
        // anything.
        const qsizetype sent = server.requests().size();
        QVERIFY(!await(client.fetchDevices(QStringLiteral(".."))));
        // Ids are trimmed before they are judged: " . " becomes "." and the blank id on the next
        // line becomes empty, and both are refused.
        QVERIFY(!await(client.fetchDevices(QStringLiteral(" . "))));
        QVERIFY(!await(client.fetchDevices(QStringLiteral("  "))));
        QVERIFY(!await(client.fetchPreKeyBundle(OskelAddress{QStringLiteral(".."), 2})));
        QVERIFY(!await(client.fetchGroupDevices(QStringLiteral(".."))));
        QVERIFY(!await(client.joinGroup(QStringLiteral("."), std::nullopt, std::nullopt, QStringLiteral("u1"))));
        QVERIFY(!await(client.ackMailbox(QStringLiteral(".."), {QStringLiteral("e1")})));
        QVERIFY_THROWS_EXCEPTION(OskelMailboxPermanentFailure, await(client.fetchMailbox(QStringLiteral("."))));
        QCOMPARE(server.requests().size(), sent);
        // The directory of the user asked for is accepted.
        QVERIFY(await(client.fetchDevices(QStringLiteral(" u1 "))));
        QCOMPARE(server.requests().last().target, QByteArray("/v1/devices/u1"));
    }

    void directoryOfAnotherUserIsRefused()
    {
        // The answer is a valid directory with status 200, but it belongs to u1 while u2 is asked
        // for, so a success status alone is not enough.
        LoopbackHttpServer server(fixed(200, kDevices));
        OskelRelayClient client = clientFor(server);
        QVERIFY(!await(client.fetchDevices(QStringLiteral("u2"))));
    }

    void acknowledgement()
    {
        LoopbackHttpServer server(fixed(200, "{\"ok\":true,\"acked\":3}"));
        OskelRelayClient client = clientFor(server);
        // With nothing to acknowledge the call succeeds at once, and the server sees no request.
        QVERIFY(await(client.ackMailbox(QStringLiteral("m1"), {})));
        QCOMPARE(server.requests().size(), 0);
        // The relay claims 3 acknowledged for 2 ids. The counts have to agree, so this fails,
        // while the same answer to 3 ids on the next line passes.
        QVERIFY(!await(client.ackMailbox(QStringLiteral("m1"), {QStringLiteral("e1"), QStringLiteral("e2")})));
        QVERIFY(await(client.ackMailbox(QStringLiteral("m1"), {QStringLiteral("e1"), QStringLiteral("e2"), QStringLiteral("e3")})));
        QCOMPARE(server.requests().last().target, QByteArray("/v1/mailboxes/m1/ack"));
        QCOMPARE(server.requests().last().body, QByteArray("{\"envelopeIds\":[\"e1\",\"e2\",\"e3\"]}"));
    }

    void groupJoinAndInvitation()
    {
        {
            // This exact detail text on a 403 is raised as an exception of its own, so that a
            // caller can tell it from other refusals.
            LoopbackHttpServer server(fixed(403, "{\"detail\":\"fresh group invitation required\"}"));
            OskelRelayClient client = clientFor(server);
            QVERIFY_THROWS_EXCEPTION(OskelFreshGroupInviteRequired,
                                     await(client.joinGroup(QStringLiteral("g1"), QStringLiteral("t"), QStringLiteral(" "), QStringLiteral("u1"))));
            // The blank third argument is left out of the body instead of being sent as an empty
            // value.
            QCOMPARE(server.requests().first().body, QByteArray("{\"userId\":\"u1\",\"inviteToken\":\"t\"}"));
        }
        {
            // The detail is matched with its case: in capitals it is an ordinary refusal, returned
            // as a failed result without an exception.
            LoopbackHttpServer server(fixed(403, "{\"detail\":\"FRESH GROUP INVITATION REQUIRED\"}"));
            OskelRelayClient client = clientFor(server);
            QVERIFY(!await(client.joinGroup(QStringLiteral("g1"), std::nullopt, std::nullopt, QStringLiteral("u1"))));
        }
        // A token of 43 characters is accepted. The cases below change one thing at a time, first
        // the status and later the length.
        const QByteArray token(43, 'A');
        {
            // The token is good but the status is 201; only 200 is taken as an answer here.
            LoopbackHttpServer server(fixed(201, "{\"inviteToken\":\"" + token + "\"}"));
            OskelRelayClient client = clientFor(server);
            QVERIFY(!await(client.createGroupInvitation(QStringLiteral("g1"))));
        }
        {
            // For an invitation a 429 is thrown as the invitation limit and not returned as
            // "rate_limited", which is why the table test further down skips that pair.
            LoopbackHttpServer server(fixed(429, {}));
            OskelRelayClient client = clientFor(server);
            QVERIFY_THROWS_EXCEPTION(OskelGroupInviteLimit, await(client.createGroupInvitation(QStringLiteral("g1"))));
        }
        {
            // One character short, 42 in place of 43, so the token is refused although the status
            // is 200.
            LoopbackHttpServer server(fixed(200, "{\"inviteToken\":\"" + token.left(42) + "\"}"));
            OskelRelayClient client = clientFor(server);
            QVERIFY(!await(client.createGroupInvitation(QStringLiteral("g1"))));
        }
        LoopbackHttpServer server(fixed(200, "{\"inviteToken\":\"" + token + "\"}"));
        OskelRelayClient client = clientFor(server);
        QCOMPARE(await(client.createGroupInvitation(QStringLiteral("g1"))).value(), QString::fromLatin1(token));
        QCOMPARE(server.requests().first().body, QByteArray("{}"));
        // Refused before sending, so the count below stays at 1. The device lookup treats a
        // similar id differently: it encodes the slash and sends the request.
        QVERIFY(!await(client.createGroupInvitation(QStringLiteral("../g1"))));
        QCOMPARE(server.requests().size(), 1);
    }

    void iceServers()
    {
        // Five entries that cover the accepted spellings: "urls", "url" or "uris" for the
        // addresses, as a string or a list, and "credential" or "password" for the secret.
        LoopbackHttpServer server(fixed(200, "{\"ice_servers\":[{\"urls\":\"turn:a\",\"username\":\" u \",\"password\":\" p \"},{\"url\":[\"stun:b\",\"stun:c\"],\"credential\":\"c\",\"password\":\"p\"},{\"username\":\"x\"}, 5,{\"uris\":\"turn:d\",\"username\":\"\",\"credential\":7}]}"));
        OskelRelayClient client = clientFor(server);
        const QList<Json> servers = await(client.fetchIceServers()).value();
        QCOMPARE(server.requests().first().target, QByteArray("/turn/credentials"));
        // Three of the five remain: the entry with only a username has no address, and the bare 5
        // is not an object.
        QCOMPARE(servers.size(), 3);
        // A single address becomes a list of one, the padded values are trimmed, and "password" is
        // written out as "credential".
        QCOMPARE(JsonCodec::encode(servers.at(0)), QByteArray("{\"urls\":[\"turn:a\"],\"username\":\"u\",\"credential\":\"p\"}"));
        // When both spellings of the secret are present, "credential" wins and "password" is
        // dropped.
        QCOMPARE(JsonCodec::encode(servers.at(1)), QByteArray("{\"urls\":[\"stun:b\",\"stun:c\"],\"credential\":\"c\"}"));
        // An empty username is left out, and the number 7 becomes the string "7".
        QCOMPARE(JsonCodec::encode(servers.at(2)), QByteArray("{\"urls\":[\"turn:d\"],\"credential\":\"7\"}"));
        LoopbackHttpServer failing(fixed(500, "{}"));
        OskelRelayClient other = clientFor(failing);
        QVERIFY(!await(other.fetchIceServers()));
    }

    // Every operation that gives a result fails the same way: the category
    // of the answer's status (with the delay a 429 asks for), a time-out, a
    // socket failure, and a 2xx body that is not the operation's answer.
    void everyOperationMapsItsFailures_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("condition");
        QTest::addColumn<QString>("category");
        QTest::addColumn<qint64>("retryMs"); // -1: none
        struct Condition
        {
            // The name is both part of the row's label and the key into the answers of the test
            // below, so the two lists must be changed together.
            const char *name;
            const char *category;
            qint64 retryMs;
        };
        const Condition conditions[] = {
            {"503", "backend_error", -1},
            {"429 retry-after 7", "rate_limited", 7000},
            {"404 unknown device", "recipient_not_found", -1},
            {"401 reused proof", "network_error", -1},
            {"302", "unknown", -1},
            {"2xx not an object", "backend_error", -1},
            {"2xx not JSON", "backend_error", -1},
            {"no answer in time", "timeout", -1},
            {"closed port", "network_error", -1},
        };
        // Crosses 11 operations with 9 conditions and leaves out one pair, which gives 98 rows.
        for (const QString &operation : kOperations) {
            for (const Condition &condition : conditions) {
                // An invitation answered 429 raises the invitation limit.
                if (operation == QLatin1String("createGroupInvitation") && condition.retryMs >= 0)
                    continue;
                QTest::addRow("%s, %s", qPrintable(operation), condition.name)
                    << operation << QString::fromLatin1(condition.name) << QString::fromLatin1(condition.category)
                    << condition.retryMs;
            }
        }
    }
    void everyOperationMapsItsFailures()
    {
        QFETCH(QString, operation);
        QFETCH(QString, condition);
        QFETCH(QString, category);
        QFETCH(qint64, retryMs);
        FakeClock clock;
        struct Answer
        {
            int status;
            QByteArray body;
            QByteArray headers;
        };
        // Holds just the conditions in which the server answers. "no answer in time" and "closed
        // port" are missing on purpose, and their absence is what marks them as unanswered.
        const QHash<QString, Answer> answers{
            {QStringLiteral("503"), {503, "{}", {}}},
            {QStringLiteral("429 retry-after 7"), {429, {}, "Retry-After: 7\r\n"}},
            {QStringLiteral("404 unknown device"), {404, "{\"detail\":\"Unknown device\"}", {}}},
            {QStringLiteral("401 reused proof"), {401, kReusedProof, {}}},
            {QStringLiteral("302"), {302, {}, {}}},
            {QStringLiteral("2xx not an object"), {200, "[]", {}}},
            {QStringLiteral("2xx not JSON"), {200, "<html>busy</html>", {}}},
        };
        const bool answered = answers.contains(condition);
        QByteArray gone;
        if (condition == QLatin1String("closed port")) {
            LoopbackHttpServer closed(fixed(200, "{}"));
            // Taken while the server still exists; after this block the address leads to a closed
            // port, and a non-empty value selects the second client below.
            gone = closed.url(QString()).toEncoded();
        }
        LoopbackHttpServer server([&](const LoopbackHttpServer::Request &, bool &keepOpen) {
            // An unanswered request keeps its connection open, so that the client runs into its
            // time limit and not into a closed connection.
            keepOpen = !answered;
            const Answer answer = answers.value(condition);
            return answered ? LoopbackHttpServer::response(answer.status, answer.body, answer.headers) : QByteArray();
        });
        OskelRelayClient client = gone.isEmpty()
                                      ? clientFor(server)
                                      : OskelRelayClient(
                                            QUrl(QStringLiteral("https://relay.invalid/")),
                                            [gone](OskelHttpClient &http, QString method, QUrl uri) {
                                                return OskelHttpTransport::openWithoutRedirects(
                                                    http, method, QUrl(QString::fromLatin1(gone) + uri.path()));
                                            },
                                            [](const QUrl &) { return std::make_unique<OskelHttpClient>(); },
                                            [] { return Timestamp::nowUtc(); });
        // The task holds a pointer to the client, which therefore has to live until the await
        // below. It is kept unawaited so that the clock can be moved while the client waits.
        auto asking = failureOf(&client, operation);
        if (condition == QLatin1String("no answer in time")) {
            QTRY_COMPARE(server.requests().size(), 1);
            clock.advance(OskelRelayClient::kResponseWaitMs);
        }
        const std::optional<OskelRelayFailure> failure = await(std::move(asking));
        // An operation that succeeded has no failure, so this both catches a wrong success and
        // guards the dereferences that follow.
        QVERIFY(failure);
        QCOMPARE(relayFailureCategoryText(failure->category), category);
        QCOMPARE(failure->retryAfterMs.value_or(-1), retryMs);
        // A failure on the way keeps what failed; an answer keeps its status.
        QCOMPARE(bool(failure->cause), !answered || condition == QLatin1String("2xx not JSON"));
        // With a cause the status is 0, even for the body that is not JSON, whose answer had
        // status 200.
        QCOMPARE(failure->status, failure->cause ? 0 : answers.value(condition).status);
        // One request per row shows that no operation repeats itself after a failure. For the
        // closed port this server is never addressed, hence 0.
        QCOMPARE(server.requests().size(), gone.isEmpty() ? 1 : 0);
    }
};

// Runs the tests with an application object that needs no display but still provides the event
// loop for sockets and awaits. The moc include after it is needed because the Q_OBJECT class is
// defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestOskelRelayClient)
#include "tst_oskel_relay_client.moc"
