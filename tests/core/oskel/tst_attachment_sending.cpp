/*
 * Checks how a stored, encrypted attachment is cut into chunks and sent, followed by a manifest,
 * and how failures are retried. Tests store an object through the real media storage and cipher,
 * then run the sender against a scripted transport and a fake helper process. The transport logs
 * each relay message with its time on a fake clock, so waits of seconds are checked exactly and
 * without real delay. Setup and teardown build the whole environment anew around each test, and
 * the scripted answers are read at the moment of the call.
 */
#include "core/bytes.h"
#include "core/errors.h"
#include "core/oskel/helper_restarts.h"
#include "core/oskel/oskel_attachment_sender.h"
#include "core/relay/relay_client.h"
#include "main/app_context.h"
#include "state/media_cipher.h"
#include "state/media_storage.h"
#include "support/fake_clock.h"
#include "support/memory_preferences_store.h"
#include "support/secure_store_fixture.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::await;
using Result = OskelMessageTransportResult;

namespace {

// A real, decodable PNG, since the refusal tests depend on the type detected from the bytes.
QByteArray pngBytes()
{
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// An unreadable file gives empty bytes, which the caller's size comparison then reports.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The helper process as the retries see it: a restart raises the generation
// at once (as the client's does), and may be held open or fail.
struct FakeHelper
{
    bool configured = true;
    quint64 generation = 0;
    int restarts = 0;
    bool failRestart = false;
    // While set, a restart stays suspended after it has been counted; releaseAt() completes and
    // clears it.
    std::optional<Completer<void>> hold;

    QCoro::Task<void> restart()
    {
        // Raised before any wait, so whoever compares generations during a held restart already
        // sees the new value.
        ++generation;
        ++restarts;
        if (hold)
            co_await hold->future();
        if (failRestart)
            throw StateError(QStringLiteral("restart failed"));
    }
    // The callbacks hold a pointer to this object, so it must stay at its address as long as the
    // process description is in use.
    HelperRestarts::Process process()
    {
        return {[this] { return configured; }, [this] { return generation; }, [this] { return restart(); }};
    }
};

// One plan send as the fake transport saw it.
struct Try
{
    RelayMessage message;
    qint64 atMs = 0; // on the fake clock
};

// Runs `task` to its end, moving the fake clock on 1 ms at a time once the
// events queued meanwhile have been handled.
template<typename T>
QCoro::Task<void> into(QCoro::Task<T> task, std::optional<T> *result)
{
    *result = co_await std::move(task);
}

// Draining before each step lets work due at the present time finish before the clock moves on;
// otherwise the logged times would drift from the exact 0, 450 and 1550.
template<typename T>
T runOnClock(FakeClock &clock, QCoro::Task<T> task)
{
    std::optional<T> result;
    QCoro::Task<void> running = into(std::move(task), &result);
    // The bound allows 100,000 ms of fake time, far above the longest schedule here (6,550 ms), so
    // a send that hangs ends the run instead of blocking it.
    for (int step = 0; !result && step < 100000; ++step) {
        TestSupport::drainEvents(10);
        if (!result)
            clock.advance(1);
    }
    if (!result)
        qFatal("the send did not end");
    return *result;
}

} // namespace

// The fields from m_tries to m_answer are the script and record of the transport. Its callbacks
// read them through this object, so a test may change them after the sender has been built.
class TstAttachmentSending : public QObject
{
    Q_OBJECT

    std::optional<SecureStoreFixture> m_secure;
    std::optional<QTemporaryDir> m_root;
    std::optional<FakeClock> m_clock;
    FakeHelper m_helper;
    std::unique_ptr<OskelAttachmentSender> m_sender;

    // The transport as the tests script it.
    QList<Try> m_tries;
    // Counts requests for a plan, including those that end in an exception or without
    // destinations.
    int m_plans = 0;
    bool m_approvalNeeded = false;
    bool m_noDestinations = false;
    // The answer to each try (by its number from 0); `sent` when none.
    std::function<Result(const RelayMessage &, int)> m_answer;

    ChatThreadPtr m_chat;

    AppContext &ctx() { return TestSupport::context(); }
    MediaStorage &media() { return ctx().mediaStorage(); }

    // Builds the callbacks handed to the sender. They capture this object, which outlives each
    // sender it owns.
    OskelAttachmentSender::Transport transport()
    {
        OskelAttachmentSender::Transport transport;
        transport.prepareSendPlan = [this](ChatThreadPtr) -> QCoro::Task<std::optional<OskelSendPlan>> {
            ++m_plans;
            // Takes precedence over m_noDestinations. The two refusals reach the sender
            // differently: one as an exception, the other as an empty optional.
            if (m_approvalNeeded)
                throw OskelApprovalNeeded();
            if (m_noDestinations)
                co_return std::nullopt;
            co_return OskelSendPlan{OskelAddress{QStringLiteral("alice"), 1}, {OskelAddress{QStringLiteral("bob"), 1}}};
        };
        transport.sendWithPlan = [this](RelayMessage message, OskelSendPlan plan) -> QCoro::Task<Result> {
            if (plan.destinations.size() != 1)
                qFatal("the plan changed");
            // Logged before the answer is worked out, so the try's number is the list size less
            // one: the first try is number 0.
            m_tries.append(Try{message, m_clock->elapsedMillis()});
            co_return m_answer ? m_answer(message, int(m_tries.size()) - 1) : Result::sent;
        };
        transport.senderName = [] { return QStringLiteral("Alice"); };
        return transport;
    }

    // Stores `plaintext` as attachment `id` (under a key of its own unless
    // `key` is empty) and gives the own message that names it.
    Json storedMessage(const QString &id, const QByteArray &plaintext, const QString &mime,
                       std::optional<QByteArray> key = MediaCipher::generateAttachmentKey())
    {
        // A default key argument is evaluated on each call, so two messages stored without naming
        // a key do not share one.
        const QString path = await(media().storeEncryptedBytes(plaintext, id, key));
        // The size stated is that of the plaintext, not of the stored object, which is 33 bytes
        // longer: 100 bytes of plaintext make an object of 133.
        return Json{{"id", id.toStdString()},
                    {"chatId", "chat-1"},
                    {"senderId", "alice"},
                    {"type", "attachment"},
                    {"body", ""},
                    {"attachmentId", id.toStdString()},
                    {"attachmentName", "report.bin"},
                    {"attachmentMime", mime.toStdString()},
                    {"attachmentSize", plaintext.size()},
                    {"attachmentPath", path.toStdString()},
                    {"attachmentInline", false},
                    {"createdAt", "2026-01-02T03:04:05.000Z"}};
    }
    static ChatMessagePtr messageOf(const Json &json)
    {
        return std::make_shared<const ChatMessage>(ChatMessage::fromJson(json));
    }
    // Ends the held restart `ms` from now on the fake clock.
    QCoro::Task<void> releaseAt(qint64 ms)
    {
        // Looked at after the sleep, since the hold may be gone by then. Clearing it lets later
        // restarts end without waiting.
        co_await Clock::instance().sleep(ms);
        if (m_helper.hold) {
            m_helper.hold->complete();
            m_helper.hold.reset();
        }
    }
    Result send(const Json &message)
    {
        // The JSON is parsed anew for each send, so a test can alter one field between two sends.
        return runOnClock(*m_clock, m_sender->sendAttachmentMessage(messageOf(message), m_chat));
    }
    QStringList kindsSent() const
    {
        QStringList kinds;
        for (const Try &t : m_tries)
            kinds << t.message.kindText();
        return kinds;
    }

private slots:
    void init()
    {
        m_secure.emplace();
        m_root.emplace();
        m_clock.emplace();
        // The media root and the cipher below are reached through the context, so its reset has to
        // come before they are set up.
        TestSupport::resetContext();
        MemoryPreferencesStore::install();
        media().setApplicationRootForTests(m_root->path());
        await(ctx().mediaCipher().init());
        // Assigned in place, which also drops a hold or a raised generation left by the test
        // before.
        m_helper = FakeHelper{};
        m_sender = std::make_unique<OskelAttachmentSender>(media(), transport(), m_helper.process());
        m_tries.clear();
        m_plans = 0;
        m_approvalNeeded = false;
        m_noDestinations = false;
        // A test's answer may capture its local variables by reference, so it must not be carried
        // over into the next test.
        m_answer = nullptr;
        // The spaces around the contact id are deliberate input: the chunks are expected to name
        // the peer as "bob".
        m_chat = std::make_shared<const ChatThread>(
            ChatThread::fromJson(Json{{"id", "chat-1"}, {"title", "Bob"}, {"contactId", " bob "}}));
    }
    void cleanup()
    {
        // cancel() ends waits between tries and closed() waits for running sends to finish. After
        // that the sender can go, and then the context whose media storage it was built on.
        m_sender->cancel();
        await(m_sender->closed());
        m_sender.reset();
        TestSupport::resetContext();
        TestSupport::uninstallPreferences();
        m_clock.reset();
        m_secure.reset();
        m_root.reset();
    }

    // The object goes out in chunks of 49,152 bytes (the last one shorter),
    // in order, then the manifest; together the chunks are the object.
    void chunksCoverTheObject_data()
    {
        QTest::addColumn<qint64>("objectSize");
        QTest::addColumn<int>("chunks");
        QTest::addColumn<qint64>("lastChunk");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("manifestBody");
        // The sizes are those of the sealed object. An empty or blank body gives way to
        // "Attachment: " and the name, while "The figures" is kept.
        QTest::newRow("one full chunk") << qint64(49152) << 1 << qint64(49152) << "" << "Attachment: report.bin";
        QTest::newRow("one byte over") << qint64(49153) << 2 << qint64(1) << "The figures" << "The figures";
        // 341 full chunks cover 341 × 49,152 = 16,760,832 bytes; the remaining 16,417 make the
        // 342nd. The plaintext is 16,777,249 - 33 = 16,777,216 bytes, the largest size accepted.
        QTest::newRow("largest object") << qint64(16777249) << 342 << qint64(16417) << " " << "Attachment: report.bin";
    }
    void chunksCoverTheObject()
    {
        QFETCH(qint64, objectSize);
        QFETCH(int, chunks);
        QFETCH(qint64, lastChunk);
        QFETCH(QString, body);
        QFETCH(QString, manifestBody);

        // Sealing adds 33 bytes, so the plaintext is made that much shorter; the comparison of the
        // stored file's size below confirms it.
        const QByteArray plaintext = Bytes::randomBytes(objectSize - 33);
        const QByteArray key = MediaCipher::generateAttachmentKey();
        Json json = storedMessage(QStringLiteral("att-1"), plaintext, QStringLiteral("application/octet-stream"), key);
        // Differs from the attachment id, so the checks can tell which of the two names a message:
        // chunks use "att-1_0", "att-1_1" and so on, the manifest "msg-1".
        json["id"] = "msg-1";
        json["body"] = body.toStdString();
        json["attachmentInline"] = true;
        json["replyTo"] = Json{{"messageId", "m-0"}, {"senderId", "bob"}, {"type", "text"}, {"previewText", "Hi"}};
        const QByteArray object = readFile(QString::fromStdString(json["attachmentPath"].get<std::string>()));
        QCOMPARE(qint64(object.size()), objectSize);

        QCOMPARE(send(json), Result::sent);
        // One plan serves the whole send: the largest object makes 343 relay messages and still
        // asks for destinations once.
        QCOMPARE(m_plans, 1);
        QCOMPARE(m_tries.size(), chunks + 1);

        QByteArray joined;
        for (int i = 0; i < chunks; ++i) {
            const RelayMessage &chunk = m_tries.at(i).message;
            const auto *payload = chunk.as<RelayAttachmentChunkPayload>();
            QVERIFY(payload);
            QCOMPARE(chunk.messageId, QStringLiteral("att-1_") + QString::number(i));
            QCOMPARE(chunk.body, QStringLiteral("Attachment"));
            QCOMPARE(chunk.senderName, QStringLiteral("Alice"));
            // The thread's contact id is " bob "; the peer must come out trimmed.
            QCOMPARE(chunk.directPeerId, std::optional<QString>(QStringLiteral("bob")));
            QCOMPARE(chunk.replyToPreview, std::optional<QString>(QStringLiteral("Hi")));
            QCOMPARE(payload->attachmentId, QStringLiteral("att-1"));
            QCOMPARE(payload->attachmentName, std::optional<QString>(QStringLiteral("report.bin")));
            QCOMPARE(payload->attachmentMime, std::optional<QString>(QStringLiteral("application/octet-stream")));
            // The chunks carry the size of what they carry: the sealed object.
            QCOMPARE(payload->attachmentSize, std::optional<qint64>(objectSize));
            QCOMPARE(payload->attachmentChunkIndex, qint64(i));
            QCOMPARE(payload->attachmentChunkCount, std::optional<qint64>(chunks));
            QCOMPARE(payload->attachmentInline, std::optional<bool>(true));
            const QByteArray bytes = Bytes::fromBase64NonSecret(payload->attachmentChunkB64);
            QCOMPARE(qint64(bytes.size()), i == chunks - 1 ? lastChunk : qint64(49152));
            joined += bytes;
            // The round trip through the payload map covers index 0 and the last chunk, which may
            // be shorter than the others.
            if (i == 0 || i == chunks - 1) {
                // What a receiver reads back from the payload is what was built.
                const std::optional<RelayMessage> decoded =
                    RelayClient::relayMessageFromPayloadMap(RelayClient::payloadMapForMessage(chunk));
                QVERIFY(decoded && decoded->as<RelayAttachmentChunkPayload>());
                QCOMPARE(decoded->as<RelayAttachmentChunkPayload>()->attachmentChunkB64, payload->attachmentChunkB64);
            }
        }
        // Only the sealed object left, never the plaintext.
        QVERIFY(joined == object);

        // The count checked above is the chunks plus one, so the last entry is the manifest.
        const RelayMessage &manifest = m_tries.last().message;
        const auto *fields = manifest.as<RelayAttachmentManifestPayload>();
        QVERIFY(fields);
        QCOMPARE(manifest.messageId, QStringLiteral("msg-1"));
        QCOMPARE(manifest.body, manifestBody);
        QCOMPARE(manifest.createdAt, Timestamp::parse(QStringLiteral("2026-01-02T03:04:05.000Z")));
        QCOMPARE(manifest.replyToMessageId, std::optional<QString>(QStringLiteral("m-0")));
        QCOMPARE(fields->attachmentId, QStringLiteral("att-1"));
        // Unlike the chunks, the manifest states the plaintext size: for an object of 49,153 bytes
        // it says 49,120.
        QCOMPARE(fields->attachmentSize, std::optional<qint64>(objectSize - 33));
        // The hash covers the sealed object, so a receiver can check the joined chunks before
        // decrypting them.
        QCOMPARE(fields->attachmentHash, Bytes::sha256Hex(object));
        QCOMPARE(fields->attachmentKeyB64, std::optional<QString>(Bytes::toBase64(key)));
        QCOMPARE(fields->attachmentChunkCount, std::optional<qint64>(chunks));
        QCOMPARE(fields->attachmentInline, std::optional<bool>(true));
        const Json map = RelayClient::payloadMapForMessage(manifest);
        QCOMPARE(map.at("type").get<std::string>(), std::string("attachment_manifest"));
        QCOMPARE(map.at("attachmentHash").get<std::string>(), Bytes::sha256Hex(object).toStdString());
    }

    // Whatever does not hold up against its object fails before anything is
    // sent or any destination is looked up.
    void refusalsSendNothing_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value"); // "-" removes the field
        // "size-1" and "size+1" stand for the real plaintext size less or plus one, worked out in
        // the test because the PNG's length is not known here.
        QTest::newRow("object one byte longer than declared") << "attachmentSize" << "size-1";
        QTest::newRow("object one byte shorter than declared") << "attachmentSize" << "size+1";
        QTest::newRow("no size") << "attachmentSize" << "-";
        // One byte above the limit of 16,777,216.
        QTest::newRow("size over the limit") << "attachmentSize" << "16777217";
        QTest::newRow("blank name") << "attachmentName" << " ";
        QTest::newRow("name with a control character") << "attachmentName" << "a\tb";
        QTest::newRow("MIME type without subtype") << "attachmentMime" << "png";
        QTest::newRow("no path") << "attachmentPath" << "-";
        QTest::newRow("blank attachment id") << "attachmentId" << " ";
        QTest::newRow("object not stored") << "attachmentId" << "att-unknown";
        QTest::newRow("detected type differs") << "attachmentMime" << "image/jpeg";
        // "att-text" and "att-device" select a whole prepared message in the test, whereas
        // "att-unknown" just replaces the id.
        QTest::newRow("bytes are no image") << "attachmentId" << "att-text";
        QTest::newRow("sealed under the device's key") << "attachmentId" << "att-device";
    }
    void refusalsSendNothing()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        const QByteArray png = pngBytes();
        Json json = storedMessage(QStringLiteral("att-png"), png, QStringLiteral("image/png"));
        // As long as the PNG, so the size agrees and the refusal has to come from the content.
        Json text = storedMessage(QStringLiteral("att-text"), QByteArray(png.size(), 'x'), QStringLiteral("image/png"));
        // Without a key of its own the object is sealed under the device's key, and there is no
        // attachment key a manifest could pass on.
        Json device = storedMessage(QStringLiteral("att-device"), png, QStringLiteral("image/png"), std::nullopt);
        // The same message sent as it is goes out.
        QCOMPARE(send(json), Result::sent);
        // Clears what the successful send left behind, so the zero counts below speak for the
        // altered message alone.
        m_tries.clear();
        m_plans = 0;

        // The order matters: the special values must be recognised before the generic branches,
        // where "size-1" would otherwise be parsed as a number.
        if (value == QLatin1String("att-text"))
            json = text;
        else if (value == QLatin1String("att-device"))
            json = device;
        else if (value == QLatin1String("-"))
            json.erase(field.toStdString());
        else if (value.startsWith(QLatin1String("size")))
            json[field.toStdString()] = png.size() + (value.endsWith(QLatin1String("-1")) ? -1 : 1);
        else if (field == QLatin1String("attachmentSize"))
            json[field.toStdString()] = value.toLongLong();
        else
            json[field.toStdString()] = value.toStdString();
        QCOMPARE(send(json), Result::failed);
        // No plan was asked for, so the refusal came before the destinations were looked up.
        QCOMPARE(m_plans, 0);
        QVERIFY(m_tries.isEmpty());
    }

    // The send plan decides before any chunk is read.
    void planOutcomes_data()
    {
        QTest::addColumn<bool>("approvalNeeded");
        QTest::addColumn<Result>("expected");
        QTest::newRow("only unapproved devices") << true << Result::verificationRequired;
        QTest::newRow("no destinations") << false << Result::unavailable;
    }
    void planOutcomes()
    {
        QFETCH(bool, approvalNeeded);
        QFETCH(Result, expected);
        m_approvalNeeded = approvalNeeded;
        // Exactly one of the two flags is set per row, so the result has a single cause.
        m_noDestinations = !approvalNeeded;
        QCOMPARE(send(storedMessage(QStringLiteral("att-1"), pngBytes(), QStringLiteral("image/png"))), expected);
        // Neither outcome is retried: the plan is asked for once and no helper message goes out.
        QCOMPARE(m_plans, 1);
        QVERIFY(m_tries.isEmpty());
    }

    // Each relay message is tried three times, 450 ms and 1,100 ms apart;
    // a chunk that never goes out ends the send, without the manifest.
    void triesAndWaits_data()
    {
        // Numbers count all tries of the send from 0, across chunks and manifest, not per message.
        QTest::addColumn<QList<int>>("failing"); // the try numbers that fail
        QTest::addColumn<Result>("expected");
        QTest::addColumn<QStringList>("kinds");
        QTest::addColumn<QList<qint64>>("times");
        QTest::addColumn<int>("restarts");
        const QString chunk = QStringLiteral("attachment_chunk");
        const QString manifest = QStringLiteral("attachment_manifest");
        // The tries fall at 0, 0 + 450 = 450 and 450 + 1,100 = 1,550 ms. A restart comes before
        // each of the two retries, which makes 2.
        QTest::newRow("first chunk fails three times")
            << QList<int>{0, 1, 2} << Result::failed << QStringList{chunk, chunk, chunk} << QList<qint64>{0, 450, 1550}
            << 2;
        // Try 0 delivers the first chunk. Tries 1 and 2 fail for the second, try 3 delivers it at
        // 1,550 ms, and the manifest follows at the same time as try 4.
        QTest::newRow("second chunk goes out on its third try")
            << QList<int>{1, 2} << Result::sent << QStringList{chunk, chunk, chunk, chunk, manifest}
            << QList<qint64>{0, 0, 450, 1550, 1550} << 2;
        // The manifest has three tries of its own, with the waits beginning again at 450 ms,
        // although both chunks went out at the first attempt.
        QTest::newRow("manifest fails three times")
            << QList<int>{2, 3, 4} << Result::failed << QStringList{chunk, chunk, manifest, manifest, manifest}
            << QList<qint64>{0, 0, 0, 450, 1550} << 2;
    }
    void triesAndWaits()
    {
        QFETCH(QList<int>, failing);
        QFETCH(Result, expected);
        QFETCH(QStringList, kinds);
        QFETCH(QList<qint64>, times);
        QFETCH(int, restarts);
        m_answer = [failing](const RelayMessage &, int number) {
            return failing.contains(number) ? Result::networkError : Result::sent;
        };
        // 49,153 bytes of plaintext make an object of 49,186, so there are two chunks: 49,152
        // bytes and 34.
        const Json json = storedMessage(QStringLiteral("att-1"), Bytes::randomBytes(49153), QStringLiteral("text/plain"));
        // Times are compared relative to this point, so the clock's starting value does not
        // matter.
        const qint64 start = m_clock->elapsedMillis();
        QCOMPARE(send(json), expected);
        QCOMPARE(kindsSent(), kinds);
        QList<qint64> at;
        for (const Try &t : m_tries)
            at << t.atMs - start;
        QCOMPARE(at, times);
        QCOMPARE(m_helper.restarts, restarts);
    }

    // The helper restarts before a retry only when nothing restarted it
    // since the failed try; a restart under way is joined (the retry waits
    // for it); a failed restart does not stop the retry.
    void restartRule_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<int>("restarts");
        QTest::addColumn<QList<qint64>>("times");
        const QList<qint64> plain{0, 450, 1550};
        QTest::newRow("restarted before each retry") << "plain" << 2 << plain;
        QTest::newRow("helper not configured") << "unconfigured" << 0 << plain;
        // The answer raises the generation on each failed try, so the sender finds the helper
        // already restarted and adds no restart, yet keeps the usual waits.
        QTest::newRow("restarted meanwhile by its own failure") << "restartedMeanwhile" << 0 << plain;
        QTest::newRow("restart fails") << "restartFails" << 2 << plain;
        // The outbox begins a restart after the first try failed; it ends
        // at 5 s. The chunk's retry joins it instead of going on at once.
        QTest::newRow("restart under way is joined") << "underWay" << 2 << QList<qint64>{0, 5450, 6550};
    }
    void restartRule()
    {
        QFETCH(QString, situation);
        QFETCH(int, restarts);
        QFETCH(QList<qint64>, times);
        m_helper.configured = situation != QLatin1String("unconfigured");
        m_helper.failRestart = situation == QLatin1String("restartFails");
        const bool meanwhile = situation == QLatin1String("restartedMeanwhile");
        const bool underWay = situation == QLatin1String("underWay");
        // The outbox's restarts share the sender's state.
        HelperRestarts outbox(m_helper.process());
        // Replaces the sender made in init(). This one is given the outbox's restart object
        // instead of a process description, so it can see and join a restart the outbox began.
        m_sender = std::make_unique<OskelAttachmentSender>(media(), transport(), outbox);
        // Both tasks are kept outside the answer callback, so they last beyond the call that
        // starts them.
        std::optional<QCoro::Task<void>> outboxRestart;
        std::optional<QCoro::Task<void>> release;
        m_answer = [&](const RelayMessage &, int number) {
            if (meanwhile)
                ++m_helper.generation; // the client restarted after a transport failure
            if (underWay && number == 0) {
                // The hold must be in place before the restart begins, because the fake helper
                // looks at it while restarting. It is set for try 0 alone, so the restart before
                // the third try is not held.
                m_helper.hold.emplace();
                outboxRestart.emplace(outbox.restart(QStringLiteral("Outbox")));
                release.emplace(releaseAt(5000));
            }
            // Failing throughout makes the single chunk use up its three tries, and no manifest
            // follows.
            return Result::networkError;
        };
        const Json json = storedMessage(QStringLiteral("att-1"), Bytes::randomBytes(100), QStringLiteral("text/plain"));
        const qint64 start = m_clock->elapsedMillis();
        QCOMPARE(send(json), Result::failed);
        QList<qint64> at;
        for (const Try &t : m_tries)
            at << t.atMs - start;
        // In the joined case the restart ends at 5,000 ms and the wait starts after it: 5,000 +
        // 450 = 5,450, then 5,450 + 1,100 = 6,550.
        QCOMPARE(at, times);
        // The helper counts restarts from both sides: in the joined case one by the outbox and one
        // by the sender before the third try.
        QCOMPARE(m_helper.restarts, restarts);
    }

    // A shutdown ends a wait between tries at once; the send fails.
    void cancelEndsTheWait()
    {
        m_answer = [](const RelayMessage &, int) { return Result::networkError; };
        const Json json = storedMessage(QStringLiteral("att-1"), Bytes::randomBytes(100), QStringLiteral("text/plain"));
        std::optional<Result> result;
        // Started without runOnClock(), so nothing moves the fake clock and the 450 ms wait cannot
        // run out by itself; cancel() has to end it.
        QCoro::Task<void> running = into(m_sender->sendAttachmentMessage(messageOf(json), m_chat), &result);
        QTRY_COMPARE(m_tries.size(), 1);
        m_sender->cancel();
        // Gives the cancelled send the chance to resume and store its result before it is
        // compared.
        TestSupport::drainEvents();
        QCOMPARE(result, std::optional<Result>(Result::failed));
        QCOMPARE(m_tries.size(), 1);
        // cleanup() calls cancel() and closed() once more, so both have to work on a sender that
        // is already closed.
        await(m_sender->closed());
    }

    // The manifest built alone: the checked name and type, the plaintext
    // size within its limits.
    void manifestBuild()
    {
        // Leaves out the attachment id and the path: the builder works from the message and its
        // arguments, without reading a stored object.
        Json json{{"id", "msg-1"},
                  {"chatId", "chat-1"},
                  {"senderId", "alice"},
                  {"type", "attachment"},
                  {"body", ""},
                  {"attachmentName", "  photo.png "},
                  {"attachmentMime", " Image/PNG "},
                  {"attachmentSize", 10},
                  {"createdAt", "2026-01-02T03:04:05.000Z"}};
        // Inputs of the right shape: a 32-byte key and 64 hexadecimal digits, the length of a
        // SHA-256 digest.
        const QString key = Bytes::toBase64(QByteArray(32, 'k'));
        const QString digest = QString(64, QLatin1Char('a'));
        const RelayMessage manifest = OskelAttachmentSender::buildAttachmentManifestMessage(
            ChatMessage::fromJson(json), key, *m_chat, 1, digest, QStringLiteral("Alice"));
        const auto *fields = manifest.as<RelayAttachmentManifestPayload>();
        QVERIFY(fields);
        // Without an attachment id the message's id names the attachment.
        QCOMPARE(fields->attachmentId, QStringLiteral("msg-1"));
        QCOMPARE(fields->attachmentName, std::optional<QString>(QStringLiteral("photo.png")));
        // The type is lower-cased as well as trimmed, while the name keeps its letters and loses
        // the outer spaces.
        QCOMPARE(fields->attachmentMime, std::optional<QString>(QStringLiteral("image/png")));
        QCOMPARE(manifest.body, QStringLiteral("Attachment: photo.png"));

        // The values just outside the accepted range of 1 to 16,777,216. The same message with
        // size 10 was built above, so the size alone causes the error.
        for (const qint64 size : {qint64(0), qint64(16777217)}) {
            json["attachmentSize"] = size;
            QCOMPARE(TestSupport::failureOf([&] {
                         OskelAttachmentSender::buildAttachmentManifestMessage(ChatMessage::fromJson(json), key,
                                                                               *m_chat, 1, digest, QString());
                     }),
                     QStringLiteral("Attachment processing rejected (invalid_plaintext_size)."));
        }
    }
};

// Runs on a QCoreApplication without a display; QImage needs no GUI application to paint and save
// the test picture.
QTEST_GUILESS_MAIN(TstAttachmentSending)
#include "tst_attachment_sending.moc"
