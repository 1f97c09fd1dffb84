/*
 * Runs message edits against real stores, with preferences held in memory and a fixture for the
 * secure store. Each test starts from a fresh context with one chat, a local identity and a
 * running outbox. Outgoing edits go through canEdit and editText and are then read back from the
 * message store; incoming ones go through applyIncoming. A message pointer is a snapshot, so a
 * test has to fetch the message again to see what an edit did.
 */
#include "core/messages/message_edit_service.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "support/secure_store_fixture.h"
#include "state/chat_store.h"
#include "state/message_store.h"
#include "core/oskel/outbox_service.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

namespace {

// This and the accessors below ask the context on each call, because init() and cleanup() reset it
// and a kept reference could outlive its service.
OutboxService &outbox()
{
    return TestSupport::context().outboxService();
}

MessageStore &messageStore()
{
    return TestSupport::context().messageStore();
}

ChatStore &chatStore()
{
    return TestSupport::context().chatStore();
}

MessageEditService &editService()
{
    return TestSupport::context().messageEditService();
}

IdentityStore &identityStore()
{
    return TestSupport::context().identityStore();
}

const QString kChat = QStringLiteral("chat-1");

} // namespace

// Edits through the stores: the message store's copy decides, the outbox
// takes the edit and applies it as pending.
class TstMessageEditService : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function. Preferences and the secure store come first,
    // so that the new context starts on them; the identity must be initialised before its user id
    // is read at the end.
    void init()
    {
        m_prefs = MemoryPreferencesStore::install();
        m_fixture.emplace();
        TestSupport::resetContext();
        await(identityStore().init());
        await(chatStore().init());
        await(messageStore().init());
        QVERIFY(await(chatStore().upsertChatFromInvite(NormalizedId(kChat), QStringLiteral("Group"))));
        await(outbox().start());
        m_self = identityStore().identity().userId;
        QVERIFY(!m_self.isEmpty());
    }
    // Undoes init() backwards: the outbox stops while its context still exists, and the storage
    // goes after the context that used it.
    void cleanup()
    {
        outbox().stop();
        TestSupport::resetContext();
        m_fixture.reset();
        TestSupport::uninstallPreferences();
    }

    void ownSubmittedTextIsEdited()
    {
        const ChatMessagePtr sent = await(messageStore().addMessage(kChat, m_self, QStringLiteral("hello")));
        QVERIFY(sent);
        QVERIFY(!editService().canEdit(*sent)); // not accepted by the relay yet
        QVERIFY(!await(editService().editText(QStringLiteral("hello there"), sent)));
        // This changes the store's copy, while `sent` still shows the state before submission.
        // canEdit nevertheless accepts `sent` next, because it goes by the store.
        QVERIFY(await(messageStore().markSubmitted(kChat, sent->id(), Timestamp::nowUtc())));
        QVERIFY(editService().canEdit(*sent));

        QVERIFY(await(editService().editText(QStringLiteral("  hello there \n"), sent)));
        const ChatMessagePtr edited = messageStore().getMessage(kChat, sent->id());
        QCOMPARE(edited->body(), QStringLiteral("hello there"));
        QVERIFY(edited->editPending());
        QVERIFY(edited->editId().value_or(QString()).startsWith(QStringLiteral("edit_")));

        // The screen's copy from before the edit is stale now.
        QVERIFY(!await(editService().editText(QStringLiteral("third"), sent)));
        // The same text again: nothing to send, and nothing changes.
        QVERIFY(await(editService().editText(QStringLiteral("hello there "), edited)));
        // An unchanged edit id shows that the successful call above made no second edit: "hello
        // there " equals the stored body once trimmed.
        QCOMPARE(messageStore().getMessage(kChat, sent->id())->editId(), edited->editId());
        // Too long, or the outbox is not running.
        QVERIFY(!await(editService().editText(QString(16001, QLatin1Char('x')), edited)));
        // Comes last because the earlier steps need a running outbox. cleanup() stops it a second
        // time.
        outbox().stop();
        QVERIFY(!await(editService().editText(QStringLiteral("fourth"), edited)));
        QCOMPARE(messageStore().getMessage(kChat, sent->id())->body(), QStringLiteral("hello there"));
    }

    void messageOutsideTheStoresCannotBeEdited()
    {
        // Own sender, known chat and a submission time are all given, so the refusal can come only
        // from the message not being in the store.
        ChatMessage::Fields fields;
        fields.id = QStringLiteral("m1");
        fields.chatId = kChat;
        fields.senderId = m_self;
        fields.submittedAt = Timestamp::nowUtc();
        QVERIFY(!editService().canEdit(ChatMessage(fields)));
    }

    void incomingEditIsApplied()
    {
        QVERIFY(await(messageStore().addIncomingMessage(kChat, QStringLiteral("bob"), QStringLiteral("hi"), Timestamp::nowUtc(),
                                                       QStringLiteral("envelope-1"), QString())));
        RelayMessage edit;
        edit.messageId = QStringLiteral("edit_1");
        edit.chatId = kChat;
        edit.senderId = QStringLiteral("bob");
        // Names the target by the envelope id under which the message was stored above, and
        // carries the new text beside it.
        edit.payload = RelayEditPayload{QStringLiteral("envelope-1"), QStringLiteral("hi, edited")};
        edit.createdAt = Timestamp::nowUtc();

        // A copy that differs in one point: an edit must leave the ordinary body empty, so this
        // one is refused although its sender and target are right.
        RelayMessage withBody = edit;
        withBody.body = QStringLiteral("hi");
        QVERIFY(!await(editService().applyIncoming(withBody, NormalizedId(QStringLiteral("bob")), NormalizedId(kChat))));
        // The edit claims to come from bob, but the sender passed beside it is mallory; the two
        // have to agree.
        QVERIFY(!await(editService().applyIncoming(edit, NormalizedId(QStringLiteral("mallory")), NormalizedId(kChat))));
        QCOMPARE(messageStore().getMessage(kChat, QStringLiteral("envelope-1"))->body(), QStringLiteral("hi"));

        QVERIFY(await(editService().applyIncoming(edit, NormalizedId(QStringLiteral(" bob ")), NormalizedId(kChat))));
        QCOMPARE(messageStore().getMessage(kChat, QStringLiteral("envelope-1"))->body(), QStringLiteral("hi, edited"));
    }

private:
    std::shared_ptr<MemoryPreferencesStore> m_prefs;
    // Optional, so that init() can build a new fixture for each test and cleanup() can destroy it;
    // a plain member would live as long as the test object.
    std::optional<SecureStoreFixture> m_fixture;
    QString m_self;
};

QTEST_GUILESS_MAIN(TstMessageEditService)
#include "tst_message_edit_service.moc"
