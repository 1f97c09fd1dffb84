/*
 * Exercises the message store through its public calls: adding, receipts, send marks, text edits,
 * reactions, removal and replacement. Every test builds a MessageStoreFixture and calls init()
 * before it touches messageStore(); anything the store should load has to be put in storage before
 * that call. await runs each call to its end, so the next check sees the finished change. own()
 * and incoming() add messages, stored() fetches the current one. Several tests also decode the
 * sealed list or count writes, to tell a change in memory from one that reached storage.
 */
#include "support/message_store_fixture.h"

using TestSupport::await;

namespace {

// 2023-11-14T22:13:20Z in milliseconds. The tests rely on the fixture's clock standing at this
// instant after init(): a default own id starts with this very number.
const qint64 kT = Q_INT64_C(1700000000000);

// Gives an instant relative to kT, in milliseconds. at(3) is printed as 22:13:20.003, and a
// negative offset such as at(-5) lies before every message created at the fixture's time.
Timestamp at(qint64 offsetMillis)
{
    return Timestamp::fromMillis(kT + offsetMillis, true);
}

// Adds a message from "local" and returns what the store made of it. The creation time comes from
// the store's clock, not from a parameter, so own messages added one after the other share one
// instant here.
ChatMessagePtr own(const QString &chatId, const QString &id, MessageDraft draft = {})
{
    // The parameter is a copy, so setting the id leaves the caller's draft as it was and one draft
    // can serve several messages.
    draft.id = id;
    return await(messageStore().addMessage(chatId, "local", "hello", draft));
}

// Adds a message from another sender, created at kT plus the offset. The offset matters wherever
// order or edit times are compared. The protocol id is left empty, so a test that needs one calls
// addIncomingMessage itself. The result is null when the store refuses the message.
ChatMessagePtr incoming(const QString &chatId, const QString &id, const QString &sender = QStringLiteral("peer"),
                        qint64 offset = 0, MessageDraft draft = {})
{
    return await(messageStore().addIncomingMessage(chatId, sender, "hi", at(offset), id, "", draft));
}

// Looks the message up afresh and gives null when the chat has no such id. Use it after a change
// rather than a pointer taken earlier.
ChatMessagePtr stored(const QString &chatId, const QString &id)
{
    return messageStore().getMessage(chatId, id);
}

} // namespace

// Qt Test runs each private slot as a test of its own; a slot ending in _data only fills the table
// for the slot it is named after.
class TstMessageStoreChanges : public QObject
{
    Q_OBJECT

private slots:
    void addMessageRefusesIncompleteInput_data()
    {
        QTest::addColumn<QString>("chatId");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("type");
        // Names the one draft field the test fills in. The sticker row thus has a pack but no
        // sticker id, and the attachment row an id but no path, which is what gets them refused.
        QTest::addColumn<QString>("extra");
        QTest::addColumn<QString>("storedBody"); // empty: refused
        QTest::newRow("blank chat") << " " << "x" << "" << "" << "";
        QTest::newRow("blank body") << "c" << "  " << "text" << "" << "";
        QTest::newRow("voice without path") << "c" << "" << "voice" << "" << "";
        // A blank body refuses a text message but not a voice message that has a path: that one is
        // stored under a fixed caption instead.
        QTest::newRow("voice, blank body") << "c" << "" << "voice" << "voicePath" << "Voice message";
        QTest::newRow("sticker without id") << "c" << "s" << "sticker" << "stickerPackId" << "";
        QTest::newRow("attachment without path") << "c" << "a" << "attachment" << "attachmentId" << "";
        // A type of white space only counts as text, and the body loses its outer spaces: " x " is
        // stored as "x".
        QTest::newRow("blank type is text") << "c" << " x " << " " << "" << "x";
        QTest::newRow("other type") << "c" << "x" << "poll" << "" << "x";
    }
    void addMessageRefusesIncompleteInput()
    {
        QFETCH(QString, chatId);
        QFETCH(QString, body);
        QFETCH(QString, type);
        QFETCH(QString, extra);
        QFETCH(QString, storedBody);
        MessageStoreFixture f;
        f.init();
        MessageDraft draft;
        draft.type = type;
        if (extra == QLatin1String("voicePath"))
            draft.voicePath = QStringLiteral(" /v/1.ogg ");
        else if (extra == QLatin1String("stickerPackId"))
            draft.stickerPackId = QStringLiteral("pack");
        else if (extra == QLatin1String("attachmentId"))
            draft.attachmentId = QStringLiteral("a1");
        const ChatMessagePtr m = await(messageStore().addMessage(chatId, "local", body, draft));
        // A refusal has to leave nothing behind: the result is null and the list stays empty, so
        // no half-built message can turn up later.
        if (storedBody.isEmpty()) {
            QVERIFY(!m);
            QVERIFY(messageStore().messages().isEmpty());
            return;
        }
        QVERIFY(m);
        QCOMPARE(m->body(), storedBody);
        // The draft held " /v/1.ogg ", so this also shows that paths are trimmed before they are
        // stored.
        if (m->type() == QLatin1String("voice"))
            QCOMPARE(m->voicePath(), std::optional<QString>("/v/1.ogg"));
        QCOMPARE(m->createdAt(), f.clock.now());
        // Decodes what was written to storage, because the list in memory alone would not prove
        // that the message was saved.
        QCOMPARE(JsonCodec::decode(*f.stored()).size(), size_t(1));
    }

    // Two own messages in one millisecond kept apart (they used to share
    // "<ms>_<chat>" and the second replaced the first on the next reload).
    void defaultOwnIdsAreUniqueWithinAMillisecond()
    {
        MessageStoreFixture f;
        f.init();
        const ChatMessagePtr a = await(messageStore().addMessage("c", "local", "one"));
        const ChatMessagePtr b = await(messageStore().addMessage("c", "local", "two"));
        const ChatMessagePtr other = await(messageStore().addMessage("d", "local", "three"));
        // The first message of an instant gets the plain "<ms>_<chat>" id. The next one in the
        // same chat keeps that as a prefix and adds something to it, while chat "d" has no clash
        // and stays plain.
        QCOMPARE(a->id(), QStringLiteral("1700000000000_c"));
        QVERIFY(b->id() != a->id());
        QVERIFY(b->id().startsWith(a->id()));
        QCOMPARE(other->id(), QStringLiteral("1700000000000_d"));
        // A reload keeps one message for each key, so two messages sharing an id would come back
        // as one and the size would be 1.
        await(messageStore().reloadFromDisk());
        QCOMPARE(messageStore().getMessagesForChat("c").size(), 2);
    }

    // The lookups answer from the index exactly what a scan of the list in
    // order answers, through every kind of change: duplicates of one key,
    // messages created at the same instant, ids that are another message's
    // protocol id, chats with white space kept from an older list.
    void lookupsAgreeWithTheListThroughEveryChange()
    {
        MessageStoreFixture f;
        // An older list: "d " and "d" are different chats to the exact
        // lookups, one chat to removal.
        f.storeSealed(QStringLiteral("am_messages_v1"),
                      jsonText(Json::array({messageJson("d ", "x", "peer", kT), messageJson("d", "x", "peer", kT),
                                            messageJson("c", "p-2", "peer", kT + 3)})));
        f.init();
        // Works out the expected answer by walking the whole list, then compares it with each
        // lookup. The elements are pointers, so the lookup must return the very same message
        // object, not merely an equal one. The step text tells which stage failed.
        const auto check = [](const char *step) {
            const QList<ChatMessagePtr> all = messageStore().messages();
            QSet<QString> chats;
            // An id that no message has is looked up in every chat too, so the null answer is
            // tested along with the hits.
            QSet<QString> ids{QStringLiteral("absent")};
            for (const ChatMessagePtr &m : all) {
                chats.insert(m->chatId());
                // Both spellings are asked for. A lookup trims its argument but compares the
                // stored chat id as it stands, so asking for "d " finds the message in "d" and not
                // the one kept under "d ".
                chats.insert(m->chatId().trimmed());
                ids.insert(m->id());
            }
            for (const QString &chat : std::as_const(chats)) {
                QList<ChatMessagePtr> inChat;
                for (const ChatMessagePtr &m : all) {
                    if (m->chatId() == chat.trimmed())
                        inChat.append(m);
                }
                QVERIFY2(messageStore().getMessagesForChat(chat) == inChat, step);
                for (const QString &id : std::as_const(ids)) {
                    // With two messages under one key the first in list order is the answer, as
                    // with the two that have id "1" below.
                    ChatMessagePtr first;
                    for (const ChatMessagePtr &m : all) {
                        if (!first && m->chatId() == chat.trimmed() && m->id() == id)
                            first = m;
                    }
                    QVERIFY2(messageStore().getMessage(chat, id) == first, step);
                }
            }
            for (const QString &id : std::as_const(ids)) {
                const auto it = std::find_if(all.cbegin(), all.cend(), [&](const ChatMessagePtr &m) { return m->id() == id; });
                QVERIFY2(messageStore().getMessageById(id) == (it == all.cend() ? nullptr : *it), step);
            }
        };
        check("loaded");
        // Three own messages at one instant, two of them under one id.
        own("c", "1");
        own("c", "1");
        own("c", "2");
        check("added at one instant");
        QVERIFY(incoming("c", "p", "peer", 3));
        // The protocol id "p-2" is also the id of the message loaded from the older list, so one
        // name now fits two messages in chat c.
        QVERIFY(await(messageStore().addIncomingMessage("c", "peer", "hi", at(3), "m-p", "p-2")));
        check("incoming");
        // A reaction names the first of "p-2" (an id) and "m-p" (its protocol id).
        QVERIFY(await(messageStore().applyReaction("add", "c", "+", "p-2", at(4), "local")));
        QCOMPARE(stored("c", "p-2")->reactions().size(), 1);
        QCOMPARE(stored("c", "m-p")->reactions().size(), 0);
        QVERIFY(await(messageStore().markFailed("c", "2", "x", 1)));
        QVERIFY(await(messageStore().markQueued("c", "1")));
        check("marked");
        // A replacement with another createdAt moves the message.
        ChatMessage::Fields moved = stored("c", "2")->fields();
        moved.createdAt = at(-5);
        QVERIFY(await(messageStore().replaceMessage(std::make_shared<const ChatMessage>(moved))));
        // kT - 5 is earlier than every other creation time in the list, so the replaced message
        // has to move to the front, and the lookups must follow it there.
        QCOMPARE(messageStore().messages().first()->id(), QStringLiteral("2"));
        check("moved");
        await(messageStore().cancelUnsubmittedMessage("c", "2"));
        QVERIFY(!stored("c", "2"));
        check("cancelled");
        // The reload keeps one message of each key.
        await(messageStore().reloadFromDisk());
        // Seven messages are left after the cancellation: two "x", two "1", "p-2", "p" and "m-p".
        // The reload merges the two "1" and gives six. The "x" messages stay apart because their
        // chats "d " and "d" differ.
        QCOMPARE(messageStore().messages().size(), 6);
        check("reloaded");
        // Removal compares trimmed chat ids, so both "x" messages go, which leaves four.
        QCOMPARE(await(messageStore().removeChatMessages("d")), 2);
        check("chat removed");
        // Starts again from what was persisted: finding the same four messages shows that the
        // removal was written and not just made in memory.
        TestSupport::resetContext();
        f.init();
        check("loaded again");
        QCOMPARE(messageStore().messages().size(), 4);
    }

    void incomingMessagesAreStoredOnce()
    {
        MessageStoreFixture f;
        f.init();
        const ChatMessagePtr first = incoming("c", "m1");
        QVERIFY(first);
        // A receipt-free duplicate returns what is stored; another sender's
        // message under the same id is refused.
        const ChatMessagePtr again = incoming("c", " m1 ");
        // Compares pointers: the duplicate, whose id " m1 " is trimmed first, gets the stored
        // message itself and no second entry is made.
        QCOMPARE(again, first);
        // The sender is part of the test for a duplicate. Otherwise another sender could get an
        // answer as if its own message had been accepted.
        QVERIFY(!incoming("c", "m1", "intruder"));
        QCOMPARE(messageStore().messages().size(), 1);
        QCOMPARE(stored("c", "m1")->senderId(), QStringLiteral("peer"));
        // A blank id becomes "<createdAt ms>_<chat>".
        const ChatMessagePtr blank = await(messageStore().addIncomingMessage("c", "peer", "x", at(7), " ", " p-1 "));
        QCOMPARE(blank->id(), QStringLiteral("1700000000007_c"));
        QCOMPARE(blank->protocolMessageId(), std::optional<QString>("p-1"));
        QCOMPARE(JsonCodec::decode(*f.stored()).size(), size_t(2));
    }

    void receiptsApplyOnlyWithinTheirChat()
    {
        MessageStoreFixture f;
        f.init();
        own("a", "m");
        QVERIFY(incoming("b", "p"));
        // A receipt naming "m" in chat b is not for a's message.
        QVERIFY(!await(messageStore().applyReceipt("b", "read", "m", at(5))));
        QVERIFY(!stored("a", "m")->readAt());
        // The false result above does not mean the receipt is lost: it waits for a message "m" in
        // chat b.
        QCOMPARE(messageStore().pendingReceiptCount(), 1);
        // Never applied to another sender's message either.
        QVERIFY(!await(messageStore().applyReceipt("b", "delivered", "p", at(5))));
        QVERIFY(!stored("b", "p")->deliveredAt());

        // In its own chat: read sets both; a later delivered changes nothing.
        QVERIFY(await(messageStore().applyReceipt(" a ", " READ ", "m", at(9))));
        QCOMPARE(stored("a", "m")->deliveredAt(), std::optional(at(9)));
        QCOMPARE(stored("a", "m")->readAt(), std::optional(at(9)));
        const int writes = f.writesOf();
        // True means the receipt found its message, not that something changed. The delivered time
        // stays at 9 rather than 20, and no write is made.
        QVERIFY(await(messageStore().applyReceipt("a", "delivered", "m", at(20))));
        QCOMPARE(stored("a", "m")->deliveredAt(), std::optional(at(9)));
        QCOMPARE(f.writesOf(), writes);
        // A kind other than delivered or read is refused even for a message that exists.
        QVERIFY(!await(messageStore().applyReceipt("a", "seen", "m", at(20))));
    }

    void bufferedReceiptsReachTheirMessageWhenItArrives()
    {
        MessageStoreFixture f;
        f.init();
        QVERIFY(!await(messageStore().applyReceipt("c", "delivered", "m", at(1))));
        QVERIFY(!await(messageStore().applyReceipt("c", "read", "m", at(2))));
        QVERIFY(!await(messageStore().applyReceipt("c", "read", "m", at(3)))); // the first time stays
        // The count goes by message, not by receipt: a delivered and a read receipt for one
        // message share a single entry.
        QCOMPARE(messageStore().pendingReceiptCount(), 1);
        // The same id added in another chat or by another sender leaves it.
        own("other", "m");
        QVERIFY(incoming("c", "m", "peer"));
        QCOMPARE(messageStore().pendingReceiptCount(), 1);
        QVERIFY(!stored("other", "m")->deliveredAt());

        // Frees the id "m" in chat c, which the peer's message had taken, and drops the chat's
        // buffered receipts. They are therefore sent again below before the own message is added.
        await(messageStore().removeChatMessages("c"));
        QVERIFY(!await(messageStore().applyReceipt("c", "delivered", "m", at(1))));
        QVERIFY(!await(messageStore().applyReceipt("c", "read", "m", at(2))));
        // The returned message already carries both times, so the buffer is applied as part of
        // adding and not by some later step.
        const ChatMessagePtr m = own("c", "m");
        QCOMPARE(m->deliveredAt(), std::optional(at(1)));
        QCOMPARE(m->readAt(), std::optional(at(2)));
        QCOMPARE(messageStore().pendingReceiptCount(), 0);
        // The buffer is kept in storage under a key of its own, and that must be empty too, or the
        // used receipts would be loaded again.
        QCOMPARE(f.raw(QStringLiteral("am_message_receipts_v1")), QString());
    }

    // What each mark does, from each send state. A mark never moves a
    // submitted, delivered or read message back.
    void sendMarks_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("mark");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("state");
        QTest::newRow("added, queued") << "added" << "queued" << true << "queued";
        // A retry count of 2 or 3 comes from the mark under test and a count of 1 from the walk to
        // the starting state, so the expected text shows whose count was kept.
        QTest::newRow("queued, retrying") << "queued" << "retrying" << true << "queued retrying retry=2";
        // Submitting clears the queued and retrying times but keeps the retry count. A failure
        // clears only the retrying time and leaves the message queued.
        QTest::newRow("retrying, submitted") << "retrying" << "submitted" << true << "submitted retry=1";
        QTest::newRow("retrying, failed") << "retrying" << "failed" << true << "queued failed retry=3 error=Boom";
        QTest::newRow("failed, retrying") << "failed" << "retrying" << true << "queued retrying retry=2";
        // Queuing again starts over: the failure time, the error and the retry count all go.
        QTest::newRow("failed, queued") << "failed" << "queued" << true << "queued";
        QTest::newRow("submitted, queued") << "submitted" << "queued" << false << "submitted retry=1";
        QTest::newRow("submitted, late failure") << "submitted" << "failed" << false << "submitted retry=1";
        QTest::newRow("submitted, late retry") << "submitted" << "retrying" << false << "submitted retry=1";
        QTest::newRow("delivered, late failure") << "delivered" << "failed" << false << "submitted delivered retry=1";
        QTest::newRow("read, late retry") << "read" << "retrying" << false << "submitted delivered read retry=1";
        QTest::newRow("blank error clears it") << "failed" << "failed-blank" << true << "queued failed retry=3";
    }
    void sendMarks()
    {
        QFETCH(QString, from);
        QFETCH(QString, mark);
        QFETCH(bool, accepted);
        QFETCH(QString, state);
        MessageStoreFixture f;
        f.init();
        own("c", "m");
        // The order counts: a state's position in this list is the number of steps needed to reach
        // it.
        const QStringList path = QStringList{"added", "queued", "retrying", "submitted", "delivered", "read"};
        const auto apply = [](const QString &step) -> bool {
            if (step == QLatin1String("queued"))
                return await(messageStore().markQueued("c", "m"));
            if (step == QLatin1String("retrying"))
                return await(messageStore().markRetrying("c", "m", step == "retrying" ? 2 : 1, at(2)));
            if (step == QLatin1String("submitted"))
                return await(messageStore().markSubmitted("c", "m", at(3)));
            if (step == QLatin1String("delivered"))
                return await(messageStore().applyReceipt("c", "delivered", "m", at(4)));
            if (step == QLatin1String("read"))
                return await(messageStore().applyReceipt("c", "read", "m", at(5)));
            if (step == QLatin1String("failed"))
                return await(messageStore().markFailed("c", "m", " Boom ", 3, at(6)));
            if (step == QLatin1String("failed-blank"))
                return await(messageStore().markFailed("c", "m", "  ", 3, at(6)));
            // Reached only by a step name that matches none above; such a step does nothing and
            // counts as accepted.
            return true;
        };
        // Walk to `from`: queued, retrying (count 1), then onwards.
        if (from == QLatin1String("failed")) {
            QVERIFY(await(messageStore().markQueued("c", "m")));
            QVERIFY(await(messageStore().markRetrying("c", "m", 1, at(2))));
            QVERIFY(await(messageStore().markFailed("c", "m", "Boom", 3, at(6))));
        } else {
            // Skips "added", which own() has already done. "added" has index 0 and gives no steps,
            // "retrying" has index 2 and gives queued and retrying, and "read" has index 5 and
            // gives all five.
            for (const QString &step : path.mid(1, path.indexOf(from))) {
                // Uses count 1 where apply would use 2, so that a later retrying mark can be told
                // from this one.
                if (step == QLatin1String("retrying"))
                    QVERIFY(await(messageStore().markRetrying("c", "m", 1, at(2))));
                else
                    QVERIFY(apply(step));
            }
        }
        const ChatMessagePtr before = stored("c", "m");
        QCOMPARE(apply(mark), accepted);
        const ChatMessagePtr m = stored("c", "m");
        // A refused mark must leave the same message object in place, not a rebuilt copy with
        // equal fields.
        if (!accepted)
            QCOMPARE(m, before);
        // Turns the fields that are set into one line of text. A field left over from an earlier
        // state then shows up in the comparison as an extra word.
        QStringList parts;
        if (m->queuedAt())
            parts << "queued";
        if (m->retryingAt())
            parts << "retrying";
        if (m->submittedAt())
            parts << "submitted";
        if (m->deliveredAt())
            parts << "delivered";
        if (m->readAt())
            parts << "read";
        if (m->failedAt())
            parts << "failed";
        if (m->retryCount())
            parts << QStringLiteral("retry=%1").arg(*m->retryCount());
        if (m->lastSendError())
            parts << QStringLiteral("error=") + *m->lastSendError();
        QCOMPARE(parts.join(' '), state);
        QVERIFY(!await(messageStore().markQueued("c", "unknown")));
    }

    void textEditsFollowTheirRules()
    {
        MessageStoreFixture f;
        f.init();
        // Buffered before the message exists, applied when it arrives.
        QVERIFY(await(messageStore().applyTextEdit("c", "m", "peer", "edited", "e1", at(50))));
        QCOMPARE(messageStore().pendingEditCount(), 1);
        QVERIFY(incoming("c", "m", "peer", 10));
        QCOMPARE(stored("c", "m")->body(), QStringLiteral("edited"));
        QCOMPARE(messageStore().pendingEditCount(), 0);
        // Only the author edits; an older edit changes nothing; not a non-text message.
        QVERIFY(!await(messageStore().applyTextEdit("c", "m", "intruder", "x", "e9", at(60))));
        // An edit older than the applied one is accepted without effect, whereas an edit dated
        // before the message itself, at 5 against a creation at 10, is refused.
        QVERIFY(await(messageStore().applyTextEdit("c", "m", "peer", "older", "e0", at(40))));
        QCOMPARE(stored("c", "m")->body(), QStringLiteral("edited"));
        QVERIFY(!await(messageStore().applyTextEdit("c", "m", "peer", "before", "e2", at(5))));
        // Same instant: the greater editId wins, in either order.
        QVERIFY(await(messageStore().applyTextEdit("c", "m", "peer", "b wins", "b", at(70))));
        QVERIFY(await(messageStore().applyTextEdit("c", "m", "peer", "a loses", "a", at(70))));
        QCOMPARE(stored("c", "m")->body(), QStringLiteral("b wins"));
        // The last argument turns buffering off, so an edit for an unknown message is refused
        // instead of kept. A blank text is refused even with buffering on.
        QVERIFY(!await(messageStore().applyTextEdit("c", "x", "peer", "y", "e", at(70), false)));
        QVERIFY(!await(messageStore().applyTextEdit("c", "x", "peer", " ", "e", at(70))));

        // An edit from before the message was created is dropped on arrival.
        QVERIFY(await(messageStore().applyTextEdit("c", "late", "peer", "too early", "e", at(1))));
        QVERIFY(incoming("c", "late", "peer", 10));
        QCOMPARE(stored("c", "late")->body(), QStringLiteral("hi"));
        QCOMPARE(messageStore().pendingEditCount(), 0);

        // The buffer holds 128 keys; a new key beyond is dropped, a known one updates.
        for (int n = 0; n < MessageStore::kMaxPendingEdits; ++n)
            QVERIFY(await(messageStore().applyTextEdit("c", QStringLiteral("u%1").arg(n), "peer", "e", "e", at(100))));
        QVERIFY(!await(messageStore().applyTextEdit("c", "overflow", "peer", "e", "e", at(100))));
        QVERIFY(await(messageStore().applyTextEdit("c", "u0", "peer", "newer", "f", at(101))));
        QCOMPARE(messageStore().pendingEditCount(), MessageStore::kMaxPendingEdits);

        // An own pending edit is marked sent by its own editId only.
        own("c", "mine");
        // Dated 5 ms after the clock, since an edit from before the creation time would be
        // refused. The false turns buffering off, and the true marks the edit as not yet sent.
        QVERIFY(await(messageStore().applyTextEdit("c", "mine", "local", "v2", "e2", f.clock.now().addMillis(5), false, true)));
        // "e1" is not the edit now on the message, so a late confirmation of another edit must not
        // clear the pending mark of "e2".
        await(messageStore().markTextEditSubmitted("c", "e1", "mine"));
        QVERIFY(stored("c", "mine")->editPending());
        await(messageStore().markTextEditSubmitted("c", "e2", "mine"));
        QVERIFY(!stored("c", "mine")->editPending());
    }

    void reactions()
    {
        MessageStoreFixture f;
        f.init();
        QVERIFY(incoming("c", "m"));
        QVERIFY(await(messageStore().applyReaction("add", "c", "+1", "m", at(5), "peer")));
        // The same emoji from the same sender is accepted again but adds no second entry, which is
        // why the size below is 2 after three adds.
        QVERIFY(await(messageStore().applyReaction(" ADD ", "c", "+1", "m", at(6), "peer")));
        QVERIFY(await(messageStore().applyReaction("add", "c", "ok", "m", at(3), "peer")));
        QCOMPARE(stored("c", "m")->reactions().size(), 2);
        // Reactions are ordered by time, not by arrival: "ok" came last but is dated 3, before
        // both "+1" adds.
        QCOMPARE(stored("c", "m")->reactions().first().emoji(), QStringLiteral("ok"));
        const int writes = f.writesOf();
        // Removing a reaction that is not there succeeds and writes nothing, so a repeated removal
        // costs no storage write.
        QVERIFY(await(messageStore().applyReaction("remove", "c", "heart", "m", at(7), "peer")));
        QCOMPARE(f.writesOf(), writes);
        QVERIFY(await(messageStore().applyReaction("remove", "c", "+1", "m", at(7), "peer")));
        QCOMPARE(stored("c", "m")->reactions().size(), 1);
        QVERIFY(!await(messageStore().applyReaction("add", "c", "+1", "missing", at(7), "peer")));
        QVERIFY(!await(messageStore().applyReaction("wave", "c", "+1", "m", at(7), "peer")));
    }

    void removingAChatKeepsMediaOthersStillUse()
    {
        MessageStoreFixture f;
        f.init();
        f.placeAttachment(QStringLiteral("att-shared"));
        f.placeAttachment(QStringLiteral("att-own"));
        // The "4" is the id under which the voice message is added below, so the two have to be
        // kept equal.
        const QString ownVoice = f.placeVoice(QStringLiteral("4"));
        MessageDraft shared;
        shared.type = QStringLiteral("attachment");
        shared.attachmentId = QStringLiteral("att-shared");
        shared.attachmentPath = QStringLiteral("/a/shared");
        MessageDraft ownFile = shared;
        ownFile.attachmentId = QStringLiteral("att-own");
        ownFile.attachmentPath = QStringLiteral("/a/own");
        MessageDraft voice;
        voice.type = QStringLiteral("voice");
        voice.voicePath = QStringLiteral("/v/x");
        own("c", "1", ownFile);
        // Two messages of the chat share this file. Neither may count as a remaining user, as both
        // go in the same removal, and the file is expected just once among the deletions.
        own("c", "2", ownFile);
        own("c", "3", shared);
        own("c", "4", voice);
        own("d", "5", shared); // forwarded into another chat
        // An identifier that can name no stored object (an old record, say)
        // has nothing to delete and does not stop the removal.
        MessageDraft unnamed = shared;
        unnamed.attachmentId = QStringLiteral("att/../x");
        unnamed.attachmentPath = QStringLiteral("/a/unnamed");
        own("c", "6", unnamed);
        // Leaves a receipt and an edit waiting for a message that never comes. Removing the chat
        // has to clear these as well.
        QVERIFY(!await(messageStore().applyReceipt("c", "read", "unknown", at(1))));
        QVERIFY(await(messageStore().applyTextEdit("c", "unknown", "peer", "x", "e", at(1))));

        // The count covers messages 1, 2, 3, 4 and 6. Message 5 in chat d stays, and so
        // "att-shared" is not deleted.
        QCOMPARE(await(messageStore().removeChatMessages(" c ")), 5);
        QCOMPARE(f.deletedAttachments(), QStringList{"att-own"});
        QCOMPARE(f.deletedVoices(), QStringList{ownVoice});
        QCOMPARE(idsOf(messageStore().messages()), QStringList{"5"});
        QCOMPARE(messageStore().pendingReceiptCount(), 0);
        QCOMPARE(messageStore().pendingEditCount(), 0);
        QCOMPARE(JsonCodec::decode(*f.stored()).size(), size_t(1));
        // A blank chat id matches no chat and removes nothing.
        QCOMPARE(await(messageStore().removeChatMessages(" ")), 0);
    }

    void cancellingKeepsSharedMediaAndRefusesStartedSends()
    {
        MessageStoreFixture f;
        f.init();
        f.placeAttachment(QStringLiteral("att"));
        MessageDraft shared;
        shared.type = QStringLiteral("attachment");
        shared.attachmentId = QStringLiteral("att");
        shared.attachmentPath = QStringLiteral("/a/1");
        own("c", "1", shared);
        own("c", "2", shared);
        QVERIFY(await(messageStore().markQueued("c", "1")));
        await(messageStore().cancelUnsubmittedMessage("c", "1"));
        QVERIFY(!stored("c", "1"));
        // Message 2 still uses "att", so cancelling message 1 removes the message but leaves the
        // file.
        QVERIFY(f.deletedAttachments().isEmpty());
        QCOMPARE(JsonCodec::decode(*f.stored()).size(), size_t(1));
        // A message that is merely queued can be cancelled, but a retrying mark means that sending
        // has begun, and cancelling then fails with an error.
        QVERIFY(await(messageStore().markRetrying("c", "2", 1, at(1))));
        QCOMPARE(failureOf([] { await(messageStore().cancelUnsubmittedMessage("c", "2")); }),
                 QStringLiteral("Bad state: This message has already started sending."));
        // Cancelling a message that does not exist passes without an error, so a repeated cancel
        // does no harm.
        await(messageStore().cancelUnsubmittedMessage("c", "gone"));
    }

    void replacingKeepsRemovedMediaRemoved()
    {
        MessageStoreFixture f;
        f.init();
        MessageDraft file;
        file.type = QStringLiteral("attachment");
        file.attachmentId = QStringLiteral("att");
        file.attachmentPath = QStringLiteral("/a/1");
        own("c", "1", file);
        const MessageKey key = MessageStore::messageKey("c", "1");
        bool current = true;
        // The callbacks are the plainest ones that let the removal through: a coroutine that does
        // nothing, a check that stays true and one that stays false.
        QVERIFY(await(messageStore().removeReviewedLocalMedia([]() -> QCoro::Task<void> { co_return; },
                                                             [&] { return current; }, {key}, [] { return false; })));
        QVERIFY(stored("c", "1")->localMediaRemoved());
        // A replacement carrying the old path does not bring the media back.
        ChatMessage::Fields fields = stored("c", "1")->fields();
        fields.localMediaRemoved = false;
        fields.attachmentPath = QStringLiteral("/a/1");
        fields.body = QStringLiteral("new");
        QVERIFY(await(messageStore().replaceMessage(std::make_shared<const ChatMessage>(fields))));
        QVERIFY(stored("c", "1")->localMediaRemoved());
        // The path is set but empty, not absent. The new body is taken all the same, so just the
        // media part of the replacement is overruled.
        QCOMPARE(stored("c", "1")->attachmentPath(), std::optional<QString>(QString()));
        QCOMPARE(stored("c", "1")->body(), QStringLiteral("new"));
        // A review naming a message that is gone commits nothing.
        const int writes = f.writesOf();
        // The first key is valid, yet one missing message is enough to reject the whole call, and
        // nothing is written for either.
        QVERIFY(!await(messageStore().removeReviewedLocalMedia([]() -> QCoro::Task<void> { co_return; },
                                                              [&] { return current; },
                                                              {key, MessageStore::messageKey("c", "gone")},
                                                              [] { return false; })));
        QCOMPARE(f.writesOf(), writes);
    }

    // The draft of a message carries its type, id and content: added again,
    // the texts come back trimmed, a blank one left out, and nothing of its
    // send state, edits or reactions. An own message never takes a sticker
    // variant.
    void aDraftOfAMessageCarriesItsContent()
    {
        MessageStoreFixture f;
        f.init();
        // White space is put around several values and the voice path is blank, to test trimming.
        // The protocol id, edit id, reactions, delivery time and retry count are there to be left
        // behind.
        const ChatMessage source = ChatMessage::fromJson(JsonCodec::decode(QByteArray(
            R"({"id":" m1 ","protocolMessageId":"p","chatId":"x","senderId":"y","type":" attachment ",)"
            R"("body":"caption","editId":"e","stickerPackId":" pack ","stickerId":"s","stickerVariant":" v ",)"
            R"("attachmentId":" a ","attachmentName":" n.pdf ","attachmentMime":"application/pdf",)"
            R"("attachmentSize":12,"attachmentPath":" /f/a ","attachmentInline":false,"voicePath":"  ",)"
            R"("voiceMime":"audio/ogg","voiceDurationMs":900,"voiceWaveform":[0.5,0.25],)"
            R"("replyTo":{"messageId":"r","senderId":"z","type":"text","previewText":"before"},)"
            R"("reactions":[{"emoji":"+1","senderId":"z","createdAt":"2024-01-01T00:00:00.000Z"}],)"
            R"("deliveredAt":"2024-01-01T00:00:00.000Z","retryCount":2,"createdAt":"2024-01-01T00:00:00.000Z"})")));
        const ChatMessagePtr incoming = await(messageStore().addIncomingMessage(
            "c", "peer", source.body(), at(3), source.id(), "", MessageDraft::of(source)));
        QVERIFY(incoming);
        // Compares the encoded bytes, so the order of the fields is checked along with their
        // values. The creation time is kT + 3 from the call, not the 2024 date of the source.
        QCOMPARE(JsonCodec::encode(incoming->toJson()),
                 QByteArray(R"({"id":"m1","chatId":"c","senderId":"peer","type":"attachment","body":"caption",)"
                            R"("stickerPackId":"pack","stickerId":"s","stickerVariant":"v","attachmentId":"a",)"
                            R"("attachmentName":"n.pdf","attachmentMime":"application/pdf","attachmentSize":12,)"
                            R"("attachmentPath":"/f/a","attachmentInline":false,"voiceMime":"audio/ogg",)"
                            R"("voiceDurationMs":900,"voiceWaveform":[0.5,0.25],)"
                            R"("replyTo":{"messageId":"r","senderId":"z","type":"text","previewText":"before"},)"
                            R"("createdAt":"2023-11-14T22:13:20.003Z"})"));

        // The id now comes from the draft, " m1 " trimmed to "m1". Another chat is used, so it
        // does not meet the message just added.
        const ChatMessagePtr own = await(messageStore().addMessage("d", "local", source.body(), MessageDraft::of(source)));
        QVERIFY(own);
        QCOMPARE(own->id(), QStringLiteral("m1"));
        QVERIFY(!own->stickerVariant());
        // Leaves out the fields in which the two may rightly differ: chat, sender, creation time
        // and the sticker variant, which only the incoming one has. All other content has to
        // match.
        const auto content = [](const ChatMessagePtr &m) {
            Json json = m->toJson();
            for (const char *key : {"chatId", "senderId", "stickerVariant", "createdAt"})
                json.erase(key);
            return json;
        };
        QCOMPARE(content(own), content(incoming));
    }
};

// Runs the tests without a GUI application. The moc include after it is needed because the
// Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TstMessageStoreChanges)
#include "tst_message_store_changes.moc"
