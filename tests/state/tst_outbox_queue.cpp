/*
 * Checks how the outbox queue reads, writes and protects its stored list of messages to send. Most
 * tests drive the queue through upsert, remove, removeChat and loadAll, and some change its sealed
 * preference directly, as another writer would. The preferences store and the secure store beneath
 * it are test doubles, set up anew for each test, that can refuse calls and count changes, so a
 * test can prove that nothing was written. Entry parsing and the hold rule are tested on
 * OutboxEntry alone, without storage.
 */
#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "core/security/local_data_protection.h"
#include "main/app_context.h"
#include "support/secure_store_fixture.h"
#include "core/store/set_aside.h"
#include "state/outbox_queue.h"
#include "support/gated_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

namespace {

// Looked up on each call, so no reference to the queue is held across the resetContext() calls
// between tests.
OutboxQueue &queue()
{
    return TestSupport::context().outboxQueue();
}

Json parse(const char *text)
{
    return JsonCodec::decode(QByteArray(text));
}

// Stores `text` as the queue's sealed preference.
void storeQueueText(const QString &text)
{
    // Writes past the queue, which therefore learns of the new text only by looking at storage. A
    // failing QVERIFY returns from this helper alone: the test is marked as failed, but its
    // remaining lines still run.
    AppContext &context = TestSupport::context();
    QVERIFY(await(context.localDataProtection().writePreference(context.preferences(), OutboxQueue::preferenceKey(), text)));
}

// Uses key(), whose ids are trimmed, so an entry made with " a" shows as "a". The order of the
// queue is kept, which lets tests check positions too.
QStringList keys(const QList<OutboxEntry> &entries)
{
    QStringList out;
    for (const OutboxEntry &entry : entries)
        out.append(entry.key().chatId + QStringLiteral("::") + entry.key().messageId);
    return out;
}

} // namespace

class TestOutboxQueue : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test and before each row of a data table, so no queue, key or
    // counter carries over. The preferences are reloaded once the new store is installed, so that
    // they hold its content.
    void init()
    {
        m_secure = std::make_unique<SecureStoreFixture>();
        m_file = std::make_shared<GatedPreferencesStore>();
        TestSupport::installPreferences(m_file);
        await(TestSupport::context().preferences().reload());
        TestSupport::resetContext();
    }
    void cleanup()
    {
        // The context goes first, while the preferences and the secure store it works with are
        // still in place. Qt Test also calls cleanup() after a failed test.
        TestSupport::resetContext();
        TestSupport::uninstallPreferences();
        m_secure.reset();
    }

    void readsElements_data()
    {
        QTest::addColumn<QByteArray>("element");
        QTest::addColumn<QByteArray>("expected"); // the entry written back, or empty for none

        // Ids are trimmed on reading, and retryCount is written even if the element had none.
        QTest::newRow("trimmed ids") << QByteArray(R"({"chatId":"  c  ","messageId":" m "})")
                                     << QByteArray(R"({"chatId":"c","messageId":"m","retryCount":0})");
        QTest::newRow("number ids") << QByteArray(R"({"chatId":12,"messageId":3})")
                                    << QByteArray(R"({"chatId":"12","messageId":"3","retryCount":0})");
        // An id must have text left after trimming; a blank or null one rejects the whole element.
        QTest::newRow("blank chat") << QByteArray(R"({"chatId":"  ","messageId":"m"})") << QByteArray();
        QTest::newRow("null message") << QByteArray(R"({"chatId":"c","messageId":null})") << QByteArray();
        QTest::newRow("not an object") << QByteArray(R"(["c","m"])") << QByteArray();
        // A sendAfter that is present but unreadable rejects the element instead of being dropped.
        // An entry without the field is not held back, so dropping it would turn a delayed message
        // into one that is due at once.
        QTest::newRow("sendAfter null") << QByteArray(R"({"chatId":"c","messageId":"m","sendAfter":null})") << QByteArray();
        QTest::newRow("sendAfter not a time") << QByteArray(R"({"chatId":"c","messageId":"m","sendAfter":"soon"})")
                                              << QByteArray();
        QTest::newRow("retry text") << QByteArray(R"({"chatId":"c","messageId":"m","retryCount":" 3 "})")
                                    << QByteArray(R"({"chatId":"c","messageId":"m","retryCount":3})");
        // Cut off, not rounded: 2.9 gives 2. Negative, boolean and unreadable counts all become 0
        // and do not cost the entry.
        QTest::newRow("retry real") << QByteArray(R"({"chatId":"c","messageId":"m","retryCount":2.9})")
                                    << QByteArray(R"({"chatId":"c","messageId":"m","retryCount":2})");
        QTest::newRow("retry negative") << QByteArray(R"({"chatId":"c","messageId":"m","retryCount":-4})")
                                        << QByteArray(R"({"chatId":"c","messageId":"m","retryCount":0})");
        QTest::newRow("retry boolean") << QByteArray(R"({"chatId":"c","messageId":"m","retryCount":true})")
                                       << QByteArray(R"({"chatId":"c","messageId":"m","retryCount":0})");
        QTest::newRow("retry bad text") << QByteArray(R"({"chatId":"c","messageId":"m","retryCount":"many"})")
                                        << QByteArray(R"({"chatId":"c","messageId":"m","retryCount":0})");
        // Only a real JSON true counts as cancelled. In any other case the field is left out of
        // the written form.
        QTest::newRow("cancelled as text") << QByteArray(R"({"chatId":"c","messageId":"m","cancelled":"true"})")
                                           << QByteArray(R"({"chatId":"c","messageId":"m","retryCount":0})");
        QTest::newRow("cancelled") << QByteArray(R"({"chatId":"c","messageId":"m","cancelled":true})")
                                   << QByteArray(R"({"chatId":"c","messageId":"m","retryCount":0,"cancelled":true})");
        // Both spellings of the time fields are read, but only the camel-case one is written, so
        // old names vanish with the next write.
        QTest::newRow("snake-case times")
            << QByteArray(R"({"chatId":"c","messageId":"m","last_retry_at":"2026-01-02T03:04:05.006Z","queued_at":"2026-01-02T03:00:00.000Z"})")
            << QByteArray(R"({"chatId":"c","messageId":"m","retryCount":0,"lastRetryAt":"2026-01-02T03:04:05.006Z","queuedAt":"2026-01-02T03:00:00.000Z"})");
        QTest::newRow("camel case wins")
            << QByteArray(R"({"chatId":"c","messageId":"m","lastRetryAt":"2026-01-02T03:04:05.000Z","last_retry_at":"2020-01-01T00:00:00.000Z"})")
            << QByteArray(R"({"chatId":"c","messageId":"m","retryCount":0,"lastRetryAt":"2026-01-02T03:04:05.000Z"})");
        // Unlike sendAfter, an unreadable lastRetryAt loses just the field and the entry stays.
        QTest::newRow("bad retry time dropped") << QByteArray(R"({"chatId":"c","messageId":"m","lastRetryAt":"later"})")
                                                << QByteArray(R"({"chatId":"c","messageId":"m","retryCount":0})");
        // 05:04:05 at +02:00 is 03:04:05 in UTC. The microseconds survive: they are written with
        // six digits here, while whole milliseconds get three.
        QTest::newRow("offset time to UTC")
            << QByteArray(R"({"chatId":"c","messageId":"m","sendAfter":"2026-01-02T05:04:05.000123+02:00"})")
            << QByteArray(R"({"chatId":"c","messageId":"m","retryCount":0,"sendAfter":"2026-01-02T03:04:05.000123Z"})");
        QTest::newRow("payload kept") << QByteArray(R"({"chatId":"c","messageId":"m","relayPayload":{"type":"receipt","n":1}})")
                                      << QByteArray(R"({"chatId":"c","messageId":"m","retryCount":0,"relayPayload":{"type":"receipt","n":1}})");
        // A payload is kept only if it is a JSON object; a list is dropped and the entry stays.
        QTest::newRow("payload not a map") << QByteArray(R"({"chatId":"c","messageId":"m","relayPayload":[1]})")
                                           << QByteArray(R"({"chatId":"c","messageId":"m","retryCount":0})");
    }
    void readsElements()
    {
        QFETCH(QByteArray, element);
        QFETCH(QByteArray, expected);
        const std::optional<OutboxEntry> entry = OutboxEntry::fromJson(JsonCodec::decode(element));
        QCOMPARE(entry.has_value(), !expected.isEmpty());
        if (entry) {
            // Compares the encoded bytes, so the order of the fields and the omission of unset
            // ones are checked as well.
            QCOMPARE(JsonCodec::encode(entry->toJson()), expected);
            // Reading the written form again must give an equal entry, or each load and save could
            // alter the queue a little further.
            QCOMPARE(OutboxEntry::fromJson(entry->toJson()), entry);
        }
    }

    void holdAndKey()
    {
        const Timestamp now = Timestamp::fromMillis(1700000000000, true);
        OutboxEntry entry{QStringLiteral(" c "), QStringLiteral("m ")};
        QCOMPARE(entry.key(), (MessageKey{QStringLiteral("c"), QStringLiteral("m")}));
        QVERIFY(!entry.isHeldAt(now));
        entry.sendAfter = now.addMillis(5000);
        QVERIFY(entry.isHeldAt(now));
        // The hold ends at sendAfter itself: with now + 5000 ms set, the entry is held at now and
        // no longer held at exactly now + 5000 ms.
        QVERIFY(!entry.isHeldAt(now.addMillis(5000)));
        QVERIFY(!entry.copyWith(std::nullopt, std::nullopt, true).isHeldAt(now));
        OutboxEntry relay = entry;
        relay.relayPayload = parse(R"({"type":"receipt"})");
        // An entry with a relay payload is never held by sendAfter, even when that time is still
        // ahead.
        QVERIFY(!relay.isHeldAt(now));
        const OutboxEntry failed = entry.copyWith(2, now);
        QCOMPARE(failed.retryCount, 2);
        QCOMPARE(failed.lastRetryAt, now);
        // copyWith() replaces what it is given and keeps the rest, so noting a failed try does not
        // lose the planned send time.
        QCOMPARE(failed.sendAfter, entry.sendAfter);
    }

    // A stored value that cannot be read as a queue is kept aside verbatim,
    // once, and the queue carries on empty; blank text is an empty queue.
    void damagedQueueIsSetAside_data()
    {
        // How the text reaches storage: "sealed" under the queue's own key, "raw" exactly as
        // written, "marked" as plain text after the queue has already saved sealed data, "other"
        // sealed for a different preference, and "integer" as a number instead of a string.
        QTest::addColumn<QString>("form");
        QTest::addColumn<QString>("text");
        QTest::newRow("blank") << "sealed" << QStringLiteral("   ");
        QTest::newRow("sealed, not json") << "sealed" << QStringLiteral("[{");
        QTest::newRow("sealed object") << "sealed" << QStringLiteral(R"({"chatId":"c","messageId":"m"})");
        QTest::newRow("garbage envelope") << "raw" << QStringLiteral("oskel-sealed:1:AAAA");
        QTest::newRow("plain, not json") << "raw" << QStringLiteral("[{\"chatId\"");
        QTest::newRow("plain object") << "raw" << QStringLiteral(R"({"chatId":"c","messageId":"m"})");
        // This text is a well-formed queue. It is refused only because a sealed queue was saved
        // before it, after which plain text is no longer accepted.
        QTest::newRow("plaintext after sealing") << "marked" << QStringLiteral(R"([{"chatId":"c","messageId":"m"}])");
        // Sealing is bound to the preference key: text sealed for one preference cannot be opened
        // under another, even on the same device with the same stores.
        QTest::newRow("sealed under another key") << "other" << QStringLiteral(R"([{"chatId":"c","messageId":"m"}])");
        QTest::newRow("a number, not text") << "integer" << QStringLiteral("42");
    }
    void damagedQueueIsSetAside()
    {
        QFETCH(QString, form);
        QFETCH(QString, text);
        AppContext &context = TestSupport::context();
        Preferences &prefs = context.preferences();
        const QString key = OutboxQueue::preferenceKey();
        PreferenceValue value = text;
        if (form == QLatin1String("sealed")) {
            storeQueueText(text);
            // Sealing changes the text, so the stored form is read back; it is this form that must
            // later turn up aside, byte for byte.
            value = *prefs.get(key);
        } else if (form == QLatin1String("marked")) {
            await(queue().upsert(OutboxEntry{QStringLiteral("a"), QStringLiteral("1")}));
        } else if (form == QLatin1String("other")) {
            value = await(context.localDataProtection().encodePreference(QStringLiteral("am_messages_v1"), text));
        } else if (form == QLatin1String("integer")) {
            value = text.toLongLong();
        }
        QVERIFY(await(prefs.set(key, value)));
        // The side key is derived from the preference key and the value's bytes, so the same
        // damage leads to the same side key. That is why a second round below adds no second copy.
        const QString side = SetAside::sideKey(key, SetAside::bytesOf(value));
        const bool blank = text.trimmed().isEmpty();

        QVERIFY(await(queue().loadAll()).isEmpty());
        QCOMPARE(prefs.get(side) == std::optional<PreferenceValue>(value), !blank);
        // A damaged value is moved, not copied: its own key is gone after the load. Blank text is
        // no damage, so it stays where it is and nothing is put aside.
        QCOMPARE(prefs.containsKey(key), blank);

        await(queue().upsert(OutboxEntry{QStringLiteral("b"), QStringLiteral("2")}));
        QCOMPARE(keys(await(queue().loadAll())), QStringList{"b::2"});
        // The same damage again is kept once.
        QVERIFY(await(prefs.set(key, value)));
        QVERIFY(await(queue().loadAll()).isEmpty());
        QCOMPARE(prefs.keys().filter(QStringLiteral(".set_aside.")).size(), blank ? 0 : 1);
    }

    // The list last read or written answers while storage holds the text it
    // came from; any other text there (another writer, a restored file) is
    // read again.
    void loadsFromMemoryWhileStorageHoldsItsText()
    {
        await(queue().upsert(OutboxEntry{QStringLiteral("a"), QStringLiteral("1")}));
        // Taken after the first write, so the checks below count only reads made from here on.
        const quint64 reads = queue().storageReads();
        for (int i = 0; i < 3; ++i)
            QCOMPARE(keys(await(queue().loadAll())), QStringList{"a::1"});
        await(queue().upsert(OutboxEntry{QStringLiteral("b"), QStringLiteral("2")}));
        await(queue().remove(QStringLiteral("a"), QStringLiteral("1")));
        QCOMPARE(keys(await(queue().loadAll())), QStringList{"b::2"});
        // Neither repeated loads nor the queue's own writes lead to another read, since a write
        // also renews the list in memory.
        QCOMPARE(queue().storageReads(), reads);

        storeQueueText(QStringLiteral(R"([{"chatId":"c","messageId":"3"}])"));
        QCOMPARE(keys(await(queue().loadAll())), QStringList{"c::3"});
        QCOMPARE(queue().storageReads(), reads + 1);
        QVERIFY(await(TestSupport::context().preferences().remove(OutboxQueue::preferenceKey())));
        QVERIFY(await(queue().loadAll()).isEmpty());
        // A missing preference also differs from the remembered text, so it costs one more read
        // and gives an empty queue instead of the old entries.
        QCOMPARE(queue().storageReads(), reads + 2);
    }

    // A queue whose key or secure store does not answer is not damaged: the
    // load and every write fail, and nothing is written or set aside.
    void unansweringSecureStoreFailsAndWritesNothing()
    {
        await(queue().upsert(OutboxEntry{QStringLiteral("a"), QStringLiteral("1")}));
        // Baseline for the check that the failing calls below change no preference, be it the
        // queue itself or a copy set aside.
        const int writes = m_file->changes();
        auto hooked = installHooked(*m_secure);
        hooked->onRead = [](const QString &, std::optional<QString> &) {
            throw StateError(QStringLiteral("The secure store does not answer."));
        };
        QCOMPARE(TestSupport::failureOf(queue().loadAll()), QStringLiteral("Bad state: The secure store does not answer."));
        QCOMPARE(TestSupport::failureOf(queue().upsert(OutboxEntry{QStringLiteral("b"), QStringLiteral("2")})),
                 QStringLiteral("Bad state: The secure store does not answer."));
        QCOMPARE(m_file->changes(), writes);
        // The secure store must not be written either. A new key stored while the old one merely
        // fails to answer would make the existing queue unreadable for good.
        QVERIFY(hooked->writes.isEmpty());

        hooked->onRead = nullptr;
        // Once the store answers again the old entry is still there, and "b" is missing because
        // its write failed as a whole.
        QCOMPARE(keys(await(queue().loadAll())), QStringList{"a::1"});
    }

    // A bad element is skipped; the next write stores the list as it was read.
    void badElementsAreDroppedByTheNextWrite()
    {
        // Of the four elements, 7 is not an object and b has a null sendAfter, so only a and c are
        // readable.
        storeQueueText(QStringLiteral(R"([{"chatId":"a","messageId":"1"},7,{"chatId":"b","messageId":"2","sendAfter":null},{"chatId":"c","messageId":"3"}])"));
        QCOMPARE(keys(await(queue().loadAll())), (QStringList{"a::1", "c::3"}));
        await(queue().upsert(OutboxEntry{QStringLiteral("d"), QStringLiteral("4")}));
        AppContext &context = TestSupport::context();
        const std::optional<QString> stored = await(context.localDataProtection().readPreference(context.preferences(), OutboxQueue::preferenceKey()));
        // Exact text after unsealing: the two bad elements are gone, a and c keep their order, and
        // d follows at the end.
        QCOMPARE(*stored, QStringLiteral(R"([{"chatId":"a","messageId":"1","retryCount":0},{"chatId":"c","messageId":"3","retryCount":0},{"chatId":"d","messageId":"4","retryCount":0}])"));
        // Sealed at rest.
        QVERIFY(!context.preferences().getString(OutboxQueue::preferenceKey()).value_or(QString()).contains(QStringLiteral("chatId")));
    }

    void writes()
    {
        await(queue().upsert(OutboxEntry{QStringLiteral("a"), QStringLiteral("1")}));
        await(queue().upsert(OutboxEntry{QStringLiteral("b"), QStringLiteral("2")}));
        // With trimmed ids this is the same key as the first entry, so the upsert replaces it. The
        // new version goes to the end, which is why the order becomes b::2, a::1.
        OutboxEntry again{QStringLiteral(" a"), QStringLiteral("1 ")};
        again.retryCount = 3;
        await(queue().upsert(again));
        const QList<OutboxEntry> entries = await(queue().loadAll());
        QCOMPARE(keys(entries), (QStringList{"b::2", "a::1"}));
        QCOMPARE(entries.last().retryCount, 3);

        const int before = m_file->writesOf(OutboxQueue::preferenceKey());
        await(queue().remove(QStringLiteral("a"), QStringLiteral("9")));
        await(queue().removeChat(QStringLiteral("zz")));
        await(queue().removeChat(QStringLiteral("  ")));
        // Removing an unknown message, an unknown chat or a blank chat id changes nothing, and so
        // must not cause a save.
        QCOMPARE(m_file->writesOf(OutboxQueue::preferenceKey()), before);

        await(queue().upsert(OutboxEntry{QStringLiteral("b "), QStringLiteral("3")}));
        await(queue().remove(QStringLiteral(" a "), QStringLiteral(" 1")));
        QCOMPARE(keys(await(queue().loadAll())), (QStringList{"b::2", "b::3"}));
        await(queue().removeChat(QStringLiteral(" b")));
        QVERIFY(await(queue().loadAll()).isEmpty());
    }

    // Writes started together run one after another: each reads what the one before it wrote.
    void writesStartedTogetherAllLand()
    {
        std::vector<QCoro::Task<void>> tasks;
        for (int i = 0; i < 5; ++i)
            tasks.push_back(queue().upsert(OutboxEntry{QStringLiteral("c"), QString::number(i)}));
        // All six calls are made before any is awaited, since a QCoro task starts running when it
        // is called. The removal finds c::2 only if it waits for that upsert; if the calls
        // overlapped, they would overwrite each other's lists.
        tasks.push_back(queue().remove(QStringLiteral("c"), QStringLiteral("2")));
        // Taken by reference and moved, because a QCoro task cannot be copied.
        for (QCoro::Task<void> &task : tasks)
            await(std::move(task));
        QCOMPARE(keys(await(queue().loadAll())), (QStringList{"c::0", "c::1", "c::3", "c::4"}));
    }

    // A refused save fails that write only; the stored queue stays and the chain goes on.
    void failedSaveKeepsTheQueue()
    {
        await(queue().upsert(OutboxEntry{QStringLiteral("a"), QStringLiteral("1")}));
        m_file->failWrites = true;
        QCOMPARE(TestSupport::failureOf(queue().upsert(OutboxEntry{QStringLiteral("b"), QStringLiteral("2")})),
                 QStringLiteral("Bad state: Could not save the message queue."));
        m_file->failWrites = false;
        await(queue().upsert(OutboxEntry{QStringLiteral("c"), QStringLiteral("3")}));
        // "b" must not come back with the later write, which shows that the refused list was not
        // kept in memory as if it had been saved.
        QCOMPARE(keys(await(queue().loadAll())), (QStringList{"a::1", "c::3"}));
    }

private:
    // Held by pointer so that init() and cleanup() decide exactly when the fixture is built and
    // destroyed.
    std::unique_ptr<SecureStoreFixture> m_secure;
    // Shared with the installed preferences, so a test can switch failWrites or read the write
    // counts of the very store the queue saves to.
    std::shared_ptr<GatedPreferencesStore> m_file;
};

// No GUI is needed, only the event loop of a QCoreApplication for the awaited coroutines.
QTEST_GUILESS_MAIN(TestOutboxQueue)
#include "tst_outbox_queue.moc"
