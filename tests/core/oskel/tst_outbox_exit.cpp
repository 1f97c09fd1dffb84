#include "core/messages/message_send_status.h"
#include "support/outbox_fixture.h"
#include "support/test_context.h"

#include <QCoreApplication>
#include <QtTest>

using TestSupport::await;
using R = OskelMessageTransportResult;

// A process that quits while a send is under way: the send's outcome
// arrives once the application object has gone (as when the context, its
// child, goes after it), so the outbox can no longer record it. Nothing
// crashes, what was stored stays as it was, and the next start sends the
// message again. The program makes its own applications, one per run.
namespace {

int g_argc = 1;
char g_name[] = "tst_outbox_exit";
char *g_argv[] = {g_name, nullptr};

QString statusOf(const ChatMessagePtr &message)
{
    return MessageSendStatus::fromMessage(*message, true).label;
}

} // namespace

class TstOutboxExit : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void aSendEndingAfterTheApplicationLosesNothing_data()
    {
        QTest::addColumn<R>("answer");
        QTest::newRow("sent") << R::sent;
        QTest::newRow("failed") << R::unavailable;
    }
    void aSendEndingAfterTheApplicationLosesNothing()
    {
        QFETCH(R, answer);
        auto *application = new QCoreApplication(g_argc, g_argv);
        {
            OutboxFixture f;
            f.start();
            Completer<void> held;
            f.transport.gate = held.future();
            f.transport.defaultAnswer = answer;
            const ChatMessagePtr message = f.addOwn(QStringLiteral("Running late"));
            await(f.outbox->enqueueChatMessage(message, false));
            QTRY_COMPARE(f.transport.chatSends, QStringList{message->id()});
            QCOMPARE(f.outbox->inFlightForTests(), 1);

            // The application goes first; then the send ends (its waiter
            // resumes at once, there is no loop to queue it on).
            delete application;
            held.complete();
            QCOMPARE(f.outbox->inFlightForTests(), 0);

            // The next run over the same stored values.
            application = new QCoreApplication(g_argc, g_argv);
            f.outbox->cancel();
            await(f.outbox->closed());
            f.outbox.reset();
            AppContext &context = TestSupport::resetContext();
            f.stores.init();
            await(context.identityStore().init());
            await(context.undoSendStore().init());
            const std::optional<OutboxEntry> left = f.entryOf(message);
            QVERIFY(left);
            QCOMPARE(left->retryCount, 0);
            QVERIFY(f.current(message));

            f.transport.gate.reset();
            f.transport.chatSends.clear();
            f.transport.defaultAnswer = R::sent;
            f.outbox = std::make_unique<OutboxService>(context.messageStore(), context.outboxQueue(),
                                                       context.undoSendStore(), context.identityStore(), f.transport,
                                                       f.helper.process(), context.mediaStorage(),
                                                       context.voiceNoteStorage(), context.profilePhotoSyncService());
            f.start();
            QCOMPARE(f.transport.chatSends, QStringList{message->id()});
            QVERIFY(!f.entryOf(message));
            QCOMPARE(statusOf(f.current(message)), QStringLiteral("Sent"));
        }
        delete application;
    }
};

QTEST_APPLESS_MAIN(TstOutboxExit)
#include "tst_outbox_exit.moc"
