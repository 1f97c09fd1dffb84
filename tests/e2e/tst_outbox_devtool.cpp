/*
 * Covers the queue of unsent messages, the status shown for a message, and a send that fails. The
 * tests share one home and run in the order they are declared. The first leaves the queue empty
 * again, and the last relies on that when it expects exactly one entry. Store operations reply
 * with a result and the whole queue afterwards, so each step also checks what it left untouched.
 */
#include "core/json/json_codec.h"
#include "support/test_support.h"

#include <QtTest>

// The devtool's outbox subcommands over the storage root of a temporary home.
class TstOutboxDevtool : public QObject
{
    Q_OBJECT

    TestSupport::DevtoolHome m_home;

    std::pair<int, Json> run(const QStringList &args, const QByteArray &input = {}) { return m_home.run(args, input); }
    static Json json(const char *text) { return JsonCodec::decode(QByteArray(text)); }

private slots:
    void storeOpOverTheQueue()
    {
        const QStringList upsert = {QStringLiteral("store-op"), QStringLiteral("outboxQueue"), QStringLiteral("upsert")};
        // Comparing the pair as a whole covers the exit code and the full JSON, so an unexpected
        // extra field fails too.
        QCOMPARE(run({QStringLiteral("store-op"), QStringLiteral("outboxQueue"), QStringLiteral("loadAll")}, "{}"),
                 std::make_pair(0, json(R"({"result":[],"state":[]})")));
        // The entry is normalised on the way in: " c " loses its blanks and queued_at comes out as
        // queuedAt. The 1 given as retry_count does not carry over, and retryCount is 0.
        QCOMPARE(run(upsert, R"({"entry":{"chatId":" c ","messageId":"m1","retry_count":1,"queued_at":"2026-01-02T03:04:05.000Z"}})"),
                 std::make_pair(0, json(R"({"result":null,"state":[{"chatId":"c","messageId":"m1","retryCount":0,"queuedAt":"2026-01-02T03:04:05.000Z"}]})")));
        // This entry has no queue time, and the state printed next shows that the field is then
        // left out, while cancelled is kept.
        QCOMPARE(run(upsert, R"({"entry":{"chatId":"d","messageId":"m2","cancelled":true}})").first, 0);
        QCOMPARE(run({QStringLiteral("store-op"), QStringLiteral("outboxQueue"), QStringLiteral("remove")}, R"({"chatId":"c","messageId":"m1"})"),
                 std::make_pair(0, json(R"({"result":null,"state":[{"chatId":"d","messageId":"m2","retryCount":0,"cancelled":true}]})")));
        // The argument is trimmed as well, so " d" matches the stored "d".
        QCOMPARE(run({QStringLiteral("store-op"), QStringLiteral("outboxQueue"), QStringLiteral("removeChat")}, R"({"chatId":" d"})"),
                 std::make_pair(0, json(R"({"result":null,"state":[]})")));

        // Refusals.
        const auto notAnEntry = run(upsert, R"({"entry":{"chatId":"","messageId":"m"}})");
        QCOMPARE(notAnEntry.first, 1);
        QCOMPARE(notAnEntry.second["type"], Json("ArgumentError"));
        // The remaining refusals are an unknown store, an unknown operation, a missing messageId
        // and a missing operation name; each ends with exit code 1.
        QCOMPARE(run({QStringLiteral("store-op"), QStringLiteral("nothing"), QStringLiteral("loadAll")}, "{}").first, 1);
        QCOMPARE(run({QStringLiteral("store-op"), QStringLiteral("outboxQueue"), QStringLiteral("drop")}, "{}").first, 1);
        QCOMPARE(run({QStringLiteral("store-op"), QStringLiteral("outboxQueue"), QStringLiteral("remove")}, R"({"chatId":"c"})").first, 1);
        QCOMPARE(run({QStringLiteral("store-op"), QStringLiteral("outboxQueue")}, "{}").first, 1);
    }

    void sendStatusFunction()
    {
        const auto status = run({QStringLiteral("fn"), QStringLiteral("messageSendStatus")},
                                R"({"message":{"id":"m","chatId":"c","senderId":"local","type":"text","body":"hi","createdAt":"2026-01-02T03:04:05.000Z","retryingAt":"2026-01-02T03:04:06.000Z","retryCount":2},"isOutgoing":true})");
        // With retryingAt set the status is "retrying", and the retry count of 2 does not appear
        // in the label.
        QCOMPARE(status, std::make_pair(0, json(R"({"result":{"kind":"retrying","label":"Retrying","actionable":false}})")));
        // An empty object is not accepted as a message, so the function fails instead of giving a
        // default status.
        QCOMPARE(run({QStringLiteral("fn"), QStringLiteral("messageSendStatus")}, R"({"message":{}})").first, 1);
    }

    // The transport refuses a message of a chat that does not exist
    // ("failed"): the message fails and stays queued.
    void sendThroughTheTransport()
    {
        const auto sent = run({QStringLiteral("send"), QStringLiteral("chat-1"), QStringLiteral("hello")});
        // The exit code is 0 although the send failed: it tells that the command ran, and the
        // outcome is in the result field.
        QCOMPARE(sent.first, 0);
        QVERIFY(sent.second["messageId"].is_string());
        QCOMPARE(sent.second["result"], Json("failed"));
        QCOMPARE(sent.second["status"], Json("Failed"));
        // The queue is read in a run of its own, which shows that the entry outlived the run that
        // sent it.
        const auto queue = run({QStringLiteral("store-op"), QStringLiteral("outboxQueue"), QStringLiteral("loadAll")}, "{}");
        QCOMPARE(queue.second["state"].size(), 1u);
        // The failed first attempt is already counted.
        QCOMPARE(queue.second["state"][0]["retryCount"], Json(1));
        // Without a text the command itself is refused, unlike the failed delivery above.
        QCOMPARE(run({QStringLiteral("send"), QStringLiteral("chat-1")}).first, 1);
    }
};

QTEST_GUILESS_MAIN(TstOutboxDevtool)
#include "tst_outbox_devtool.moc"
