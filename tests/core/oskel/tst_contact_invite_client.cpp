/*
 * Checks how a ContactInviteClient creates and resolves contact invites by letting it talk to a
 * loopback HTTP server instead of a relay. The client tests build a Fixture, queue the server's
 * answers, await one call, and then compare the result, the requests received and the recorded
 * failure category. Lines logged with the client's prefix pass through a Qt message handler into
 * one shared list, which many tests compare in full so that an extra or missing line fails. Time
 * comes from a fake clock, so expiry and timeouts do not depend on the real date. The data
 * functions hold the rules as rows, and the test of the same name runs once for each row.
 */
#include "core/oskel/contact_invite_client.h"
#include "core/relay/oskel_http_client.h"
#include "core/relay/oskel_http_transport.h"
#include "core/relay/relay_auth_errors.h"
#include "oskel_config.h"
#include "support/fake_clock.h"
#include "support/loopback_http_server.h"
#include "support/test_support.h"

#include <QTest>
#include <deque>

using TestSupport::await;

namespace {

// Global because a Qt message handler is a plain function pointer and cannot carry state. The
// lines stay here after a LogCapture ends, until the next one clears them.
QStringList g_lines;

// Messages without the prefix are dropped, not passed to the previous handler, so they are not
// printed while a capture is active.
void collectLog(QtMsgType, const QMessageLogContext &, const QString &text)
{
    if (text.startsWith(QLatin1String("[ContactInvite]")))
        g_lines.append(text);
}

// Collects the client's log lines while it lives.
struct LogCapture
{
    LogCapture()
    {
        // Cleared before the handler goes in, so that lines left by an earlier test or data row
        // cannot count in this one.
        g_lines.clear();
        previous = qInstallMessageHandler(collectLog);
    }
    // The tests declare the capture before the Fixture. It is therefore destroyed last, and the
    // client is gone before the old handler returns.
    ~LogCapture() { qInstallMessageHandler(previous); }
    QtMessageHandler previous;
};

// Used both as the token field and as the end of the link. A reply whose two tokens differ is
// refused, so tests that expect an invite must build both from this value.
const QString kToken = QStringLiteral("osk_abcdefgh");
// 26 capitals and the 17 letters a to q give the 43 characters.
const QString kCommitment = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq"); // 43

// The rest must bring its own leading slash. An empty rest gives the bare origin, which
// createReplies uses as a prefix check.
QString site(const QString &rest)
{
    return QStringLiteral("https://") + QStringLiteral(OSKEL_WEB_HOST) + rest;
}

QByteArray utf8(const QString &text)
{
    return text.toUtf8();
}

// The values go into the JSON unescaped, so they must not contain quotes or backslashes. The three
// are filled in one pass, so a percent sign in a link is not taken for a placeholder.
QByteArray createReply(const QString &url, const QString &expiresAt = QStringLiteral("2030-01-01T00:00:00Z"))
{
    return utf8(QStringLiteral(R"({"token":"%1","url":"%2","expiresAt":"%3"})").arg(kToken, url, expiresAt));
}

// Rebuilds the whole expected log line, so a comparison also catches any added text. The four
// values are filled in a single pass: a label of "%1" survives as a placeholder, which
// enrollmentFailures_data relies on. The last argument is false where the call fails before a
// request was opened.
QString createLine(const QString &label, const QString &status, const QString &keys, bool attached = true)
{
    return QStringLiteral("[ContactInvite] create failed category=%1 status=%2 scheme=https host=relay.invalid "
                          "path=/v1/contact-invites device_auth_attached=%3 tls_policy=platform_pki body_keys=%4")
        .arg(label, status, attached ? QStringLiteral("true") : QStringLiteral("false"), keys);
}

// A client whose requests reach a loopback server that answers from a queue
// (the last answer repeats), with enrolment steps that count their calls
// and fail as told.
struct Fixture
{
    // This instant is 2030-03-17T17:46:40Z, later than the default expiry of createReply,
    // 2030-01-01. Invites made with that default are therefore already stale by this clock.
    FakeClock clock{Timestamp::fromMillis(Q_INT64_C(1900000000000), true)};
    // Must hold at least one answer before a request arrives unless silent is set, since front()
    // on an empty deque is undefined. Tests that expect no request mostly queue one anyway, so
    // that a stray request would show up in the count.
    std::deque<QByteArray> answers;
    // Answers that never come: the connection stays open.
    bool silent = false;
    // Member order matters. The handler reads the answers and the silent flag, and the client
    // below sends to this server. Destruction runs in reverse, so the client goes first, then the
    // server, then the data the handler uses.
    LoopbackHttpServer server{[this](const LoopbackHttpServer::Request &, bool &keepOpen) {
        if (silent) {
            keepOpen = true;
            return QByteArray();
        }
        const QByteArray answer = answers.front();
        // The last answer is kept, so a client that sends more requests than planned still gets a
        // reply, and the test fails on its count instead of hanging.
        if (answers.size() > 1)
            answers.pop_front();
        return answer;
    }};
    int ensures = 0;
    int reEnrollments = 0;
    // A null pointer means the step succeeds. Unlike openFailure, this one and reEnrollFailure are
    // not cleared when thrown, so they fail on repeated calls too.
    std::exception_ptr ensureFailure;
    std::exception_ptr reEnrollFailure;
    // Raised by the opener of the next request, before it is handed back.
    std::exception_ptr openFailure;
    QList<QByteArray> headersOf(int index) const
    {
        QList<QByteArray> out;
        for (const auto &[name, value] : server.requests().at(index).headers)
            out.append(name.toLower() + ": " + value);
        return out;
    }

    // The base address uses the reserved .invalid domain and appears in the log lines, while the
    // opener sends the traffic to the loopback server. Both the opener and the enrolment steps are
    // coroutines, so what they throw reaches the client when it awaits them.
    ContactInviteClient client{
        QUrl(QStringLiteral("https://relay.invalid/")),
        [this](OskelHttpClient &http, QString method, QUrl uri) -> QCoro::Task<std::shared_ptr<OskelHttpRequest>> {
            if (openFailure) {
                // Cleared before throwing, so that the failure strikes once. A second attempt
                // after re-enrolment then opens normally, which the "opening rejected,
                // re-enrolled" row needs.
                const std::exception_ptr failure = std::exchange(openFailure, nullptr);
                std::rethrow_exception(failure);
            }
            // Only the path is carried over to the loopback address, still percent-encoded. A
            // query in the client's address would not reach the server.
            return OskelHttpTransport::openWithoutRedirects(http, method, server.url(uri.path(QUrl::FullyEncoded)));
        },
        [](const QUrl &) { return std::make_unique<OskelHttpClient>(); },
        ContactInviteClient::Enrollment{[this]() -> QCoro::Task<void> {
                                            // Counted before the possible throw, so failed calls
                                            // are included.
                                            ++ensures;
                                            if (ensureFailure)
                                                std::rethrow_exception(ensureFailure);
                                            co_return;
                                        },
                                        [this]() -> QCoro::Task<void> {
                                            ++reEnrollments;
                                            if (reEnrollFailure)
                                                std::rethrow_exception(reEnrollFailure);
                                            co_return;
                                        }},
        [this] { return clock.now(); }};

    void answer(int status, const QByteArray &body) { answers.push_back(LoopbackHttpServer::response(status, body)); }
};

// Gives "none" when no failure is recorded, so that success and failure rows can share one text
// column.
QString labelOf(const std::optional<ContactInviteFailureCategory> &category)
{
    return category ? ContactInviteFailureCategoryLabel::logLabel(*category) : QStringLiteral("none");
}

} // namespace

// The Fixture is a local of the test functions, so the request list, the counters and the recorded
// failure start afresh for each data row.
class TestContactInviteClient : public QObject
{
    Q_OBJECT

private slots:
    // A device id is sent only when it is positive: a missing id, 0 and -2 give the same body,
    // while 7 adds a deviceId field. Bodies are compared byte for byte, so field order and spacing
    // count as well.
    void createRequest_data()
    {
        QTest::addColumn<std::optional<qint64>>("deviceId");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("no device") << std::optional<qint64>() << QByteArray(R"({"userId":"u1","displayName":"Al Bo","ttlHours":24})");
        QTest::newRow("device 0") << std::optional<qint64>(0) << QByteArray(R"({"userId":"u1","displayName":"Al Bo","ttlHours":24})");
        QTest::newRow("negative device") << std::optional<qint64>(-2)
                                         << QByteArray(R"({"userId":"u1","displayName":"Al Bo","ttlHours":24})");
        QTest::newRow("device 7") << std::optional<qint64>(7)
                                  << QByteArray(R"({"userId":"u1","displayName":"Al Bo","deviceId":7,"ttlHours":24})");
    }
    void createRequest()
    {
        QFETCH(std::optional<qint64>, deviceId);
        QFETCH(QByteArray, body);
        Fixture f;
        f.answer(200, createReply(site(QStringLiteral("/c/")) + kToken));
        // The padding is deliberate: the expected bodies hold "u1" and "Al Bo", so outer blanks
        // are trimmed and the inner one is kept.
        const auto invite = await(f.client.create(QStringLiteral(" u1 "), QStringLiteral(" Al Bo "), deviceId));
        QVERIFY(invite);
        QCOMPARE(f.server.requests().size(), 1);
        const auto &request = f.server.requests().at(0);
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, QByteArray("/v1/contact-invites"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json; charset=utf-8"));
        QCOMPARE(request.body, body);
    }

    // A user id of blanks or a tab is refused before anything is opened, through both entry
    // points. Each call logs one missing_identity line, hence the same line twice, and this
    // failure does not lead to a re-enrolment.
    void blankUserIdSendsNothing()
    {
        LogCapture log;
        Fixture f;
        f.answer(200, createReply(site(QStringLiteral("/c/")) + kToken));
        QVERIFY(!await(f.client.create(QStringLiteral("  "), QStringLiteral("Al"), 3)));
        QVERIFY(!await(f.client.createWithEnrollment(QStringLiteral("\t"), QStringLiteral("Al"))));
        QCOMPARE(f.server.requests().size(), 0);
        QCOMPARE(labelOf(f.client.lastCreateFailure()), QStringLiteral("missing_identity"));
        QCOMPARE(f.reEnrollments, 0);
        const QString line = createLine(QStringLiteral("missing_identity"), QStringLiteral("none"), QStringLiteral("none"), false);
        QCOMPARE(g_lines, QStringList({line, line}));
    }

    // What each reply to a creation gives: an invite, or the recorded
    // category and its log line's status and filtered keys. A reply that
    // fails as a whole (unreadable, a field of a wrong type) is logged
    // without a status.
    void createReplies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("category"); // "none" for an invite
        QTest::addColumn<QString>("keys");
        QTest::addColumn<bool>("statusLogged");

        const QString shortLink = site(QStringLiteral("/c/")) + kToken;
        QTest::newRow("short link") << 200 << createReply(shortLink) << "none" << "" << true;
        QTest::newRow("/i/ link with commitment") << 201 << createReply(site(QStringLiteral("/i/")) + kToken + QStringLiteral("#ok1.") + kCommitment)
                                                  << "none" << "" << true;
        // A past expiry does not make the creation fail. The caller has to ask isStale.
        QTest::newRow("expired seal still accepted") << 200 << createReply(shortLink, QStringLiteral("2001-01-01T00:00:00Z"))
                                                     << "none" << "" << true;
        // The wrong links below come with a reply that is otherwise well formed. Its token and url
        // keys are left out of the logged list, which leaves expiresAt.
        QTest::newRow("profile link") << 200 << createReply(site(QStringLiteral("/contact?id=u1")))
                                      << "bad_response_shape" << "expiresAt" << true;
        QTest::newRow("another host") << 200 << createReply(QStringLiteral("https://www.example.test/c/") + kToken)
                                      << "bad_response_shape" << "expiresAt" << true;
        QTest::newRow("another token") << 200 << createReply(site(QStringLiteral("/c/osk_zzzzzzzz")))
                                       << "bad_response_shape" << "expiresAt" << true;
        QTest::newRow("http link") << 200 << createReply(QStringLiteral("http://") + QStringLiteral(OSKEL_WEB_HOST) + QStringLiteral("/c/") + kToken)
                                   << "bad_response_shape" << "expiresAt" << true;
        QTest::newRow("expiry not a date") << 200 << createReply(shortLink, QStringLiteral("soon"))
                                           << "bad_response_shape" << "expiresAt" << true;
        QTest::newRow("no expiry") << 200 << utf8(QStringLiteral(R"({"token":"%1","url":"%2"})").arg(kToken, shortLink))
                                   << "bad_response_shape" << "none" << true;
        // Of the 14 keys the first five are dropped whatever their case, nine remain and eight are
        // logged, so i is cut. Filtering has to come before the limit: cutting to eight first, in
        // the order of the text, would leave a, b and c.
        QTest::newRow("keys filtered, at most 8")
            << 200
            << QByteArray(R"({"Token":"osk_x","URL":"u","apiKey":"k1","clientSecret":"s1","KEYRING":"k2","a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9})")
            << "bad_response_shape" << "a,b,c,d,e,f,g,h" << true;
        // The blank and the decoded line break each become an underscore, which keeps a key from
        // splitting the log line, while the dot stays. The keys keep the order of the reply;
        // sorted, ok.k would come first.
        QTest::newRow("key of odd characters") << 200 << QByteArray("{\"we ird\\nthing\":1,\"ok.k\":2}")
                                               << "bad_response_shape" << "we_ird_thing,ok.k" << true;
        QTest::newRow("not JSON") << 200 << QByteArray("{\"token\":") << "parse_error" << "none" << true;
        // The byte 0xFF never occurs in UTF-8, so reading the body itself fails. The truncated
        // JSON in the row above is the same category, but there the status is logged.
        QTest::newRow("malformed UTF-8") << 200 << QByteArray("{\"a\":\"\xff\"}") << "parse_error" << "none" << false;
        QTest::newRow("JSON array") << 200 << QByteArray(R"([{"token":"osk_abcdefgh"}])") << "bad_response_shape" << "none" << true;
        // A token of the wrong type ends as unknown without a status, whereas a reply that lacks
        // the field is a bad_response_shape with one.
        QTest::newRow("token a number") << 200 << utf8(QStringLiteral(R"({"token":5,"url":"%1","expiresAt":"2030-01-01T00:00:00Z"})").arg(shortLink))
                                        << "unknown" << "none" << false;
        QTest::newRow("401") << 401 << QByteArray(R"({"error":"proof","detail":"x","token":"t"})") << "unauthorized" << "error,detail" << true;
        QTest::newRow("403") << 403 << QByteArray(R"({"error":"scope"})") << "unauthorized" << "error" << true;
        QTest::newRow("429") << 429 << QByteArray(R"({"error":"contact_seal_limit"})") << "rate_limited" << "error" << true;
        // The status decides before the body does: unreadable text under a 500 is a backend_error,
        // not a parse_error.
        QTest::newRow("500 not JSON") << 500 << QByteArray("oops") << "backend_error" << "none" << true;
        QTest::newRow("302") << 302 << QByteArray() << "backend_error" << "none" << true;
    }
    void createReplies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, category);
        QFETCH(QString, keys);
        QFETCH(bool, statusLogged);
        LogCapture log;
        Fixture f;
        // Leaves missing_identity behind, so that the rows with an invite also prove that a
        // success clears the old category. No answer is queued yet, which works because blank
        // names send nothing. Its log line is removed next.
        await(f.client.create(QString(), QString())); // a failure recorded before
        g_lines.clear();
        f.answer(status, body);
        const auto invite = await(f.client.create(QStringLiteral("u1"), QStringLiteral("Al")));
        QCOMPARE(labelOf(f.client.lastCreateFailure()), category);
        QCOMPARE(f.server.requests().size(), 1);
        if (category == QLatin1String("none")) {
            QVERIFY(invite);
            QCOMPARE(invite->token, kToken);
            QVERIFY(invite->url.startsWith(site(QString())));
            // The expiry is not marked as UTC although the text ends in Z, so other checks compare
            // it in milliseconds.
            QVERIFY(!invite->expiresAt.isUtc());
            // Stale means strictly before now. With the clock at 1900000000000, the default expiry
            // of 1893456000000 is stale, just like the one from 2001; an expiry equal to now would
            // not be.
            QCOMPARE(invite->isStale(f.clock.now()), invite->expiresAt.millis() < f.clock.now().millis());
            QCOMPARE(g_lines, QStringList());
            return;
        }
        QVERIFY(!invite);
        QCOMPARE(g_lines, QStringList(createLine(category, statusLogged ? QString::number(status) : QStringLiteral("none"), keys)));
        // Nothing of the reply's values, nor of the request, is logged.
        for (const char *value : {"osk_", "/c/", "k1", "s1", "proof", "contact_seal_limit", "Al"})
            QVERIFY2(!g_lines.first().contains(QLatin1String(value)), value);
    }

    // A refused authorisation is answered by one forced re-enrolment and one
    // more creation; other failures end at once.
    void createWithEnrollment_data()
    {
        QTest::addColumn<QList<int>>("statuses");
        QTest::addColumn<bool>("created");
        QTest::addColumn<QString>("category");
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("reEnrollments");
        QTest::newRow("200") << QList<int>{200} << true << "none" << 1 << 0;
        QTest::newRow("401 then 200") << QList<int>{401, 200} << true << "none" << 2 << 1;
        QTest::newRow("403 then 200") << QList<int>{403, 200} << true << "none" << 2 << 1;
        // The second 401 is final. The queued 200 would be served to a third request, so the count
        // of 2 shows that the client retries once and then gives up.
        QTest::newRow("401 twice") << QList<int>{401, 401, 200} << false << "unauthorized" << 2 << 1;
        // The spare 200 behind the failure would turn an unwanted retry into a created invite, so
        // the row fails if 429 or 500 is ever retried.
        QTest::newRow("429") << QList<int>{429, 200} << false << "rate_limited" << 1 << 0;
        QTest::newRow("500") << QList<int>{500, 200} << false << "backend_error" << 1 << 0;
    }
    void createWithEnrollment()
    {
        QFETCH(QList<int>, statuses);
        QFETCH(bool, created);
        QFETCH(QString, category);
        QFETCH(int, requests);
        QFETCH(int, reEnrollments);
        Fixture f;
        for (int status : statuses)
            f.answer(status, status == 200 ? createReply(site(QStringLiteral("/c/")) + kToken) : QByteArray("{}"));
        const auto invite = await(f.client.createWithEnrollment(QStringLiteral("u1"), QStringLiteral("Al"), 2));
        QCOMPARE(bool(invite), created);
        QCOMPARE(labelOf(f.client.lastCreateFailure()), category);
        QCOMPARE(f.server.requests().size(), requests);
        QCOMPARE(f.reEnrollments, reEnrollments);
        // Enrolment is ensured before each of the attempts. One attempt gives 1, while 401 then
        // 200 gives one forced re-enrolment and 2.
        QCOMPARE(f.ensures, 1 + reEnrollments);
    }

    // Failures of enrolment and of opening the request, by their category.
    void enrollmentFailures_data()
    {
        QTest::addColumn<std::exception_ptr>("ensureFailure");
        QTest::addColumn<std::exception_ptr>("openFailure");
        QTest::addColumn<std::exception_ptr>("reEnrollFailure");
        QTest::addColumn<bool>("created");
        QTest::addColumn<QString>("category");
        QTest::addColumn<int>("requests");
        QTest::addColumn<QString>("line");
        const std::exception_ptr none;
        const auto unavailable = std::make_exception_ptr(RelayAuthenticationUnavailable());
        const auto required = std::make_exception_ptr(RelayEnrollmentRequired());
        const auto rejected = std::make_exception_ptr(RelayEnrollmentRejected());
        // The label is itself "%1", so the finished line still holds one placeholder, which the
        // rows fill with their own category. Nothing is attached in these lines because no request
        // was opened.
        const QString configured = createLine(QStringLiteral("%1"), QStringLiteral("none"), QStringLiteral("none"), false);
        QTest::newRow("enrolment unavailable") << unavailable << none << none << false << "authentication_unavailable" << 0
                                               << configured.arg(QStringLiteral("authentication_unavailable"));
        QTest::newRow("enrolment required") << required << none << none << false << "enrollment_required" << 0
                                            << configured.arg(QStringLiteral("enrollment_required"));
        // The first opening throws and clears the failure, the re-enrolment succeeds, and the
        // second opening reaches the server, hence one request. An empty line means that the log
        // is not compared.
        QTest::newRow("opening rejected, re-enrolled") << none << rejected << none << true << "none" << 1 << QString();
        // The recorded category is that of the failed re-enrolment, not of the rejection that led
        // to it.
        QTest::newRow("opening rejected, re-enrolment fails")
            << none << rejected << unavailable << false << "authentication_unavailable" << 0
            << configured.arg(QStringLiteral("authentication_unavailable"));
        // A retry would find the opening failure cleared and create the invite, so expecting none
        // shows that only a rejection is worth a second attempt here.
        QTest::newRow("opening unavailable, no retry") << none << unavailable << none << false << "authentication_unavailable" << 0
                                                       << configured.arg(QStringLiteral("authentication_unavailable"));
        // The exception's text holds a token-like word. As the whole line is compared, this also
        // proves that the text is not logged.
        QTest::newRow("opening fails otherwise") << none << std::make_exception_ptr(StateError(QStringLiteral("osk_secret")))
                                                 << none << false << "unknown" << 0 << configured.arg(QStringLiteral("unknown"));
    }
    void enrollmentFailures()
    {
        QFETCH(std::exception_ptr, ensureFailure);
        QFETCH(std::exception_ptr, openFailure);
        QFETCH(std::exception_ptr, reEnrollFailure);
        QFETCH(bool, created);
        QFETCH(QString, category);
        QFETCH(int, requests);
        QFETCH(QString, line);
        LogCapture log;
        Fixture f;
        f.answer(200, createReply(site(QStringLiteral("/c/")) + kToken));
        f.ensureFailure = ensureFailure;
        f.openFailure = openFailure;
        f.reEnrollFailure = reEnrollFailure;
        const auto invite = await(f.client.createWithEnrollment(QStringLiteral("u1"), QStringLiteral("Al")));
        QCOMPARE(bool(invite), created);
        QCOMPARE(labelOf(f.client.lastCreateFailure()), category);
        QCOMPARE(f.server.requests().size(), requests);
        // The last line is the one that belongs to the final outcome; an attempt before it may
        // have logged too.
        if (!line.isEmpty())
            QCOMPARE(g_lines.last(), line);
    }

    void createTransportFailures()
    {
        LogCapture log;
        {
            // The relay does not answer in time: 18 s for the reply's head.
            Fixture f;
            f.silent = true;
            // Kept unawaited, since awaiting would block until the clock moves. A QCoro task
            // starts running at once, so the request goes out while the next line spins the event
            // loop.
            auto task = f.client.create(QStringLiteral("u1"), QStringLiteral("Al"));
            QTRY_COMPARE(f.server.requests().size(), 1);
            // The two steps add up to exactly the allowed wait, 17999 + 1 = 18000 ms, so the
            // timeout must have come by that millisecond without a further one.
            f.clock.advance(ContactInviteClient::kResponseWaitMs - 1);
            QCoreApplication::processEvents();
            f.clock.advance(1);
            QVERIFY(!await(std::move(task)));
            QCOMPARE(labelOf(f.client.lastCreateFailure()), QStringLiteral("timeout"));
            // Authorisation counts as attached because the request was already opened, but without
            // a reply there is no status and there are no keys.
            QCOMPARE(g_lines.last(), createLine(QStringLiteral("timeout"), QStringLiteral("none"), QStringLiteral("none")));
        }
        {
            // The connection ends before an answer.
            Fixture f;
            // This reply would give a valid invite if it arrived, so the network_error comes from
            // the dropped connection.
            f.answer(200, createReply(site(QStringLiteral("/c/")) + kToken));
            f.server.dropNext(1, true);
            QVERIFY(!await(f.client.create(QStringLiteral("u1"), QStringLiteral("Al"))));
            QCOMPARE(labelOf(f.client.lastCreateFailure()), QStringLiteral("network_error"));
        }
    }

    void resolveReplies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // "contactId|userId|name|device|expiresAt(ms)|fingerprint" or "null".
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("line"); // "" when nothing is logged
        // The padded id, name and fingerprint come back trimmed, and the contact id also serves as
        // the user id. The milliseconds are 2030-01-01T00:00:00Z.
        QTest::newRow("full") << 200
                              << QByteArray(R"({"contactId":" u9 ","displayName":" Bo ","deviceId":3,"expiresAt":"2030-01-01T00:00:00Z","tokenFingerprint":" fp "})")
                              << "u9|u9|Bo|3|1893456000000|fp" << "";
        // A device id that is not a whole number, here a text and below a fraction, is treated as
        // absent and does not spoil the resolution. A missing name or fingerprint becomes an empty
        // text.
        QTest::newRow("device as text") << 200 << QByteArray(R"({"contactId":"u9","deviceId":"3","expiresAt":"2030-01-01T00:00:00Z"})")
                                        << "u9|u9||-|1893456000000|" << "";
        QTest::newRow("device a fraction") << 200 << QByteArray(R"({"contactId":"u9","deviceId":3.5,"expiresAt":"2030-01-01T00:00:00Z"})")
                                           << "u9|u9||-|1893456000000|" << "";
        // A blank or missing id, an unreadable expiry and an array give no resolution and log
        // nothing. A field of the wrong type, as in the rows after them, does log a category.
        QTest::newRow("empty contactId") << 200 << QByteArray(R"({"contactId":"  ","expiresAt":"2030-01-01T00:00:00Z"})") << "null" << "";
        QTest::newRow("no contactId") << 200 << QByteArray(R"({"expiresAt":"2030-01-01T00:00:00Z"})") << "null" << "";
        QTest::newRow("expiry not a date-time") << 200 << QByteArray(R"({"contactId":"u9","expiresAt":"tomorrow"})") << "null" << "";
        QTest::newRow("array") << 200 << QByteArray(R"([1])") << "null" << "";
        QTest::newRow("contactId a number") << 200 << QByteArray(R"({"contactId":9,"expiresAt":"2030-01-01T00:00:00Z"})") << "null"
                                            << "[ContactInvite] resolve failed category=bad_response_shape";
        // The logged line is compared in full, so the key inside the misplaced object must not
        // show up in it.
        QTest::newRow("name an object") << 200 << QByteArray(R"({"contactId":"u9","displayName":{"osk_leak":1},"expiresAt":"2030-01-01T00:00:00Z"})")
                                        << "null" << "[ContactInvite] resolve failed category=bad_response_shape";
        QTest::newRow("not JSON") << 200 << QByteArray("{\"contactId\":\"osk_leak") << "null"
                                  << "[ContactInvite] resolve failed category=parse_error";
        // A refusal by status is logged with the status and the path instead of a category.
        QTest::newRow("404") << 404 << QByteArray(R"({"error":"unknown_contact_invite"})") << "null"
                             << "[ContactInvite] resolve failed status=404 path=/v1/contact-invites/resolve";
    }
    void resolveReplies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        QFETCH(QString, line);
        LogCapture log;
        Fixture f;
        f.answer(status, body);
        const auto resolution = await(f.client.resolve(QStringLiteral(" ") + kToken + QStringLiteral(" ")));
        QCOMPARE(f.server.requests().size(), 1);
        QCOMPARE(f.server.requests().at(0).target, QByteArray("/v1/contact-invites/resolve"));
        QCOMPARE(f.server.requests().at(0).body, utf8(QStringLiteral(R"({"token":"%1"})").arg(kToken)));
        // The result is flattened into one text so that a row can state it in a single column. A
        // dash stands for an absent optional, which keeps it apart from an empty text.
        QString got = QStringLiteral("null");
        if (resolution) {
            const ParsedContactLink &link = resolution->payload.link();
            // Resolving a bare token leaves these three unset. The relayResolved mark and the
            // commitment are added by resolveLink, as its test shows.
            QVERIFY(!link.relayResolved);
            QVERIFY(!link.expectedCommitment);
            QVERIFY(!link.seal);
            QCOMPARE(link.expiresAt, std::optional(resolution->expiresAt));
            QVERIFY(!resolution->expiresAt.isUtc());
            got = QStringList{link.contactId, link.userId.value_or(QStringLiteral("-")), link.displayName,
                              link.deviceId ? QString::number(*link.deviceId) : QStringLiteral("-"),
                              QString::number(resolution->expiresAt.millis()), resolution->tokenFingerprint}
                      .join(u'|');
        }
        QCOMPARE(got, expected);
        QCOMPARE(g_lines, line.isEmpty() ? QStringList() : QStringList(line));
        // Resolving never records a creation failure, even when it fails itself.
        QVERIFY(!f.client.lastCreateFailure());
    }

    // A blank token ends silently, unlike a blank user id in a creation, which logs and records
    // missing_identity.
    void resolveBlankTokenSendsNothing()
    {
        LogCapture log;
        Fixture f;
        f.answer(200, "{}");
        QVERIFY(!await(f.client.resolve(QStringLiteral("   "))));
        QCOMPARE(f.server.requests().size(), 0);
        QCOMPARE(g_lines, QStringList());
    }

    void resolveLink_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<qint64>("expiresInMs");
        QTest::addColumn<int>("requests");
        QTest::addColumn<QString>("commitment"); // "-" none, "null" no resolution
        const QString link = site(QStringLiteral("/c/")) + kToken;
        QTest::newRow("no fragment") << link << qint64(60000) << 1 << "-";
        QTest::newRow("commitment") << link + QStringLiteral("#ok1.") + kCommitment << qint64(60000) << 1 << kCommitment;
        // An expiry equal to now already counts as expired here, although isStale would not yet
        // call it stale. The request is still sent, because the expiry is known only from the
        // reply.
        QTest::newRow("expires now") << link << qint64(0) << 1 << "null";
        QTest::newRow("expired") << link << qint64(-1000) << 1 << "null";
        QTest::newRow("profile link") << site(QStringLiteral("/contact?id=u1")) << qint64(60000) << 0 << "null";
        // A fragment is accepted but a query is not. Such a link, like the profile link, is
        // refused before any request, hence 0.
        QTest::newRow("short link with query") << link + QStringLiteral("?x=1") << qint64(60000) << 0 << "null";
    }
    void resolveLink()
    {
        QFETCH(QString, link);
        QFETCH(qint64, expiresInMs);
        QFETCH(int, requests);
        QFETCH(QString, commitment);
        Fixture f;
        // Taken from the fake clock, so 60000 gives 1900000060000 whatever the real date is.
        const Timestamp expiresAt = f.clock.now().addMillis(expiresInMs);
        f.answer(200, utf8(QStringLiteral(R"({"contactId":"u9","displayName":"Bo","deviceId":4,"expiresAt":"%1","tokenFingerprint":"fp"})")
                               .arg(expiresAt.toIso8601())));
        const auto resolution = await(f.client.resolveLink(link));
        QCOMPARE(f.server.requests().size(), requests);
        if (commitment == QLatin1String("null")) {
            QVERIFY(!resolution);
            return;
        }
        QVERIFY(resolution);
        const ParsedContactLink &resolved = resolution->payload.link();
        QVERIFY(resolved.relayResolved);
        // The reply holds no commitment, so this value can come only from the link's fragment,
        // without its "ok1." prefix.
        QCOMPARE(resolved.expectedCommitment.value_or(QStringLiteral("-")), commitment);
        QCOMPARE(resolved.contactId, QStringLiteral("u9"));
        QCOMPARE(resolved.userId, std::optional(QStringLiteral("u9")));
        QCOMPARE(resolved.deviceId, std::optional<qint64>(4));
        QCOMPARE(resolved.expiresAt->millis(), expiresAt.millis());
        QCOMPARE(resolution->tokenFingerprint, QStringLiteral("fp"));
        QCOMPARE(resolution->payload.oskelAddress()->deviceId, qint64(4));
    }

    // Pins the exact wording shown to users and the log labels. Several categories share one text,
    // so the labels are what tells them apart.
    void userTexts()
    {
        using C = ContactInviteFailureCategory;
        const QString verify = QStringLiteral("This Oskel identity could not be verified. Restore the correct encrypted backup or contact support.");
        const QString invalid = QStringLiteral("The relay returned an invalid contact-seal response. Retry later.");
        QCOMPARE(ContactInviteFailureCategoryLabel::safeUserMessage(C::missingAuth), verify);
        QCOMPARE(ContactInviteFailureCategoryLabel::safeUserMessage(C::enrollmentRequired), verify);
        QCOMPARE(ContactInviteFailureCategoryLabel::safeUserMessage(C::badResponseShape), invalid);
        QCOMPARE(ContactInviteFailureCategoryLabel::safeUserMessage(C::parseError), invalid);
        // Looks for the typographic apostrophe, U+2019; a plain one would fail.
        QVERIFY(ContactInviteFailureCategoryLabel::safeUserMessage(C::unauthorized).contains(u'\u2019'));
        QStringList labels;
        // Relies on the categories being numbered from 0 without gaps and on unknown being the
        // last. A category added before it lengthens the joined text, so the expected labels must
        // be extended in the same order.
        for (int i = 0; i <= int(C::unknown); ++i)
            labels.append(ContactInviteFailureCategoryLabel::logLabel(C(i)));
        QCOMPARE(labels.join(u','), QStringLiteral("missing_identity,missing_auth,enrollment_required,authentication_unavailable,"
                                                  "unauthorized,rate_limited,network_error,tls_failure,timeout,backend_error,"
                                                  "bad_response_shape,parse_error,unknown"));
    }
};

// Runs the tests under a QCoreApplication, which provides the event loop that the sockets need,
// without a GUI. The moc file has to be included because the Q_OBJECT class is defined in a source
// file.
QTEST_GUILESS_MAIN(TestContactInviteClient)
#include "tst_contact_invite_client.moc"
