// The conversation's own mailbox poll against the relay and helper
// stand-ins, with the background sync off: Alice sends a photo, reacts to it
// and replies to it; Bob's open conversation stores all three, acknowledges
// every envelope and answers with delivered receipts, which Alice's next
// sync applies. Runs in a network namespace of its own
// (TestSupport::StandInHarness); without root or unshare every test is
// skipped.
#include "support/stand_in_harness.h"
#include "support/test_support.h"
#include "support/two_profiles.h"

#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::DevtoolHome;

namespace {

QString text(const Json &value)
{
    return value.is_string() ? JsonCodec::toQString(value) : QString();
}

// The messages of a chat from `senderId`, in stored order.
Json messagesFrom(const DevtoolHome &home, const QString &chatId, const QString &senderId)
{
    Json out = Json::array();
    for (const Json &message : home.run({QStringLiteral("messages"), chatId}).second) {
        if (message["senderId"] == Json(senderId.toStdString()))
            out.push_back(message);
    }
    return out;
}

} // namespace

class TestThreadPollEndToEnd : public QObject
{
    Q_OBJECT

    TestSupport::StandInHarness m_harness;
    QTemporaryDir m_files;

private slots:
    void initTestCase()
    {
        STAND_IN_PREPARE(m_harness);
    }
    void init()
    {
        STAND_IN_VERIFY(m_harness.startRelay());
    }
    void cleanup()
    {
        m_harness.stopRelay();
    }

    void openConversationStoresAcknowledgesAndAnswers()
    {
        TestSupport::TwoProfiles profiles;
        QVERIFY(profiles.registerBoth(TestSupport::TwoProfiles::Seed::NamedWithoutAppLock));
        QVERIFY(profiles.approveEachOther());

        // Alice's photo, through the attachment sending path.
        const QString path = m_files.filePath(QStringLiteral("sunset.png"));
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(QColor(240, 120, 40));
        QVERIFY(image.save(path, "PNG"));
        const auto [code, sent] =
            profiles.alice.run({QStringLiteral("attachment-send"), profiles.chatAtAlice, path, QStringLiteral("image/png")});
        QVERIFY2(code == 0, JsonCodec::encode(sent).constData());
        QCOMPARE(sent["result"], Json("sent"));
        const QString photoId = text(sent["messageId"]);

        // A reaction to the photo and a reply to it, from Alice's open
        // conversation (the menu key opens the last message's actions).
        QTemporaryDir dir;
        const Json aliceSteps = Json::array(
            {Json{{"key", Json::array({"message-history", "Menu"})}},
             Json{{"waitFor", Json::array({"message-actions-reaction-0", 5000})}},
             Json{{"click", "message-actions-reaction-0"}},
             Json{{"waitMs", 1500}},
             Json{{"key", Json::array({"message-history", "Menu"})}},
             Json{{"waitFor", Json::array({"message-actions-reply", 5000})}},
             Json{{"click", "message-actions-reply"}},
             Json{{"type", Json::array({"composer-field", "Nice colours"})}},
             Json{{"click", "composer-send"}},
             // Past the undo-send hold, then the send itself.
             Json{{"advanceMs", 6000}},
             Json{{"waitMs", 4000}}});
        const Json aliceInput{{"chatId", profiles.chatAtAlice.toStdString()}, {"contactId", profiles.bobId.toStdString()}};
        const auto [aliceCode, aliceOut] = profiles.alice.run(
            {QStringLiteral("ui"), QStringLiteral("ThreadScreen"), QStringLiteral("--size"), QStringLiteral("480x800"),
             QStringLiteral("--input"), QString::fromUtf8(JsonCodec::encode(aliceInput)), QStringLiteral("--script"),
             TestSupport::writeUiScript(dir, aliceSteps)});
        QVERIFY2(aliceCode == 0, JsonCodec::encode(aliceOut).constData());

        // Bob's conversation is open: its first poll comes 2 s after it
        // opened; then the pass reaches the relay and the helper, and the
        // delivered receipts leave through the outbox.
        m_harness.takeLog();
        const Json bobSteps = Json::array({Json{{"advanceMs", 2000}}, Json{{"waitMs", 6000}}, Json{{"advanceMs", 100}},
                                           Json{{"waitMs", 3000}}});
        const Json bobInput{{"chatId", profiles.chatAtBob.toStdString()}, {"contactId", profiles.aliceId.toStdString()}};
        const auto [bobCode, bobOut] = profiles.bob.run(
            {QStringLiteral("ui"), QStringLiteral("ThreadScreen"), QStringLiteral("--size"), QStringLiteral("480x800"),
             QStringLiteral("--input"), QString::fromUtf8(JsonCodec::encode(bobInput)), QStringLiteral("--script"),
             TestSupport::writeUiScript(dir, bobSteps)});
        QVERIFY2(bobCode == 0, JsonCodec::encode(bobOut).constData());
        QVERIFY(!m_harness.takeLog(QStringLiteral("/v1/mailbox")).isEmpty());

        const Json received = messagesFrom(profiles.bob, profiles.chatAtBob, profiles.aliceId);
        const QByteArray shown = JsonCodec::encode(received);
        Json photo;
        Json reply;
        for (const Json &message : received) {
            if (text(message["type"]) == QLatin1String("attachment"))
                photo = message;
            else if (text(message["body"]) == QLatin1String("Nice colours"))
                reply = message;
        }
        QVERIFY2(photo.is_object(), shown.constData());
        QCOMPARE(photo["attachmentMime"], Json("image/png"));
        QVERIFY2(photo["reactions"].is_array() && photo["reactions"].size() == 1, shown.constData());
        QVERIFY2(reply.is_object() && reply["replyTo"].is_object(), shown.constData());
        QCOMPARE(text(reply["replyTo"]["messageId"]), photoId);

        // Everything was acknowledged: the background sync finds nothing.
        const auto [syncCode, synced] = profiles.bob.run({QStringLiteral("sync")});
        QVERIFY2(syncCode == 0, JsonCodec::encode(synced).constData());
        QCOMPARE(synced["result"]["envelopesSeen"], Json(0));

        // Bob's delivered receipt reached Alice's photo.
        const auto [aliceSync, aliceSynced] = profiles.alice.run({QStringLiteral("sync")});
        QVERIFY2(aliceSync == 0, JsonCodec::encode(aliceSynced).constData());
        Json own;
        for (const Json &message : profiles.alice.run({QStringLiteral("messages"), profiles.chatAtAlice}).second) {
            if (text(message["id"]) == photoId)
                own = message;
        }
        QVERIFY2(own.is_object() && own.contains("deliveredAt"), JsonCodec::encode(own).constData());
    }
};

int main(int argc, char **argv)
{
    TestSupport::StandInHarness::enterNamespace(argc, argv);
    QCoreApplication app(argc, argv);
    TestThreadPollEndToEnd test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_thread_poll_end_to_end.moc"
