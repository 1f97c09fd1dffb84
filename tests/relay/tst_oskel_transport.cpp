/*
 * Checks how the relay transport accepts addresses, bounds response bodies, leaves redirects
 * alone, applies deadlines and guards WebSocket handshakes. Address and log tests call static
 * functions directly, body and redirect tests talk to a loopback HTTP server through send(), and
 * relay tests put a FakeAuthorizer where the header is attached. Deadline tests start a task, run
 * the event loop until it is waiting, then move a FakeClock, so long limits pass without real
 * waiting. Failures are mostly compared as text, which makes the exact messages part of what these
 * tests pin down.
 */
#include "loopback_http_server.h"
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
    // The request is held by value, so it stays alive in the coroutine frame while the gate is
    // closed. The authorizer itself is not kept alive that way: after the gate opens, the body
    // reads failure through this, so the object must outlive any waiting call.
    QCoro::Task<void> authorizeRequest(std::shared_ptr<OskelHttpRequest> request, QString method, QUrl uri) override
    {
        // Recorded before the gate and the failure check, so a call that is still waiting or about
        // to fail is counted too.
        calls.append(method + QLatin1Char(' ') + uri.toString());
        if (gate)
            co_await gate->future();
        // Checked after the gate: with both set, the call first waits and then fails on release.
        // The header below is set only when no failure was configured.
        if (failure)
            throw StateError(*failure);
        request->setHeader("Authorization", "Bearer test");
    }
    QStringList calls;
    // Empty means the call runs straight through. A test calls emplace() to make authorization
    // hang and complete() to let it go on.
    std::optional<Completer<void>> gate;
    std::optional<QString> failure;
};

// Runs one whole exchange: open, optional body, then close(), whose result is the response. The
// client is taken by reference and must outlive the returned task, while method, address and body
// are copied into the coroutine frame.
QCoro::Task<std::shared_ptr<OskelHttpResponse>> send(OskelHttpClient &client, QString method, QUrl url,
                                                     QByteArray body = {})
{
    auto request = co_await OskelHttpTransport::openWithoutRedirects(client, method, url);
    // An empty body is not written at all, so a plain GET reaches close() without any write.
    if (!body.isEmpty())
        request->write(body);
    co_return co_await request->close();
}

QString relay(const QString &rest)
{
    return rest.arg(OskelTransportPolicy::relayHost());
}

} // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data fills the table for
// the slot of the same name, which then runs once per row.
class TestOskelTransport : public QObject
{
    Q_OBJECT

private slots:
    void policy_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("uri");
        QTest::addColumn<QString>("failure");
        const QString host = OskelTransportPolicy::relayHost();
        // QUrl lowercases scheme and host while parsing, so this spelling has to pass the same
        // checks as the normal one.
        const QString upper = QStringLiteral("HTTPS://") + host.toUpper() + QStringLiteral("/v1/x");
        QTest::newRow("relay upper case") << "relay" << upper << "";
        QTest::newRow("relay http") << "relay" << relay("http://%1/v1/x") << "Oskel relay requires https transport.";
        QTest::newRow("relay port 443") << "relay" << relay("https://%1:443/v1/x") << "";
        QTest::newRow("relay port 8443") << "relay" << relay("https://%1:8443/v1/x") << "Oskel relay requires TCP port 443.";
        QTest::newRow("relay other host") << "relay" << "https://example.org/v1/x" << "Oskel relay host is not allowed.";
        QTest::newRow("external other host") << "external" << "https://example.org/v1/x" << "";
        QTest::newRow("relay user info") << "relay" << relay("https://user@%1/v1/x")
                                         << "Oskel relay URI must not contain user information.";
        QTest::newRow("relay relative") << "relay" << "/v1/x" << "Oskel relay URI must be absolute.";
        QTest::newRow("external no host") << "external" << "https:///x" << "External HTTPS endpoint URI must be absolute.";
        // A non-empty fragment is reported as a URI that is not absolute, while the empty one in
        // the next row gets the fragment message. The two rows therefore pin which check answers
        // first.
        QTest::newRow("relay fragment") << "relay" << relay("https://%1/v1/x#frag") << "Oskel relay URI must be absolute.";
        QTest::newRow("relay empty fragment") << "relay" << relay("https://%1/v1/x#")
                                              << "Oskel relay URI must not contain a fragment.";
        QTest::newRow("websocket wss") << "websocket" << relay("wss://%1/v1/calls") << "";
        QTest::newRow("websocket https") << "websocket" << relay("https://%1/v1/calls")
                                         << "Oskel relay WebSocket requires wss transport.";
        // The download profile has its own host: this address passes, and the same path on the
        // relay host is refused in the next row.
        QTest::newRow("download site") << "download" << QStringLiteral("https://%1/update.json").arg(OskelTransportPolicy::downloadSiteHost()) << "";
        QTest::newRow("download site is not the relay") << "download" << relay("https://%1/update.json")
                                                        << "Oskel download site host is not allowed.";
        QTest::newRow("external http") << "external" << "http://example.org/" << "External HTTPS endpoint requires https transport.";
    }
    void policy()
    {
        QFETCH(QString, profile);
        QFETCH(QString, uri);
        QFETCH(QString, failure);
        QString message;
        // Only FormatError is turned into text. Another exception type would escape and fail the
        // test, and an accepted address leaves message empty, which compares equal to the "" in
        // the table.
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
        // The trailing dot is the fully qualified spelling of the same DNS name, so it must not
        // slip past a plain suffix comparison.
        QTest::newRow("test domain with dot") << "relay.oskel.test." << true;
        QTest::newRow("localhost") << "localhost" << true;
        QTest::newRow("loopback v4") << "127.0.0.2" << true;
        QTest::newRow("loopback v6") << "[::1]" << true;
        QTest::newRow("public name") << "relay.example.org" << false;
        // "test" counts as the last label of a name, not as a label somewhere in front of it.
        QTest::newRow("contains test") << "test.example.org" << false;
    }
    void releaseRefusesTestHosts()
    {
        QFETCH(QString, host);
        QFETCH(bool, refused);
        QCOMPARE(TransportFlavour::isTestOnlyHost(host), refused);
        bool threw = false;
        try {
            // The second host stays the same in every row, so the relay host alone decides whether
            // this throws. The result must agree with isTestOnlyHost() above.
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
        // Closing flushes the text to disk before the path is read again; otherwise the call could
        // see an empty file.
        file.close();
        QVERIFY_THROWS_EXCEPTION(StateError, TransportFlavour::addTestAuthorities(path));
    }

    void bodyCap_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("declared");
        QTest::addColumn<int>("cap");
        QTest::addColumn<bool>("accepted");
        // The cap is inclusive: 4096 bytes pass a cap of 4096, and 4097 are refused.
        QTest::newRow("exactly the cap") << 4096 << true << 4096 << true;
        QTest::newRow("one byte more") << 4097 << true << 4096 << false;
        QTest::newRow("undeclared at the cap") << 4096 << false << 4096 << true;
        QTest::newRow("undeclared over the cap") << 70000 << false << 4096 << false;
        // Zero is a real limit, not a way to switch the cap off: a single byte already exceeds it.
        QTest::newRow("cap zero") << 1 << true << 0 << false;
    }
    void bodyCap()
    {
        QFETCH(int, size);
        QFETCH(bool, declared);
        QFETCH(int, cap);
        QFETCH(bool, accepted);
        // The handler captures the fetched values by reference, which holds because they are
        // declared before the server and so outlive it.
        LoopbackHttpServer server([&](const auto &, bool &) {
            return LoopbackHttpServer::response(200, QByteArray(size, 'a'), {}, declared);
        });
        OskelHttpClient client;
        auto response = await(send(client, QStringLiteral("GET"), server.url(QStringLiteral("/body"))));
        const QString failure = failureOf(OskelHttpTransport::readUtf8Bounded(response, cap));
        QCOMPARE(failure, accepted ? QString() : QStringLiteral("FormatException: HTTP response exceeded its size limit."));
    }

    void declaredLengthRefusedBeforeReading()
    {
        LoopbackHttpServer server([](const auto &, bool &keepOpen) {
            keepOpen = true; // never sends the body
            // Announces 5000 bytes but sends 3. Counting received bytes could never pass the cap
            // of 4999 used below, so the refusal has to come from the announced length.
            return QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\nabc");
        });
        // Never advanced in this test, so a deadline on this clock cannot be what ends the read.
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
            // In UTF-8, 0xC3 opens a two-byte sequence and needs a continuation byte from 0x80 to
            // 0xBF; 0x28 is not one. The five bytes are far below the cap of 100, so the failure
            // comes from decoding and not from size.
            return LoopbackHttpServer::response(200, QByteArray("ok \xC3\x28", 5));
        });
        OskelHttpClient client;
        auto response = await(send(client, QStringLiteral("GET"), server.url(QStringLiteral("/"))));
        QVERIFY(failureOf(OskelHttpTransport::readUtf8Bounded(response, 100)).startsWith(QStringLiteral("FormatException")));
    }

    void stalledBodyMeetsTheDeadline_data()
    {
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("advance");
        QTest::addColumn<QString>("failure");
        // Here the total limit of 5000 ms is reached by advancing 5000 ms. In the next row 30000
        // ms pass, far short of the total of 120000 ms, so the idle limit must answer instead.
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
            // Three of ten announced bytes on a connection kept open: the reader gets one piece
            // and then waits for the rest.
            return QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
        });
        FakeClock clock;
        OskelHttpClient client;
        auto response = await(send(client, QStringLiteral("GET"), server.url(QStringLiteral("/"))));
        // QCoro tasks start at once, so the read is already under way when this line returns.
        auto reading = OskelHttpTransport::readUtf8Bounded(response, 100, total);
        // Real time for the three bytes to arrive and the reader to settle into waiting before the
        // fake clock moves.
        QTest::qWait(50);
        // Approaches the limit in two steps, for example 4999 ms and then 1 ms, with the event
        // loop running in between, so the failure is collected at exactly the limit.
        clock.advance(advance - 1);
        QTest::qWait(20);
        clock.advance(1);
        QCOMPARE(failureOf(std::move(reading)), failure);
    }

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
        // The redirect's own body stays readable. The header is then looked up again in lower
        // case, which checks that names ignore case and that headers survive reading the body.
        QCOMPARE(await(OskelHttpTransport::readUtf8Bounded(response, 100)), QStringLiteral("moved"));
        QCOMPARE(response->header("location"), QByteArray("/elsewhere"));
        // One recorded request shows that /elsewhere was never fetched.
        QCOMPARE(server.requests().size(), 1);
        QVERIFY(server.requests().first().header("Content-Length").isEmpty());
    }

    void connectionDeadlineForceClosesTheClient()
    {
        FakeClock clock;
        OskelHttpClient client(OskelHttpTransport::kConnectionTimeoutMs);
        // Nothing answers on a listening socket that never accepts: the
        // request stays unsent until the client's time-out.
        QTcpServer silent;
        silent.setMaxPendingConnections(0);
        // Port 0 lets the system choose a free port, so listen() must come before serverPort() is
        // read for the address.
        silent.listen(QHostAddress::LocalHost, 0);
        silent.pauseAccepting();
        auto sending = send(client, QStringLiteral("GET"),
                            QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(silent.serverPort())));
        // Lets the attempt get going before the fake clock jumps by the full connection limit.
        QTest::qWait(50);
        clock.advance(OskelHttpTransport::kConnectionTimeoutMs);
        QCOMPARE(failureOf(std::move(sending)), QStringLiteral("TimeoutException: HTTP connection timed out."));
    }

    void relayOpenCarriesTheHeaders()
    {
        // Declared before the transport that uses it, so it is destroyed after it. The relay tests
        // below keep the same order.
        FakeAuthorizer authorizer;
        OskelHttpTransport transport(authorizer);
        OskelHttpClient client;
        const QUrl url(relay("https://%1/v1/mailboxes/m1?limit=50"));
        // The request is examined as openRelay() hands it over, with the header attached and
        // before close() is called on it.
        auto request = await(transport.openRelay(client, QStringLiteral("GET"), url));
        QCOMPARE(request->header("Authorization"), QByteArray("Bearer test"));
        QVERIFY(!request->followRedirects());
        QCOMPARE(authorizer.calls, QStringList{QStringLiteral("GET ") + url.toString()});
        // A refused address never reaches the authorizer.
        QCOMPARE(failureOf(transport.openRelay(client, QStringLiteral("GET"), QUrl(QStringLiteral("https://example.org/v1/x")))),
                 QStringLiteral("FormatException: Oskel relay host is not allowed."));
        // Still one call, the one from the accepted address above.
        QCOMPARE(authorizer.calls.size(), 1);
    }

    void relayOpenFailureAbortsAndPassesOn()
    {
        FakeAuthorizer authorizer;
        authorizer.failure = QStringLiteral("no session");
        OskelHttpTransport transport(authorizer);
        OskelHttpClient client;
        // The "Bad state: " prefix is how a StateError prints, so the authorizer's own error
        // arrives unchanged and is not wrapped in another.
        QCOMPARE(failureOf(transport.openRelay(client, QStringLiteral("POST"), QUrl(relay("https://%1/v1/x")))),
                 QStringLiteral("Bad state: no session"));
    }

    void relayDeadlineForceClosesTheClient()
    {
        FakeClock clock;
        FakeAuthorizer authorizer;
        // The closed gate keeps authorization pending, so the request deadline is what ends the
        // opening.
        authorizer.gate.emplace();
        OskelHttpTransport transport(authorizer);
        OskelHttpClient client;
        auto opening = transport.openRelay(client, QStringLiteral("GET"), QUrl(relay("https://%1/v1/x")));
        // Lets the opening reach the gate before time moves.
        TestSupport::drainEvents();
        clock.advance(OskelHttpTransport::kRelayRequestDeadlineMs);
        QCOMPARE(failureOf(std::move(opening)), QStringLiteral("TimeoutException: Relay request deadline exceeded."));
        QVERIFY(client.isClosed());
        // Releases the authorizer's coroutine after the deadline has already failed the opening,
        // then drains events so that it finishes while the locals it uses still exist. This also
        // exercises a late authorization arriving at a closed client.
        authorizer.gate->complete();
        TestSupport::drainEvents();
    }

    void webSocketAdapterRules()
    {
        FakeAuthorizer authorizer;
        OskelHttpTransport transport(authorizer);
        auto adapter = transport.newRelayWebSocketClient(QUrl(relay("wss://%1/v1/calls/signal?room=a")));
        // The adapter turns the wss address into https with port 443 written out. QUrl does not
        // treat a missing port as equal to an explicit 443, so the port matters in these
        // comparisons.
        const QUrl permitted(relay("https://%1:443/v1/calls/signal?room=a"));
        QCOMPARE(adapter->permittedUri(), permitted);
        // A lower-case method and an address without a port are both accepted; the request and the
        // authorizer then see the normalised "GET" and the address with :443.
        auto request = await(adapter->openUrl(QStringLiteral("get"), QUrl(relay("https://%1/v1/calls/signal?room=a"))));
        QCOMPARE(request->url(), permitted);
        QCOMPARE(request->header("Authorization"), QByteArray("Bearer test"));
        QVERIFY(!request->followRedirects());
        QCOMPARE(authorizer.calls.last(), QStringLiteral("GET ") + permitted.toString());
        QCOMPARE(failureOf(adapter->openUrl(QStringLiteral("POST"), permitted)),
                 QStringLiteral("Bad state: Relay WebSocket transport permits only GET handshakes."));
        const QString unexpected = QStringLiteral("FormatException: Unexpected relay WebSocket handshake endpoint.");
        // These three addresses each differ from the permitted one in a single part: path, query,
        // then port. Each must be refused, so one adapter serves one exact endpoint.
        QCOMPARE(failureOf(adapter->openUrl(QStringLiteral("GET"), QUrl(relay("https://%1/v1/calls/other?room=a")))), unexpected);
        QCOMPARE(failureOf(adapter->openUrl(QStringLiteral("GET"), QUrl(relay("https://%1/v1/calls/signal?room=b")))), unexpected);
        QCOMPARE(failureOf(adapter->openUrl(QStringLiteral("GET"), QUrl(relay("https://%1:8443/v1/calls/signal?room=a")))), unexpected);
        QVERIFY_THROWS_EXCEPTION(MissingPluginError, NoRedirectRelayHttpClient::unsupported(QStringLiteral("postUrl")));
    }

    void closingFailsWaitingHandshakes()
    {
        FakeAuthorizer authorizer;
        authorizer.gate.emplace();
        OskelHttpTransport transport(authorizer);
        auto adapter = transport.newRelayWebSocketClient(QUrl(relay("wss://%1/v1/calls")));
        auto handshake = adapter->openUrl(QStringLiteral("GET"), QUrl(relay("https://%1/v1/calls")));
        TestSupport::drainEvents();
        // Confirms that the handshake is really waiting at the gate; without this, close() might
        // have nothing to fail.
        QCOMPARE(adapter->pendingHandshakes(), 1);
        adapter->close(false);
        // Closing fails the waiting handshake without the gate having opened, and the next check
        // shows that a later openUrl() gets the same message.
        QCOMPARE(failureOf(std::move(handshake)), QStringLiteral("Bad state: Relay WebSocket transport is closed."));
        QCOMPARE(failureOf(adapter->openUrl(QStringLiteral("GET"), QUrl(relay("https://%1/v1/calls")))),
                 QStringLiteral("Bad state: Relay WebSocket transport is closed."));
        // The late release must not disturb a handshake that has already failed; draining lets the
        // coroutine end before the authorizer is destroyed.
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
        // A missed deadline closes the whole adapter, not just the one handshake.
        QVERIFY(adapter->isClosed());
        authorizer.gate->complete();
        TestSupport::drainEvents();
    }

    void unauthorizedLogLine()
    {
        // The scheme decides the transport field: wss gives tls, and http below gives non_tls.
        QCOMPARE(RelayAuthDiagnostics::unauthorized(QStringLiteral("CallSignal"), QStringLiteral("WS"), QUrl(relay("wss://%1/x"))),
                 QStringLiteral("[CallSignal][401] WS transport=tls device_auth_attached=true"));
        // Untidy input cannot split the log line: the label "!!" comes out as "Relay", and "g
        // e\nt" loses its space and newline and becomes "get", with its case kept.
        QCOMPARE(RelayAuthDiagnostics::unauthorized(QStringLiteral("!!"), QStringLiteral("g e\nt"), QUrl(QStringLiteral("http://x/"))),
                 QStringLiteral("[Relay][401] get transport=non_tls device_auth_attached=true"));
    }
};

// Starts a QCoreApplication without a GUI, which supplies the event loop that tasks and sockets
// need. The moc include has to follow the class, because Q_OBJECT is used in a .cpp file.
QTEST_GUILESS_MAIN(TestOskelTransport)
#include "tst_oskel_transport.moc"
