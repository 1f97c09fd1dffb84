// An attachment from Alice to Bob through the relay and helper stand-ins:
// it leaves as one send per chunk of its sealed object and one for the
// manifest, and Bob's sync stores it as one attachment message. Runs in a
// network namespace of its own (TestSupport::StandInHarness); without root
// or unshare every test is skipped.
#include "support/stand_in_harness.h"
#include "support/test_support.h"
#include "support/two_profiles.h"

#include "core/bytes.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::DevtoolHome;

namespace {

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

class TestAttachmentSendEndToEnd : public QObject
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

    void attachmentArrivesAsChunksAndManifest()
    {
        TestSupport::TwoProfiles profiles;
        QVERIFY(profiles.registerBoth(TestSupport::TwoProfiles::Seed::NamedWithoutAppLock));
        QVERIFY(profiles.approveEachOther());

        // 100,000 bytes seal into an object of 100,033: three chunks.
        const QString path = m_files.filePath(QStringLiteral("figures.bin"));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(Bytes::randomBytes(100000)), qint64(100000));
        }
        m_harness.takeLog();
        const auto [code, sent] = profiles.alice.run(
            {QStringLiteral("attachment-send"), profiles.chatAtAlice, path, QStringLiteral("application/octet-stream")});
        QVERIFY2(code == 0, JsonCodec::encode(sent).constData());
        QCOMPARE(sent["result"], Json("sent"));
        QCOMPARE(sent["chunks"], Json(3));
        QCOMPARE(sent["messageId"], sent["attachmentId"]);
        const QStringList sends = m_harness.takeLog(QStringLiteral("/v1/messages/send"));
        QCOMPARE(sends.size(), 4);
        for (const QString &line : sends)
            QVERIFY2(line.contains(QLatin1String(" 200 ")), qPrintable(line));

        const auto [syncCode, synced] = profiles.bob.run({QStringLiteral("sync")});
        QVERIFY2(syncCode == 0, JsonCodec::encode(synced).constData());
        QCOMPARE(synced["result"]["envelopesSeen"], Json(4));
        const Json received = messagesFrom(profiles.bob, profiles.chatAtBob, profiles.aliceId);
        QVERIFY2(received.size() == 1, JsonCodec::encode(received).constData());
        const Json &message = received[0];
        QCOMPARE(message["id"], sent["messageId"]);
        QCOMPARE(message["type"], Json("attachment"));
        QCOMPARE(message["body"], Json("Attachment: figures.bin"));
        QCOMPARE(message["attachmentName"], Json("figures.bin"));
        QCOMPARE(message["attachmentMime"], Json("application/octet-stream"));
        QCOMPARE(message["attachmentSize"], Json(100000));

        // Nothing is left over for a second pass.
        const auto [againCode, again] = profiles.bob.run({QStringLiteral("sync")});
        QCOMPARE(againCode, 0);
        QCOMPARE(again["result"]["envelopesSeen"], Json(0));
        QCOMPARE(messagesFrom(profiles.bob, profiles.chatAtBob, profiles.aliceId).size(), std::size_t(1));
    }
};

int main(int argc, char **argv)
{
    TestSupport::StandInHarness::enterNamespace(argc, argv);
    QCoreApplication app(argc, argv);
    TestAttachmentSendEndToEnd test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_attachment_send_end_to_end.moc"
