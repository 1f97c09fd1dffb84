/*
 * Checks that deleting a chat clears all its state, leaves other chats alone and can be finished
 * after an interruption at any step. seed plants chosen kinds of state as bits and residueOf reads
 * them back, so comparing two masks shows what is left. The deletion keeps a sealed journal naming
 * the chat while it works, and the tests read, forge or damage that entry. A restart is imitated
 * by resetStores followed by loadStores over the same preferences, after which recovery runs.
 */
#include "core/chat/chat_deletion_coordinator.h"
#include "core/errors.h"
#include "core/oskel/outbox_service.h"
#include "core/preferences/preferences.h"
#include "core/relay/relay_client.h"
#include "core/security/integrity_protected_json_store.h"
#include "core/security/secure_storage_service.h"
#include "core/store/set_aside.h"
#include "main/app_context.h"
#include "support/secure_store_fixture.h"
#include "state/stand_ins/chat_appearance_store.h"
#include "state/chat_draft_store.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/message_store.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "state/outbox_queue.h"
#include "state/stand_ins/push_store.h"
#include "state/starred_message_store.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

namespace {

// Like the accessors below, it asks the context on each call. A reference kept across resetStores
// would belong to the context that was dropped.
IntegrityProtectedJsonStore &integrityStore()
{
    return TestSupport::context().integrityProtectedJsonStore();
}

OutboxService &outbox()
{
    return TestSupport::context().outboxService();
}

OskelMailboxSyncService &mailbox()
{
    return TestSupport::context().oskelMailboxSyncService();
}

ChatAppearanceStore &appearance()
{
    return TestSupport::context().chatAppearanceStore();
}

PushStore &pushStore()
{
    return TestSupport::context().pushStore();
}

OutboxQueue &outboxQueue()
{
    return TestSupport::context().outboxQueue();
}

ChatDeletionCoordinator &deletion()
{
    return TestSupport::context().chatDeletionCoordinator();
}

StarredMessageStore &starred()
{
    return TestSupport::context().starredMessageStore();
}

ChatDraftStore &drafts()
{
    return TestSupport::context().chatDraftStore();
}

ChatUnreadStore &unreadStore()
{
    return TestSupport::context().chatUnreadStore();
}

MessageStore &messageStore()
{
    return TestSupport::context().messageStore();
}

ChatStore &chatStore()
{
    return TestSupport::context().chatStore();
}

const QString kChat = QStringLiteral("chat-a");
const QString kOther = QStringLiteral("chat-b");

// The kinds of state a chat can leave behind in the stores.
enum Residue {
    // One bit for each kind, so that they can be combined and masked. A new kind needs the next
    // bit and a wider Everything, which now covers bits 0 to 7.
    Record = 1 << 0,
    Message = 1 << 1,
    Unread = 1 << 2,
    Draft = 1 << 3,
    Starred = 1 << 4,
    QueuedSend = 1 << 5,
    Muted = 1 << 6,
    Appearance = 1 << 7,
    Everything = 0xff,
};

// Creates only the requested kinds, so that a test can plant state for a chat that has no record.
void seed(const QString &chatId, int residue)
{
    if (residue & Record)
        QVERIFY(await(chatStore().upsertChatFromInvite(NormalizedId(chatId), QStringLiteral("Chat"))));
    // The unread entry refers to the message "-m1", so the message is added for Unread too and
    // taken away again when it was not asked for.
    if (residue & (Message | Unread)) {
        const QString id = chatId + QStringLiteral("-m1");
        QVERIFY(await(messageStore().addIncomingMessage(chatId, QStringLiteral("bob"), QStringLiteral("hi"), Timestamp::nowUtc(),
                                                       id, id)));
        if (!(residue & Message))
            await(messageStore().removeChatMessages(chatId));
    }
    if (residue & Unread)
        QVERIFY(await(unreadStore().recordIncomingMessage(NormalizedId(chatId), NormalizedId(chatId + QStringLiteral("-e1")), NormalizedId(chatId + QStringLiteral("-m1")),
                                                             NormalizedId(QStringLiteral("bob")))));
    // The draft and the star are saved with the chat's current generation, read just before the
    // call.
    if (residue & Draft)
        QVERIFY(await(drafts().save(NormalizedId(chatId), QStringLiteral("draft"), drafts().generationFor(NormalizedId(chatId)))));
    if (residue & Starred)
        QVERIFY(await(starred().toggleStarred(NormalizedId(chatId), NormalizedId(QStringLiteral("m1")), starred().generationFor(NormalizedId(chatId)))));
    if (residue & QueuedSend) {
        // A queued read receipt: it stays queued while the transport does not answer.
        RelayMessage receipt;
        receipt.messageId = QStringLiteral("out-1");
        receipt.chatId = chatId;
        receipt.senderId = QStringLiteral("me");
        receipt.payload = RelayReceiptPayload{ReceiptKind::Read, chatId + QStringLiteral("-m1")};
        receipt.createdAt = Timestamp::nowUtc();
        // The id is stored with a leading space, so a deletion must compare trimmed ids to find
        // the entry. Both chats use "out-1", so entries must be told apart by more than the
        // message id.
        OutboxEntry entry{QStringLiteral(" ") + chatId, QStringLiteral("out-1")};
        entry.relayPayload = RelayClient::payloadMapForMessage(receipt);
        await(outboxQueue().upsert(entry));
    }
    if (residue & Muted)
        pushStore().muteForTests(chatId);
    if (residue & Appearance)
        appearance().setForTests(chatId, ChatAppearance({.toneName = QStringLiteral("Bell")}));
}

// Which kinds of state the chat still has.
int residueOf(const QString &chatId)
{
    // Asks each store in turn, so a bit is set only if that store still reports something for the
    // chat.
    int residue = 0;
    if (chatStore().getChat(NormalizedId(chatId)))
        residue |= Record;
    if (!messageStore().getMessagesForChat(chatId).isEmpty())
        residue |= Message;
    if (unreadStore().unreadForChat(NormalizedId(chatId)) > 0)
        residue |= Unread;
    if (!await(drafts().read(NormalizedId(chatId))).isEmpty())
        residue |= Draft;
    if (await(starred().hasChatState(NormalizedId(chatId))))
        residue |= Starred;
    for (const OutboxEntry &entry : await(outboxQueue().loadAll())) {
        // Trimmed because seed queues its entry under an id with a leading space.
        if (entry.chatId.trimmed() == chatId)
            residue |= QueuedSend;
    }
    if (pushStore().isMuted(chatId))
        residue |= Muted;
    if (appearance().getForChat(chatId))
        residue |= Appearance;
    return residue;
}

// The chat id the journal names, "" when there is no journal, or "unreadable".
QString journal()
{
    const std::optional<QString> text = TestSupport::context().preferences().getString(ChatDeletionCoordinator::journalKey());
    if (!text)
        return QString();
    // The preference key doubles as the sealing context, so a value sealed for another key does
    // not open here.
    const std::optional<Json> opened = await(integrityStore().openSealed(*text, ChatDeletionCoordinator::journalKey()));
    if (!opened || !opened->contains("chatId"))
        return QStringLiteral("unreadable");
    return JsonCodec::toQString((*opened)["chatId"]);
}

// Writes the shape the coordinator accepts: version as the integer 1, the chat id and no other
// key. This stands for a deletion that was announced but not carried out.
void writeJournal(const QString &chatId)
{
    Json value = Json::object();
    value["version"] = 1;
    value["chatId"] = JsonCodec::str(chatId);
    await(integrityStore().writePreference(TestSupport::context().preferences(), ChatDeletionCoordinator::journalKey(), value));
}

void resetStores()
{
    TestSupport::resetContext();
}

// Must follow resetStores, since a fresh context has not read these three stores yet.
void loadStores()
{
    await(chatStore().init());
    await(messageStore().init());
    await(unreadStore().init());
}

// Turns the outcome of a recovery into text that can be compared. Only StateError is caught; an
// exception of another type goes on to the test.
QString recoveryFailure()
{
    try {
        await(deletion().recoverPendingAndOrphanedDeletions());
    } catch (const StateError &e) {
        return e.message();
    }
    return QStringLiteral("no failure");
}

} // namespace

class TstChatDeletion : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // The preferences and the secure store come first, so that the stores loaded afterwards
        // work on them.
        m_prefs = MemoryPreferencesStore::install();
        m_fixture.emplace();
        resetStores();
        loadStores();
    }
    void cleanup()
    {
        // The context goes before the fixture and the preferences that its services use.
        resetStores();
        m_fixture.reset();
        TestSupport::uninstallPreferences();
    }

    void deletesEveryKindOfStateAndNothingElse()
    {
        seed(kChat, Everything);
        seed(kOther, Everything);
        QCOMPARE(residueOf(kChat), int(Everything));
        // The spaces around the id are normalised away, so this names the same chat as kChat.
        QVERIFY(await(deletion().deleteChat(NormalizedId(QStringLiteral("  chat-a ")))));
        QCOMPARE(residueOf(kChat), 0);
        QCOMPARE(residueOf(kOther), int(Everything));
        QCOMPARE(journal(), QString());
        // False means there was nothing to delete; a blank id gives the same answer.
        QVERIFY(!await(deletion().deleteChat(NormalizedId(kChat))));
        QVERIFY(!await(deletion().deleteChat(NormalizedId(QStringLiteral("   ")))));
    }

    void interruptedDeletionIsFinishedAtTheNextStart_data()
    {
        QTest::addColumn<int>("step");
        for (int step = 1; step <= 8; ++step)
            QTest::addRow("after step %d", step) << step;
    }
    void interruptedDeletionIsFinishedAtTheNextStart()
    {
        QFETCH(int, step);
        seed(kChat, Everything);
        seed(kOther, Everything);
        // Throws from within the deletion once the given step is done, which stands for the
        // program ending there. The deletion answers this with false and not with an exception.
        deletion().setAfterStepHookForTests([step](int done) {
            if (done == step)
                throw StateError(QStringLiteral("interrupted"));
        });
        QVERIFY(!await(deletion().deleteChat(NormalizedId(kChat))));
        // The journal is still there even after step 8, so it is cleared only once all the steps
        // are over.
        QCOMPARE(journal(), kChat);
        // The chat record goes last.
        QCOMPARE(residueOf(kChat) & Record, step < 8 ? int(Record) : 0);

        // The next start: stores loaded again from what was written.
        deletion().setAfterStepHookForTests(nullptr);
        // Drops what the stores hold in memory, so that recovery has only the written state to go
        // by.
        resetStores();
        loadStores();
        await(deletion().recoverPendingAndOrphanedDeletions());
        QCOMPARE(journal(), QString());
        // Queued sends, mute and appearance are left out of this check; the other five kinds must
        // be gone.
        QCOMPARE(residueOf(kChat) & ~(QueuedSend | Muted | Appearance), 0);
        QCOMPARE(residueOf(kOther) & (Record | Message | Unread | Draft | Starred), int(Record | Message | Unread | Draft | Starred));
    }

    void interruptedDeletionIsFinishedByTheNextDeletion()
    {
        seed(kChat, Everything);
        deletion().setAfterStepHookForTests([](int done) {
            if (done == 3)
                throw StateError(QStringLiteral("interrupted"));
        });
        QVERIFY(!await(deletion().deleteChat(NormalizedId(kChat))));
        deletion().setAfterStepHookForTests(nullptr);
        QCOMPARE(journal(), kChat);
        // Seeded only after the interruption, so that both chats have state when the second
        // deletion begins.
        seed(kOther, Everything);
        // Deleting another chat first completes the pending one.
        QVERIFY(await(deletion().deleteChat(NormalizedId(kOther))));
        // No restart took place here, so all eight kinds are checked without a mask.
        QCOMPARE(residueOf(kChat), 0);
        QCOMPARE(residueOf(kOther), 0);
        QCOMPARE(journal(), QString());
    }

    void pendingDeletionOfTheSameChatIsCompleted()
    {
        // The journal exists before any step was taken, and the only state is a draft without a
        // chat record.
        writeJournal(kChat);
        seed(kChat, Draft);
        QVERIFY(await(deletion().deleteChat(NormalizedId(kChat))));
        QCOMPARE(residueOf(kChat), 0);
        QCOMPARE(journal(), QString());
        // Even with nothing left, a journal naming the chat makes it a deletion.
        writeJournal(kChat);
        // Without the journal the same call would return false, as there is nothing left to
        // remove.
        QVERIFY(await(deletion().deleteChat(NormalizedId(kChat))));
        QCOMPARE(journal(), QString());
    }

    void residualStateWithoutARecord_data()
    {
        QTest::addColumn<int>("residue");
        QTest::newRow("message") << int(Message);
        QTest::newRow("unread count") << int(Unread);
        QTest::newRow("draft") << int(Draft);
        QTest::newRow("starred set") << int(Starred);
        QTest::newRow("queued send") << int(QueuedSend);
        QTest::newRow("mute") << int(Muted);
        QTest::newRow("appearance") << int(Appearance);
    }
    void residualStateWithoutARecord()
    {
        QFETCH(int, residue);
        seed(kChat, residue);
        // Confirms that seed planted exactly this one kind, so the deletion below cannot succeed
        // on account of another.
        QCOMPARE(residueOf(kChat), residue);
        QVERIFY(await(deletion().deleteChat(NormalizedId(kChat))));
        QCOMPARE(residueOf(kChat), 0);
        QCOMPARE(journal(), QString());
    }

    void nothingToDeleteWritesNoJournal()
    {
        // The hooked secure store keeps a list of the removals, which is compared at the end.
        auto hooked = installHooked(*m_fixture);
        QVERIFY(!await(deletion().deleteChat(NormalizedId(kChat))));
        // Looks into the raw store, past the Preferences class, and therefore has to add the key
        // prefix itself.
        QVERIFY(!m_prefs->values.count(Preferences::keyPrefix() + ChatDeletionCoordinator::journalKey()));
        // Nothing was removed either.
        QCOMPARE(hooked->removes, QStringList());
    }

    void invalidJournalIsSetAside_data()
    {
        QTest::addColumn<QString>("stored");
        // A prefix in the row chooses how the text is stored: "plain:" leaves it unsealed,
        // "context:" seals it for another key, and without one it is sealed correctly, so that
        // only its content is at fault.
        const auto object = [](const char *json) { return QString::fromUtf8(json); };
        // One character more than the longest id the journal takes, which is 1024.
        QTest::newRow("id of 1025 characters") << object("{\"version\":1,\"chatId\":\"") + QString(1025, QLatin1Char('x')) + object("\"}");
        QTest::newRow("blank id") << object("{\"version\":1,\"chatId\":\"  \"}");
        QTest::newRow("third key") << object("{\"version\":1,\"chatId\":\"chat-a\",\"extra\":true}");
        QTest::newRow("version 2") << object("{\"version\":2,\"chatId\":\"chat-a\"}");
        QTest::newRow("version as text") << object("{\"version\":\"1\",\"chatId\":\"chat-a\"}");
        // The number is equal to 1 but is a real in JSON, and only an integer counts as a version.
        QTest::newRow("version as real") << object("{\"version\":1.0,\"chatId\":\"chat-a\"}");
        QTest::newRow("id as number") << object("{\"version\":1,\"chatId\":7}");
        QTest::newRow("missing id") << object("{\"version\":1}");
        QTest::newRow("not sealed") << object("plain:{\"version\":1,\"chatId\":\"chat-a\"}");
        QTest::newRow("other context") << object("context:{\"version\":1,\"chatId\":\"chat-a\"}");
        QTest::newRow("garbage") << object("plain:not json");
    }
    // A journal that cannot be read never stops a start: it is kept aside
    // byte for byte and deletions go on.
    void invalidJournalIsSetAside()
    {
        QFETCH(QString, stored);
        QString text;
        if (stored.startsWith(QLatin1String("plain:"))) {
            // Cuts off the six characters of "plain:"; the eight below are those of "context:".
            text = stored.mid(6);
        } else if (stored.startsWith(QLatin1String("context:"))) {
            text = await(integrityStore().seal(JsonCodec::decode(stored.mid(8)), QStringLiteral("am_other_v1")));
        } else {
            text = await(integrityStore().seal(JsonCodec::decode(stored), ChatDeletionCoordinator::journalKey()));
        }
        QVERIFY(await(TestSupport::context().preferences().setString(ChatDeletionCoordinator::journalKey(), text)));
        // The side key is derived from the journal key and the damaged bytes, so it is known
        // before the copy exists.
        const QString side = SetAside::sideKey(ChatDeletionCoordinator::journalKey(), text.toUtf8());
        seed(kChat, Everything);
        seed(kOther, Everything);
        // Started so that the check below can tell whether the deletion brought the outbox back
        // up.
        await(outbox().start());
        QVERIFY(await(deletion().deleteChat(NormalizedId(kChat))));
        QCOMPARE(residueOf(kChat), 0);
        QCOMPARE(residueOf(kOther), int(Everything));
        QCOMPARE(journal(), QString());
        // The copy must equal the stored text exactly, with nothing decoded or sealed again.
        QCOMPARE(TestSupport::context().preferences().getString(side), std::optional(text));
        QVERIFY(outbox().isRunning());

        // The same damage found by the start-up.
        QVERIFY(await(TestSupport::context().preferences().setString(ChatDeletionCoordinator::journalKey(), text)));
        // At a start the damaged journal names no chat to finish, so recovery succeeds and the
        // other chat keeps all its state.
        QCOMPARE(recoveryFailure(), QStringLiteral("no failure"));
        QCOMPARE(journal(), QString());
        QCOMPARE(residueOf(kOther), int(Everything));
        QVERIFY(outbox().isRunning());
        QVERIFY(!mailbox().isSuspended());
    }

    // A damaged queue of sends never stops a start or a deletion: it is kept
    // aside byte for byte and reads as empty.
    void damagedOutboxQueueIsSetAside()
    {
        seed(kChat, Everything);
        seed(kOther, Everything);
        writeJournal(kChat);
        const QString garbage = QStringLiteral("oskel-sealed:1:AAAA");
        // Overwrites the queue after seeding, so the sends of both chats are lost to the damage,
        // while the journal still asks for the first chat to be deleted.
        QVERIFY(await(TestSupport::context().preferences().setString(OutboxQueue::preferenceKey(), garbage)));
        const QString side = SetAside::sideKey(OutboxQueue::preferenceKey(), garbage.toUtf8());

        QCOMPARE(recoveryFailure(), QStringLiteral("no failure"));
        QCOMPARE(journal(), QString());
        // The bit for queued sends is deliberately not masked: a queue that reads as empty holds
        // none for this chat.
        QCOMPARE(residueOf(kChat) & ~(Muted | Appearance), 0);
        QCOMPARE(TestSupport::context().preferences().getString(side), std::optional(garbage));

        QVERIFY(await(deletion().deleteChat(NormalizedId(kOther))));
        QCOMPARE(residueOf(kOther), 0);
        // The second deletion works with the queue again and must leave the copy alone.
        QCOMPARE(TestSupport::context().preferences().getString(side), std::optional(garbage));
    }

    // A journal whose key cannot be read is no damage: the start fails,
    // nothing is written, and the next start finishes the deletion.
    void unansweringSecureStoreFailsTheStartUntilItAnswers()
    {
        seed(kChat, Everything);
        writeJournal(kChat);
        // A full copy of the stored values, compared after the failures to show that nothing was
        // added, changed or removed.
        const auto before = m_prefs->values;
        auto hooked = installHooked(*m_fixture);
        hooked->onRead = [](const QString &, std::optional<QString> &) {
            throw StateError(QStringLiteral("The secure store does not answer."));
        };
        QCOMPARE(recoveryFailure(), QStringLiteral("The secure store does not answer."));
        // Another chat cannot be deleted either, since the pending journal comes first and cannot
        // be opened. This call reports false where the recovery throws.
        QVERIFY(!await(deletion().deleteChat(NormalizedId(kOther))));
        QVERIFY(m_prefs->values == before);
        // Lets the store answer again, so that the restart below can open the same journal.
        hooked->onRead = nullptr;

        resetStores();
        loadStores();
        await(deletion().recoverPendingAndOrphanedDeletions());
        QCOMPARE(journal(), QString());
        // The chat named by the untouched journal is now cleared, with the same three kinds left
        // out as after an interruption.
        QCOMPARE(residueOf(kChat) & ~(QueuedSend | Muted | Appearance), 0);
    }

    // Unread state stored as the empty list is an empty state: deleting a
    // chat saves over it, and the next start is clean.
    void emptyListUnreadStateDoesNotStopADeletion()
    {
        // Written before the reset, so that the unread store meets the empty list when it loads.
        QVERIFY(await(TestSupport::context().preferences().setString(ChatUnreadStore::preferenceKey(), QStringLiteral("[]"))));
        resetStores();
        loadStores();
        seed(kChat, Everything);
        QVERIFY(await(deletion().deleteChat(NormalizedId(kChat))));
        QCOMPARE(residueOf(kChat), 0);
        QCOMPARE(journal(), QString());

        resetStores();
        loadStores();
        QCOMPARE(recoveryFailure(), QStringLiteral("no failure"));
        QCOMPARE(residueOf(kChat), 0);
        // Nothing was put aside, which shows that the empty list was not taken for damage.
        QCOMPARE(await(SetAside::list(TestSupport::context().preferences(), TestSupport::context().secureStorageService())).size(), 0);
    }

    void chatIdTooLongForTheJournalIsNotWritten()
    {
        const QString longId = QString(1025, QLatin1Char('x'));
        seed(longId, Draft | Muted);
        // An id of 1025 characters does not fit the journal, and without a journal nothing is
        // removed: the draft and the mute both stay.
        QVERIFY(!await(deletion().deleteChat(NormalizedId(longId))));
        QCOMPARE(journal(), QString());
        QCOMPARE(residueOf(longId), int(Draft | Muted));
        // The next start is not blocked by it.
        await(deletion().recoverPendingAndOrphanedDeletions());

        const QString longest = QString(1024, QLatin1Char('y'));
        // At exactly 1024 characters the deletion goes through, so the limit itself is allowed.
        seed(longest, Draft);
        QVERIFY(await(deletion().deleteChat(NormalizedId(longest))));
        QCOMPARE(residueOf(longest), 0);
    }

    void orphanedQueuedSendsArePurgedInOrder()
    {
        // This chat has a record, so its queued send is no orphan and must survive the recovery.
        seed(kChat, Record | QueuedSend);
        await(outboxQueue().upsert(OutboxEntry{QStringLiteral("z-gone"), QStringLiteral("1")}));
        // The same chat as the entry "b-gone" below once trimmed, so the two must lead to one
        // purge and not two.
        await(outboxQueue().upsert(OutboxEntry{QStringLiteral(" b-gone "), QStringLiteral("2")}));
        await(outboxQueue().upsert(OutboxEntry{QStringLiteral("a-gone"), QStringLiteral("3")}));
        await(outboxQueue().upsert(OutboxEntry{QStringLiteral("b-gone"), QStringLiteral("4")}));
        await(outboxQueue().upsert(OutboxEntry{QStringLiteral("  "), QStringLiteral("5")}));
        // Too long for the journal, so this entry cannot be purged and is still in the queue at
        // the end.
        await(outboxQueue().upsert(OutboxEntry{QString(1025, QLatin1Char('x')), QStringLiteral("6")}));
        // State beyond the queue, to show that purging an orphan clears the chat's other stores as
        // well.
        seed(QStringLiteral("b-gone"), Draft);
        QStringList journals;
        // Each purge passes step 1 once, while its journal is in place. The hook only copies the
        // sealed text, which is opened after the recovery is over.
        deletion().setAfterStepHookForTests([&journals](int done) {
            if (done == 1)
                journals.append(TestSupport::context().preferences().getString(ChatDeletionCoordinator::journalKey()).value_or(QString()));
        });
        await(deletion().recoverPendingAndOrphanedDeletions());
        QStringList purged;
        for (const QString &text : journals) {
            const std::optional<Json> opened = await(integrityStore().openSealed(text, ChatDeletionCoordinator::journalKey()));
            purged.append(opened ? JsonCodec::toQString((*opened)["chatId"]) : QStringLiteral("unreadable"));
        }
        // The entries went in as z, b, a, b; the purge follows the sorted ids and takes each one
        // once.
        QCOMPARE(purged, (QStringList{"a-gone", "b-gone", "z-gone"}));
        QCOMPARE(journal(), QString());
        QCOMPARE(residueOf(QStringLiteral("b-gone")), 0);
        QStringList left;
        for (const OutboxEntry &entry : await(outboxQueue().loadAll()))
            left.append(entry.messageId);
        // The send without a chat id never reads back from the queue.
        QCOMPARE(left, (QStringList{"out-1", "6"}));
    }

    void noPurgeUnlessBothStoresLoadedCleanly()
    {
        // A history whose key does not answer: the message store did not load.
        const QByteArray envelope = QByteArray("OLD\x01") + QByteArray(44, '\x07');
        QVERIFY(await(TestSupport::context().preferences().setString(QStringLiteral("am_messages_v1"),
                                                        QStringLiteral("oskel-sealed:1:") + QString::fromLatin1(envelope.toBase64()))));
        // The new context has to load the history that was just planted.
        TestSupport::resetContext();
        // No chat record matches this entry, so it would be purged if both stores had loaded
        // cleanly.
        await(outboxQueue().upsert(OutboxEntry{QStringLiteral("gone"), QStringLiteral("1")}));
        await(chatStore().init());
        // Rules out the chat store as the reason for skipping the purge, which leaves the message
        // store.
        QVERIFY(chatStore().loadedCleanly());
        auto hooked = installHooked(*m_fixture);
        // Throws only for the keys of the message history; reads of other keys go through.
        hooked->onRead = [](const QString &key, std::optional<QString> &) {
            if (key.startsWith(QLatin1String("oskel_protected_data_v1.history.")))
                throw StateError(QStringLiteral("The secure store does not answer."));
        };
        QVERIFY_THROWS_EXCEPTION(StateError, await(messageStore().init()));
        // The store answers again before the recovery, so the failed load is the only thing that
        // holds the purge back.
        hooked->onRead = nullptr;
        QVERIFY(!messageStore().loadedCleanly());
        await(deletion().recoverPendingAndOrphanedDeletions());
        QCOMPARE(await(outboxQueue().loadAll()).size(), 1);
    }

    // A chat list kept aside may name the chats of those sends: nothing is
    // purged while it is kept.
    void noPurgeWhileADamagedChatListIsKeptAside()
    {
        // A list cut off in the middle, which cannot be parsed as JSON.
        QVERIFY(await(TestSupport::context().preferences().setString(ChatStore::preferenceKey(), QStringLiteral("{\"chats\":"))));
        TestSupport::resetContext();
        await(outboxQueue().upsert(OutboxEntry{QStringLiteral("gone"), QStringLiteral("1")}));
        await(chatStore().init());
        // Creating a chat makes the store usable again, yet it still counts as not cleanly loaded
        // because the old list is set aside.
        await(chatStore().createChat(QStringLiteral("New")));
        QVERIFY(!chatStore().loadedCleanly());
        await(deletion().recoverPendingAndOrphanedDeletions());
        QCOMPARE(await(outboxQueue().loadAll()).size(), 1);
    }

    void servicesAreRestartedAsTheyWere_data()
    {
        QTest::addColumn<bool>("outboxRunning");
        QTest::addColumn<bool>("mailboxInitialised");
        QTest::addColumn<bool>("mailboxPaused");
        QTest::addColumn<bool>("fails");
        QTest::newRow("all running") << true << true << false << false;
        QTest::newRow("outbox stopped") << false << true << false << false;
        QTest::newRow("mailbox paused") << true << true << true << false;
        QTest::newRow("mailbox never started") << true << false << false << false;
        QTest::newRow("running, deletion fails") << true << true << false << true;
    }
    void servicesAreRestartedAsTheyWere()
    {
        QFETCH(bool, outboxRunning);
        QFETCH(bool, mailboxInitialised);
        QFETCH(bool, mailboxPaused);
        QFETCH(bool, fails);
        if (outboxRunning)
            await(outbox().start());
        if (mailboxInitialised)
            await(mailbox().init());
        if (mailboxPaused)
            mailbox().pause();
        seed(kChat, Everything);
        bool stoppedWhileDeleting = false;
        deletion().setAfterStepHookForTests([&stoppedWhileDeleting, fails](int done) {
            // Sampled at step 1, because both services must be down while state is being removed;
            // by the time deleteChat returns they are back.
            if (done == 1)
                stoppedWhileDeleting = !outbox().isRunning() && mailbox().isSuspended();
            // Fails in the middle of the deletion, so the restart of the services is also checked
            // on the way out of an error.
            if (fails && done == 4)
                throw StateError(QStringLiteral("interrupted"));
        });
        QCOMPARE(await(deletion().deleteChat(NormalizedId(kChat))), !fails);
        QVERIFY(stoppedWhileDeleting);
        // A stopped outbox stays stopped: the deletion restores the former state and does not
        // simply start it.
        QCOMPARE(outbox().isRunning(), outboxRunning);
        QVERIFY(!mailbox().isSuspended());
        // The suspension is lifted in each row, but a mailbox that was paused or never started
        // must not become active through it.
        QCOMPARE(mailbox().isActive(), mailboxInitialised && !mailboxPaused);
    }

private:
    // Held by the test so that it can read the raw stored values and compare them as a whole.
    std::shared_ptr<MemoryPreferencesStore> m_prefs;
    // Optional so that each test gets a new secure store from init and gives it up in cleanup.
    std::optional<SecureStoreFixture> m_fixture;
};

QTEST_GUILESS_MAIN(TstChatDeletion)
#include "tst_chat_deletion.moc"
