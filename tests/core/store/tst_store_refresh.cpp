/*
 * Checks a three-way merge: the list a store holds in memory is joined with the same list read
 * again from disk, both measured against the base they started from. Small key and value items,
 * written as text tokens, let a table row state all the lists and the expected result. Further
 * tables cover the fields of one JSON object and the question whether a merge changed anything.
 * The last two tests join these steps on real messages and chats.
 */
#include "core/json/json_codec.h"
#include "models/chat_message.h"
#include "models/chat_thread.h"
#include "core/store/store_refresh.h"

#include <QtTest>

namespace {

// A minimal record for the list rules: a key and a value.
struct Item
{
    QString key;
    QString value;
};
using ItemPtr = std::shared_ptr<const Item>;

Json itemJson(const Item &item)
{
    return Json{{"key", item.key.toStdString()}, {"value", item.value.toStdString()}};
}

// Lists are written as "A=1 B=2": key A with value 1, then key B. Within one
// test the same token is the same instance, so "A=1" in base and current
// stands for an entry the store did not touch; a different value is a new
// instance.
class Instances
{
public:
    // Makes an instance only for a token not met before. An empty text gives an empty list,
    // because empty parts are skipped; rows use that for a side that holds nothing.
    QList<ItemPtr> list(const QString &tokens)
    {
        QList<ItemPtr> out;
        for (const QString &token : tokens.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            auto &slot = m_pool[token];
            if (!slot) {
                const qsizetype eq = token.indexOf(QLatin1Char('='));
                // The first '=' splits the token, so "A=1'" gives key A and value 1'.
                slot = std::make_shared<const Item>(Item{token.left(eq), token.mid(eq + 1)});
            }
            out.append(slot);
        }
        return out;
    }

private:
    // Tokens to instances, for the life of this object. Two Instances objects share no item, which
    // is how detectsUnchangedLists gets equal copies that are not the same instance.
    QHash<QString, ItemPtr> m_pool;
};

QString describe(const QList<ItemPtr> &items)
{
    QStringList tokens;
    for (const ItemPtr &item : items)
        tokens.append(item->key + QLatin1Char('=') + item->value);
    return tokens.join(QLatin1Char(' '));
}

Json parse(const QByteArray &text)
{
    return JsonCodec::decode(text);
}

} // namespace

class TstStoreRefresh : public QObject
{
    Q_OBJECT

private slots:
    void mergesEntries_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("refreshed");
        QTest::addColumn<QString>("expected"); // m(b|c|r) is the merge of three values

        // A in current is the very instance in base, so the store did nothing to it and the disk
        // decides: a missing A is dropped, and the next row takes A=3 without merging.
        QTest::newRow("untouched entry follows disk deletion") << "A=1" << "A=1" << "" << "";
        QTest::newRow("untouched entry takes disk version") << "A=1" << "A=1" << "A=3" << "A=3";
        QTest::newRow("changed entry the disk lost comes back") << "A=1" << "A=2" << "" << "A=2";
        // A key that base has and current lacks was deleted in the store. The disk's newer A=3
        // does not bring it back.
        QTest::newRow("local deletion beats disk change") << "A=1" << "" << "A=3" << "";
        QTest::newRow("local deletion of untouched disk entry") << "A=1 B=1" << "B=1" << "A=1 B=1" << "B=1";
        QTest::newRow("deleted on both sides") << "A=1" << "" << "" << "";
        QTest::newRow("added on both sides takes current") << "" << "N=1" << "N=2" << "N=1";
        QTest::newRow("disk addition kept") << "A=1" << "A=1" << "A=1 D=4" << "A=1 D=4";
        // The disk gives the order: A stands second in the refreshed list and stays there once
        // merged, between B and C.
        QTest::newRow("changed on both sides merged in place") << "A=1" << "A=2" << "B=5 A=3 C=6" << "B=5 A=m(1|2|3) C=6";
        QTest::newRow("an equal copy is still a change") << "A=1" << "A=1'" << "A=3" << "A=m(1|1'|3)";
        QTest::newRow("local additions appended in current order") << "A=1" << "X=1 A=1 Y=1" << "B=2 A=9" << "B=2 A=9 X=1 Y=1";
        QTest::newRow("refreshed order wins over current order") << "A=1 B=1" << "B=2 A=2" << "A=3 B=3" << "A=m(1|2|3) B=m(1|2|3)";
        QTest::newRow("later duplicate replaces at first position") << "" << "" << "A=1 B=2 A=3" << "A=3 B=2";
        // A is untouched and follows the disk, B changed on both sides and is merged, C was
        // deleted in the store, F is new on disk. D changed in the store but is gone from disk, so
        // it is appended with its value 2, followed by the new E.
        QTest::newRow("everything at once")
            << "A=1 B=1 C=1 D=1" << "A=1 B=2 D=2 E=1" << "A=3 B=3 C=3 F=3" << "A=3 B=m(1|2|3) F=3 D=2 E=1";
    }
    void mergesEntries()
    {
        QFETCH(QString, base);
        QFETCH(QString, current);
        QFETCH(QString, refreshed);
        QFETCH(QString, expected);
        Instances instances;
        const QList<ItemPtr> b = instances.list(base);
        const QList<ItemPtr> c = instances.list(current);
        const QList<ItemPtr> r = instances.list(refreshed);
        const QList<ItemPtr> merged = mergeRefreshedEntries<Item>(
            b, c, r, [](const Item &item) { return item.key; },
            [](const ItemPtr &bi, const ItemPtr &ci, const ItemPtr &ri) {
                // The merged value spells out its inputs, so the expected text shows both that the
                // merge function ran and that base, current and refreshed arrived in that order.
                return std::make_shared<const Item>(
                    Item{ci->key, QStringLiteral("m(%1|%2|%3)").arg(bi->value, ci->value, ri->value)});
            });
        QCOMPARE(describe(merged), expected);

        // Entries taken from one side are that side's instances, not copies.
        for (const ItemPtr &item : merged) {
            // A merged entry is a new instance and is known by its "m("; the others must be found
            // by pointer in one of the two lists.
            if (!item->value.startsWith(QLatin1String("m(")))
                QVERIFY(c.contains(item) || r.contains(item));
        }
    }

    void mergesFields_data()
    {
        QTest::addColumn<QByteArray>("base");
        QTest::addColumn<QByteArray>("current");
        QTest::addColumn<QByteArray>("refreshed");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("each side keeps its change") << QByteArray(R"({"x":1,"y":1})") << QByteArray(R"({"x":2,"y":1})") << QByteArray(R"({"x":1,"y":3})") << QByteArray(R"({"x":2,"y":3})");
        QTest::newRow("current wins a field changed on both") << QByteArray(R"({"x":1})") << QByteArray(R"({"x":2})") << QByteArray(R"({"x":3})") << QByteArray(R"({"x":2})");
        // A field that base has and current lacks was removed in the store, and the removal beats
        // the disk's change of y to 3.
        QTest::newRow("current removal removes") << QByteArray(R"({"x":1,"y":1})") << QByteArray(R"({"x":1})") << QByteArray(R"({"x":1,"y":3})") << QByteArray(R"({"x":1})");
        QTest::newRow("current addition kept") << QByteArray(R"({"x":1})") << QByteArray(R"({"x":1,"z":5})") << QByteArray(R"({"x":1})") << QByteArray(R"({"x":1,"z":5})");
        QTest::newRow("disk addition kept") << QByteArray(R"({"x":1})") << QByteArray(R"({"x":1})") << QByteArray(R"({"x":1,"w":2})") << QByteArray(R"({"x":1,"w":2})");
        QTest::newRow("disk removal kept") << QByteArray(R"({"x":1,"w":2})") << QByteArray(R"({"x":1,"w":2})") << QByteArray(R"({"x":1})") << QByteArray(R"({"x":1})");
        // The null y in current compares like the missing y in base, so the store changed nothing
        // there and the disk's 4 stands.
        QTest::newRow("null counts as missing") << QByteArray(R"({"x":1})") << QByteArray(R"({"x":1,"y":null})") << QByteArray(R"({"x":1,"y":4})") << QByteArray(R"({"x":1,"y":4})");
        // The same members in another order count as a change, so current's whole object replaces
        // the disk's; nested members are not merged one by one.
        QTest::newRow("nested key order counts") << QByteArray(R"({"o":{"a":1,"b":2}})") << QByteArray(R"({"o":{"b":2,"a":1}})") << QByteArray(R"({"o":{"a":9}})") << QByteArray(R"({"o":{"b":2,"a":1}})");
        QTest::newRow("integer and real differ") << QByteArray(R"({"n":1})") << QByteArray(R"({"n":1.0})") << QByteArray(R"({"n":7})") << QByteArray(R"({"n":1.0})");
        QTest::newRow("list change taken whole") << QByteArray(R"({"l":[1,2]})") << QByteArray(R"({"l":[1,2,3]})") << QByteArray(R"({"l":[0]})") << QByteArray(R"({"l":[1,2,3]})");
        // The disk's b and y come first, y with the store's 5 because base had 0. Then z and a
        // follow in current's order, not sorted.
        QTest::newRow("refreshed order, new keys appended") << QByteArray(R"({"y":0})") << QByteArray(R"({"z":1,"a":2,"y":5})") << QByteArray(R"({"b":3,"y":0})") << QByteArray(R"({"b":3,"y":5,"z":1,"a":2})");
        QTest::newRow("all empty") << QByteArray("{}") << QByteArray("{}") << QByteArray("{}") << QByteArray("{}");
    }
    void mergesFields()
    {
        QFETCH(QByteArray, base);
        QFETCH(QByteArray, current);
        QFETCH(QByteArray, refreshed);
        QFETCH(QByteArray, expected);
        const Json b = parse(base);
        const Json c = parse(current);
        const Json r = parse(refreshed);
        // Comparing the encoded text checks the key order too, so the expected JSON has to be
        // written without white space.
        QCOMPARE(JsonCodec::encode(mergeRefreshedFields(b, c, r)), expected);
        // The inputs are left as they were.
        QCOMPARE(JsonCodec::encode(r), refreshed);
        QCOMPARE(JsonCodec::encode(c), current);
    }

    void detectsUnchangedLists_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("merged");
        QTest::addColumn<bool>("unchanged");
        QTest::newRow("same instances") << "A=1 B=2" << "A=1 B=2" << true;
        QTest::newRow("both empty") << "" << "" << true;
        QTest::newRow("one value differs") << "A=1 B=2" << "A=1 B=3" << false;
        QTest::newRow("other order") << "A=1 B=2" << "B=2 A=1" << false;
        QTest::newRow("one more") << "A=1" << "A=1 B=2" << false;
        QTest::newRow("one fewer") << "A=1 B=2" << "A=1" << false;
    }
    void detectsUnchangedLists()
    {
        QFETCH(QString, current);
        QFETCH(QString, merged);
        QFETCH(bool, unchanged);
        Instances instances;
        QCOMPARE(refreshedEntriesUnchanged<Item>(instances.list(current), instances.list(merged), itemJson), unchanged);
        // Equal copies compare by their JSON text, not by instance.
        Instances other;
        QCOMPARE(refreshedEntriesUnchanged<Item>(instances.list(current), other.list(merged), itemJson), unchanged);
    }

    // A message the store edited during the reload while the disk applied a
    // receipt to it: both changes survive, other messages follow the disk.
    void mergesMessagesFieldByField()
    {
        const auto message = [](const QByteArray &json) {
            return std::make_shared<const ChatMessage>(ChatMessage::fromJson(JsonCodec::decode(json)));
        };
        const ChatMessagePtr base = message(
            R"({"id":"m1","chatId":"c","senderId":"local","body":"helo","createdAt":"2024-01-01T00:00:00Z"})");
        const ChatMessagePtr other = message(
            R"({"id":"m2","chatId":"c","senderId":"u","body":"hi","createdAt":"2024-01-01T00:00:01Z"})");
        const ChatMessagePtr edited = std::make_shared<const ChatMessage>(base->copyWith(
            {.body = QStringLiteral("hello"), .editedAt = Timestamp::parse(QStringLiteral("2024-01-01T00:01:00Z")),
             .editPending = true}));
        const ChatMessagePtr delivered = std::make_shared<const ChatMessage>(
            base->copyWith({.deliveredAt = Timestamp::parse(QStringLiteral("2024-01-01T00:00:30Z"))}));
        const ChatMessagePtr otherOnDisk = message(
            R"({"id":"m2","chatId":"c","senderId":"u","body":"hi","reactions":[{"emoji":"x","senderId":"local"}],"createdAt":"2024-01-01T00:00:01Z"})");

        // The line feed keeps the two ids apart: without a separator, chat "a" with message "bc"
        // and chat "ab" with message "c" would give one key.
        const auto keyOf = [](const ChatMessage &m) { return m.chatId() + QLatin1Char('\n') + m.id(); };
        const auto toJson = [](const ChatMessage &m) { return m.toJson(); };
        const QList<ChatMessagePtr> current{edited, other};
        const QList<ChatMessagePtr> merged = mergeRefreshedEntries<ChatMessage>(
            {base, other}, current, {delivered, otherOnDisk}, keyOf,
            refreshedFieldMerge<ChatMessage>(toJson, &ChatMessage::fromJson));

        QCOMPARE(merged.size(), 2);
        // The body and the two edit fields come from the store's copy, deliveredAt from the
        // disk's. The type and the milliseconds are in neither input text; they come from writing
        // the message through toJson.
        QCOMPARE(JsonCodec::encode(merged[0]->toJson()),
                 QByteArray(R"({"id":"m1","chatId":"c","senderId":"local","type":"text","body":"hello",)"
                            R"("editedAt":"2024-01-01T00:01:00.000Z","editPending":true,)"
                            R"("deliveredAt":"2024-01-01T00:00:30.000Z","createdAt":"2024-01-01T00:00:00.000Z"})"));
        // This compares pointers: the store left m2 alone, so the disk's instance is passed on as
        // it is.
        QCOMPARE(merged[1], otherOnDisk);
        QVERIFY(!refreshedEntriesUnchanged<ChatMessage>(current, merged, toJson));
    }

    // Chats merge through their JSON form with the secret included, so a
    // secret set on one side is not lost.
    void mergesChatsWithSecret()
    {
        const auto chat = [](const QByteArray &json) {
            return std::make_shared<const ChatThread>(ChatThread::fromJson(JsonCodec::decode(json)));
        };
        const ChatThreadPtr base = chat(R"({"id":"g","title":"Old","createdAt":"2024-01-01T00:00:00Z"})");
        const ChatThreadPtr renamed = chat(R"({"id":"g","title":"New","createdAt":"2024-01-01T00:00:00Z","sharedSecret":"s"})");
        const ChatThreadPtr archived = chat(R"({"id":"g","title":"Old","createdAt":"2024-01-01T00:00:00Z","archived":true})");
        const auto merged = mergeRefreshedEntries<ChatThread>(
            {base}, {renamed}, {archived}, [](const ChatThread &c) { return c.id(); },
            refreshedFieldMerge<ChatThread>([](const ChatThread &c) { return c.toJson(); }, &ChatThread::fromJson));
        QCOMPARE(merged.size(), 1);
        // The title and the secret were changed only in the store's chat, archived only in the
        // disk's, so the merged chat carries all three.
        QCOMPARE(JsonCodec::encode(merged[0]->toJson()),
                 QByteArray(R"({"id":"g","title":"New","createdAt":"2024-01-01T00:00:00.000Z","category":"","sharedSecret":"s","archived":true})"));
    }
};

QTEST_GUILESS_MAIN(TstStoreRefresh)

#include "tst_store_refresh.moc"
