/*
 * Checks the rules for outgoing HTTP: which addresses each policy profile accepts, how replies are
 * framed, capped and timed out, and how relay requests and WebSocket handshakes are authorized,
 * refused and closed. Wire tests script a loopback server with a lambda and run a real client
 * against it, while relay tests put a fake authorizer behind the transport and stop before a
 * request is closed. Failures are compared as text, type prefix included, so the wording of
 * messages is part of what is fixed here. Deadline tests move a fake clock by hand, and real waits
 * only let socket events through.
 */
#include "support/loopback_http_server.h"
#include "support/fake_clock.h"
#include "support/test_support.h"

#include "core/channels/method_channel.h"
#include "core/relay/no_redirect_relay_http_client.h"
#include "core/relay/oskel_http_transport.h"
#include "core/relay/oskel_transport_policy.h"
#include "core/relay/relay_auth_service.h"
#include "core/relay/relay_request_authorizer.h"
#include "core/relay/transport_flavour.h"

#include <QtTest>

using TestSupport::await;
using TestSupport::failureOf;

namespace {

// Sets a marker header, or waits until released when gated.
class FakeAuthorizer : public RelayRequestAuthorizer
{
public:
    // The call is recorded before the gate and before the failure, so a test can count attempts
    // that are still waiting or that end in an error. The header is set last: a request that
    // carries it has passed both steps.
    QCoro::Task<void> authorizeRequest(std::shared_ptr<OskelHttpRequest> request, QString method, QUrl uri) override
    {
        calls.append(method + QLatin1Char(' ') + uri.toString());
        if (gate)
            co_await gate->future();
        if (failure)
            throw StateError(*failure);
        request->setHeader("Authorization", "Bearer test");
    }
    QStringList calls;
    // Empty means no waiting. A test that arms the gate must complete it and drain events before
    // it ends, because the suspended coroutine still uses this object when it wakes.
    std::optional<Completer<void>> gate;
    // When set, authorization throws a StateError with this text, which failureOf reports with
    // "Bad state: " in front.
    std::optional<QString> failure;
};

// Opens, writes and closes in one step, with no authorizer involved. The client is held by
// reference across the suspensions, so it must outlive the task; method, address and body are
// taken by value and live in the coroutine frame. An empty body skips write() altogether, which is
// how the GET tests send none.
QCoro::Task<std::shared_ptr<OskelHttpResponse>> send(OskelHttpClient &client, QString method, QUrl url,
                                                     QByteArray body = {})
{
    auto request = co_await OskelHttpTransport::openWithoutRedirects(client, method, url);
    if (!body.isEmpty())
        request->write(body);
    co_return co_await request->close();
}

// The compiled-in relay host replaces %1, so the rows hold for whatever host the build is
// configured with. Templates must contain the marker, since arg() has nothing to replace
// otherwise.
QString relay(const QString &rest)
{
    return rest.arg(OskelTransportPolicy::relayHost());
}

} // namespace

// A slot with a matching _data slot runs once per row. QCOMPARE and QVERIFY return from the slot
// when they fail, so the statements after a failed check, such as completing a gate, do not run.
class TestOskelTransport : public QObject
{
    Q_OBJECT

private slots:
    // Each row names a validator, an address and the exact message expected; an empty message
    // means the address is accepted.
    void policy_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("uri");
        QTest::addColumn<QString>("failure");
        const QString host = OskelTransportPolicy::relayHost();
        // QUrl lower-cases the scheme and host while parsing, so an address typed in capitals has
        // to pass the host check like its ordinary form.
        const QString upper = QStringLiteral("HTTPS://") + host.toUpper() + QStringLiteral("/v1/x");
        QTest::newRow("relay upper case") << "relay" << upper << "";
        QTest::newRow("relay http") << "relay" << relay("http://%1/v1/x") << "Oskel relay requires https transport.";
        // Writing the default port out is the same as leaving it off; the next row shows that
        // another port is refused even on the right host.
        QTest::newRow("relay port 443") << "relay" << relay("https://%1:443/v1/x") << "";
        QTest::newRow("relay port 8443") << "relay" << relay("https://%1:8443/v1/x") << "Oskel relay requires TCP port 443.";
        QTest::newRow("relay other host") << "relay" << "https://example.org/v1/x" << "Oskel relay host is not allowed.";
        QTest::newRow("external other host") << "external" << "https://example.org/v1/x" << "";
        QTest::newRow("relay user info") << "relay" << relay("https://user@%1/v1/x")
                                         << "Oskel relay URI must not contain user information.";
        QTest::newRow("relay relative") << "relay" << "/v1/x" << "Oskel relay URI must be absolute.";
        // The scheme is present but the host between the slashes is empty, and that counts as not
        // absolute.
        QTest::newRow("external no host") << "external" << "https:///x" << "External HTTPS endpoint URI must be absolute.";
        // The two fragment rows expect different messages: one with text is reported as not
        // absolute, a bare # by a message of its own. QUrl tells an empty fragment from an absent
        // one, so the second case needs its own check.
        QTest::newRow("relay fragment") << "relay" << relay("https://%1/v1/x#frag") << "Oskel relay URI must be absolute.";
        QTest::newRow("relay empty fragment") << "relay" << relay("https://%1/v1/x#")
                                              << "Oskel relay URI must not contain a fragment.";
        QTest::newRow("websocket wss") << "websocket" << relay("wss://%1/v1/calls") << "";
        QTest::newRow("websocket https") << "websocket" << relay("https://%1/v1/calls")
                                         << "Oskel relay WebSocket requires wss transport.";
        QTest::newRow("download site") << "download" << QStringLiteral("https://%1/update.json").arg(OskelTransportPolicy::downloadSiteHost()) << "";
        // The relay and the download site are not interchangeable: the same path that passes on
        // the download host is refused on the relay host.
        QTest::newRow("download site is not the relay") << "download" << relay("https://%1/update.json")
                                                        << "Oskel download site host is not allowed.";
        QTest::newRow("external http") << "external" << "http://example.org/" << "External HTTPS endpoint requires https transport.";
    }
    // The message stays empty unless a FormatError is caught. An exception of another type is not
    // caught here and fails the test, so the type of the refusal is checked along with its text.
    void policy()
    {
        QFETCH(QString, profile);
        QFETCH(QString, uri);
        QFETCH(QString, failure);
        QString message;
        try {
            const QUrl url(uri);
            if (profile == QLatin1String("relay"))
                OskelTransportPolicy::validateRelayHttp(url);
            else if (profile == QLatin1String("websocket"))
                OskelTransportPolicy::validateRelayForMode(url, true);
            else if (profile == QLatin1String("download"))
                OskelTransportPolicy::validateDownloadSite(url);
            else
                OskelTransportPolicy::validateExternalHttps(url);
        } catch (const FormatError &error) {
            message = error.message();
        }
        QCOMPARE(message, failure);
    }

    void releaseRefusesTestHosts_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("refused");
        QTest::newRow("test domain") << "relay.oskel.test" << true;
        QTest::newRow("test domain with dot") << "relay.oskel.test." << true;
        QTest::newRow("localhost") << "localhost" << true;
        QTest::newRow("loopback v4") << "127.0.0.2" << true;
        QTest::newRow("loopback v6") << "[::1]" << true;
        QTest::newRow("public name") << "relay.example.org" << false;
        QTest::newRow("contains test") << "test.example.org" << false;
    }
    // The classifier and the enforcement must agree on each host. The second argument is fixed to
    // a public name, so a refusal can come only from the host under test. Nothing here depends on
    // the flavour of the build.
    void releaseRefusesTestHosts()
    {
        QFETCH(QString, host);
        QFETCH(bool, refused);
        QCOMPARE(TransportFlavour::isTestOnlyHost(host), refused);
        bool threw = false;
        try {
            TransportFlavour::enforceReleaseSettings(host, QStringLiteral("www.example.org"));
        } catch (const StateError &) {
            threw = true;
        }
        QCOMPARE(threw, refused);
    }

    void testAuthoritiesNeedCertificates()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("ca.pem"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a certificate\n");
        // QFile buffers writes; closing puts the bytes on disk before the path is read by other
        // code.
        file.close();
        QVERIFY_THROWS_EXCEPTION(StateError, TransportFlavour::addTestAuthorities(path));
    }

    // The cap is inclusive: 4096 bytes under a cap of 4096 pass and 4097 do not, while a cap of
    // zero refuses even one byte. The undeclared rows ask the server helper for a reply without a
    // stated length, where an excess can show up only during the read.
    void bodyCap_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("declared");
        QTest::addColumn<int>("cap");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("exactly the cap") << 4096 << true << 4096 << true;
        QTest::newRow("one byte more") << 4097 << true << 4096 << false;
        QTest::newRow("undeclared at the cap") << 4096 << false << 4096 << true;
        QTest::newRow("undeclared over the cap") << 70000 << false << 4096 << false;
        QTest::newRow("cap zero") << 1 << true << 0 << false;
    }
    void bodyCap()
    {
        QFETCH(int, size);
        QFETCH(bool, declared);
        QFETCH(int, cap);
        QFETCH(bool, accepted);
        // The lambda captures size and declared by reference, so they must be declared before the
        // server and thus be destroyed after it.
        LoopbackHttpServer server([&](const auto &, bool &) {
            return LoopbackHttpServer::response(200, QByteArray(size, 'a'), {}, declared);
        });
        OskelHttpClient client;
        auto response = await(send(client, QStringLiteral("GET"), server.url(QStringLiteral("/body"))));
        // failureOf gives an empty string when the task succeeds, which is what accepted rows
        // compare against.
        const QString failure = failureOf(OskelHttpTransport::readUtf8Bounded(response, cap));
        QCOMPARE(failure, accepted ? QString() : QStringLiteral("FormatException: HTTP response exceeded its size limit."));
    }

    // The head promises 5000 bytes, three arrive and the connection stays open. With a cap of 4999
    // the refusal has to come from the declared length: counting bytes would never pass the cap,
    // and the fake clock is not moved, so no deadline can end the read.
    void declaredLengthRefusedBeforeReading()
    {
        LoopbackHttpServer server([](const auto &, bool &keepOpen) {
            keepOpen = true; // never sends the body
            return QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\nabc");
        });
        FakeClock clock;
        OskelHttpClient client;
        auto response = await(send(client, QStringLiteral("GET"), server.url(QStringLiteral("/"))));
        QCOMPARE(response->contentLength(), 5000);
        QCOMPARE(failureOf(OskelHttpTransport::readUtf8Bounded(response, 4999)),
                 QStringLiteral("FormatException: HTTP response exceeded its size limit."));
    }

    void malformedUtf8IsFormatError()
    {
        LoopbackHttpServer server([](const auto &, bool &) {
            // C3 opens a two-byte UTF-8 sequence, but 28 is a plain "(" and cannot continue it.
            // The length 5 counts "ok ", with its space, and these two bytes.
            return LoopbackHttpServer::response(200, QByteArray("ok \xC3\x28", 5));
        });
        OskelHttpClient client;
        auto response = await(send(client, QStringLiteral("GET"), server.url(QStringLiteral("/"))));
        QVERIFY(failureOf(OskelHttpTransport::readUtf8Bounded(response, 100)).startsWith(QStringLiteral("FormatException")));
    }

    // Each row makes a different limit fall first. With a total of 5000 ms the total deadline
    // comes before the idle limit; with 120000 ms the read has long to go when 30000 ms without
    // data end it.
    void stalledBodyMeetsTheDeadline_data()
    {
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("advance");
        QTest::addColumn<QString>("failure");
        QTest::newRow("total deadline") << qint64(5000) << qint64(5000)
                                        << "TimeoutException: HTTP response deadline exceeded.";
        QTest::newRow("idle between chunks") << qint64(120000) << qint64(30000)
                                             << "TimeoutException: HTTP response body idle time-out exceeded.";
    }
    void stalledBodyMeetsTheDeadline()
    {
        QFETCH(qint64, total);
        QFETCH(qint64, advance);
        QFETCH(QString, failure);
        LoopbackHttpServer server([](const auto &, bool &keepOpen) {
            keepOpen = true;
            return QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
        });
        FakeClock clock;
        OskelHttpClient client;
        auto response = await(send(client, QStringLiteral("GET"), server.url(QStringLiteral("/"))));
        auto reading = OskelHttpTransport::readUtf8Bounded(response, 100, total);
        // Real time passes here so that the three bytes sent can reach the reader; the fake clock
        // stands still meanwhile.
        QTest::qWait(50);
        // The two steps add up to exactly the row's limit, for example 29999 and then 1 for the
        // idle row. A limit even one millisecond longer would not have expired by then.
        clock.advance(advance - 1);
        QTest::qWait(20);
        clock.advance(1);
        QCOMPARE(failureOf(std::move(reading)), failure);
    }

    // The server would answer 200 "followed" at any other target, so the status, the body and the
    // single recorded request together show that the client did not go to /elsewhere.
    void redirectIsHandedOverUnfollowed()
    {
        LoopbackHttpServer server([](const LoopbackHttpServer::Request &request, bool &) {
            if (request.target == "/start")
                return LoopbackHttpServer::response(302, "moved", "Location: /elsewhere\r\n");
            return LoopbackHttpServer::response(200, "followed");
        });
        OskelHttpClient client;
        auto response = await(send(client, QStringLiteral("GET"), server.url(QStringLiteral("/start"))));
        QCOMPARE(response->statusCode(), 302);
        QCOMPARE(response->header("Location"), QByteArray("/elsewhere"));
        QCOMPARE(await(OskelHttpTransport::readUtf8Bounded(response, 100)), QStringLiteral("moved"));
        // Header lookup ignores case, and the headers stay readable after the body has been
        // consumed.
        QCOMPARE(response->header("location"), QByteArray("/elsewhere"));
        QCOMPARE(server.requests().size(), 1);
        // A GET without a body sends no Content-Length, not even a zero.
        QVERIFY(server.requests().first().header("Content-Length").isEmpty());
    }

    // A connection that ends before the answer arrived is a socket failure,
    // and the request is not sent again behind the owner's back: the server
    // may have acted on it, and a relay request carries a single-use proof.
    void aLostAnswerIsNeverSentAgain_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<bool>("reset");
        QTest::newRow("GET, connection closed") << "GET" << false;
        QTest::newRow("GET, connection reset") << "GET" << true;
        QTest::newRow("POST, connection closed") << "POST" << false;
        QTest::newRow("POST, connection reset") << "POST" << true;
    }
    // Exactly one exchange is dropped, so a hidden retry would receive the 200 answer and reach
    // QFAIL. The dropped request still appears in the server's list, which is why the count is 1
    // here and 2 after the deliberate second call.
    void aLostAnswerIsNeverSentAgain()
    {
        QFETCH(QString, method);
        QFETCH(bool, reset);
        LoopbackHttpServer server([](const auto &, bool &) { return LoopbackHttpServer::response(200, "{}"); });
        server.dropNext(1, reset);
        const QByteArray body = method == QLatin1String("POST") ? QByteArray("{}") : QByteArray();
        OskelHttpClient client;
        try {
            await(send(client, method, server.url(QStringLiteral("/v1/x")), body));
            QFAIL("the lost answer was replaced by another");
        } catch (const HttpTransportError &error) {
            QVERIFY(error.isSocketFailure());
        }
        // Gives a late second attempt time to reach the server before the requests are counted.
        QTest::qWait(100);
        QCOMPARE(server.requests().size(), 1);
        // Asking again is a new request of the owner's.
        auto response = await(send(client, method, server.url(QStringLiteral("/v1/x")), body));
        QCOMPARE(response->statusCode(), 200);
        QCOMPARE(server.requests().size(), 2);
    }

    // The response framings a server may choose, and framing that cannot be
    // read: a malformed head or chunk is a protocol failure, a body cut
    // short a socket failure.
    void responseFraming_data()
    {
        // Status 0 marks rows where the head cannot be read: sending itself throws, so status and
        // body are not compared. Rows with 200 and a failure have a good head and break while the
        // body is read.
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("failure");
        QTest::newRow("length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello") << 200
                                << QByteArray("hello") << QString();
        // With neither a length nor chunks, the end of the connection marks the end of the body
        // and is not an error.
        QTest::newRow("until closed") << QByteArray("HTTP/1.0 200 OK\r\nX-A: b\r\n\r\nhello") << 200
                                      << QByteArray("hello") << QString();
        // Chunk sizes are hexadecimal: 3 covers "hel" and A covers the ten bytes of "lo, world"
        // with its newline. The extension after the semicolon and the trailer after the zero chunk
        // must leave no trace in the body.
        QTest::newRow("chunked") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                               "3;x=y\r\nhel\r\nA\r\nlo, world\n\r\n0\r\nX-Trailer: t\r\n\r\n")
                                 << 200 << QByteArray("hello, world\n") << QString();
        // The 100 answer is only interim; the caller must see the 201 that follows it.
        QTest::newRow("interim answer first")
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok") << 201
            << QByteArray("ok") << QString();
        // A 204 has no body by definition, so the missing length must not be taken for a body cut
        // short.
        QTest::newRow("no content") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << 204 << QByteArray()
                                    << QString();
        QTest::newRow("bad status line") << QByteArray("HTTP/1.1 2x0 OK\r\n\r\n") << 0 << QByteArray()
                                         << "HttpException: Malformed HTTP status line.";
        QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH\r\n\r\n") << 0 << QByteArray()
                                  << "HttpException: Malformed HTTP status line.";
        QTest::newRow("bad header") << QByteArray("HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n") << 0 << QByteArray()
                                    << "HttpException: Malformed HTTP header line.";
        // Two lengths that disagree leave the end of the body ambiguous, so the reply is refused
        // instead of one of them being picked.
        QTest::newRow("two lengths") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc")
                                     << 0 << QByteArray() << "HttpException: Malformed HTTP content length.";
        QTest::newRow("bad chunk size") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n")
                                        << 200 << QByteArray() << "HttpException: Malformed HTTP chunk size.";
        // The size says 1, so after "a" a line end is due; finding "b" there is a framing error.
        QTest::newRow("chunk overruns") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n")
                                        << 200 << QByteArray() << "HttpException: Malformed HTTP chunk.";
        // Ten bytes are promised and three come. The partial body is not handed over: the read
        // throws instead.
        QTest::newRow("body cut short") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc") << 200
                                        << QByteArray()
                                        << "SocketException: Connection closed before the response body ended.";
        QTest::newRow("chunks cut short") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab")
                                          << 200 << QByteArray()
                                          << "SocketException: Connection closed before the response body ended.";
        // The value runs on for 70000 bytes with no line end, so the client has to give up on its
        // own limit rather than wait for the line to finish.
        QTest::newRow("head too large") << QByteArray("HTTP/1.1 200 OK\r\nX-Big: ") + QByteArray(70000, 'a') << 0
                                        << QByteArray() << "HttpException: HTTP response framing line is too long.";
    }
    void responseFraming()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, failure);
        LoopbackHttpServer server([reply](const auto &, bool &) { return reply; });
        OskelHttpClient client;
        QString seen;
        try {
            auto response = await(send(client, QStringLiteral("GET"), server.url(QStringLiteral("/"))));
            QCOMPARE(response->statusCode(), status);
            // The cap is larger than any body in the rows, so a failure here comes from the
            // framing and not from the size limit.
            QCOMPARE(await(OskelHttpTransport::readBoundedBytes(response, 100000)), body);
        } catch (const HttpTransportError &error) {
            // Protocol and socket failures arrive as the same exception class; the type name in
            // front is what tells them apart in the rows.
            seen = error.typeName() + QStringLiteral(": ") + error.message();
        }
        QCOMPARE(seen, failure);
    }

    // What goes on the wire: the target as the URL spells it, the
    // authority, the owner's headers, no connection reuse.
    void requestHead()
    {
        LoopbackHttpServer server([](const auto &, bool &) { return LoopbackHttpServer::response(200, "{}"); });
        OskelHttpClient client;
        // %2F must stay escaped on the wire. Decoded, it would become a slash and split one path
        // segment, m/1, into two.
        QUrl url = server.url(QStringLiteral("/v1/mailboxes/m%2F1"));
        url.setQuery(QStringLiteral("limit=50&b=a+b"));
        // The method is given in lower case and must reach the server as POST.
        auto request = await(OskelHttpTransport::openWithoutRedirects(client, QStringLiteral("post"), url));
        request->setHeader("X-Oskel-Auth-Proof-Id", "proof_1");
        // The caller's length is overridden by the real one: the body {"a":1} has 7 bytes, and 7
        // is what the server must see.
        request->setHeader("Content-Length", "999");
        request->write("{\"a\":1}");
        QCOMPARE(await(request->close())->statusCode(), 200);
        const LoopbackHttpServer::Request &seen = server.requests().first();
        QCOMPARE(seen.method, QByteArray("POST"));
        QCOMPARE(seen.target, QByteArray("/v1/mailboxes/m%2F1?limit=50&b=a+b"));
        QCOMPARE(seen.header("Host"), QByteArray("127.0.0.1:") + QByteArray::number(url.port()));
        QCOMPARE(seen.header("X-Oskel-Auth-Proof-Id"), QByteArray("proof_1"));
        QCOMPARE(seen.header("Content-Length"), QByteArray("7"));
        QCOMPARE(seen.header("Connection"), QByteArray("close"));
        QCOMPARE(seen.body, QByteArray("{\"a\":1}"));
        // A header value that would break the head is refused before sending.
        auto broken = await(OskelHttpTransport::openWithoutRedirects(client, QStringLiteral("GET"), url));
        // The line break would end X-A and start a header of its own. setHeader takes the value
        // without complaint here; the refusal comes out of close().
        broken->setHeader("X-A", "a\r\nX-Injected: 1");
        QCOMPARE(failureOf(broken->close()), QStringLiteral("HTTP request header is invalid."));
        // The count is still that of the first exchange, so the refused request did not reach the
        // server.
        QCOMPARE(server.requests().size(), 1);
    }

    void connectionDeadlineForceClosesTheClient()
    {
        FakeClock clock;
        OskelHttpClient client(OskelHttpTransport::kConnectionTimeoutMs);
        // Nothing answers on a listening socket that never accepts: the
        // request stays unsent until the client's time-out.
        QTcpServer silent;
        silent.setMaxPendingConnections(0);
        silent.listen(QHostAddress::LocalHost, 0);
        // Pausing acts on the listening socket, so it has to follow listen().
        silent.pauseAccepting();
        // The operating system may complete the TCP connection by itself even when the program
        // does not accept it. With https the client still needs a TLS answer, which does not come,
        // so the request cannot go out.
        auto sending = send(client, QStringLiteral("GET"),
                            QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(silent.serverPort())));
        QTest::qWait(50);
        clock.advance(OskelHttpTransport::kConnectionTimeoutMs);
        QCOMPARE(failureOf(std::move(sending)), QStringLiteral("TimeoutException: HTTP connection timed out."));
    }

    // The request is opened and inspected but never closed, so no answer from the relay host is
    // needed.
    void relayOpenCarriesTheHeaders()
    {
        FakeAuthorizer authorizer;
        OskelHttpTransport transport(authorizer);
        OskelHttpClient client;
        const QUrl url(relay("https://%1/v1/mailboxes/m1?limit=50"));
        auto request = await(transport.openRelay(client, QStringLiteral("GET"), url));
        QCOMPARE(request->header("Authorization"), QByteArray("Bearer test"));
        QVERIFY(!request->followRedirects());
        QCOMPARE(authorizer.calls, QStringList{QStringLiteral("GET ") + url.toString()});
        // A refused address never reaches the authorizer.
        QCOMPARE(failureOf(transport.openRelay(client, QStringLiteral("GET"), QUrl(QStringLiteral("https://example.org/v1/x")))),
                 QStringLiteral("FormatException: Oskel relay host is not allowed."));
        // The count has not grown: the address is validated before the authorizer is asked, so no
        // authorization is produced for a foreign host.
        QCOMPARE(authorizer.calls.size(), 1);
    }

    // The authorizer's own error must reach the caller unchanged, not replaced by a transport or
    // time-out error.
    void relayOpenFailureAbortsAndPassesOn()
    {
        FakeAuthorizer authorizer;
        authorizer.failure = QStringLiteral("no session");
        OskelHttpTransport transport(authorizer);
        OskelHttpClient client;
        QCOMPARE(failureOf(transport.openRelay(client, QStringLiteral("POST"), QUrl(relay("https://%1/v1/x")))),
                 QStringLiteral("Bad state: no session"));
    }

    // The closed gate keeps authorization pending, so the deadline must also cover the time before
    // anything is sent.
    void relayDeadlineForceClosesTheClient()
    {
        FakeClock clock;
        FakeAuthorizer authorizer;
        authorizer.gate.emplace();
        OskelHttpTransport transport(authorizer);
        OskelHttpClient client;
        auto opening = transport.openRelay(client, QStringLiteral("GET"), QUrl(relay("https://%1/v1/x")));
        // Lets the opening run up to the gate before the clock moves.
        TestSupport::drainEvents();
        clock.advance(OskelHttpTransport::kRelayRequestDeadlineMs);
        QCOMPARE(failureOf(std::move(opening)), QStringLiteral("TimeoutException: Relay request deadline exceeded."));
        // The deadline closes the whole client, not just this request, so a caller cannot go on
        // using it afterwards.
        QVERIFY(client.isClosed());
        // The authorizer now wakes for a request already given up. It holds that request by shared
        // pointer and must finish while the local objects it refers to still exist.
        authorizer.gate->complete();
        TestSupport::drainEvents();
    }

    // An adapter is bound to one address. The wss address it is made from becomes https with port
    // 443 written out, and that form is what handshakes are compared with and what the authorizer
    // receives.
    void webSocketAdapterRules()
    {
        FakeAuthorizer authorizer;
        OskelHttpTransport transport(authorizer);
        auto adapter = transport.newRelayWebSocketClient(QUrl(relay("wss://%1/v1/calls/signal?room=a")));
        const QUrl permitted(relay("https://%1:443/v1/calls/signal?room=a"));
        QCOMPARE(adapter->permittedUri(), permitted);
        // Lower-case "get" and an address without a port are both accepted, since they mean the
        // same handshake; the request then carries the permitted form.
        auto request = await(adapter->openUrl(QStringLiteral("get"), QUrl(relay("https://%1/v1/calls/signal?room=a"))));
        QCOMPARE(request->url(), permitted);
        QCOMPARE(request->header("Authorization"), QByteArray("Bearer test"));
        QVERIFY(!request->followRedirects());
        QCOMPARE(authorizer.calls.last(), QStringLiteral("GET ") + permitted.toString());
        QCOMPARE(failureOf(adapter->openUrl(QStringLiteral("POST"), permitted)),
                 QStringLiteral("Bad state: Relay WebSocket transport permits only GET handshakes."));
        const QString unexpected = QStringLiteral("FormatException: Unexpected relay WebSocket handshake endpoint.");
        // Each of the three refused addresses differs from the permitted one in a single part: the
        // path, the query, then the port. The wrong port gives this message too, not the policy's
        // message about port 443.
        QCOMPARE(failureOf(adapter->openUrl(QStringLiteral("GET"), QUrl(relay("https://%1/v1/calls/other?room=a")))), unexpected);
        QCOMPARE(failureOf(adapter->openUrl(QStringLiteral("GET"), QUrl(relay("https://%1/v1/calls/signal?room=b")))), unexpected);
        QCOMPARE(failureOf(adapter->openUrl(QStringLiteral("GET"), QUrl(relay("https://%1:8443/v1/calls/signal?room=a")))), unexpected);
        QVERIFY_THROWS_EXCEPTION(MissingPluginError, NoRedirectRelayHttpClient::unsupported(QStringLiteral("postUrl")));
    }

    // Closing must end a handshake that is still waiting for its authorization, or its caller
    // would wait on the gate indefinitely. A handshake started after the close fails with the same
    // message.
    void closingFailsWaitingHandshakes()
    {
        FakeAuthorizer authorizer;
        authorizer.gate.emplace();
        OskelHttpTransport transport(authorizer);
        auto adapter = transport.newRelayWebSocketClient(QUrl(relay("wss://%1/v1/calls")));
        auto handshake = adapter->openUrl(QStringLiteral("GET"), QUrl(relay("https://%1/v1/calls")));
        TestSupport::drainEvents();
        // Makes sure the handshake is really waiting, so that close() is tested against a pending
        // one.
        QCOMPARE(adapter->pendingHandshakes(), 1);
        adapter->close(false);
        QCOMPARE(failureOf(std::move(handshake)), QStringLiteral("Bad state: Relay WebSocket transport is closed."));
        QCOMPARE(failureOf(adapter->openUrl(QStringLiteral("GET"), QUrl(relay("https://%1/v1/calls")))),
                 QStringLiteral("Bad state: Relay WebSocket transport is closed."));
        authorizer.gate->complete();
        TestSupport::drainEvents();
    }

    void handshakeDeadlineClosesTheAdapter()
    {
        FakeClock clock;
        FakeAuthorizer authorizer;
        authorizer.gate.emplace();
        OskelHttpTransport transport(authorizer);
        auto adapter = transport.newRelayWebSocketClient(QUrl(relay("wss://%1/v1/calls")));
        auto handshake = adapter->openUrl(QStringLiteral("GET"), QUrl(relay("https://%1/v1/calls")));
        TestSupport::drainEvents();
        clock.advance(OskelHttpTransport::kHandshakeDeadlineMs);
        QCOMPARE(failureOf(std::move(handshake)), QStringLiteral("TimeoutException: Relay handshake deadline exceeded."));
        // A missed handshake deadline closes the adapter as a whole, so it cannot be used for a
        // second try.
        QVERIFY(adapter->isClosed());
        authorizer.gate->complete();
        TestSupport::drainEvents();
    }

    // Label and method are cleaned before they enter the line: "g e" and "t" on two lines become
    // "get", so a line break cannot split the log entry, and a label with nothing usable left,
    // such as "!!", becomes Relay. The transport field follows the scheme: wss gives tls, http
    // gives non_tls.
    void unauthorizedLogLine()
    {
        QCOMPARE(RelayAuthDiagnostics::unauthorized(QStringLiteral("CallSignal"), QStringLiteral("WS"), QUrl(relay("wss://%1/x"))),
                 QStringLiteral("[CallSignal][401] WS transport=tls device_auth_attached=true"));
        QCOMPARE(RelayAuthDiagnostics::unauthorized(QStringLiteral("!!"), QStringLiteral("g e\nt"), QUrl(QStringLiteral("http://x/"))),
                 QStringLiteral("[Relay][401] get transport=non_tls device_auth_attached=true"));
    }
};

// Provides a QCoreApplication, whose event loop the sockets need, without requiring a display. The
// moc include has to come after the class, because a Q_OBJECT class defined in a source file needs
// its generated code compiled in the same unit.
QTEST_GUILESS_MAIN(TestOskelTransport)
#include "tst_oskel_transport.moc"
