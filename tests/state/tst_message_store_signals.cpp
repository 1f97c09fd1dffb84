/*
 * Checks which signals the message store emits for a change, and that they are enough to keep a
 * view in step. Helpers add messages at fixed offsets from one base time, and each awaits the
 * store's coroutine, so a change is complete before the next line runs. Spies records the raw
 * signals as text to compare with an expected list, while ChatMirror applies them to its own copy
 * of one chat. When a Spies is made decides what it sees: after the setup to test a single step,
 * but before f.init() to catch the signals of a load.
 */
#include "support/message_store_fixture.h"

#include "state/chat_store.h"

#include <QSignalSpy>

#include <algorithm>

using TestSupport::await;

namespace {

// Preference key of the stored history. Text sealed under it with storeSealed() is what f.init()
// loads and reloadFromDisk() reads again.
const QString kMessages = QStringLiteral("am_messages_v1");
// Base of all times here. Rows follow creation time, so the small offsets passed to at() decide
// the expected row numbers.
const qint64 kT = Q_INT64_C(1700000000000);

Timestamp at(qint64 offsetMillis)
{
    return Timestamp::fromMillis(kT + offsetMillis, true);
}

// Callers test the returned pointer. An id that is already stored still yields a message, which
// the "duplicate" case relies on, so a non-null result does not prove that a row was added.
ChatMessagePtr incoming(const QString &chatId, const QString &id, qint64 offset)
{
    return await(messageStore().addIncomingMessage(chatId, "peer", "hi", at(offset), id, ""));
}

ChatMessagePtr own(MessageStoreFixture &f, const QString &chatId, const QString &id, qint64 offset,
                   MessageDraft draft = {})
{
    // addMessage() takes no creation time, so the fixture's clock must be set before the call;
    // otherwise the message would get the time of an earlier step and land in another row. The
    // clock stays at this offset afterwards.
    f.clock.setNow(at(offset));
    draft.id = id;
    return await(messageStore().addMessage(chatId, "local", "hello", draft));
}

// Attachment id and path are derived from the message id, so "a1" gets "file-a1" and "/files/a1"
// and no two messages share a file. The local media removal further down needs such messages to
// work on.
ChatMessagePtr withAttachment(MessageStoreFixture &f, const QString &chatId, const QString &id, qint64 offset)
{
    MessageDraft draft;
    draft.type = QStringLiteral("attachment");
    draft.attachmentId = QStringLiteral("file-") + id;
    draft.attachmentPath = QStringLiteral("/files/") + id;
    return own(f, chatId, id, offset, draft);
}

Json list(std::initializer_list<Json> items)
{
    Json out = Json::array();
    for (const Json &item : items)
        out.push_back(item);
    return out;
}

// The store's four announcements, each caught by its own spy.
struct Spies
{
    // Recording starts at construction, so signals of earlier setup steps are not caught.
    explicit Spies(MessageStore &store)
        : inserted(&store, &MessageStore::messageInserted)
        , changed(&store, &MessageStore::messageChanged)
        , removed(&store, &MessageStore::messageRemoved)
        , reset(&store, &MessageStore::chatMessagesReset)
    {
    }

    // What was caught, as "inserted c/m 2", "changed c/m 0", "removed c/m 1"
    // and "reset c", grouped by signal.
    QStringList caught() const
    {
        QStringList out;
        // Grouping by signal loses the order between different signals: a move reads "inserted"
        // before "removed" whichever was emitted first. Only the order within one signal is kept.
        const auto keyed = [&out](const char *name, const QSignalSpy &spy) {
            for (const QList<QVariant> &arguments : spy) {
                const MessageKey key = arguments.at(0).value<MessageKey>();
                out.append(QStringLiteral("%1 %2/%3 %4")
                               .arg(QLatin1String(name), key.chatId, key.messageId)
                               .arg(arguments.at(1).toInt()));
            }
        };
        keyed("inserted", inserted);
        keyed("changed", changed);
        keyed("removed", removed);
        // A reset carries just the chat id, with no message key or row, so it cannot go through
        // keyed().
        for (const QList<QVariant> &arguments : reset)
            out.append(QStringLiteral("reset ") + arguments.at(0).toString());
        return out;
    }

    QSignalSpy inserted;
    QSignalSpy changed;
    QSignalSpy removed;
    QSignalSpy reset;
};

// One chat's list kept only from the store's announcements, as a view of
// that chat keeps it: rows are applied as announced, a reset reads the chat
// again. An announced row that does not fit the copy is noted in `errors`.
class ChatMirror : public QObject
{
public:
    // Being a QObject serves only to give the lambda connections a context object: they end when
    // the mirror is destroyed, so no slot runs on a dead copy. The store is held by reference and
    // must outlive the mirror.
    ChatMirror(MessageStore &store, const QString &chatId) : m_store(store), m_chat(chatId)
    {
        // The starting list has to be read from the store, because messages stored before the
        // connections are made are never announced to this mirror.
        ids = idsOf(store.getMessagesForChat(chatId));
        connect(&store, &MessageStore::messageInserted, this, [this](const MessageKey &key, int row) {
            if (key.chatId != m_chat)
                return;
            // A row equal to the size is valid here, since it means appending: with three ids,
            // rows 0 to 3 can be inserted at, but only 0 to 2 removed or changed.
            if (row < 0 || row > ids.size())
                errors.append(QStringLiteral("insert %1 at %2").arg(key.messageId).arg(row));
            else
                ids.insert(row, key.messageId);
        });
        connect(&store, &MessageStore::messageRemoved, this, [this](const MessageKey &key, int row) {
            if (key.chatId != m_chat)
                return;
            // The bounds are tested before at(), which must not be called with a row outside the
            // list. Comparing the id as well catches a row that is in range but names another
            // message.
            if (row < 0 || row >= ids.size() || ids.at(row) != key.messageId)
                errors.append(QStringLiteral("remove %1 at %2").arg(key.messageId).arg(row));
            else
                ids.removeAt(row);
        });
        // Only ids are copied, so a change alters nothing here; it is just checked that the
        // announced row holds the announced message.
        connect(&store, &MessageStore::messageChanged, this, [this](const MessageKey &key, int row) {
            if (key.chatId == m_chat && (row < 0 || row >= ids.size() || ids.at(row) != key.messageId))
                errors.append(QStringLiteral("change %1 at %2").arg(key.messageId).arg(row));
        });
        connect(&store, &MessageStore::chatMessagesReset, this, [this](const QString &chatId) {
            if (chatId != m_chat)
                return;
            // The list is read inside the slot, so the copy comes out right only if the store
            // already holds the new list when it emits the reset.
            ++resets;
            ids = idsOf(m_store.getMessagesForChat(m_chat));
        });
    }

    QStringList ids;
    QStringList errors;
    // Tells a mirror that was kept by single rows from one that was refreshed by reading the whole
    // chat.
    int resets = 0;

private:
    MessageStore &m_store;
    QString m_chat;
};

} // namespace

// Each test slot makes its own MessageStoreFixture. A slot ending in _data only fills the table
// for the test of the same name, which then runs once per row.
class TstMessageStoreSignals : public QObject
{
    Q_OBJECT

private slots:
    // Chat "c" holds own messages o1, o2, o3 (created at +10, +20, +30);
    // chat "d" holds d1 (+5). Each change is announced once, by its key and
    // its row in its chat's list.
    void aChangeIsAnnouncedOnceByKeyAndRow_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("own message, after the rest") << "own" << QStringList{"inserted c/o4 3"};
        // +15 falls between o1 (+10, row 0) and o2 (+20, row 1), so the new message takes row 1
        // and pushes o2 and o3 down.
        QTest::newRow("incoming, between two") << "incoming at 15" << QStringList{"inserted c/p 1"};
        QTest::newRow("incoming, before all") << "incoming at 0" << QStringList{"inserted c/p 0"};
        // Rows count within the message's own chat: d1 is row 0 of "d", so this is row 1, whatever
        // "c" holds.
        QTest::newRow("incoming, other chat") << "incoming in d" << QStringList{"inserted d/p 1"};
        QTest::newRow("incoming again") << "duplicate" << QStringList{};
        QTest::newRow("text edit") << "text edit" << QStringList{"changed c/o2 1"};
        QTest::newRow("delivered receipt") << "delivered" << QStringList{"changed c/o2 1"};
        QTest::newRow("read receipt") << "read" << QStringList{"changed c/o2 1"};
        QTest::newRow("marked queued") << "queued" << QStringList{"changed c/o2 1"};
        QTest::newRow("marked submitted") << "submitted" << QStringList{"changed c/o2 1"};
        QTest::newRow("marked failed") << "failed" << QStringList{"changed c/o2 1"};
        QTest::newRow("reaction") << "reaction" << QStringList{"changed c/o2 1"};
        QTest::newRow("edit marked sent") << "edit sent" << QStringList{"changed c/o2 1"};
        QTest::newRow("replaced") << "replaced" << QStringList{"changed c/o2 1"};
        // o2 goes from +20 to +35, behind o3 at +30. The insert row is counted with the old row
        // already gone: o1, o2, o3 becomes o1, o3, and o2 goes in at 2. Inserting at 2 first and
        // then removing row 1 would leave o2 before o3.
        QTest::newRow("replaced by one of another time")
            << "moved" << QStringList{"inserted c/o2 2", "removed c/o2 1"};
        QTest::newRow("cancelled") << "cancelled" << QStringList{"removed c/o2 1"};
        // Clearing a chat of three messages gives one reset and no single removals.
        QTest::newRow("chat's messages removed") << "chat removed" << QStringList{"reset c"};
        QTest::newRow("receipt for a message not stored") << "buffered receipt" << QStringList{};
    }
    void aChangeIsAnnouncedOnceByKeyAndRow()
    {
        QFETCH(QString, operation);
        QFETCH(QStringList, expected);
        MessageStoreFixture f;
        f.init();
        own(f, "c", "o1", 10);
        const ChatMessagePtr o2 = own(f, "c", "o2", 20);
        own(f, "c", "o3", 30);
        incoming("d", "d1", 5);
        MessageStore &store = messageStore();
        // The edit that "edit-1" names must exist before it can be marked sent. It is made before
        // the spies, so that its own announcement is not counted.
        if (operation == QLatin1String("edit sent"))
            QVERIFY(await(store.applyTextEdit("c", "o2", "local", "pending", "edit-1", at(40), false, true)));

        Spies spies(store);
        if (operation == QLatin1String("own")) {
            QVERIFY(own(f, "c", "o4", 100));
        } else if (operation == QLatin1String("incoming at 15")) {
            QVERIFY(incoming("c", "p", 15));
        } else if (operation == QLatin1String("incoming at 0")) {
            QVERIFY(incoming("c", "p", 0));
        } else if (operation == QLatin1String("incoming in d")) {
            QVERIFY(incoming("d", "p", 50));
        } else if (operation == QLatin1String("duplicate")) {
            QVERIFY(incoming("d", "d1", 5));
        } else if (operation == QLatin1String("text edit")) {
            QVERIFY(await(store.applyTextEdit("c", "o2", "local", "new text", "edit-1", at(40))));
        } else if (operation == QLatin1String("delivered") || operation == QLatin1String("read")) {
            // The operation's name doubles as the receipt type passed to the store.
            QVERIFY(await(store.applyReceipt("c", operation, "o2", at(40))));
        } else if (operation == QLatin1String("buffered receipt")) {
            QVERIFY(!await(store.applyReceipt("c", "read", "o9", at(40))));
        } else if (operation == QLatin1String("queued")) {
            QVERIFY(await(store.markQueued("c", "o2")));
        } else if (operation == QLatin1String("submitted")) {
            QVERIFY(await(store.markSubmitted("c", "o2", at(40))));
        } else if (operation == QLatin1String("failed")) {
            QVERIFY(await(store.markFailed("c", "o2", "Relay refused.", 1)));
        } else if (operation == QLatin1String("reaction")) {
            QVERIFY(await(store.applyReaction("add", "c", "like", "o2", at(40), "peer")));
        } else if (operation == QLatin1String("edit sent")) {
            await(store.markTextEditSubmitted("c", "edit-1", "o2"));
            QVERIFY(!store.getMessage("c", "o2")->editPending());
        } else if (operation == QLatin1String("replaced") || operation == QLatin1String("moved")) {
            // Starts from the fields o2 had when it was added, so the id and chat stay the same.
            // With only the body altered it keeps its time and row; "moved" alters the time too.
            ChatMessage::Fields fields = o2->fields();
            fields.body = QStringLiteral("replaced");
            if (operation == QLatin1String("moved"))
                fields.createdAt = at(35);
            QVERIFY(await(store.replaceMessage(std::make_shared<const ChatMessage>(fields))));
        } else if (operation == QLatin1String("cancelled")) {
            await(store.cancelUnsubmittedMessage("c", "o2"));
            QVERIFY(!store.getMessage("c", "o2"));
        } else if (operation == QLatin1String("chat removed")) {
            QCOMPARE(await(store.removeChatMessages("c")), 3);
        } else {
            // Without this, a misspelt operation would do nothing and still pass in the rows that
            // expect an empty list.
            QFAIL("unknown operation");
        }
        QCOMPARE(spies.caught(), expected);
    }

    // The chat holds a message while it is archived, pinned and renamed, so a needless
    // announcement would have a message to name. The spies start after that message is added.
    void chatChangesAnnounceNoMessage()
    {
        MessageStoreFixture f;
        ChatStore &chats = TestSupport::context().chatStore();
        await(chats.init());
        f.init();
        const ChatThreadPtr chat = await(chats.createChat(QStringLiteral("Team")));
        QVERIFY(own(f, chat->id(), "o1", 10));

        Spies spies(messageStore());
        QVERIFY(await(chats.setArchived(NormalizedId(chat->id()), true)));
        QVERIFY(await(chats.setPinned(NormalizedId(chat->id()), true)));
        QVERIFY(await(chats.renameChat(NormalizedId(chat->id()), QStringLiteral("Crew"))));
        QVERIFY(await(chats.createChat(QStringLiteral("Other"))));
        QCOMPARE(spies.caught(), QStringList());
    }

    // A load resets every chat it brings; a reload only the chats whose
    // stored messages differ from memory.
    void loadsAndReloadsResetTheChatsTheyChange()
    {
        MessageStoreFixture f;
        const Json c1 = messageJson("c", "1", "peer", kT);
        const Json d2 = messageJson("d", "2", "peer", kT + 1);
        f.storeSealed(kMessages, jsonText(list({c1, d2})));
        // Made before f.init(), since the load itself is what should be caught.
        Spies spies(messageStore());
        f.init();
        QStringList caught = spies.caught();
        // Sorted because the order in which a load resets its chats is not part of what is
        // checked.
        std::sort(caught.begin(), caught.end());
        QCOMPARE(caught, (QStringList{"reset c", "reset d"}));

        // A new set of spies starts empty, so the resets of the first load do not count against
        // this reload of unchanged text.
        Spies again(messageStore());
        await(messageStore().reloadFromDisk());
        QCOMPARE(again.caught(), QStringList());

        // Another process added a message to chat d.
        f.storeSealed(kMessages, jsonText(list({c1, d2, messageJson("d", "3", "peer", kT + 2)})));
        Spies reloaded(messageStore());
        await(messageStore().reloadFromDisk());
        // The stored text of c is the same as before, so only d is reset, although the whole
        // history was read again.
        QCOMPARE(reloaded.caught(), QStringList{"reset d"});
        QCOMPARE(idsOf(messageStore().getMessagesForChat("d")), (QStringList{"2", "3"}));
    }

    // A copy of a chat's list that follows only the announcements stays the
    // chat's list through every kind of change, also those that change
    // several messages at once or move one. A chat that holds a message
    // stored with white space around its chat id (not in its list) is reset
    // instead.
    void announcementsKeepACopyOfTheChatInStep_data()
    {
        QTest::addColumn<bool>("untrimmedChatId");
        QTest::newRow("trimmed history") << false;
        QTest::newRow("history with an untrimmed chat id") << true;
    }
    void announcementsKeepACopyOfTheChatInStep()
    {
        QFETCH(bool, untrimmedChatId);
        MessageStoreFixture f;
        // Stored before f.init() so that it is loaded as history. Its time, +12, lies between
        // messages added to "c" below, so it would shift their rows if it were counted in that
        // chat's list.
        if (untrimmedChatId)
            f.storeSealed(kMessages, jsonText(list({messageJson(" c ", "u", "peer", kT + 12)})));
        f.init();
        MessageStore &store = messageStore();
        ChatMirror mirror(store, QStringLiteral("c"));
        // Equal lists are not enough: a reset reads the chat again and would hide an earlier row
        // that did not fit, while `errors` keeps it.
        const auto inStep = [&]() {
            return mirror.errors.isEmpty() && mirror.ids == idsOf(store.getMessagesForChat("c"));
        };

        QVERIFY(incoming("c", "p1", 10));
        QVERIFY(own(f, "c", "o1", 20));
        // Goes in before p1, at row 0, so the announcements cover more than appending. The message
        // in "d" further down must leave the mirror untouched.
        QVERIFY(incoming("c", "p0", 5));
        QVERIFY(incoming("c", "p2", 20)); // after o1, created at the same time
        QVERIFY(incoming("d", "x", 15));
        QVERIFY(withAttachment(f, "c", "a1", 25));
        QVERIFY(withAttachment(f, "c", "a2", 26));
        QVERIFY(own(f, "c", "o2", 30));
        QVERIFY2(inStep(), qPrintable(mirror.errors.join(u',')));

        // Receipt, edit and reaction leave the ids as they are, so here the check rests on the
        // announced rows fitting the copy.
        QVERIFY(await(store.applyReceipt("c", "read", "o1", at(40))));
        QVERIFY(await(store.applyTextEdit("c", "p1", "peer", "edited", "edit-1", at(41))));
        QVERIFY(await(store.applyReaction("add", "c", "like", "p2", at(42), "peer")));
        QVERIFY2(inStep(), qPrintable(mirror.errors.join(u',')));

        // Moved to the front.
        ChatMessage::Fields fields = store.getMessage("c", "o1")->fields();
        // +1 is earlier than p0 at +5, so o1 goes from row 2 to row 0.
        fields.createdAt = at(1);
        QVERIFY(await(store.replaceMessage(std::make_shared<const ChatMessage>(fields))));
        QCOMPARE(store.getMessagesForChat("c").first()->id(), QStringLiteral("o1"));
        QVERIFY2(inStep(), qPrintable(mirror.errors.join(u',')));

        // Two messages changed by one publish.
        QVERIFY(await(store.removeReviewedLocalMedia([]() -> QCoro::Task<void> { co_return; }, [] { return true; },
                                                     {MessageStore::messageKey("c", "a1"),
                                                      MessageStore::messageKey("c", "a2")},
                                                     [] { return false; })));
        // a2 is the second key of the request, so this shows that the media removal got past the
        // first one before the mirror is checked.
        QVERIFY(store.getMessage("c", "a2")->localMediaRemoved());
        QVERIFY2(inStep(), qPrintable(mirror.errors.join(u',')));

        await(store.cancelUnsubmittedMessage("c", "o2"));
        QVERIFY2(inStep(), qPrintable(mirror.errors.join(u',')));

        // With trimmed history there must be no reset at all, or the mirror could agree merely by
        // reading the chat again and the row announcements would go untested.
        QCOMPARE(mirror.resets > 0, untrimmedChatId);
        // Seven messages were added to "c" (p1, o1, p0, p2, a1, a2, o2) and o2 was cancelled.
        // Neither x, in "d", nor the untrimmed "u" is counted.
        QCOMPARE(mirror.ids.size(), 6);
    }
};

// Runs the slots under a QCoreApplication, without a GUI. The .moc file has to be included below
// because a class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TstMessageStoreSignals)
#include "tst_message_store_signals.moc"
