#include "message_store_fixture.h"

using TestSupport::await;

namespace {

const QString kMessages = QStringLiteral("am_messages_v1");
const QString kEdits = QStringLiteral("am_message_edits_v1");
const QString kReceipts = QStringLiteral("am_message_receipts_v1");
const qint64 kT = Q_INT64_C(1700000000000);

Json list(std::initializer_list<Json> items)
{
    Json out = Json::array();
    for (const Json &item : items)
        out.push_back(item);
    return out;
}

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

class TstMessageStore : public QObject
{
    Q_OBJECT

private slots:
    void initWithNothingStored()
    {
        MessageStoreFixture f;
        QVERIFY(!MessageStore::loadedCleanly());
        f.init();
        QVERIFY(MessageStore::messages().isEmpty());
        QVERIFY(MessageStore::loadedCleanly());
        QCOMPARE(f.raw(kReceipts), QString());
    }

    void initSealsLegacyPlaintextHistoryAndSortsIt()
    {
        MessageStoreFixture f;
        const Json stored = list({messageJson("c", "late", "peer", kT + 10), messageJson("c", "early", "local", kT)});
        f.file->values[f.member(kMessages)] = jsonText(stored);
        f.init();
        QCOMPARE(idsOf(MessageStore::messages()), (QStringList{"early", "late"}));
        QVERIFY(MessageStore::loadedCleanly());
        QVERIFY(f.raw().startsWith(QStringLiteral("oskel-sealed:1:")));
        QCOMPARE(f.stored(), std::optional<QString>(jsonText(stored)));
        // Written back sealed, round trip of the canonical form.
        QVERIFY(await(MessageStore::addMessage("c", "local", "third")));
        const Json again = JsonCodec::decode(*f.stored());
        QCOMPARE(again.size(), size_t(3));
        QCOMPARE(again[0], stored[1]);
    }

    // A history that opens but does not parse is never written over, by any
    // path, until a load reads it cleanly.
    void unreadableHistoryIsNeverOverwritten_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::newRow("blank sender") << jsonText(list({messageJson("c", "1", "local", kT), messageJson("c", "2", " ", kT)}));
        QTest::newRow("element not an object") << jsonText(list({messageJson("c", "1", "local", kT), Json(1)}));
        QTest::newRow("not a list") << QStringLiteral("{\"id\":\"1\"}");
        QTest::newRow("not JSON") << QStringLiteral("[{\"id\":");
    }
    void unreadableHistoryIsNeverOverwritten()
    {
        QFETCH(QString, stored);
        MessageStoreFixture f;
        f.storeSealed(kMessages, stored);
        const QString sealed = f.raw();
        f.init();
        QVERIFY(MessageStore::messages().isEmpty());
        QVERIFY(!MessageStore::loadedCleanly());

        const QString refusal = QStringLiteral("Bad state: Refusing to replace unreadable message history.");
        QCOMPARE(failureOf([] { await(MessageStore::addMessage("c", "local", "new")); }), refusal);
        QCOMPARE(failureOf([] {
                     await(MessageStore::addIncomingMessage("c", "peer", "in", Timestamp::fromMillis(kT), "i", ""));
                 }),
                 refusal);
        QCOMPARE(idsOf(MessageStore::messages()).size(), 1); // the own message stays in memory only
        QCOMPARE(failureOf([] { await(MessageStore::cancelUnsubmittedMessage("c", "x")); }),
                 QStringLiteral("Bad state: Message history is unavailable."));
        await(MessageStore::reloadFromDisk());
        QVERIFY(!MessageStore::loadedCleanly());
        QCOMPARE(f.raw(), sealed);

        // Repaired on disk: the next reload reads it and saves work again.
        const Json good = list({messageJson("c", "1", "local", kT)});
        f.storeSealed(kMessages, jsonText(good));
        await(MessageStore::reloadFromDisk());
        QVERIFY(MessageStore::loadedCleanly());
        QVERIFY(await(MessageStore::addMessage("c", "local", "after")));
        const Json now = JsonCodec::decode(*f.stored());
        // The own message whose save was refused was never stored; the disk's
        // list wins over it.
        QCOMPARE(now.size(), size_t(2));
        QCOMPARE(idsOf(MessageStore::messages()).first(), QStringLiteral("1"));
    }

    void unopenableHistoryFailsInit()
    {
        MessageStoreFixture f;
        f.storeSealed(kMessages, QStringLiteral("[]"));
        f.file->values[f.member(kMessages)] = QStringLiteral("[]"); // plaintext put back after sealing
        await(Preferences::instance().reload());
        QCOMPARE(failureOf([&] { f.init(); }), QStringLiteral("Bad state: Protected history was replaced with plaintext."));
        QVERIFY(!MessageStore::loadedCleanly());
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
        for (int n = 1; n < 200; ++n)
            edits.push_back(editJson(n));
        f.storeSealed(kEdits, jsonText(edits));
        f.init();
        QCOMPARE(MessageStore::pendingEditCount(), qsizetype(126)); // 128 read, two of them replaced

        QVERIFY(await(MessageStore::addIncomingMessage("c", "peer", "hi", Timestamp::fromMillis(kT), "m0", "")));
        QCOMPARE(MessageStore::getMessage("c", "m0")->editId(), std::optional<QString>("b"));
        QCOMPARE(MessageStore::getMessage("c", "m0")->body(), QStringLiteral("edited 0"));
        QCOMPARE(MessageStore::pendingEditCount(), qsizetype(125));
    }

    void storedReceiptsAreReadLenientlyAndCapped()
    {
        MessageStoreFixture f;
        Json receipts = Json::array();
        receipts.push_back(Json(5));
        receipts.push_back(receiptJson(" ", "x", kT, std::nullopt));
        receipts.push_back(receiptJson("c", "m0", kT, std::nullopt));
        receipts.push_back(receiptJson("c", "m0", kT + 1, kT + 2)); // replaces the one before
        for (int n = 1; n < 600; ++n)
            receipts.push_back(receiptJson("c", QStringLiteral("m%1").arg(n), kT, std::nullopt));
        f.storeSealed(kReceipts, jsonText(receipts));
        f.storeSealed(kMessages, jsonText(list({messageJson("c", "m599", "local", kT - 5)})));
        f.init();
        // 600 distinct keys: the newest 512 kept, and m599 applied at load.
        QCOMPARE(MessageStore::pendingReceiptCount(), qsizetype(MessageStore::kMaxPendingReceipts - 1));
        QCOMPARE(MessageStore::getMessage("c", "m599")->deliveredAt(), std::optional(Timestamp::fromMillis(kT, true)));
        // The rewritten receipts hold exactly what is pending, normalised.
        const Json rewritten = JsonCodec::decode(*f.stored(kReceipts));
        QCOMPARE(qsizetype(rewritten.size()), MessageStore::kMaxPendingReceipts - 1);
        QCOMPARE(rewritten[0]["messageId"], Json("m88"));
        QVERIFY(rewritten[0]["readAt"].is_null());
    }

    // A peer naming unknown messages cannot grow the buffer without bound;
    // the newest receipts stay.
    void pendingReceiptsKeepTheNewest()
    {
        MessageStoreFixture f;
        f.init();
        const int total = int(MessageStore::kMaxPendingReceipts) + 40;
        for (int n = 0; n < total; ++n)
            QVERIFY(!await(MessageStore::applyReceipt("c", "read", QStringLiteral("u%1").arg(n), Timestamp::fromMillis(kT + n))));
        QCOMPARE(MessageStore::pendingReceiptCount(), MessageStore::kMaxPendingReceipts);
        QCOMPARE(qsizetype(JsonCodec::decode(*f.stored(kReceipts)).size()), MessageStore::kMaxPendingReceipts);

        const auto sendOwn = [](const QString &id) {
            MessageStore::MessageOptions options;
            options.id = id;
            return await(MessageStore::addMessage("c", "local", "x", options));
        };
        QVERIFY(!sendOwn("u0")->readAt());
        QCOMPARE(sendOwn(QStringLiteral("u%1").arg(total - 1))->readAt(), std::optional(Timestamp::fromMillis(kT + total - 1)));
        QCOMPARE(MessageStore::pendingReceiptCount(), MessageStore::kMaxPendingReceipts - 1);
    }

    void notifierFiresOncePerChangeAndNotForAnUnchangedReload()
    {
        MessageStoreFixture f;
        f.init();
        int notified = 0;
        MessageStore::messagesNotifier().addListener([&] { ++notified; });
        QVERIFY(await(MessageStore::addMessage("c", "local", "one")));
        QCOMPARE(notified, 1);
        const QList<ChatMessagePtr> published = MessageStore::messages();
        await(MessageStore::reloadFromDisk());
        QCOMPARE(notified, 1);
        QCOMPARE(MessageStore::messages(), published);
        QVERIFY(await(MessageStore::applyReaction("add", "c", "+", published.first()->id(), Timestamp::fromMillis(kT), "peer")));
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
        Completer<void> gate = f.holdNextRead();
        auto reload = MessageStore::reloadFromDisk();
        MessageStore::MessageOptions options;
        options.id = QStringLiteral("e");
        auto add = MessageStore::addMessage("c", "local", "added in memory", options);
        QCOMPARE(idsOf(MessageStore::messages()), (QStringList{"a", "b", "e"}));
        gate.complete();
        await(std::move(reload));
        await(std::move(add));
        QCOMPARE(idsOf(MessageStore::messages()), (QStringList{"a", "b", "d", "e"}));
        QCOMPARE(MessageStore::getMessage("c", "b")->body(), QStringLiteral("changed on disk"));
        QCOMPARE(idsOf(MessageStore::getMessagesForChat("c")).size(), 4);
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
        QTest::newRow("memory's greater id") << "y" << false << "x" << false << "memory" << false;
        QTest::newRow("disk's greater id") << "x" << true << "y" << false << "disk" << false;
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
        QVERIFY(await(MessageStore::applyTextEdit("c", "m", "local", "memory", memoryEditId, at, false, memoryPending)));
        // Another writer stores its own edit of the message.
        Json disk = messageJson("c", "m", "local", kT);
        disk["body"] = "disk";
        disk["editedAt"] = JsonCodec::str(Timestamp::fromMillis(kT + 100, true).toIso8601());
        disk["editId"] = JsonCodec::str(diskEditId);
        if (diskPending)
            disk["editPending"] = true;
        f.storeSealed(kMessages, jsonText(list({disk})));
        // Memory changes the message again while the reload reads.
        Completer<void> gate = f.holdNextRead();
        auto reload = MessageStore::reloadFromDisk();
        auto react = MessageStore::applyReaction("add", "c", "+", "m", Timestamp::fromMillis(kT), "peer");
        gate.complete();
        await(std::move(reload));
        QVERIFY(await(std::move(react)));
        QCOMPARE(MessageStore::getMessage("c", "m")->reactions().size(), 1);
        const ChatMessagePtr m = MessageStore::getMessage("c", "m");
        QCOMPARE(m->body(), body);
        QCOMPARE(m->editPending(), pending);
    }

    void quickChangesShareOneSave()
    {
        MessageStoreFixture f;
        f.init();
        const int before = f.writesOf();
        Completer<void> gate = f.holdNextWrite();
        auto a = MessageStore::addMessage("c", "local", "1");
        auto b = MessageStore::addMessage("c", "local", "2");
        auto c = MessageStore::addMessage("c", "local", "3");
        auto d = MessageStore::addMessage("c", "local", "4");
        gate.complete();
        await(std::move(a));
        await(std::move(b));
        await(std::move(c));
        await(std::move(d));
        // The first save runs at once; the three queued behind it are one.
        QCOMPARE(f.writesOf() - before, 2);
        QCOMPARE(JsonCodec::decode(*f.stored()).size(), size_t(4));
    }
};

QTEST_GUILESS_MAIN(TstMessageStore)
#include "tst_message_store.moc"
