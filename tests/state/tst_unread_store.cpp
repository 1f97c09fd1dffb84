#include "core/errors.h"
#include "core/json/json_codec.h"
#include "core/timestamp.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "state/chat_unread_store.h"
#include "support/fake_clock.h"
#include "state/store/set_aside.h"
#include "support/gated_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QtTest>
#include <functional>
#include <utility>

using TestSupport::await;
using TestSupport::failureOf;

namespace {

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
    return countsText(ChatUnreadStore::unreadNotifier().value());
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
        await(Preferences::instance().reload());
        await(ChatUnreadStore::init());
    }
    // Starts a fresh process over what is stored now.
    void restart()
    {
        Preferences::install(m_store);
        ChatUnreadStore::resetForTests();
        start();
    }

private slots:
    void init()
    {
        m_clock = std::make_unique<FakeClock>();
        m_store = std::make_shared<GatedPreferencesStore>();
        Preferences::install(m_store);
        await(Preferences::instance().reload());
        TestSupport::resetContext();
        await(identityStore().init());
        m_store->writes = 0;
        Preferences::install(m_store); // the start-up of this process reads the file afresh
        ChatUnreadStore::resetForTests();
    }
    void cleanup()
    {
        TestSupport::drainEvents();
        TestSupport::resetContext();
        Preferences::uninstallForTests();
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
        QCOMPARE(ChatUnreadStore::totalUnread(), total);
        for (const QString &chat : ChatUnreadStore::unreadNotifier().value().keys())
            QCOMPARE(ChatUnreadStore::unreadForChat(QLatin1Char(' ') + chat + QLatin1Char(' ')),
                     ChatUnreadStore::unreadNotifier().value().value(chat));
        QCOMPARE(ChatUnreadStore::unreadForChat(QStringLiteral("  ")), qint64(0));
    }

    void readsPositionsAndRoundTrips()
    {
        putStoredText("{\"a\":{\"unreadCount\":1,\"lastIncomingMessageId\":\" m1 \",\"lastIncomingEnvelopeId\":17,"
                      "\"lastReadMessageId\":42,\"lastReadAt\":\"2026-03-01T10:00:00.000Z\",\"extra\":1},"
                      "\"b\":{\"unreadCount\":0,\"lastReadMessageId\":\"  \",\"lastReadAt\":\"yesterday\"}}");
        start();
        QCOMPARE(ChatUnreadStore::lastReadMessageIdForChat(QStringLiteral("a")), std::optional<QString>(QStringLiteral("42")));
        QCOMPARE(ChatUnreadStore::lastReadMessageIdForChat(QStringLiteral("b")), std::nullopt);
        QVERIFY(ChatUnreadStore::hasRecordedIncomingMessage(QStringLiteral("a"), QString(), QStringLiteral("m1")));
        QVERIFY(ChatUnreadStore::hasRecordedIncomingMessage(QStringLiteral("a"), QStringLiteral("17"), QStringLiteral("m0")));

        // Any change writes every chat in its canonical form, in order.
        await(ChatUnreadStore::markChatUnread(QStringLiteral("b")));
        QCOMPARE(storedJson(), JsonCodec::decode(QByteArray(
                                   "{\"a\":{\"unreadCount\":1,\"lastIncomingMessageId\":\"m1\",\"lastIncomingEnvelopeId\":\"17\","
                                   "\"lastReadMessageId\":\"42\",\"lastReadAt\":\"2026-03-01T10:00:00.000Z\"},"
                                   "\"b\":{\"unreadCount\":1}}")));
        restart();
        QCOMPARE(published(), QStringLiteral("a=1 b=1"));
        QCOMPARE(ChatUnreadStore::lastReadMessageIdForChat(QStringLiteral("a")), std::optional<QString>(QStringLiteral("42")));
    }

    void countsIncomingMessages()
    {
        start();
        const auto record = [](const char *chat, const char *envelope, const char *message, const QString &sender) {
            return await(ChatUnreadStore::recordIncomingMessage(QString::fromLatin1(chat), QString::fromLatin1(envelope),
                                                                QString::fromLatin1(message), sender));
        };
        const QString peer = QStringLiteral("peer");
        QVERIFY(!ChatUnreadStore::hasRecordedIncomingMessage(QStringLiteral("c"), QStringLiteral("e1"), QStringLiteral("m1")));
        QVERIFY(record("c", "e1", "m1", peer));
        // The same message again, by message id or by envelope id, counts once.
        QVERIFY(!record(" c ", "e9", " m1 ", peer));
        QVERIFY(!record("c", "e1", "m9", peer));
        QVERIFY(ChatUnreadStore::hasRecordedIncomingMessage(QStringLiteral("c"), QStringLiteral("e1"), QString()));
        QVERIFY(record("c", "", "m2", peer));
        QCOMPARE(ChatUnreadStore::unreadForChat(QStringLiteral("c")), qint64(2));
        // The envelope id of the earlier message is still the last one seen.
        QVERIFY(ChatUnreadStore::hasRecordedIncomingMessage(QStringLiteral("c"), QStringLiteral("e1"), QString()));

        // Own messages and blank ids never count.
        QVERIFY(!record("c", "e3", "m3", QStringLiteral("local")));
        QVERIFY(!record("c", "e4", "m4", QLatin1Char(' ') + identityStore().publicId() + QLatin1Char(' ')));
        QVERIFY(!record("", "e5", "m5", peer));
        QVERIFY(!record("c", "e6", "m6", QStringLiteral("  ")));
        QCOMPARE(ChatUnreadStore::unreadForChat(QStringLiteral("c")), qint64(2));

        // An open chat reads the message at once.
        ChatUnreadStore::trackChatOpen(QStringLiteral("c"));
        ChatUnreadStore::trackChatOpen(QStringLiteral(" c"));
        QVERIFY(!record("c", "e7", "m7", peer));
        QCOMPARE(ChatUnreadStore::unreadForChat(QStringLiteral("c")), qint64(0));
        QCOMPARE(ChatUnreadStore::lastReadMessageIdForChat(QStringLiteral("c")), std::optional<QString>(QStringLiteral("m7")));
        QVERIFY(!ChatUnreadStore::unreadNotifier().value().contains(QStringLiteral("c")));
        QCOMPARE(storedJson()["c"]["lastReadAt"], JsonCodec::str(Timestamp::now().toIso8601()));
        // Opened twice, closed once: closed.
        ChatUnreadStore::noteChatClosed(QStringLiteral("c "));
        QVERIFY(!ChatUnreadStore::isChatOpen(QStringLiteral("c")));
        QVERIFY(record("c", "e8", "m8", peer));
        QCOMPARE(ChatUnreadStore::unreadForChat(QStringLiteral("c")), qint64(1));
    }

    void marksReadAndUnread()
    {
        putStoredText("{\"a\":{\"unreadCount\":5,\"lastReadMessageId\":\"r1\"},\"b\":0}");
        start();
        await(ChatUnreadStore::markChatUnread(QStringLiteral("a")));
        await(ChatUnreadStore::markChatUnread(QStringLiteral("b")));
        QCOMPARE(published(), QStringLiteral("a=5 b=1"));

        m_clock->advance(60000);
        await(ChatUnreadStore::markChatRead(QStringLiteral("a")));
        QCOMPARE(published(), QStringLiteral("b=1"));
        QCOMPARE(ChatUnreadStore::lastReadMessageIdForChat(QStringLiteral("a")), std::optional<QString>(QStringLiteral("r1")));
        QCOMPARE(storedJson()["a"]["lastReadAt"], JsonCodec::str(Timestamp::now().toIso8601()));
        await(ChatUnreadStore::markChatReadThrough(QStringLiteral("b"), QStringLiteral(" r2 ")));
        await(ChatUnreadStore::markChatReadThrough(QStringLiteral("new"), QStringLiteral("  ")));
        QCOMPARE(ChatUnreadStore::lastReadMessageIdForChat(QStringLiteral("b")), std::optional<QString>(QStringLiteral("r2")));
        QCOMPARE(ChatUnreadStore::totalUnread(), qint64(0));
        QVERIFY(ChatUnreadStore::unreadNotifier().value().isEmpty());
        QCOMPARE(storedJson()["new"], JsonCodec::decode(QByteArray("{\"unreadCount\":0,\"lastReadAt\":\"")
                                                        + Timestamp::now().toIso8601().toUtf8() + "\"}"));

        ChatUnreadStore::trackChatOpen(QStringLiteral("b"));
        await(ChatUnreadStore::markChatUnread(QStringLiteral("b")));
        await(ChatUnreadStore::removeChatState(QStringLiteral("b")));
        QVERIFY(!ChatUnreadStore::isChatOpen(QStringLiteral("b")));
        QCOMPARE(published(), QString());
        QVERIFY(!storedJson().contains("b"));
    }

    void totalFollowsEveryChange()
    {
        start();
        QList<qint64> totals;
        const int listener = ChatUnreadStore::unreadNotifier().addListener([&] { totals << ChatUnreadStore::totalUnread(); });
        await(ChatUnreadStore::recordIncomingMessage(QStringLiteral("a"), QString(), QStringLiteral("1"), QStringLiteral("p")));
        await(ChatUnreadStore::recordIncomingMessage(QStringLiteral("b"), QString(), QStringLiteral("2"), QStringLiteral("p")));
        await(ChatUnreadStore::recordIncomingMessage(QStringLiteral("b"), QString(), QStringLiteral("3"), QStringLiteral("p")));
        await(ChatUnreadStore::markChatUnread(QStringLiteral("b"))); // already unread: nothing to publish
        await(ChatUnreadStore::markChatRead(QStringLiteral("b")));
        await(ChatUnreadStore::reloadFromDisk()); // nothing changed on disk: nothing to publish
        ChatUnreadStore::unreadNotifier().removeListener(listener);
        QCOMPARE(totals, (QList<qint64>{1, 2, 3, 1}));
    }

    void reloadMergesDiskWithMemory()
    {
        putStoredText("{\"a\":{\"unreadCount\":2,\"lastReadMessageId\":\"r1\"},\"b\":1}");
        start();
        m_store->failWrites = true; // the read stays in memory only
        QVERIFY(!failureOf(ChatUnreadStore::markChatReadThrough(QStringLiteral("a"), QStringLiteral("r2"))).isEmpty());
        m_store->failWrites = false;
        // Another writer (the background catch-up) counts a message in "a",
        // drops "b" and adds "c".
        putStoredText("{\"a\":{\"unreadCount\":3,\"lastReadMessageId\":\"r1\",\"lastIncomingMessageId\":\"m3\"},"
                      "\"c\":4}");
        await(ChatUnreadStore::reloadFromDisk());
        QCOMPARE(published(), QStringLiteral("c=4"));
        QCOMPARE(ChatUnreadStore::lastReadMessageIdForChat(QStringLiteral("a")), std::optional<QString>(QStringLiteral("r2")));
        QVERIFY(ChatUnreadStore::hasRecordedIncomingMessage(QStringLiteral("a"), QString(), QStringLiteral("m3")));
        QVERIFY(!ChatUnreadStore::hasRecordedIncomingMessage(QStringLiteral("b"), QString(), QStringLiteral("x")));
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
        auto busy = ChatUnreadStore::markChatUnread(QStringLiteral("other"));
        auto reload = ChatUnreadStore::reloadFromDisk();
        auto read = ChatUnreadStore::markChatRead(QStringLiteral("c"));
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
        QCOMPARE(failureOf(ChatUnreadStore::markChatRead(QStringLiteral("c"))), QStringLiteral("Bad state: Could not save unread counts."));
        QCOMPARE(failureOf(ChatUnreadStore::recordIncomingMessage(QStringLiteral("d"), QString(), QStringLiteral("m"), QStringLiteral("p"))),
                 QStringLiteral("Bad state: Could not save unread counts."));
        QCOMPARE(published(), QStringLiteral("d=1"));
        await(ChatUnreadStore::reloadFromDisk());
        QCOMPARE(published(), QStringLiteral("d=1"));
        m_store->failWrites = false;
        await(ChatUnreadStore::markChatUnread(QStringLiteral("e")));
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

        await(ChatUnreadStore::markChatUnread(QStringLiteral("c")));
        QCOMPARE(storedJson(), JsonCodec::decode(QByteArray("{\"c\":{\"unreadCount\":1}}")));

        // The same damage written again by another writer: a reload keeps
        // memory, and the next save writes it.
        putStored(stored);
        await(ChatUnreadStore::reloadFromDisk());
        QCOMPARE(published(), QStringLiteral("c=1"));
        await(ChatUnreadStore::markChatUnread(QStringLiteral("d")));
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
        QVERIFY(!SetAside::hasPreferenceCopies(Preferences::instance(), ChatUnreadStore::preferenceKey()));
        await(ChatUnreadStore::removeChatState(QStringLiteral("c")));
        QCOMPARE(storedJson(), Json::object());
    }

    // A load that fails leaves nothing that a save could write over the
    // stored value.
    void failedLoadRefusesSaves()
    {
        putStored(QStringLiteral("{damaged"));
        await(Preferences::instance().reload());
        m_store->failWrites = true; // the damaged value cannot be set aside
        QCOMPARE(failureOf(ChatUnreadStore::init()), QStringLiteral("Bad state: A damaged stored value could not be set aside."));
        m_store->failWrites = false;
        QCOMPARE(failureOf(ChatUnreadStore::markChatUnread(QStringLiteral("c"))),
                 QStringLiteral("Bad state: Refusing to save unread counts before the stored value was read."));
        QVERIFY(storedValue() == PreferenceValue(QStringLiteral("{damaged")));
        await(ChatUnreadStore::init());
        await(ChatUnreadStore::markChatUnread(QStringLiteral("c")));
        QCOMPARE(storedJson(), JsonCodec::decode(QByteArray("{\"c\":{\"unreadCount\":1}}")));
    }
};

QTEST_GUILESS_MAIN(TstUnreadStore)
#include "tst_unread_store.moc"
