/*
 * Runs the message store, reached through messageStore(), against a fixture whose stored values
 * can be planted and inspected as a map. The usual path is to plant sealed or plain values, call
 * f.init() to load them, change the store, then compare its memory with what was written back.
 * Values have to be planted before the load or reload that is meant to meet them. Where the order
 * of two operations matters, a gate from the fixture holds a read or write open while further
 * calls are made, and await() then collects the results. Calling resetContext() and f.init() again
 * on the same fixture plays the next start of the app.
 */
#include "core/messages/message_send_status.h"
#include "support/message_store_fixture.h"

#include "core/bytes.h"
#include "main/app_context.h"
#include "support/test_context.h"

using TestSupport::await;

namespace {

// These are the bare keys that storeSealed(), raw() and stored() take. Direct access to
// f.file->values needs the key passed through f.member() first, or the lookup misses the value.
// Called without a key, raw() and stored() give the history.
const QString kMessages = QStringLiteral("am_messages_v1");
const QString kEdits = QStringLiteral("am_message_edits_v1");
const QString kReceipts = QStringLiteral("am_message_receipts_v1");
// Base instant in milliseconds. Tests add small offsets to it, so that sort order and exact ties
// are under their control and don't depend on the real clock.
const qint64 kT = Q_INT64_C(1700000000000);

// Appending item by item keeps the result an array whatever the number of items: one item gives an
// array of one, and no items give an empty array.
Json list(std::initializer_list<Json> items)
{
    Json out = Json::array();
    for (const Json &item : items)
        out.push_back(item);
    return out;
}

// With the defaults, edits for different n differ in message id and body but share editId and
// time, so a test has to pass these two itself when it wants one edit to beat another. The default
// time lies five seconds after kT, the time the tests give the edited message.
Json editJson(int n, const QString &editId = QStringLiteral("e"), qint64 at = kT + 5000)
{
    Json e = Json::object();
    e["chatId"] = "c";
    e["messageId"] = JsonCodec::str(QStringLiteral("m%1").arg(n));
    e["senderId"] = "peer";
    e["body"] = JsonCodec::str(QStringLiteral("edited %1").arg(n));
    e["editId"] = JsonCodec::str(editId);
    e["editedAt"] = JsonCodec::str(Timestamp::fromMillis(at, true).toIso8601());
    return e;
}

// A time that is not given is written as an explicit null, so both time fields are present in the
// object either way.
Json receiptJson(const QString &chatId, const QString &messageId, std::optional<qint64> delivered, std::optional<qint64> read)
{
    Json r = Json::object();
    r["chatId"] = JsonCodec::str(chatId);
    r["messageId"] = JsonCodec::str(messageId);
    r["deliveredAt"] = delivered ? JsonCodec::str(Timestamp::fromMillis(*delivered, true).toIso8601()) : Json(nullptr);
    r["readAt"] = read ? JsonCodec::str(Timestamp::fromMillis(*read, true).toIso8601()) : Json(nullptr);
    return r;
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills the table for the slot of
// the same name, which then runs once per row. Each test builds its own fixture, so none relies on
// what another one stored.
class TstMessageStore : public QObject
{
    Q_OBJECT

private slots:
    void initWithNothingStored()
    {
        MessageStoreFixture f;
        QVERIFY(!messageStore().loadedCleanly());
        f.init();
        QVERIFY(messageStore().messages().isEmpty());
        QVERIFY(messageStore().loadedCleanly());
        // QString() compares equal to an empty string, so this asks that loading nothing leaves no
        // receipts text behind.
        QCOMPARE(f.raw(kReceipts), QString());
    }

    // A copy of an own message sent from another device arrives as sent; a
    // peer's message carries no send mark.
    void ownCopiesFromAnotherDeviceArriveSent()
    {
        MessageStoreFixture f;
        f.init();
        const Timestamp at = Timestamp::fromMillis(kT, true);
        const ChatMessagePtr own = messageStore().addIncomingMessageUnsaved("c", "local", "hi", at, "m1", "p1");
        const ChatMessagePtr peer = messageStore().addIncomingMessageUnsaved("c", "peer", "hello", at, "m2", "p2");
        QVERIFY(own && peer);
        // The send mark takes the message's own time, since no separate submission time is passed
        // in.
        QCOMPARE(own->submittedAt(), std::optional<Timestamp>(at));
        QCOMPARE(MessageSendStatus::fromMessage(*own, true).label, QStringLiteral("Sent"));
        QVERIFY(!peer->submittedAt());
        await(messageStore().saveUnsaved());
        // Looked up again after the save, so the mark has to hold in the store's own copy and not
        // just in the pointer returned by the add.
        QCOMPARE(messageStore().getMessage("c", "m1")->submittedAt(), std::optional<Timestamp>(at));
    }

    void initSealsLegacyPlaintextHistoryAndSortsIt()
    {
        MessageStoreFixture f;
        // The later message is placed first on purpose: if load kept the stored order, the id
        // check below would see "late" before "early".
        const Json stored = list({messageJson("c", "late", "peer", kT + 10), messageJson("c", "early", "local", kT)});
        f.file->values[f.member(kMessages)] = jsonText(stored);
        f.init();
        QCOMPARE(idsOf(messageStore().messages()), (QStringList{"early", "late"}));
        QVERIFY(messageStore().loadedCleanly());
        QVERIFY(f.raw().startsWith(QStringLiteral("oskel-sealed:1:")));
        // Sealing at load wraps the text as it was found, still in the unsorted order. The sorted
        // order is at first a matter of memory and reaches storage with the next save.
        QCOMPARE(f.stored(), std::optional<QString>(jsonText(stored)));
        // Written back sealed, round trip of the canonical form.
        QVERIFY(await(messageStore().addMessage("c", "local", "third")));
        const Json again = JsonCodec::decode(*f.stored());
        QCOMPARE(again.size(), size_t(3));
        // After the add, the stored list follows memory: "early", second in the planted list, is
        // now at index 0.
        QCOMPARE(again[0], stored[1]);
    }

    // A stored value that is there but cannot be read is kept aside byte for
    // byte, and the store carries on without it: saves and chat removal work
    // and the next start loads cleanly.
    void unreadableValueIsSetAsideAndTheStoreCarriesOn_data()
    {
        // The key column picks the stored value to harm, and the damage column picks the branch of
        // the if chain in the test. A new damage name without a branch of its own falls into the
        // last one and has its ciphertext changed.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("damage");
        QTest::newRow("history, blank sender") << kMessages << "blank sender";
        QTest::newRow("history, element not an object") << kMessages << "element not an object";
        QTest::newRow("history, not a list") << kMessages << "not a list";
        QTest::newRow("history, not JSON") << kMessages << "not JSON";
        QTest::newRow("history, ciphertext changed") << kMessages << "ciphertext changed";
        QTest::newRow("history, foreign version") << kMessages << "foreign version";
        QTest::newRow("history, plaintext after sealing") << kMessages << "plaintext after sealing";
        QTest::newRow("history, not a text") << kMessages << "not a text";
        QTest::newRow("receipts, not a list") << kReceipts << "not a list";
        QTest::newRow("receipts, ciphertext changed") << kReceipts << "ciphertext changed";
        QTest::newRow("edits, not JSON") << kEdits << "not JSON";
        QTest::newRow("edits, plaintext after sealing") << kEdits << "plaintext after sealing";
    }
    void unreadableValueIsSetAsideAndTheStoreCarriesOn()
    {
        QFETCH(QString, key);
        QFETCH(QString, damage);
        MessageStoreFixture f;
        // A readable history beside a damaged buffer stays as it is.
        const bool buffer = key != kMessages;
        // Two chats, so that the chat deletion further down removes "o" and leaves "kept".
        const Json kept = list({messageJson("c", "kept", "peer", kT), messageJson("other", "o", "peer", kT + 1)});
        if (buffer)
            f.storeSealed(kMessages, jsonText(kept));
        const QString readable = jsonText(list({messageJson("c", "1", "local", kT)}));
        if (damage == QLatin1String("blank sender")) {
            // One blank sender beside a good message makes the whole history unreadable: the test
            // expects an empty list afterwards, not the good message alone.
            f.storeSealed(key, jsonText(list({messageJson("c", "1", "local", kT), messageJson("c", "2", " ", kT)})));
        } else if (damage == QLatin1String("element not an object")) {
            f.storeSealed(key, jsonText(list({messageJson("c", "1", "local", kT), Json(1)})));
        } else if (damage == QLatin1String("not a list")) {
            f.storeSealed(key, QStringLiteral("{\"id\":\"1\"}"));
        } else if (damage == QLatin1String("not JSON")) {
            f.storeSealed(key, QStringLiteral("[{\"id\":"));
        } else if (damage == QLatin1String("plaintext after sealing")) {
            // Sealing first is what makes the plaintext unacceptable. A plain history under a key
            // that was never sealed is taken in as legacy data, as
            // initSealsLegacyPlaintextHistoryAndSortsIt shows.
            f.storeSealed(key, readable);
            f.file->values[f.member(key)] = readable;
        } else if (damage == QLatin1String("not a text")) {
            f.file->values[f.member(key)] = qint64(7);
        } else {
            f.storeSealed(key, readable);
            // The prefix "oskel-sealed:1:" is 15 characters long, so mid(15) leaves just the
            // base64 part. Decoding it lets a single byte be changed while the stored text keeps
            // its prefix and stays valid base64.
            QByteArray envelope = QByteArray::fromBase64(f.raw(key).mid(15).toLatin1());
            if (damage == QLatin1String("foreign version"))
                envelope[3] = 2;
            else
                envelope[40] = char(envelope.at(40) ^ 1);
            f.file->values[f.member(key)] = QStringLiteral("oskel-sealed:1:") + QString::fromLatin1(envelope.toBase64());
        }
        // The map was changed directly, so the preferences are told to read it again before the
        // store loads from them.
        await(TestSupport::context().preferences().reload());
        const PreferenceValue stored = f.file->values[f.member(key)];
        // The side key is made from the content: the first 16 hex digits of the SHA-256 of the
        // text in UTF-8, or of the decimal digits for a number, here "7". Another damaged value
        // under the same key therefore gets another side key and does not overwrite this one.
        const QByteArray bytes = std::holds_alternative<QString>(stored) ? std::get<QString>(stored).toUtf8() : QByteArray("7");
        const QString sideKey = key + QStringLiteral(".set_aside.") + Bytes::sha256Hex(bytes).left(16);

        f.init();
        QVERIFY(messageStore().loadedCleanly());
        QVERIFY(f.file->values[f.member(sideKey)] == stored);
        // The damaged value may be removed or replaced under its own key, but it must not remain
        // there, or the next start would meet it again.
        QVERIFY(!f.file->values.contains(f.member(key)) || f.file->values[f.member(key)] != stored);
        // Damage to the receipts or edits must not cost any history, while a damaged history
        // leaves an empty list.
        QCOMPARE(idsOf(messageStore().messages()), buffer ? (QStringList{"kept", "o"}) : QStringList());
        if (buffer)
            QCOMPARE(key == kReceipts ? messageStore().pendingReceiptCount() : messageStore().pendingEditCount(), qsizetype(0));

        // Saves go on: a new message, then a chat deletion.
        QVERIFY(await(messageStore().addMessage("c", "local", "new")));
        // The message is unknown, so the call answers false, yet the receipt is buffered. It is
        // the one pending receipt expected after the restart below.
        QVERIFY(await(messageStore().applyReceipt("c", "read", "unknown", Timestamp::fromMillis(kT))) == false);
        QCOMPARE(await(messageStore().removeChatMessages("other")), buffer ? 1 : 0);
        // With a damaged buffer "kept" and the new message remain, which makes two. With a damaged
        // history the new message stands alone.
        QCOMPARE(JsonCodec::decode(*f.stored()).size(), size_t(buffer ? 2 : 1));

        // The next start loads what was saved; the value set aside stays.
        TestSupport::resetContext();
        // The fixture still holds the same file, so this load sees exactly what the saves above
        // left there.
        f.init();
        QVERIFY(messageStore().loadedCleanly());
        QCOMPARE(messageStore().messages().size(), qsizetype(buffer ? 2 : 1));
        QCOMPARE(messageStore().pendingReceiptCount(), qsizetype(1));
        QVERIFY(f.file->values[f.member(sideKey)] == stored);
    }

    // A damaged history found by a reload: memory stands and is written in its
    // place; the damaged value is kept aside.
    void reloadSetsAsideAnUnreadableHistory()
    {
        MessageStoreFixture f;
        f.storeSealed(kMessages, jsonText(list({messageJson("c", "1", "local", kT)})));
        f.init();
        QVERIFY(await(messageStore().addMessage("c", "local", "two")));
        const QList<ChatMessagePtr> before = messageStore().messages();
        // An empty object is valid JSON and properly sealed, but it is not a list, so the history
        // counts as unreadable.
        f.storeSealed(kMessages, QStringLiteral("{}"));
        // Has to be read before the reload, which puts the history from memory in its place.
        const QString damaged = f.raw();
        await(messageStore().reloadFromDisk());
        QVERIFY(messageStore().loadedCleanly());
        QCOMPARE(messageStore().messages(), before);
        // Message "1" from the first load and the added "two": the reload itself wrote memory
        // back, with no further change needed to trigger it.
        QCOMPARE(JsonCodec::decode(*f.stored()).size(), size_t(2));
        const QString sideKey = kMessages + QStringLiteral(".set_aside.") + Bytes::sha256Hex(damaged.toUtf8()).left(16);
        QCOMPARE(f.raw(sideKey), damaged);
    }

    // A history that cannot be opened because its key or the secure store
    // does not answer is not damaged: the load fails and nothing is written.
    void historyIsLeftAloneWhenItsKeyDoesNotAnswer_data()
    {
        QTest::addColumn<bool>("storeFails");
        QTest::newRow("secure store does not answer") << true;
        QTest::newRow("history key gone") << false;
    }
    void historyIsLeftAloneWhenItsKeyDoesNotAnswer()
    {
        QFETCH(bool, storeFails);
        MessageStoreFixture f;
        f.storeSealed(kMessages, jsonText(list({messageJson("c", "1", "local", kT)})));
        const std::map<QString, PreferenceValue> before = f.file->values;
        // Hooked in after the history was sealed, so the setup works with a store that answers and
        // just the later load meets the failure.
        auto hooked = installHooked(f.secure);
        hooked->onRead = [storeFails](const QString &key, std::optional<QString> &value) {
            if (storeFails)
                throw StateError(QStringLiteral("The secure store is locked."));
            // Here the read itself succeeds but yields no key, unlike the throw above. Both cases
            // have to end the same way, with a failed load and an untouched file.
            if (key.startsWith(QLatin1String("oskel_protected_data_v1.history.key.")))
                value.reset();
        };
        // Starts over with a new context, so that the load has to ask the secure store for the
        // key.
        TestSupport::resetContext();
        QVERIFY(!failureOf([&] { f.init(); }).isEmpty());
        QVERIFY(!messageStore().loadedCleanly());
        // After a failed load the in-memory list says nothing about what is stored. Saving it
        // would overwrite a history that may open again once the key answers, so the add is
        // refused.
        QCOMPARE(failureOf([] { await(messageStore().addMessage("c", "local", "new")); }),
                 QStringLiteral("Bad state: Refusing to replace unreadable message history."));
        // Comparing the whole map also proves that no set-aside copy was made.
        QVERIFY(f.file->values == before);
    }

    void storedEditsAreCappedAndTheLaterEditWins()
    {
        MessageStoreFixture f;
        Json edits = Json::array();
        // Same key twice at one instant: the greater editId wins, then the
        // first read stays on a full tie.
        edits.push_back(editJson(0, "a"));
        edits.push_back(editJson(0, "b"));
        edits.push_back(editJson(0, "b", kT + 5000));
        // Together with the three edits of m0 this stores 202 edits, well over the cap.
        for (int n = 1; n < 200; ++n)
            edits.push_back(editJson(n));
        f.storeSealed(kEdits, jsonText(edits));
        f.init();
        // Reading stops after the first 128 entries: three for m0 and one each for m1 to m125,
        // which gives 126 different messages. Had the last 128 been read, they would all differ
        // and the count would be 128.
        QCOMPARE(messageStore().pendingEditCount(), qsizetype(126)); // 128 read, two of them replaced

        // The arriving message picks up its waiting edit at once, so its body is "edited 0"
        // instead of "hi", and the edit leaves the buffer.
        QVERIFY(await(messageStore().addIncomingMessage("c", "peer", "hi", Timestamp::fromMillis(kT), "m0", "")));
        QCOMPARE(messageStore().getMessage("c", "m0")->editId(), std::optional<QString>("b"));
        QCOMPARE(messageStore().getMessage("c", "m0")->body(), QStringLiteral("edited 0"));
        QCOMPARE(messageStore().pendingEditCount(), qsizetype(125));
    }

    void storedReceiptsAreReadLenientlyAndCapped()
    {
        MessageStoreFixture f;
        Json receipts = Json::array();
        // A number and a receipt with a blank chat id are skipped one by one. Receipts are treated
        // more mildly than history here, where one bad element sets the whole value aside.
        receipts.push_back(Json(5));
        receipts.push_back(receiptJson(" ", "x", kT, std::nullopt));
        receipts.push_back(receiptJson("c", "m0", kT, std::nullopt));
        receipts.push_back(receiptJson("c", "m0", kT + 1, kT + 2)); // replaces the one before
        for (int n = 1; n < 600; ++n)
            receipts.push_back(receiptJson("c", QStringLiteral("m%1").arg(n), kT, std::nullopt));
        f.storeSealed(kReceipts, jsonText(receipts));
        // The one message in the history matches the last receipt in the list, so that receipt is
        // certain to survive the cap and can be applied during the load.
        f.storeSealed(kMessages, jsonText(list({messageJson("c", "m599", "local", kT - 5)})));
        f.init();
        // 600 distinct keys: the newest 512 kept, and m599 applied at load.
        QCOMPARE(messageStore().pendingReceiptCount(), qsizetype(MessageStore::kMaxPendingReceipts - 1));
        QCOMPARE(messageStore().getMessage("c", "m599")->deliveredAt(), std::optional(Timestamp::fromMillis(kT, true)));
        // The rewritten receipts hold exactly what is pending, normalised.
        const Json rewritten = JsonCodec::decode(*f.stored(kReceipts));
        QCOMPARE(qsizetype(rewritten.size()), MessageStore::kMaxPendingReceipts - 1);
        // Of m0 to m599 the last 512 are m88 to m599, and m599 has been used up, so the file holds
        // m88 to m598. Newest means last in the list, not latest in time: m0 carries later times
        // than the rest and is still dropped.
        QCOMPARE(rewritten[0]["messageId"], Json("m88"));
        QVERIFY(rewritten[0]["readAt"].is_null());
    }

    // A peer naming unknown messages cannot grow the buffer without bound;
    // the newest receipts stay.
    void pendingReceiptsKeepTheNewest()
    {
        MessageStoreFixture f;
        f.init();
        // With a limit of 512 this makes 552 receipts, u0 to u551, of which u40 to u551 stay.
        const int total = int(MessageStore::kMaxPendingReceipts) + 40;
        for (int n = 0; n < total; ++n)
            QVERIFY(!await(messageStore().applyReceipt("c", "read", QStringLiteral("u%1").arg(n), Timestamp::fromMillis(kT + n))));
        QCOMPARE(messageStore().pendingReceiptCount(), MessageStore::kMaxPendingReceipts);
        QCOMPARE(qsizetype(JsonCodec::decode(*f.stored(kReceipts)).size()), MessageStore::kMaxPendingReceipts);

        // Sets the id of the new message by hand, so that it matches a message a receipt was
        // buffered for.
        const auto sendOwn = [](const QString &id) {
            MessageDraft draft;
            draft.id = id;
            return await(messageStore().addMessage("c", "local", "x", draft));
        };
        // The receipt for u0 was pushed out, so the message starts unread and the buffer is
        // unchanged. The receipt for u551 is still there, is applied with its own time kT + 551,
        // and brings the count down by one.
        QVERIFY(!sendOwn("u0")->readAt());
        QCOMPARE(sendOwn(QStringLiteral("u%1").arg(total - 1))->readAt(), std::optional(Timestamp::fromMillis(kT + total - 1)));
        QCOMPARE(messageStore().pendingReceiptCount(), MessageStore::kMaxPendingReceipts - 1);
    }

    void notifierFiresOncePerChangeAndNotForAnUnchangedReload()
    {
        MessageStoreFixture f;
        f.init();
        int notified = 0;
        messageStore().messagesNotifier().addListener([&] { ++notified; });
        QVERIFY(await(messageStore().addMessage("c", "local", "one")));
        QCOMPARE(notified, 1);
        // The copied list shares its message objects with the store. A reaction written into the
        // existing object would show up here, so the check at the end proves that the store puts a
        // changed message in as a new object.
        const QList<ChatMessagePtr> published = messageStore().messages();
        // Disk and memory agree, so the reload has nothing to publish and listeners are not
        // called.
        await(messageStore().reloadFromDisk());
        QCOMPARE(notified, 1);
        QCOMPARE(messageStore().messages(), published);
        QVERIFY(await(messageStore().applyReaction("add", "c", "+", published.first()->id(), Timestamp::fromMillis(kT), "peer")));
        QCOMPARE(notified, 2);
        QCOMPARE(published.first()->reactions().size(), 0); // the old list was not edited
    }

    void reloadKeepsBothSidesChanges()
    {
        MessageStoreFixture f;
        f.storeSealed(kMessages, jsonText(list({messageJson("c", "a", "local", kT), messageJson("c", "b", "peer", kT + 1)})));
        f.init();
        // Another writer (a background pass) adds "d" and changes "b" on disk.
        f.storeSealed(kMessages, jsonText(list({messageJson("c", "a", "local", kT),
                                                messageJson("c", "b", "peer", kT + 1, "changed on disk"),
                                                messageJson("c", "d", "peer", kT + 3)})));
        // Memory adds "e" while the reload reads.
        f.clock.setNow(Timestamp::fromMillis(kT + 10));
        // The gate has to be set before the reload starts and released before anything is awaited.
        // In between, the add falls into the middle of the reload.
        Completer<void> gate = f.holdNextRead();
        auto reload = messageStore().reloadFromDisk();
        MessageDraft draft;
        draft.id = QStringLiteral("e");
        auto add = messageStore().addMessage("c", "local", "added in memory", draft);
        // The add shows in memory at once, before its save is done, while "d" is still unseen
        // because the read is held.
        QCOMPARE(idsOf(messageStore().messages()), (QStringList{"a", "b", "e"}));
        gate.complete();
        await(std::move(reload));
        await(std::move(add));
        QCOMPARE(idsOf(messageStore().messages()), (QStringList{"a", "b", "d", "e"}));
        QCOMPARE(messageStore().getMessage("c", "b")->body(), QStringLiteral("changed on disk"));
        QCOMPARE(idsOf(messageStore().getMessagesForChat("c")).size(), 4);
        // The file holds all four messages too, so the save of "e" did not write over "d" from the
        // other writer.
        QCOMPARE(JsonCodec::decode(*f.stored()).size(), size_t(4));
    }

    void reloadSettlesTheEditBetweenMemoryAndDisk_data()
    {
        QTest::addColumn<QString>("memoryEditId");
        QTest::addColumn<bool>("memoryPending");
        QTest::addColumn<QString>("diskEditId");
        QTest::addColumn<bool>("diskPending");
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("pending");
        // Both edits fall into the same millisecond, so the greater edit id decides, "y" over "x".
        QTest::newRow("memory's greater id") << "y" << false << "x" << false << "memory" << false;
        // Memory's edit is one microsecond later and loses all the same, which shows that times
        // are compared in whole milliseconds. The winner brings its own pending state along.
        QTest::newRow("disk's greater id") << "x" << true << "y" << false << "disk" << false;
        // With the same id and the same millisecond the disk's body is taken. The edit stays
        // pending just when both sides say so: one settled side is enough to settle it.
        QTest::newRow("same edit, one pending") << "x" << true << "x" << false << "disk" << false;
        QTest::newRow("same edit, both pending") << "x" << true << "x" << true << "disk" << true;
    }
    void reloadSettlesTheEditBetweenMemoryAndDisk()
    {
        QFETCH(QString, memoryEditId);
        QFETCH(bool, memoryPending);
        QFETCH(QString, diskEditId);
        QFETCH(bool, diskPending);
        QFETCH(QString, body);
        QFETCH(bool, pending);
        MessageStoreFixture f;
        f.storeSealed(kMessages, jsonText(list({messageJson("c", "m", "local", kT)})));
        f.init();
        // Memory's edit, a microsecond into the same millisecond as the disk's.
        const Timestamp at = Timestamp::fromMicros((kT + 100) * 1000 + 1, true);
        QVERIFY(await(messageStore().applyTextEdit("c", "m", "local", "memory", memoryEditId, at, false, memoryPending)));
        // Another writer stores its own edit of the message.
        Json disk = messageJson("c", "m", "local", kT);
        // The disk copy is built from the unedited message, so it knows nothing of memory's edit
        // and the reload really has two rival edits to settle.
        disk["body"] = "disk";
        disk["editedAt"] = JsonCodec::str(Timestamp::fromMillis(kT + 100, true).toIso8601());
        disk["editId"] = JsonCodec::str(diskEditId);
        if (diskPending)
            disk["editPending"] = true;
        f.storeSealed(kMessages, jsonText(list({disk})));
        // Memory changes the message again while the reload reads.
        Completer<void> gate = f.holdNextRead();
        // The reaction is added while the read is held, so memory and disk both changed the
        // message. The merge may take the edit from the disk but must keep the reaction from
        // memory.
        auto reload = messageStore().reloadFromDisk();
        auto react = messageStore().applyReaction("add", "c", "+", "m", Timestamp::fromMillis(kT), "peer");
        gate.complete();
        await(std::move(reload));
        QVERIFY(await(std::move(react)));
        QCOMPARE(messageStore().getMessage("c", "m")->reactions().size(), 1);
        const ChatMessagePtr m = messageStore().getMessage("c", "m");
        QCOMPARE(m->body(), body);
        QCOMPARE(m->editPending(), pending);
    }

    void quickChangesShareOneSave()
    {
        MessageStoreFixture f;
        f.init();
        // The count is taken after init, so that writes made during the load do not enter the
        // difference.
        const int before = f.writesOf();
        // Holds the first save open, so that the other three adds are made while it is still
        // running.
        Completer<void> gate = f.holdNextWrite();
        auto a = messageStore().addMessage("c", "local", "1");
        auto b = messageStore().addMessage("c", "local", "2");
        auto c = messageStore().addMessage("c", "local", "3");
        auto d = messageStore().addMessage("c", "local", "4");
        gate.complete();
        await(std::move(a));
        await(std::move(b));
        await(std::move(c));
        await(std::move(d));
        // The first save runs at once; the three queued behind it are one.
        QCOMPARE(f.writesOf() - before, 2);
        // One write per add would have made four. The second write takes the list as it stands by
        // then, so messages 2, 3 and 4 reach the file together and none of the queued adds is
        // lost.
        QCOMPARE(JsonCodec::decode(*f.stored()).size(), size_t(4));
    }
};

// Supplies a main() with a QCoreApplication, so no display is needed. The .moc include after it is
// required because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TstMessageStore)
#include "tst_message_store.moc"
