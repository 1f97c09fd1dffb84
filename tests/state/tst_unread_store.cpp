#include "core/errors.h"
#include "core/json/json_codec.h"
#include "core/timestamp.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "state/chat_unread_store.h"
#include "support/fake_clock.h"
#include "core/store/set_aside.h"
#include "support/gated_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QSignalSpy>
#include <QtTest>
#include <functional>
#include <utility>

using TestSupport::await;
using TestSupport::failureOf;

namespace {

ChatUnreadStore &unreadStore()
{
    return TestSupport::context().chatUnreadStore();
}

IdentityStore &identityStore()
{
    return TestSupport::context().identityStore();
}

const QString kPrefix = Preferences::keyPrefix();

QString countsText(const ChatUnreadStore::Counts &counts)
{
    QStringList parts;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        parts << it.key() + QLatin1Char('=') + QString::number(it.value());
    return parts.join(QLatin1Char(' '));
}

QString published()
{
    return countsText(unreadStore().unreadNotifier().value());
}

} // namespace

class TstUnreadStore : public QObject
{
    Q_OBJECT

    std::shared_ptr<GatedPreferencesStore> m_store;
    std::unique_ptr<FakeClock> m_clock;

    // Changes the file behind the preferences' back, as another writer
    // would; a load at start reads it afresh.
    void putStored(const PreferenceValue &value)
    {
        m_store->values[kPrefix + ChatUnreadStore::preferenceKey()] = value;
    }
    void putStoredText(const QByteArray &utf8) { putStored(QString::fromUtf8(utf8)); }
    std::optional<PreferenceValue> storedValue() const
    {
        const auto it = m_store->values.find(kPrefix + ChatUnreadStore::preferenceKey());
        return it == m_store->values.end() ? std::nullopt : std::optional<PreferenceValue>(it->second);
    }
    Json storedJson() const
    {
        const auto value = storedValue();
        if (!value || !std::holds_alternative<QString>(*value))
            return Json();
        return JsonCodec::decode(std::get<QString>(*value));
    }
    // The start-up's part: the preferences are read afresh, then the store
    // loads.
    void start()
    {
        await(TestSupport::context().preferences().reload());
        await(unreadStore().init());
    }
    // Starts a fresh process over what is stored now; it knows the local
    // user, as the start-up loads the identity.
    void restart()
    {
        TestSupport::installPreferences(m_store);
        TestSupport::resetContext();
        start();
        await(identityStore().init());
    }

private slots:
    void init()
    {
        m_clock = std::make_unique<FakeClock>();
        m_store = std::make_shared<GatedPreferencesStore>();
        TestSupport::installPreferences(m_store);
        await(TestSupport::context().preferences().reload());
        TestSupport::resetContext();
        await(identityStore().init());
        m_store->writes = 0;
        TestSupport::installPreferences(m_store); // the start-up of this process reads the file afresh
    }
    void cleanup()
    {
        TestSupport::drainEvents();
        TestSupport::resetContext();
        TestSupport::uninstallPreferences();
        m_clock.reset();
    }

    void readsStoredForms_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QString>("counts");
        QTest::addColumn<qint64>("total");

        QTest::newRow("bare integers") << QByteArray("{\"a\":3,\"b\":0,\"c\":12}") << "a=3 c=12" << qint64(15);
        QTest::newRow("numeric text") << QByteArray("{\"a\":\"4\",\"b\":\" 7 \",\"c\":\"+2\"}") << "a=4 b=7 c=2" << qint64(13);
        QTest::newRow("text that is no integer") << QByteArray("{\"a\":\"4x\",\"b\":\"\",\"c\":\"2.5\",\"d\":\"99999999999999999999\"}") << "" << qint64(0);
        QTest::newRow("other values") << QByteArray("{\"a\":true,\"b\":null,\"c\":[5],\"d\":2.0}") << "" << qint64(0);
        QTest::newRow("negative values") << QByteArray("{\"a\":-2,\"b\":\"-5\",\"c\":{\"unreadCount\":-1},\"d\":{\"unreadCount\":\"-3\"},\"e\":{\"unreadCount\":-0.5}}") << "" << qint64(0);
        QTest::newRow("state objects") << QByteArray("{\"a\":{\"unreadCount\":\" 6 \"},\"b\":{\"unreadCount\":2.9},\"c\":{\"unreadCount\":false},\"d\":{}}") << "a=6 b=2" << qint64(8);
        QTest::newRow("chat ids trimmed, blank skipped") << QByteArray("{\" \":3,\" b \":2,\"b\":5}") << "b=5" << qint64(5);
        QTest::newRow("huge count") << QByteArray("{\"a\":18446744073709551615}") << "a=9223372036854775807" << std::numeric_limits<qint64>::max();
        QTest::newRow("list instead of object") << QByteArray("[1,2]") << "" << qint64(0);
        QTest::newRow("empty list") << QByteArray(" [ ] ") << "" << qint64(0);
        QTest::newRow("damaged text") << QByteArray("{\"a\":") << "" << qint64(0);
        QTest::newRow("blank text") << QByteArray("  ") << "" << qint64(0);
    }
    void readsStoredForms()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QString, counts);
        QFETCH(qint64, total);
        putStoredText(stored);
        start();
        QCOMPARE(published(), counts);
        QCOMPARE(unreadStore().totalUnread(), total);
        for (const QString &chat : unreadStore().unreadNotifier().value().keys())
            QCOMPARE(unreadStore().unreadForChat(NormalizedId(QLatin1Char(' ') + chat + QLatin1Char(' '))),
                     unreadStore().unreadNotifier().value().value(chat));
        QCOMPARE(unreadStore().unreadForChat(NormalizedId(QStringLiteral("  "))), qint64(0));
    }

    void readsPositionsAndRoundTrips()
    {
        putStoredText("{\"a\":{\"unreadCount\":1,\"lastIncomingMessageId\":\" m1 \",\"lastIncomingEnvelopeId\":17,"
                      "\"lastReadMessageId\":42,\"lastReadAt\":\"2026-03-01T10:00:00.000Z\",\"extra\":1},"
                      "\"b\":{\"unreadCount\":0,\"lastReadMessageId\":\"  \",\"lastReadAt\":\"yesterday\"}}");
        start();
        QCOMPARE(unreadStore().lastReadMessageIdForChat(NormalizedId(QStringLiteral("a"))), std::optional<QString>(QStringLiteral("42")));
        QCOMPARE(unreadStore().lastReadMessageIdForChat(NormalizedId(QStringLiteral("b"))), std::nullopt);
        QVERIFY(unreadStore().hasRecordedIncomingMessage(NormalizedId(QStringLiteral("a")), NormalizedId(QString()), NormalizedId(QStringLiteral("m1"))));
        QVERIFY(unreadStore().hasRecordedIncomingMessage(NormalizedId(QStringLiteral("a")), NormalizedId(QStringLiteral("17")), NormalizedId(QStringLiteral("m0"))));

        // Any change writes every chat in its canonical form, in order.
        await(unreadStore().markChatUnread(NormalizedId(QStringLiteral("b"))));
        QCOMPARE(storedJson(), JsonCodec::decode(QByteArray(
                                   "{\"a\":{\"unreadCount\":1,\"lastIncomingMessageId\":\"m1\",\"lastIncomingEnvelopeId\":\"17\","
                                   "\"lastReadMessageId\":\"42\",\"lastReadAt\":\"2026-03-01T10:00:00.000Z\"},"
                                   "\"b\":{\"unreadCount\":1}}")));
        restart();
        QCOMPARE(published(), QStringLiteral("a=1 b=1"));
        QCOMPARE(unreadStore().lastReadMessageIdForChat(NormalizedId(QStringLiteral("a"))), std::optional<QString>(QStringLiteral("42")));
    }

    // A change of one chat's count is announced once, by that chat; what
    // leaves every count as it was announces nothing. Chat "a" holds 2
    // unread messages and "b" none to begin with.
    void eachCountChangeAnnouncedByChat_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QStringList>("announced");
        QTest::newRow("incoming") << "incoming b" << QStringList{"b"};
        QTest::newRow("incoming again") << "incoming a again" << QStringList();
        QTest::newRow("own message") << "own b" << QStringList();
        QTest::newRow("incoming in an open chat") << "incoming b open" << QStringList();
        QTest::newRow("read") << "read a" << QStringList{"a"};
        QTest::newRow("read, nothing unread") << "read b" << QStringList();
        QTest::newRow("unread") << "unread b" << QStringList{"b"};
        QTest::newRow("unread, already unread") << "unread a" << QStringList();
        QTest::newRow("removed") << "remove a" << QStringList{"a"};
        QTest::newRow("loaded") << "load a=2 c=1" << QStringList{"c"};
        QTest::newRow("reloaded") << "disk a=5 b=1" << QStringList{"a", "b"};
    }
    void eachCountChangeAnnouncedByChat()
    {
        QFETCH(QString, change);
        QFETCH(QStringList, announced);
        start();
        const QString peer = QStringLiteral("peer");
        QVERIFY(await(unreadStore().recordIncomingMessage(NormalizedId(QStringLiteral("a")), NormalizedId(QStringLiteral("e1")), NormalizedId(QStringLiteral("m1")), NormalizedId(peer))));
        QVERIFY(await(unreadStore().recordIncomingMessage(NormalizedId(QStringLiteral("a")), NormalizedId(QStringLiteral("e2")), NormalizedId(QStringLiteral("m2")), NormalizedId(peer))));
        QSignalSpy spy(&unreadStore(), &ChatUnreadStore::unreadChanged);
        // Listeners see the new count already.
        QMap<QString, qint64> countsSeen;
        QObject listening; // the listener ends with the test
        connect(&unreadStore(), &ChatUnreadStore::unreadChanged, &listening,
                [&](const QString &chatId) { countsSeen.insert(chatId, unreadStore().unreadForChat(NormalizedId(chatId))); });

        if (change == QLatin1String("incoming b")) {
            await(unreadStore().recordIncomingMessage(NormalizedId(QStringLiteral("b")), NormalizedId(QStringLiteral("e3")), NormalizedId(QStringLiteral("m3")), NormalizedId(peer)));
        } else if (change == QLatin1String("incoming a again")) {
            await(unreadStore().recordIncomingMessage(NormalizedId(QStringLiteral("a")), NormalizedId(QStringLiteral("e2")), NormalizedId(QStringLiteral("m2")), NormalizedId(peer)));
        } else if (change == QLatin1String("own b")) {
            await(unreadStore().recordIncomingMessage(NormalizedId(QStringLiteral("b")), NormalizedId(QStringLiteral("e3")), NormalizedId(QStringLiteral("m3")),
                                                      NormalizedId(identityStore().publicId())));
        } else if (change == QLatin1String("incoming b open")) {
            unreadStore().trackChatOpen(NormalizedId(QStringLiteral("b")));
            await(unreadStore().recordIncomingMessage(NormalizedId(QStringLiteral("b")), NormalizedId(QStringLiteral("e3")), NormalizedId(QStringLiteral("m3")), NormalizedId(peer)));
        } else if (change == QLatin1String("read a")) {
            await(unreadStore().markChatRead(NormalizedId(QStringLiteral("a"))));
        } else if (change == QLatin1String("read b")) {
            await(unreadStore().markChatRead(NormalizedId(QStringLiteral("b"))));
        } else if (change == QLatin1String("unread b")) {
            await(unreadStore().markChatUnread(NormalizedId(QStringLiteral("b"))));
        } else if (change == QLatin1String("unread a")) {
            await(unreadStore().markChatUnread(NormalizedId(QStringLiteral("a"))));
        } else if (change == QLatin1String("remove a")) {
            await(unreadStore().removeChatState(NormalizedId(QStringLiteral("a"))));
        } else if (change == QLatin1String("load a=2 c=1")) {
            putStoredText("{\"a\":2,\"c\":1}");
            start();
        } else if (change == QLatin1String("disk a=5 b=1")) {
            putStoredText("{\"a\":5,\"b\":1}");
            await(unreadStore().reloadFromDisk());
        } else {
            QFAIL("unknown change");
        }
        QStringList seen;
        for (const QList<QVariant> &args : spy)
            seen << args.at(0).toString();
        seen.sort();
        QCOMPARE(seen, announced);
        for (auto it = countsSeen.cbegin(); it != countsSeen.cend(); ++it)
            QCOMPARE(it.value(), unreadStore().unreadForChat(NormalizedId(it.key())));
    }

    void countsIncomingMessages()
    {
        start();
        const auto record = [](const char *chat, const char *envelope, const char *message, const QString &sender) {
            return await(unreadStore().recordIncomingMessage(NormalizedId(QString::fromLatin1(chat)), NormalizedId(QString::fromLatin1(envelope)),
                                                                NormalizedId(QString::fromLatin1(message)), NormalizedId(sender)));
        };
        const QString peer = QStringLiteral("peer");
        QVERIFY(!unreadStore().hasRecordedIncomingMessage(NormalizedId(QStringLiteral("c")), NormalizedId(QStringLiteral("e1")), NormalizedId(QStringLiteral("m1"))));
        QVERIFY(record("c", "e1", "m1", peer));
        // The same message again, by message id or by envelope id, counts once.
        QVERIFY(!record(" c ", "e9", " m1 ", peer));
        QVERIFY(!record("c", "e1", "m9", peer));
        QVERIFY(unreadStore().hasRecordedIncomingMessage(NormalizedId(QStringLiteral("c")), NormalizedId(QStringLiteral("e1")), NormalizedId(QString())));
        QVERIFY(record("c", "", "m2", peer));
        QCOMPARE(unreadStore().unreadForChat(NormalizedId(QStringLiteral("c"))), qint64(2));
        // The envelope id of the earlier message is still the last one seen.
        QVERIFY(unreadStore().hasRecordedIncomingMessage(NormalizedId(QStringLiteral("c")), NormalizedId(QStringLiteral("e1")), NormalizedId(QString())));

        // Own messages and blank ids never count.
        QVERIFY(!record("c", "e3", "m3", QStringLiteral("local")));
        QVERIFY(!record("c", "e4", "m4", QLatin1Char(' ') + identityStore().publicId() + QLatin1Char(' ')));
        QVERIFY(!record("", "e5", "m5", peer));
        QVERIFY(!record("c", "e6", "m6", QStringLiteral("  ")));
        QCOMPARE(unreadStore().unreadForChat(NormalizedId(QStringLiteral("c"))), qint64(2));

        // An open chat reads the message at once.
        unreadStore().trackChatOpen(NormalizedId(QStringLiteral("c")));
        unreadStore().trackChatOpen(NormalizedId(QStringLiteral(" c")));
        QVERIFY(!record("c", "e7", "m7", peer));
        QCOMPARE(unreadStore().unreadForChat(NormalizedId(QStringLiteral("c"))), qint64(0));
        QCOMPARE(unreadStore().lastReadMessageIdForChat(NormalizedId(QStringLiteral("c"))), std::optional<QString>(QStringLiteral("m7")));
        QVERIFY(!unreadStore().unreadNotifier().value().contains(QStringLiteral("c")));
        QCOMPARE(storedJson()["c"]["lastReadAt"], JsonCodec::str(Timestamp::now().toIso8601()));
        // Opened twice, closed once: closed.
        unreadStore().noteChatClosed(NormalizedId(QStringLiteral("c ")));
        QVERIFY(!unreadStore().isChatOpen(NormalizedId(QStringLiteral("c"))));
        QVERIFY(record("c", "e8", "m8", peer));
        QCOMPARE(unreadStore().unreadForChat(NormalizedId(QStringLiteral("c"))), qint64(1));
    }

    void marksReadAndUnread()
    {
        putStoredText("{\"a\":{\"unreadCount\":5,\"lastReadMessageId\":\"r1\"},\"b\":0}");
        start();
        await(unreadStore().markChatUnread(NormalizedId(QStringLiteral("a"))));
        await(unreadStore().markChatUnread(NormalizedId(QStringLiteral("b"))));
        QCOMPARE(published(), QStringLiteral("a=5 b=1"));

        m_clock->advance(60000);
        await(unreadStore().markChatRead(NormalizedId(QStringLiteral("a"))));
        QCOMPARE(published(), QStringLiteral("b=1"));
        QCOMPARE(unreadStore().lastReadMessageIdForChat(NormalizedId(QStringLiteral("a"))), std::optional<QString>(QStringLiteral("r1")));
        QCOMPARE(storedJson()["a"]["lastReadAt"], JsonCodec::str(Timestamp::now().toIso8601()));
        await(unreadStore().markChatReadThrough(NormalizedId(QStringLiteral("b")), NormalizedId(QStringLiteral(" r2 "))));
        await(unreadStore().markChatReadThrough(NormalizedId(QStringLiteral("new")), NormalizedId(QStringLiteral("  "))));
        QCOMPARE(unreadStore().lastReadMessageIdForChat(NormalizedId(QStringLiteral("b"))), std::optional<QString>(QStringLiteral("r2")));
        QCOMPARE(unreadStore().totalUnread(), qint64(0));
        QVERIFY(unreadStore().unreadNotifier().value().isEmpty());
        QCOMPARE(storedJson()["new"], JsonCodec::decode(QByteArray("{\"unreadCount\":0,\"lastReadAt\":\"")
                                                        + Timestamp::now().toIso8601().toUtf8() + "\"}"));

        unreadStore().trackChatOpen(NormalizedId(QStringLiteral("b")));
        await(unreadStore().markChatUnread(NormalizedId(QStringLiteral("b"))));
        await(unreadStore().removeChatState(NormalizedId(QStringLiteral("b"))));
        QVERIFY(!unreadStore().isChatOpen(NormalizedId(QStringLiteral("b"))));
        QCOMPARE(published(), QString());
        QVERIFY(!storedJson().contains("b"));
    }

    void totalFollowsEveryChange()
    {
        start();
        QList<qint64> totals;
        const int listener = unreadStore().unreadNotifier().addListener([&] { totals << unreadStore().totalUnread(); });
        await(unreadStore().recordIncomingMessage(NormalizedId(QStringLiteral("a")), NormalizedId(QString()), NormalizedId(QStringLiteral("1")), NormalizedId(QStringLiteral("p"))));
        await(unreadStore().recordIncomingMessage(NormalizedId(QStringLiteral("b")), NormalizedId(QString()), NormalizedId(QStringLiteral("2")), NormalizedId(QStringLiteral("p"))));
        await(unreadStore().recordIncomingMessage(NormalizedId(QStringLiteral("b")), NormalizedId(QString()), NormalizedId(QStringLiteral("3")), NormalizedId(QStringLiteral("p"))));
        await(unreadStore().markChatUnread(NormalizedId(QStringLiteral("b")))); // already unread: nothing to publish
        await(unreadStore().markChatRead(NormalizedId(QStringLiteral("b"))));
        await(unreadStore().reloadFromDisk()); // nothing changed on disk: nothing to publish
        unreadStore().unreadNotifier().removeListener(listener);
        QCOMPARE(totals, (QList<qint64>{1, 2, 3, 1}));
    }

    void reloadMergesDiskWithMemory()
    {
        putStoredText("{\"a\":{\"unreadCount\":2,\"lastReadMessageId\":\"r1\"},\"b\":1}");
        start();
        m_store->failWrites = true; // the read stays in memory only
        QVERIFY(!failureOf(unreadStore().markChatReadThrough(NormalizedId(QStringLiteral("a")), NormalizedId(QStringLiteral("r2")))).isEmpty());
        m_store->failWrites = false;
        // Another writer (the background catch-up) counts a message in "a",
        // drops "b" and adds "c".
        putStoredText("{\"a\":{\"unreadCount\":3,\"lastReadMessageId\":\"r1\",\"lastIncomingMessageId\":\"m3\"},"
                      "\"c\":4}");
        await(unreadStore().reloadFromDisk());
        QCOMPARE(published(), QStringLiteral("c=4"));
        QCOMPARE(unreadStore().lastReadMessageIdForChat(NormalizedId(QStringLiteral("a"))), std::optional<QString>(QStringLiteral("r2")));
        QVERIFY(unreadStore().hasRecordedIncomingMessage(NormalizedId(QStringLiteral("a")), NormalizedId(QString()), NormalizedId(QStringLiteral("m3"))));
        QVERIFY(!unreadStore().hasRecordedIncomingMessage(NormalizedId(QStringLiteral("b")), NormalizedId(QString()), NormalizedId(QStringLiteral("x"))));
    }

    // A reload that finds the text this store last read or wrote neither
    // reads it again nor announces anything; any other text is merged.
    void reloadOfItsOwnTextChangesNothing()
    {
        putStoredText("{\"a\":2}");
        start();
        await(unreadStore().markChatUnread(NormalizedId(QStringLiteral("b"))));
        const int reads = m_store->reads;
        QSignalSpy announced(&unreadStore(), &ChatUnreadStore::unreadChanged);
        for (int i = 0; i < 3; ++i)
            await(unreadStore().reloadFromDisk());
        QCOMPARE(announced.count(), 0);
        QCOMPARE(published(), QStringLiteral("a=2 b=1"));
        QVERIFY(m_store->reads > reads); // storage was asked each time

        putStoredText("{\"a\":5,\"b\":1}");
        await(unreadStore().reloadFromDisk());
        QCOMPARE(published(), QStringLiteral("a=5 b=1"));
        QVERIFY(!announced.isEmpty());
    }

    // A chat read while a reload waits on the queue, with its save queued
    // behind the reload, stays read.
    void readSurvivesQueuedReload()
    {
        putStoredText("{\"c\":5,\"other\":0}");
        start();
        m_store->hold();
        // Right after the save that holds the queue, the background catch-up
        // adds a chat on disk.
        m_store->afterWrite = [this] {
            Json onDisk = storedJson();
            onDisk["d"] = 2;
            putStoredText(JsonCodec::encode(onDisk));
        };
        auto busy = unreadStore().markChatUnread(NormalizedId(QStringLiteral("other")));
        auto reload = unreadStore().reloadFromDisk();
        auto read = unreadStore().markChatRead(NormalizedId(QStringLiteral("c")));
        QCOMPARE(published(), QStringLiteral("other=1"));
        m_store->release();
        await(std::move(busy));
        await(std::move(reload));
        QCOMPARE(published(), QStringLiteral("d=2 other=1"));
        await(std::move(read));
        QCOMPARE(published(), QStringLiteral("d=2 other=1"));
        QCOMPARE(storedJson()["c"]["unreadCount"], Json(0));
        QCOMPARE(storedJson()["d"]["unreadCount"], Json(2));
    }

    // A change whose save failed is still not on disk: a reload keeps it.
    void failedSaveIsReportedAndKept()
    {
        putStoredText("{\"c\":5}");
        start();
        m_store->failWrites = true;
        QCOMPARE(failureOf(unreadStore().markChatRead(NormalizedId(QStringLiteral("c")))), QStringLiteral("Bad state: Could not save unread counts."));
        QCOMPARE(failureOf(unreadStore().recordIncomingMessage(NormalizedId(QStringLiteral("d")), NormalizedId(QString()), NormalizedId(QStringLiteral("m")), NormalizedId(QStringLiteral("p")))),
                 QStringLiteral("Bad state: Could not save unread counts."));
        QCOMPARE(published(), QStringLiteral("d=1"));
        await(unreadStore().reloadFromDisk());
        QCOMPARE(published(), QStringLiteral("d=1"));
        m_store->failWrites = false;
        await(unreadStore().markChatUnread(NormalizedId(QStringLiteral("e"))));
        QCOMPARE(storedJson(), JsonCodec::decode(QByteArray("{\"c\":{\"unreadCount\":0,\"lastReadAt\":\"")
                                                 + Timestamp::now().toIso8601().toUtf8()
                                                 + "\"},\"d\":{\"unreadCount\":1,\"lastIncomingMessageId\":\"m\"},"
                                                   "\"e\":{\"unreadCount\":1}}"));
    }

    // A stored value that cannot be read is kept aside, byte for byte; the
    // store starts empty and its saves proceed.
    void damagedValueIsSetAside_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("integerPreference"); // a stored value of the wrong kind
        QTest::newRow("damaged text") << QStringLiteral("{\"c\":") << false;
        QTest::newRow("list") << QStringLiteral("[3]") << false;
        QTest::newRow("text") << QStringLiteral("\"c\"") << false;
        QTest::newRow("integer preference") << QString() << true;
    }
    void damagedValueIsSetAside()
    {
        QFETCH(QString, text);
        QFETCH(bool, integerPreference);
        const PreferenceValue stored = integerPreference ? PreferenceValue(qint64(3)) : PreferenceValue(text);
        const QString side = SetAside::sideKey(ChatUnreadStore::preferenceKey(), SetAside::bytesOf(stored));
        putStored(stored);
        start();
        QCOMPARE(published(), QString());
        QVERIFY(m_store->values[kPrefix + side] == stored);

        await(unreadStore().markChatUnread(NormalizedId(QStringLiteral("c"))));
        QCOMPARE(storedJson(), JsonCodec::decode(QByteArray("{\"c\":{\"unreadCount\":1}}")));

        // The same damage written again by another writer: a reload keeps
        // memory, and the next save writes it.
        putStored(stored);
        await(unreadStore().reloadFromDisk());
        QCOMPARE(published(), QStringLiteral("c=1"));
        await(unreadStore().markChatUnread(NormalizedId(QStringLiteral("d"))));
        QCOMPARE(storedJson(), JsonCodec::decode(QByteArray("{\"c\":{\"unreadCount\":1},\"d\":{\"unreadCount\":1}}")));
        QVERIFY(m_store->values[kPrefix + side] == stored);
        restart();
        QCOMPARE(published(), QStringLiteral("c=1 d=1"));
    }

    // The empty list is an empty state: nothing is set aside and nothing is
    // written until a change.
    void emptyListIsAnEmptyState()
    {
        putStoredText("[]");
        restart();
        QCOMPARE(published(), QString());
        QCOMPARE(m_store->changes(), 0);
        QVERIFY(!SetAside::hasPreferenceCopies(TestSupport::context().preferences(), ChatUnreadStore::preferenceKey()));
        await(unreadStore().removeChatState(NormalizedId(QStringLiteral("c"))));
        QCOMPARE(storedJson(), Json::object());
    }

    // A load that fails leaves nothing that a save could write over the
    // stored value.
    void failedLoadRefusesSaves()
    {
        putStored(QStringLiteral("{damaged"));
        await(TestSupport::context().preferences().reload());
        m_store->failWrites = true; // the damaged value cannot be set aside
        QCOMPARE(failureOf(unreadStore().init()), QStringLiteral("Bad state: A damaged stored value could not be set aside."));
        m_store->failWrites = false;
        QCOMPARE(failureOf(unreadStore().markChatUnread(NormalizedId(QStringLiteral("c")))),
                 QStringLiteral("Bad state: Refusing to save unread counts before the stored value was read."));
        QVERIFY(storedValue() == PreferenceValue(QStringLiteral("{damaged")));
        await(unreadStore().init());
        await(unreadStore().markChatUnread(NormalizedId(QStringLiteral("c"))));
        QCOMPARE(storedJson(), JsonCodec::decode(QByteArray("{\"c\":{\"unreadCount\":1}}")));
    }
};

QTEST_GUILESS_MAIN(TstUnreadStore)
#include "tst_unread_store.moc"
