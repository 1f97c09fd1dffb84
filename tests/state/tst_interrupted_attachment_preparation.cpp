/*
 * Drives markInterruptedAttachmentPreparation through the stores of a fixture context and reads
 * the outcome back from the message store. Both tests record an attachment message in chat g1 and
 * pass its id with a generation of the chat's draft data. One expects a failure mark that a
 * repeated call leaves alone; the other lets something else claim the message first and expects it
 * unchanged. The generation has to be read before the step that may replace it, or the stale case
 * would not be stale.
 */
#include "core/normalized_id.h"
#include "state/chat_draft_store.h"
#include "state/interrupted_attachment_preparation.h"
#include "state/message_store.h"
#include "state/outbox_queue.h"
#include "support/chat_list_fixture.h"

#include <QtTest>

using TestSupport::await;

// An own attachment message whose preparation stopped before the outbox
// took it is marked failed once, and only while nothing else owns it.
class TstInterruptedAttachmentPreparation : public QObject
{
    Q_OBJECT

    std::optional<ChatListFixture> m_fixture;

    static AppContext &c() { return ChatListFixture::context(); }
    static QString token() { return c().chatDraftStore().generationFor(NormalizedId(QStringLiteral("g1"))); }
    static ChatMessagePtr stored(const QString &id) { return c().messageStore().getMessage(QStringLiteral("g1"), id); }
    // Aborts through qFatal when the store gives back nothing, because the callers dereference the
    // message at once.
    static ChatMessagePtr recorded()
    {
        MessageDraft draft;
        draft.type = QStringLiteral("attachment");
        draft.id = QStringLiteral("a1");
        draft.attachmentId = draft.id;
        draft.attachmentName = QStringLiteral("p.png");
        draft.attachmentMime = QStringLiteral("image/png");
        draft.attachmentSize = 10;
        draft.attachmentInline = true;
        draft.attachmentPath = QStringLiteral("/stored/a1.bin");
        const ChatMessagePtr message = await(c().messageStore().addMessage(QStringLiteral("g1"), c().identityStore().publicId(),
                                                   QStringLiteral("Attachment: p.png"), draft));
        if (!message)
            qFatal("the message store refused the attachment message");
        return message;
    }
    // The generation comes from the caller and is not read here, so a test can pass one that has
    // gone stale.
    static void mark(const QString &generation, const QString &id)
    {
        await(markInterruptedAttachmentPreparation(c().chatDraftStore(), c().outboxQueue(), c().messageStore(),
                                                   QStringLiteral("g1"), generation, id));
    }

private slots:
    void init()
    {
        m_fixture.emplace();
        ChatListFixture::group(QStringLiteral("g1"), QStringLiteral("Team"));
    }
    void cleanup() { m_fixture.reset(); }

    void marksOnceWithItsText()
    {
        const ChatMessagePtr message = recorded();
        mark(token(), message->id());
        const ChatMessagePtr failed = stored(message->id());
        // The mark is three fields together: the interruption as the error, a retry count of 0
        // rather than none, and a failure time.
        QCOMPARE(failed->lastSendError(), std::optional<QString>(kAttachmentPreparationInterrupted));
        QCOMPARE(failed->retryCount(), std::optional<qint64>(0));
        QVERIFY(failed->failedAt());
        // Marked already: a second call leaves it as it is.
        mark(token(), message->id());
        QCOMPARE(stored(message->id()), failed);
    }

    void leavesWhatOthersOwn_data()
    {
        QTest::addColumn<QString>("owner");
        QTest::newRow("the outbox holds it") << "outbox";
        QTest::newRow("the chat's data was replaced") << "generation";
        QTest::newRow("it was submitted") << "submitted";
        QTest::newRow("no such message") << "missing";
    }
    void leavesWhatOthersOwn()
    {
        QFETCH(QString, owner);
        const ChatMessagePtr message = recorded();
        QString generation = token();
        QString id = message->id();
        if (owner == QLatin1String("outbox")) {
            await(c().outboxQueue().upsert(OutboxEntry(QStringLiteral("g1"), id)));
        } else if (owner == QLatin1String("generation")) {
            // Removing the draft data gives g1 a new generation but leaves the message stored, so
            // the old token alone has to stop the mark.
            await(c().chatDraftStore().removeChat(NormalizedId(QStringLiteral("g1"))));
            QVERIFY(token() != generation);
        } else if (owner == QLatin1String("submitted")) {
            await(c().messageStore().markSubmitted(QStringLiteral("g1"), id, Timestamp::now()));
        } else {
            // The recorded message stays as a bystander: the call must neither fail on the unknown
            // id nor touch the message.
            id = QStringLiteral("not-there");
        }
        // Read after the setup, since a submission may itself change the stored message.
        const ChatMessagePtr before = stored(message->id());
        mark(generation, id);
        QCOMPARE(stored(message->id()), before);
        QVERIFY(!stored(message->id())->failedAt());
    }
};

QTEST_GUILESS_MAIN(TstInterruptedAttachmentPreparation)
#include "tst_interrupted_attachment_preparation.moc"
