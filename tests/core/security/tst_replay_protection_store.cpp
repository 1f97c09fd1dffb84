/*
 * Checks the replay guard, which remembers envelopes and messages for each scope in one sealed
 * preference record and tells whether they were seen before. The tests call it through hasSeen()
 * and remember(), then look at or replace the record underneath through store(), stored() and
 * storedEntries(). They cover the record's form, the sealing of older plaintext, ageing and the
 * size limit, damaged records, the copy held in memory, and writes that fail or lose a race. The
 * secure store, clock and preferences are installed anew around each test, and the guard's cache
 * is cleared, because these are shared through the application context.
 */
#include "core/errors.h"
#include "core/json/json_codec.h"
#include "core/preferences/preferences.h"
#include "core/security/integrity_protected_json_store.h"
#include "core/security/replay_protection_store.h"
#include "core/store/set_aside.h"
#include "main/app_context.h"
#include "support/secure_store_fixture.h"
#include "support/fake_clock.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

namespace {

IntegrityProtectedJsonStore &integrityStore()
{
    return TestSupport::context().integrityProtectedJsonStore();
}

// The time the fake clock shows at the start of each test, in milliseconds. Entry times are
// written relative to it.
constexpr qint64 kNow = Q_INT64_C(1700000000000);
// 24 * 60 * 60 * 1000 milliseconds.
constexpr qint64 kDay = Q_INT64_C(86400000);

QString key()
{
    return ReplayProtectionStore::preferenceKey();
}

ReplayProtectionStore &replayStore()
{
    return TestSupport::context().replayProtectionStore();
}

// Keeps an absent identifier apart from a present but blank one. The data rows pass empty strings,
// so they exercise the blank case, while calls that leave the argument out exercise the absent
// one.
std::optional<NormalizedId> idOf(const std::optional<QString> &text)
{
    return text ? std::optional<NormalizedId>(NormalizedId(*text)) : std::nullopt;
}

bool hasSeen(const QString &scope, const QString &envelope, std::optional<QString> message = std::nullopt,
             std::optional<QString> sender = std::nullopt)
{
    return await(replayStore().hasSeen(NormalizedId(scope), NormalizedId(envelope), idOf(message), idOf(sender)));
}

// Waits until the write has finished or failed, so the record can be inspected directly
// afterwards. Errors from the guard come out of this call.
void remember(const QString &scope, const QString &envelope, std::optional<QString> message = std::nullopt,
              std::optional<QString> sender = std::nullopt)
{
    await(replayStore().remember(NormalizedId(scope), NormalizedId(envelope), idOf(message), idOf(sender)));
}

// Replaces the record without telling the guard, as another writer would. A failed QVERIFY returns
// from this helper only, so the calling test would carry on with its failure recorded.
void store(const QString &text)
{
    QVERIFY(await(TestSupport::context().preferences().setString(key(), text)));
}

// The reload comes first so that the text is what the preferences store holds now.
std::optional<QString> stored()
{
    await(TestSupport::context().preferences().reload());
    return TestSupport::context().preferences().getString(key());
}

// The entries of the stored sealed record.
Json storedEntries()
{
    // Opens the record with the same name it was sealed under. If there is nothing to open, the
    // result is a null value, which is not an object and so matches no expected entries.
    const std::optional<Json> map = await(integrityStore().openSealed(stored(), key()));
    if (!map)
        return Json();
    return (*map)["entries"];
}

// Equal members, in any order.
bool sameEntries(const Json &a, const Json &b)
{
    // Because the sizes are equal, finding every member of a in b is enough; b cannot then hold an
    // extra one.
    if (!a.is_object() || !b.is_object() || a.size() != b.size())
        return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
        // The membership test must come first: indexing a const object with a key it lacks is
        // undefined.
        if (!b.contains(it.key()) || b[it.key()] != it.value())
            return false;
    }
    return true;
}

// Puts the type in front of the message, so a test fails if the right text arrives in the wrong
// kind of error. Exceptions outside OskelError are not caught.
QString failure(const std::function<void()> &run)
{
    try {
        run();
    } catch (const OskelError &e) {
        return e.typeName() + QStringLiteral(": ") + e.message();
    }
    return QStringLiteral("no failure");
}

// Builds the older record form: a bare object from entry key to time in milliseconds, with no
// version and no seal.
QString legacyObject(const std::vector<std::pair<QString, qint64>> &entries)
{
    Json object = Json::object();
    for (const auto &[k, t] : entries)
        object[k.toStdString()] = t;
    return JsonCodec::encodeToString(object);
}

// Two writers outside the guard keep replacing the record with equivalent
// texts, so every compare-and-set finds it changed.
class ChurningPreferencesStore : public MemoryPreferencesStore
{
public:
    // Lets the test work out how many attempts were made.
    int reads = 0;
    QCoro::Task<std::map<QString, PreferenceValue>> getAll() override
    {
        // The first read yields "{}", the second "{ }", the third "{}" again. Both are an empty
        // record, so nothing counts as damage, yet the text differs from one read to the next.
        ++reads;
        values[Preferences::keyPrefix() + ReplayProtectionStore::preferenceKey()] =
            (reads % 2) ? QStringLiteral("{}") : QStringLiteral("{ }");
        std::map<QString, PreferenceValue> copy = values;
        co_return copy;
    }
};

// Saves every value changed.
class AlteringPreferencesStore : public MemoryPreferencesStore
{
public:
    // Reports success although something else was stored, so the caller can find out only by
    // reading the value back.
    QCoro::Task<bool> setValue(QString name, PreferenceValue value) override
    {
        Q_UNUSED(value);
        values[name] = QStringLiteral("{}");
        co_return true;
    }
};

// Hands every text back as its UTF-8 bytes, as the preferences file does
// with the texts it has read or written.
class Utf8PreferencesStore : public MemoryPreferencesStore
{
public:
    // Only texts change their form; other kinds of value go through the ordinary conversion. A
    // guard that compared the stored form with its own text by type would find a difference each
    // time.
    QCoro::Task<std::map<QString, StoredPreferenceValue>> getAllStored() override
    {
        std::map<QString, StoredPreferenceValue> out;
        for (const auto &[name, value] : values) {
            if (const auto *text = std::get_if<QString>(&value))
                out.insert_or_assign(name, StoredPreferenceValue(Utf8Text{text->toUtf8()}));
            else
                out.insert_or_assign(name, PreferenceValues::toStored(value));
        }
        co_return out;
    }
};

} // namespace

// Qt Test calls init() before and cleanup() after each test function, and again for each data row,
// so rows do not see each other's records.
class TstReplayProtectionStore : public QObject
{
    Q_OBJECT

    std::unique_ptr<SecureStoreFixture> m_secure;
    std::unique_ptr<FakeClock> m_clock;
    // Tests that need a store with special behaviour put it here and install it in place of the
    // one from init().
    std::shared_ptr<MemoryPreferencesStore> m_prefs;

private slots:
    // The cache is cleared last, once the new stores are in place; otherwise entries remembered by
    // an earlier test could answer.
    void init()
    {
        m_secure = std::make_unique<SecureStoreFixture>();
        m_clock = std::make_unique<FakeClock>(Timestamp::fromMillis(kNow, true));
        m_prefs = MemoryPreferencesStore::install();
        await(replayStore().clearRuntimeCache());
    }
    // Undoes init() in reverse order, so the secure store fixture is the last to go.
    void cleanup()
    {
        TestSupport::uninstallPreferences();
        m_clock.reset();
        m_secure.reset();
    }

    void blankIdentifiersTouchNothing_data()
    {
        QTest::addColumn<QString>("scope");
        QTest::addColumn<QString>("envelope");
        QTest::newRow("blank scope") << " \t" << "e1";
        QTest::newRow("empty envelope") << "chat" << "";
        QTest::newRow("both blank") << " " << " ";
    }
    void blankIdentifiersTouchNothing()
    {
        QFETCH(QString, scope);
        QFETCH(QString, envelope);
        // A store that is not even readable is not consulted.
        store(QStringLiteral("not json"));
        // Had the record been opened, this text would have been set aside and replaced by a fresh
        // one, as unreadableRecordsAreSetAside shows. The unchanged text below proves that neither
        // call got that far.
        QVERIFY(!hasSeen(scope, envelope, QStringLiteral("m"), QStringLiteral("s")));
        remember(scope, envelope, QStringLiteral("m"), QStringLiteral("s"));
        QCOMPARE(stored(), QStringLiteral("not json"));
    }

    void remembersEnvelopesAndMessages_data()
    {
        QTest::addColumn<QString>("scope");
        QTest::addColumn<QString>("envelope");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("sender");
        QTest::addColumn<bool>("seen");
        QTest::newRow("same envelope") << "chat:a" << "e1" << "" << "" << true;
        QTest::newRow("same envelope, trimmed") << " chat:a " << "\te1 " << "" << "" << true;
        // A message is recognised in a new envelope when scope, sender and message id all match.
        // The rows below vary one of these at a time; without a sender the message id alone does
        // not count.
        QTest::newRow("message in a new envelope") << "chat:a" << "e2" << "m1" << "s1" << true;
        QTest::newRow("message trimmed") << "chat:a" << "e2" << " m1" << "s1 " << true;
        QTest::newRow("new envelope, no message") << "chat:a" << "e2" << "" << "" << false;
        QTest::newRow("message without sender") << "chat:a" << "e2" << "m1" << "" << false;
        QTest::newRow("other sender") << "chat:a" << "e2" << "m1" << "s2" << false;
        QTest::newRow("other scope") << "chat:b" << "e1" << "m1" << "s1" << false;
        QTest::newRow("case differs") << "Chat:a" << "e1" << "" << "" << false;
    }
    void remembersEnvelopesAndMessages()
    {
        QFETCH(QString, scope);
        QFETCH(QString, envelope);
        QFETCH(QString, message);
        QFETCH(QString, sender);
        QFETCH(bool, seen);
        // Records two entries, one for the envelope and one for the message, with the blanks
        // trimmed from scope and envelope.
        remember(QStringLiteral(" chat:a"), QStringLiteral("e1 "), QStringLiteral("m1"), QStringLiteral("s1"));
        QCOMPARE(hasSeen(scope, envelope, message, sender), seen);
        // The same answer from the stored record, without the cache.
        await(replayStore().clearRuntimeCache());
        QCOMPARE(hasSeen(scope, envelope, message, sender), seen);
    }

    void storedRecordForm()
    {
        // The bar was the separator of the older keys and the quote needs escaping in JSON, so
        // this pair shows that neither can blur the parts of a key.
        remember(QStringLiteral("chat|x"), QStringLiteral("e\"1"), QStringLiteral("m1"), QStringLiteral("s1"));
        // Without a sender no message entry is made, so the two calls leave three entries.
        remember(QStringLiteral("chat"), QStringLiteral("e2"), QStringLiteral("m2"));
        const std::optional<Json> map = await(integrityStore().openSealed(stored(), key()));
        QVERIFY(map);
        // Each entry key is itself a JSON array written as text, hence the double escaping. The
        // entries come out sorted although "chat|x" was remembered first: after "chat" comes a
        // quote (0x22) in one key and a bar (0x7c) in the other.
        QCOMPARE(JsonCodec::encode(*map),
                 QByteArray("{\"version\":2,\"entries\":{\"[\\\"env\\\",\\\"chat\\\",\\\"e2\\\"]\":1700000000000,"
                            "\"[\\\"env\\\",\\\"chat|x\\\",\\\"e\\\\\\\"1\\\"]\":1700000000000,"
                            "\"[\\\"msg\\\",\\\"chat|x\\\",\\\"s1\\\",\\\"m1\\\"]\":1700000000000}}"));
        // The mark is kept apart from the record. It is what later lets the guard tell a plaintext
        // or vanished record from a first start.
        QVERIFY(await(integrityStore().isMarkedProtected(key())));
    }

    void legacyPlaintextIsReadAndSealed_data()
    {
        QTest::addColumn<QString>("scope");
        QTest::addColumn<QString>("envelope");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("sender");
        QTest::addColumn<bool>("seen");
        QTest::newRow("legacy envelope") << "chat" << "e1" << "" << "" << true;
        QTest::newRow("legacy message") << "chat" << "e9" << "m1" << "s1" << true;
        // Keys in the newer JSON form also count when they sit in an unsealed record.
        QTest::newRow("json envelope") << "a|b" << "c" << "" << "" << true;
        // "env|a|b|c" reads as scope "a|b": only the JSON-form keys count.
        QTest::newRow("pipe scope, legacy key") << "a|b" << "d" << "" << "" << false;
        // "msg|x|s|1|2" could be split in more than one way, so it is not taken as proof that
        // message "1|2" from "s" was seen.
        QTest::newRow("pipe in message id") << "x" << "e9" << "1|2" << "s" << false;
        QTest::newRow("legacy key of another scope") << "chat2" << "e1" << "" << "" << false;
    }
    void legacyPlaintextIsReadAndSealed()
    {
        QFETCH(QString, scope);
        QFETCH(QString, envelope);
        QFETCH(QString, message);
        QFETCH(QString, sender);
        QFETCH(bool, seen);
        // Four keys joined with bars and one in JSON form. Two of the four hold an extra bar
        // inside a part, which makes them ambiguous.
        const QString legacy = legacyObject({{QStringLiteral("env|chat|e1"), kNow - 10},
                                              {QStringLiteral("msg|chat|s1|m1"), kNow - 10},
                                              {QStringLiteral("env|a|b|d"), kNow - 10},
                                              {QStringLiteral("msg|x|s|1|2"), kNow - 10},
                                              {ReplayProtectionStore::envelopeKey(QStringLiteral("a|b"), QStringLiteral("c")), kNow}});
        store(legacy);
        // The first check both answers and rewrites the record, so reading alone is enough to move
        // old data into the sealed form.
        QCOMPARE(hasSeen(scope, envelope, message, sender), seen);
        // The first access sealed the plaintext unchanged and marked the record.
        QVERIFY(sameEntries(storedEntries(), JsonCodec::decode(legacy)));
        QVERIFY(await(integrityStore().isMarkedProtected(key())));
        // Plaintext put back afterwards is damage: it is kept aside, and the
        // guard starts again from nothing.
        store(legacy);
        QVERIFY(!hasSeen(scope, envelope, message, sender));
        // The name of the side copy follows from the record's name and the bytes of the damaged
        // text, so the test can work it out.
        QCOMPARE(TestSupport::context().preferences().getString(SetAside::sideKey(key(), legacy.toUtf8())), legacy);
        QCOMPARE(storedEntries(), Json::object());
    }

    void agedEntriesAreDropped()
    {
        const QString old = ReplayProtectionStore::envelopeKey(QStringLiteral("c"), QStringLiteral("old"));
        const QString edge = ReplayProtectionStore::envelopeKey(QStringLiteral("c"), QStringLiteral("edge"));
        // Entries are kept for 90 days, the limit included. 90 * 86400000 is 7776000000, so the
        // edge entry has time 1692224000000 and still counts; the old one is a millisecond earlier
        // and does not.
        store(legacyObject({{old, kNow - 90 * kDay - 1}, {edge, kNow - 90 * kDay}}));
        QVERIFY(!hasSeen(QStringLiteral("c"), QStringLiteral("old")));
        QVERIFY(hasSeen(QStringLiteral("c"), QStringLiteral("edge")));
        // The check alone already removed the aged entry from storage, with no call to remember()
        // in between.
        QVERIFY(!storedEntries().contains(old.toStdString()));
        QVERIFY(storedEntries().contains(edge.toStdString()));

        // An entry ageing out later is dropped from what is written next.
        m_clock->setNow(Timestamp::fromMillis(kNow + 1, true));
        // One millisecond later the edge entry is older than 90 days and stops counting, even
        // though the guard accepted it a moment ago.
        QVERIFY(!hasSeen(QStringLiteral("c"), QStringLiteral("edge")));
        remember(QStringLiteral("c"), QStringLiteral("new"));
        // Only "new" is left; an edge entry carried along in the rewrite would make it two.
        QCOMPARE(storedEntries().size(), size_t(1));
    }

    void oldestEntriesGoBeyondTheLimit()
    {
        std::vector<std::pair<QString, qint64>> entries;
        // Each entry is a millisecond younger than the one before, so number 0 is the single
        // oldest and the choice of what to drop is not left to a tie.
        for (int i = 0; i < ReplayProtectionStore::kMaxEntries; ++i)
            entries.emplace_back(QStringLiteral("env|c|%1").arg(i), kNow - 20000 + i);
        store(legacyObject(entries));
        // A record exactly at the limit loses nothing; the count below confirms it.
        QVERIFY(hasSeen(QStringLiteral("c"), QStringLiteral("0")));
        QCOMPARE(storedEntries().size(), size_t(ReplayProtectionStore::kMaxEntries));

        // This makes one entry too many, so exactly one has to go: number 0, while number 1 stays.
        // The surviving entries keep their older key form in the sealed record.
        remember(QStringLiteral("c"), QStringLiteral("new"));
        const Json stored = storedEntries();
        QCOMPARE(stored.size(), size_t(ReplayProtectionStore::kMaxEntries));
        QVERIFY(!stored.contains("env|c|0"));
        QVERIFY(stored.contains("env|c|1"));
        QVERIFY(hasSeen(QStringLiteral("c"), QStringLiteral("new")));
        QVERIFY(!hasSeen(QStringLiteral("c"), QStringLiteral("0")));
    }

    void newerTimeWins()
    {
        const QString envelope = ReplayProtectionStore::envelopeKey(QStringLiteral("c"), QStringLiteral("e"));
        // The entry lies five seconds ahead of the clock, as after the clock was set back.
        store(legacyObject({{envelope, kNow + 5000}}));
        // Remembering at kNow must not pull the time back to kNow, or the entry would age out
        // sooner than it should.
        remember(QStringLiteral("c"), QStringLiteral("e"), QStringLiteral("m"), QStringLiteral("s"));
        QCOMPARE(storedEntries()[envelope.toStdString()], Json(kNow + 5000));
        // Now the clock has passed the stored time, 9000 against 5000, so the entry moves forward.
        m_clock->setNow(Timestamp::fromMillis(kNow + 9000, true));
        remember(QStringLiteral("c"), QStringLiteral("e"));
        QCOMPARE(storedEntries()[envelope.toStdString()], Json(kNow + 9000));
    }

    void concurrentCallersAreSerialised()
    {
        // All three tasks are started before any is awaited, so their work can overlap. The check
        // is started last and must see the e2 that the second call records.
        auto first = replayStore().remember(NormalizedId(QStringLiteral("c")), NormalizedId(QStringLiteral("e1")));
        auto second = replayStore().remember(NormalizedId(QStringLiteral("c")), NormalizedId(QStringLiteral("e2")), NormalizedId(QStringLiteral("m")), NormalizedId(QStringLiteral("s")));
        auto seen = replayStore().hasSeen(NormalizedId(QStringLiteral("c")), NormalizedId(QStringLiteral("e2")));
        await(std::move(first));
        await(std::move(second));
        QVERIFY(await(std::move(seen)));
        // One envelope entry for e1, and an envelope and a message entry for e2. If both writers
        // had started from the same empty record, the later write would have lost the entries of
        // the earlier one.
        QCOMPARE(storedEntries().size(), size_t(3));
    }

    // A stored value that cannot be read as a guard is kept aside, byte for
    // byte and once, and the guard carries on empty with a fresh sealed
    // record: nothing received is held back by it.
    void unreadableRecordsAreSetAside_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("not json") << "{";
        QTest::newRow("legacy list") << "[1]";
        QTest::newRow("legacy number") << "1";
        // An object that carries its own version and payload is not read as a plain map of keys to
        // times.
        QTest::newRow("old mac form") << "{\"version\":1,\"payload\":{},\"mac\":\"00\"}";
        QTest::newRow("negative time") << "{\"env|c|e\":-1}";
        QTest::newRow("real time") << "{\"env|c|e\":1.5}";
        QTest::newRow("text time") << "{\"env|c|e\":\"1\"}";
        QTest::newRow("null time") << "{\"env|c|e\":null}";
        QTest::newRow("damaged envelope") << "{\"version\":2,\"sealed\":\"AAAA\"}";
        // The prefixes are this test's own notation and are stripped below. A "sealed:" text is
        // properly sealed under the right name, so what must be refused is its content and not its
        // seal.
        QTest::newRow("sealed, extra member") << "sealed:{\"version\":2,\"entries\":{},\"x\":1}";
        QTest::newRow("sealed, version 1") << "sealed:{\"version\":1,\"entries\":{}}";
        QTest::newRow("sealed, version text") << "sealed:{\"version\":\"2\",\"entries\":{}}";
        QTest::newRow("sealed, entries list") << "sealed:{\"version\":2,\"entries\":[]}";
        QTest::newRow("sealed, bad time") << "sealed:{\"version\":2,\"entries\":{\"k\":-5}}";
        // The content is in order, but it was sealed under the name of another record, so it must
        // not open here.
        QTest::newRow("sealed elsewhere") << "other:{\"version\":2,\"entries\":{}}";
        // The bare object would pass as an older record on a first start; it counts as damage only
        // because the record was marked protected earlier.
        QTest::newRow("plaintext after sealing") << "marked:{}";
        QTest::newRow("a number, not text") << "integer:42";
    }
    void unreadableRecordsAreSetAside()
    {
        QFETCH(QString, text);
        Preferences &prefs = TestSupport::context().preferences();
        // Rows without a prefix go into storage as they stand. The value can hold other types too,
        // since a preference may contain a number where a text is expected.
        PreferenceValue value = text;
        if (text.startsWith(QLatin1String("sealed:"))) {
            value = await(integrityStore().seal(JsonCodec::decode(text.mid(7)), key()));
        } else if (text.startsWith(QLatin1String("other:"))) {
            value = await(integrityStore().seal(JsonCodec::decode(text.mid(6)), QStringLiteral("am_other_v1")));
        } else if (text.startsWith(QLatin1String("marked:"))) {
            // Makes the guard write a sealed record and set the mark, which the plaintext then
            // replaces.
            remember(QStringLiteral("c"), QStringLiteral("earlier"));
            value = text.mid(7);
        } else if (text.startsWith(QLatin1String("integer:"))) {
            value = text.mid(8).toLongLong();
        }
        QVERIFY(await(prefs.set(key(), value)));
        // Worked out from the planted value before the guard sees it.
        const QString side = SetAside::sideKey(key(), SetAside::bytesOf(value));

        // The damaged record leads to an answer and not to an error. This one call also sets the
        // old value aside, writes the fresh record and marks it, as the next checks show.
        QVERIFY(!hasSeen(QStringLiteral("c"), QStringLiteral("e")));
        // The copy keeps the type as well as the content: the number stays a number.
        QVERIFY(prefs.get(side) == std::optional<PreferenceValue>(value));
        QCOMPARE(storedEntries(), Json::object());
        QVERIFY(await(integrityStore().isMarkedProtected(key())));
        remember(QStringLiteral("c"), QStringLiteral("e"));
        QVERIFY(hasSeen(QStringLiteral("c"), QStringLiteral("e")));
        // Without the cache the answer has to come from the fresh record, which shows that it can
        // be opened again.
        await(replayStore().clearRuntimeCache());
        QVERIFY(hasSeen(QStringLiteral("c"), QStringLiteral("e")));

        // The same damage again is not copied again; the copy stays as it was.
        const int copies = int(prefs.keys().filter(QStringLiteral(".set_aside.")).size());
        // Putting back the same value gives the same side name, so the number of copies must not
        // grow.
        QVERIFY(await(prefs.set(key(), value)));
        QVERIFY(!hasSeen(QStringLiteral("c"), QStringLiteral("e")));
        QCOMPARE(int(prefs.keys().filter(QStringLiteral(".set_aside.")).size()), copies);
        QVERIFY(prefs.get(side) == std::optional<PreferenceValue>(value));
    }

    // The entries last read or written answer while storage holds the text
    // they came from, under the same keys: checks and writes open nothing.
    // Whatever else is found there is opened again, once.
    void answersFromItsCopyWhileStorageHoldsItsText_data()
    {
        QTest::addColumn<QString>("underneath");
        QTest::addColumn<bool>("firstSeen");
        QTest::addColumn<bool>("otherSeen");
        // The columns after the name say whether e1, remembered through the guard, and "other",
        // written underneath, are seen. Only the first row plants "other".
        QTest::newRow("another writer's record") << "record" << false << true;
        QTest::newRow("damaged text") << "damaged" << false << false;
        QTest::newRow("a number, not text") << "number" << false << false;
        // The record itself is untouched and still opens, so e1 stays known; the held copy is
        // given up merely because the secure store was replaced.
        QTest::newRow("another key store") << "keys" << true << false;
    }
    void answersFromItsCopyWhileStorageHoldsItsText()
    {
        QFETCH(QString, underneath);
        QFETCH(bool, firstSeen);
        QFETCH(bool, otherSeen);
        const QString scope = QStringLiteral("c");
        remember(scope, QStringLiteral("e1"));
        // The count is taken after the first write, so what follows is measured against a guard
        // that already holds its copy.
        const quint64 reads = replayStore().storageReads();
        for (int i = 0; i < 3; ++i)
            QVERIFY(hasSeen(scope, QStringLiteral("e1")));
        remember(scope, QStringLiteral("e2"), QStringLiteral("m2"), QStringLiteral("bob"));
        // The envelope "x" is unknown, so the answer comes from the message entry. That shows the
        // write just made went into the held copy too.
        QVERIFY(hasSeen(scope, QStringLiteral("x"), QStringLiteral("m2"), QStringLiteral("bob")));
        QCOMPARE(replayStore().storageReads(), reads);

        Preferences &prefs = TestSupport::context().preferences();
        if (underneath == QLatin1String("record")) {
            Json entries = Json::object();
            entries[ReplayProtectionStore::envelopeKey(scope, QStringLiteral("other")).toStdString()] = kNow;
            // Built by hand in the current form and sealed under the right name, so the guard
            // accepts it as its own although it did not write it.
            const Json record = {{"version", 2}, {"entries", entries}};
            store(await(integrityStore().seal(record, key())));
        } else if (underneath == QLatin1String("damaged")) {
            store(QStringLiteral("{"));
        } else if (underneath == QLatin1String("number")) {
            QVERIFY(await(prefs.setInt(key(), 42)));
        } else {
            TestSupport::installSecureStore(m_secure->makeStore());
        }
        // This check notices the change and opens the record; the one after it must answer from
        // the new copy, which is why the count goes up by one and not by two.
        QCOMPARE(hasSeen(scope, QStringLiteral("e1")), firstSeen);
        QCOMPARE(hasSeen(scope, QStringLiteral("other")), otherSeen);
        QCOMPARE(replayStore().storageReads(), reads + 1);
    }

    // A record whose key or secure store does not answer is not damaged: the
    // call fails and nothing is written or set aside.
    void unansweringSecureStoreFailsAndWritesNothing()
    {
        remember(QStringLiteral("c"), QStringLiteral("e"));
        const std::optional<QString> text = stored();
        auto hooked = installHooked(*m_secure);
        // Every read of the secure store fails from here on, so neither a key nor a mark can be
        // had.
        hooked->onRead = [](const QString &, std::optional<QString> &) {
            throw StateError(QStringLiteral("The secure store does not answer."));
        };
        // Forces the next check to open the record; the held copy would otherwise be there to
        // answer from.
        await(replayStore().clearRuntimeCache());
        QCOMPARE(failure([] { hasSeen(QStringLiteral("c"), QStringLiteral("e")); }),
                 QStringLiteral("StateError: The secure store does not answer."));
        QCOMPARE(failure([] { remember(QStringLiteral("c"), QStringLiteral("e2")); }),
                 QStringLiteral("StateError: The secure store does not answer."));
        QCOMPARE(stored(), text);
        QVERIFY(TestSupport::context().preferences().keys().filter(QStringLiteral(".set_aside.")).isEmpty());
        // Nothing went to the secure store either. A new key made because the old one could not be
        // read would leave the existing record unreadable.
        QVERIFY(hooked->writes.isEmpty());

        hooked->onRead = nullptr;
        // The record was left alone, so the entry is known again as soon as the secure store
        // answers.
        QVERIFY(hasSeen(QStringLiteral("c"), QStringLiteral("e")));
    }

    void sealedRecordMayNotVanish()
    {
        remember(QStringLiteral("c"), QStringLiteral("e"));
        // Takes away the record but leaves its mark in the secure store, so the guard can tell
        // that something was lost.
        QVERIFY(await(TestSupport::context().preferences().remove(key())));
        const QString missing = QStringLiteral("StateError: Protected replay metadata is missing.");
        // The guard still holds e in memory at this point, yet it reports the loss and does not
        // answer from its copy. Remembering must fail as well, since a new record would cover up
        // the loss.
        QCOMPARE(failure([] { hasSeen(QStringLiteral("c"), QStringLiteral("e")); }), missing);
        QCOMPARE(failure([] { remember(QStringLiteral("c"), QStringLiteral("e2")); }), missing);
        await(replayStore().clearRuntimeCache());
        QCOMPARE(failure([] { hasSeen(QStringLiteral("c"), QStringLiteral("e")); }), missing);
        // The failed calls wrote no replacement.
        QCOMPARE(stored(), std::nullopt);

        // Gone because it was set aside as damaged (and no fresh record was
        // written after it): the guard carries on empty.
        store(QStringLiteral("{"));
        // Sets the text aside directly, without the guard. That leaves the record absent and a
        // side copy present, and it is this copy that sets the case apart from the loss above.
        await(SetAside::preference(TestSupport::context().preferences(), key(), QStringLiteral("{")));
        QVERIFY(!hasSeen(QStringLiteral("c"), QStringLiteral("e")));
        remember(QStringLiteral("c"), QStringLiteral("e"));
        QVERIFY(hasSeen(QStringLiteral("c"), QStringLiteral("e")));
    }

    void writesAreVerified_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("error");
        QTest::newRow("not saved") << 0 << "StateError: Replay metadata could not be saved.";
        QTest::newRow("saved differently") << 1 << "StateError: Replay metadata write was not verified.";
    }
    void writesAreVerified()
    {
        QFETCH(int, kind);
        QFETCH(QString, error);
        if (kind == 0) {
            // The store refuses the write openly, which leads to the first message.
            m_prefs->failWrites = true;
        } else {
            // This store claims success but keeps another text, so the error must come from
            // reading the value back.
            m_prefs = std::make_shared<AlteringPreferencesStore>();
            TestSupport::installPreferences(m_prefs);
        }
        QCOMPARE(failure([] { remember(QStringLiteral("c"), QStringLiteral("e")); }), error);
        // The mark must not be set before the write is confirmed. With a mark but no record, later
        // calls would fail with the message about missing metadata, as in
        // sealedRecordMayNotVanish.
        QVERIFY(!await(integrityStore().isMarkedProtected(key())));
    }

    void recordReadBackAsUtf8()
    {
        // The record comes back from storage as UTF-8: the guard answers from
        // what it holds while that is the stored record, and reads again when
        // another hand put a different record in its place.
        m_prefs = std::make_shared<Utf8PreferencesStore>();
        TestSupport::installPreferences(m_prefs);
        const QString c = QStringLiteral("c");
        remember(c, QStringLiteral("e1"));
        // Both sealed texts are kept so that they can be put back later; the first knows only e1,
        // the second knows e1 and e2.
        const std::optional<QString> first = stored();
        remember(c, QStringLiteral("e2"));
        const std::optional<QString> second = stored();
        QVERIFY(first && second && *first != *second);
        QVERIFY(hasSeen(c, QStringLiteral("e1")));
        QVERIFY(hasSeen(c, QStringLiteral("e2")));

        // Goes back to the earlier record behind the guard's back. That e2 is then unknown proves
        // that the guard read again and did not answer from its held copy.
        store(*first);
        QVERIFY(hasSeen(c, QStringLiteral("e1")));
        QVERIFY(!hasSeen(c, QStringLiteral("e2")));
        store(*second);
        QVERIFY(hasSeen(c, QStringLiteral("e2")));
        // Must build on the record just put back. If it used the older copy, e2 would be missing
        // from what is written, which the checks of the stored entries would reveal.
        remember(c, QStringLiteral("e3"));
        QVERIFY(hasSeen(c, QStringLiteral("e2")));
        QVERIFY(hasSeen(c, QStringLiteral("e3")));
        const Json entries = storedEntries();
        QVERIFY(entries.contains(ReplayProtectionStore::envelopeKey(c, QStringLiteral("e2")).toStdString()));
        QVERIFY(entries.contains(ReplayProtectionStore::envelopeKey(c, QStringLiteral("e3")).toStdString()));
    }

    void lostRacesEndBusy()
    {
        auto churning = std::make_shared<ChurningPreferencesStore>();
        TestSupport::installPreferences(churning);
        // After the last attempt the call gives up with an error, so the caller knows that the
        // entry was not recorded.
        QCOMPARE(failure([] { remember(QStringLiteral("c"), QStringLiteral("e")); }),
                 QStringLiteral("StateError: Replay metadata is busy. Retry without acknowledging delivery."));
        // Each of the 12 attempts read the record, then found it changed.
        QCOMPARE(churning->reads, 2 * ReplayProtectionStore::kMaxWriteAttempts);
        // The record's own key is the only one there: the changing texts were neither set aside
        // nor joined by other entries.
        QCOMPARE(churning->values.size(), size_t(1));

        // Once the other writer stops, the guard works again.
        m_prefs = MemoryPreferencesStore::install();
        // The busy error leaves no state behind that blocks later calls; a fresh store is enough
        // for the write to succeed at once.
        remember(QStringLiteral("c"), QStringLiteral("e"));
        QVERIFY(hasSeen(QStringLiteral("c"), QStringLiteral("e")));
    }
};

QTEST_GUILESS_MAIN(TstReplayProtectionStore)
#include "tst_replay_protection_store.moc"
