/*
 * Checks the store that keeps the list of chats: in memory for its listeners, as one sealed JSON
 * value in the preferences, and with each shared secret apart in secure storage. Tests edit the
 * list through the store, then open the stored value and the secrets on their own to see what was
 * written. Another writer or a damaged value is staged by writing the preference behind the
 * store's back. The gated preferences hold, fail and count writes or hold reads, which lets tests
 * fix the order in which reloads and saves overlap. Replacing the context stands for a restart,
 * after which init() has to load the list again.
 */
#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "core/security/integrity_protected_json_store.h"
#include "core/security/local_security_material.h"
#include "main/app_context.h"
#include "support/secure_store_fixture.h"
#include "state/chat_store.h"
#include "support/fake_clock.h"
#include "core/store/set_aside.h"
#include "support/gated_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QSignalSpy>
#include <QUuid>
#include <QtTest>

using TestSupport::await;

namespace {

// Fetched from the current context on each call, like the chat store below, because tests replace
// the context halfway through.
IntegrityProtectedJsonStore &integrityStore()
{
    return TestSupport::context().integrityProtectedJsonStore();
}

ChatStore &chatStore()
{
    return TestSupport::context().chatStore();
}

// The preference that holds the list. It is also handed to seal and open, and a value sealed under
// a different key does not open under this one.
const QString kKey = QStringLiteral("am_chats_v1");

Json parse(const char *text)
{
    return JsonCodec::decode(QByteArray(text));
}

QString storedText()
{
    // A missing value gives an empty string, so a comparison with an earlier text also notices
    // that the value was removed.
    return TestSupport::context().preferences().getString(kKey).value_or(QString());
}

void store(const QString &text)
{
    // A failing QVERIFY returns from this helper only. The test is marked as failed but its
    // remaining lines still run.
    QVERIFY(await(TestSupport::context().preferences().setString(kKey, text)));
}

void storeSealed(const Json &payload)
{
    // Puts a sealed list in place the way a previous run would have left it, without going through
    // the chat store.
    store(await(integrityStore().seal(payload, kKey)));
}

// The sealed payload as stored.
Json storedPayload()
{
    // Opened by the integrity store directly, so the result does not depend on how the chat store
    // reads its own data. Text that does not open gives a null value.
    const auto opened = await(integrityStore().openSealed(storedText(), kKey));
    if (!opened)
        return Json();
    return *opened;
}

std::optional<QString> storedSecret(const QString &chatId)
{
    // Asks secure storage itself. The secret a chat object carries in memory would not show
    // whether it was persisted.
    return await(TestSupport::context().localSecurityMaterial().readChatSharedSecret(NormalizedId(chatId)));
}

QStringList titles()
{
    QStringList out;
    // Keeps the order of the list, so comparing titles checks the sorting as well as the contents.
    for (const ChatThreadPtr &chat : chatStore().chats())
        out.append(chat->title());
    return out;
}

using TestSupport::discard;
using TestSupport::stateFailure;

} // namespace

// Every test starts with its own preferences, secure store and clock. The members live outside the
// app context, so a test can reset the context and find the same stored data again.
class TstChatStore : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // The gated store is installed and loaded before the context is renewed, so the first chat
        // store of the test already works on it. A pointer to it is kept for holding, failing and
        // counting.
        m_prefs = std::make_shared<GatedPreferencesStore>();
        TestSupport::installPreferences(m_prefs);
        await(TestSupport::context().preferences().reload());
        m_secure.emplace();
        m_clock.emplace();
        TestSupport::resetContext();
    }
    void cleanup()
    {
        // The context is torn down while clock, secure store and preferences still exist, since
        // the objects in it may use them. The rest follows in the reverse order of init().
        TestSupport::resetContext();
        m_clock.reset();
        m_secure.reset();
        TestSupport::uninstallPreferences();
    }

    void nothingStoredLoadsEmptyWithoutWriting()
    {
        // With nothing stored the load is a clean one. It must not write an empty list, as the
        // write count of 0 shows.
        await(chatStore().init());
        QVERIFY(chatStore().chats().isEmpty());
        QVERIFY(chatStore().loadedCleanly());
        QCOMPARE(m_prefs->writes, 0);
    }

    void chatsPersistSealedWithSecretsApart()
    {
        await(chatStore().init());
        // Titles, categories, ids and offered secrets are all given with blanks around them in
        // this test, and the expectations below have them trimmed.
        const ChatThreadPtr group = await(chatStore().createChat(QStringLiteral("  Team  "), QStringLiteral(" Work ")));
        // The clock stands still unless advanced. A second between the chats gives them different
        // creation times, so that newest first is a definite order.
        m_clock->advance(1000);
        const ChatThreadPtr direct = await(chatStore().createChatForContact(NormalizedId(QStringLiteral(" bob ")), QStringLiteral("Bob")));
        m_clock->advance(1000);
        const ChatThreadPtr invited = await(chatStore().upsertChatFromInvite(
            NormalizedId(QStringLiteral(" grp-1 ")), QStringLiteral("Invited"), QStringLiteral(" offered-secret ")));

        QCOMPARE(group->title(), QStringLiteral("Team"));
        QCOMPARE(group->category(), QStringLiteral("Work"));
        QVERIFY(!QUuid::fromString(group->id()).isNull());
        // A chat that is neither direct nor invited gets a random UUID as its id, so it cannot be
        // derived from the title.
        QCOMPARE(QUuid::fromString(group->id()).version(), QUuid::Random);
        QCOMPARE(group->sharedSecret()->size(), 43);
        QVERIFY(!group->contactId());
        // The id of a direct chat is derived from the trimmed contact: " bob " gives direct:bob.
        // The same contact therefore leads to the same chat again.
        QCOMPARE(direct->id(), QStringLiteral("direct:bob"));
        QCOMPARE(direct->contactId(), std::optional<QString>(QStringLiteral("bob")));
        QCOMPARE(invited->id(), QStringLiteral("grp-1"));
        // The invitation brings its own id and secret, and both are taken over after trimming; no
        // new secret is made up.
        QCOMPARE(invited->sharedSecret(), std::optional<QString>(QStringLiteral("offered-secret")));
        QCOMPARE(titles(), (QStringList{QStringLiteral("Invited"), QStringLiteral("Bob"), QStringLiteral("Team")}));

        // Stored sealed, in memory order, without a secret anywhere in the
        // preferences file; each secret sits in secure storage.
        QVERIFY(IntegrityProtectedJsonStore::isCurrentEnvelope(JsonCodec::decode(storedText())));
        const Json payload = storedPayload();
        QCOMPARE(payload["version"], Json(2));
        QCOMPARE(payload["chats"].size(), size_t(3));
        // toJson(false) is the form without the secret. Comparing whole objects also catches a
        // field that is lost on the way to storage.
        QCOMPARE(payload["chats"][0], invited->toJson(false));
        QCOMPARE(payload["chats"][1], direct->toJson(false));
        QCOMPARE(payload["chats"][2], group->toJson(false));
        for (const ChatThreadPtr &chat : {group, direct, invited}) {
            // The opened payload is the telling check: in the sealed text a secret would be
            // unreadable even if it had been put into the list by mistake.
            QVERIFY(!JsonCodec::encodeToString(payload).contains(*chat->sharedSecret()));
            QVERIFY(!storedText().contains(*chat->sharedSecret()));
            QCOMPARE(storedSecret(chat->id()), chat->sharedSecret());
        }

        // A fresh load gives the same chats, secrets included.
        TestSupport::resetContext();
        await(chatStore().init());
        QVERIFY(chatStore().loadedCleanly());
        QCOMPARE(chatStore().chats().size(), 3);
        // The leading blank shows that a lookup works with the normalized id. toJson() without an
        // argument includes the secret, so this comparison covers what came back from secure
        // storage.
        for (const ChatThreadPtr &chat : {group, direct, invited})
            QCOMPARE(chatStore().getChat(NormalizedId(QStringLiteral(" ") + chat->id()))->toJson(), chat->toJson());
    }

    void legacyPlainListMigratesToSealedForm()
    {
        // An old plain list with its irregularities: a blank title, a missing one, padded secrets,
        // two spellings of the secret's field, and the number 7, which is no chat and is dropped
        // without spoiling the load.
        store(QStringLiteral("[{\"id\":\"a\",\"title\":\"  \",\"createdAt\":\"2024-01-01T10:00:00.000Z\","
                             "\"sharedSecret\":\" secret-a \"},"
                             "{\"id\":\"b\",\"createdAt\":\"2024-02-01T10:00:00.000Z\",\"shared_secret\":\"secret-b\","
                             "\"contactId\":\"bob\"},"
                             "7,"
                             "{\"id\":\"c\",\"title\":\"Kept\",\"createdAt\":\"2023-01-01T10:00:00.000Z\"}]"));
        await(chatStore().init());

        QVERIFY(chatStore().loadedCleanly());
        // The order is by creation time, newest first: b from February 2024, a from January 2024,
        // c from 2023. The first two have no usable title and get the default one.
        QCOMPARE(titles(), (QStringList{ChatThread::defaultTitle(), ChatThread::defaultTitle(), QStringLiteral("Kept")}));
        QCOMPARE(chatStore().getChat(NormalizedId(QStringLiteral("a")))->sharedSecret(), std::optional<QString>(QStringLiteral("secret-a")));
        QCOMPARE(chatStore().getChat(NormalizedId(QStringLiteral("b")))->sharedSecret(), std::optional<QString>(QStringLiteral("secret-b")));
        QVERIFY(!chatStore().getChat(NormalizedId(QStringLiteral("c")))->sharedSecret());
        QCOMPARE(storedSecret(QStringLiteral("a")), std::optional<QString>(QStringLiteral("secret-a")));
        QCOMPARE(storedSecret(QStringLiteral("b")), std::optional<QString>(QStringLiteral("secret-b")));

        const Json payload = storedPayload();
        QCOMPARE(payload["version"], Json(2));
        // The migrated entry has neither spelling of the secret left, while the filled-in title is
        // stored. Comparing the encoded text also fixes the order of the fields.
        QCOMPARE(JsonCodec::encode(payload["chats"][0]),
                 QByteArray("{\"id\":\"b\",\"title\":\"Radivaz Uzerovo\",\"createdAt\":\"2024-02-01T10:00:00.000Z\","
                            "\"category\":\"\",\"contactId\":\"bob\"}"));
        QVERIFY(!storedText().contains(QStringLiteral("secret-")));
        // From here on a plain value under this key is no longer accepted as a legacy list; the
        // first row of the next test relies on that.
        QVERIFY(await(integrityStore().isMarkedProtected(kKey)));
    }

    // A stored value that cannot be read is kept aside byte for byte; the
    // store starts empty, and new chats are saved without touching the copy.
    void damagedValueIsSetAside_data()
    {
        // "form" says how the text is prepared before it is stored: as it is, after marking the
        // key as protected, sealed under the right key, or sealed under a different one.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("form");
        QTest::newRow("plain list after sealing") << "[{\"id\":\"a\",\"title\":\"A\"}]" << "protected";
        QTest::newRow("not json") << "{\"chats\":" << "plain";
        QTest::newRow("chats not a list") << "{\"version\":2,\"chats\":{}}" << "plain";
        QTest::newRow("a number") << "42" << "plain";
        QTest::newRow("damaged envelope") << "{\"version\":2,\"sealed\":\"AAAA\"}" << "plain";
        QTest::newRow("sealed, of a foreign shape") << "{\"version\":3,\"threads\":[{\"id\":\"a\"}]}" << "sealed";
        QTest::newRow("sealed under another key") << "{\"version\":2,\"chats\":[{\"id\":\"a\"}]}" << "other key";
    }
    void damagedValueIsSetAside()
    {
        QFETCH(QString, text);
        QFETCH(QString, form);
        // The plain list of this row would be migrated if the key were unmarked. The mark alone
        // turns it into a damaged value.
        if (form == QLatin1String("protected")) {
            await(integrityStore().seal(Json::object(), kKey)); // the sealing key exists
            await(integrityStore().markProtected(kKey));
        } else if (form == QLatin1String("sealed")) {
            // Opens without trouble but has no "chats" list inside, so a good seal is not enough
            // to make a value readable.
            text = await(integrityStore().seal(JsonCodec::decode(text), kKey));
        } else if (form == QLatin1String("other key")) {
            // The seal itself is sound but belongs to another key, so a value moved from one key
            // to another is not accepted.
            text = await(integrityStore().seal(JsonCodec::decode(text), QStringLiteral("am_other_v1")));
        }
        store(text);
        // The place of the copy depends on the key and on the bytes themselves, so the test has to
        // compute it from the final text, after any sealing.
        const QString side = SetAside::sideKey(kKey, text.toUtf8());

        await(chatStore().init());
        QVERIFY(chatStore().chats().isEmpty());
        QCOMPARE(TestSupport::context().preferences().getString(side), std::optional<QString>(text));
        // The damaged value must be gone from its old place as well, not just copied. Otherwise
        // the next load would stumble over it again.
        QVERIFY(!TestSupport::context().preferences().containsKey(kKey));

        await(chatStore().createChat(QStringLiteral("New")));
        QCOMPARE(storedPayload()["chats"].size(), size_t(1));
        // A reload after the save has to find a good list and must not bring the earlier damage
        // back.
        await(chatStore().reloadFromDisk());
        QCOMPARE(titles(), QStringList{QStringLiteral("New")});
        TestSupport::resetContext();
        await(chatStore().init());
        QCOMPARE(titles(), QStringList{QStringLiteral("New")});
        // The copy survives the save, the reload and a restart unchanged.
        QCOMPARE(TestSupport::context().preferences().getString(side), std::optional<QString>(text));
        // The kept copy may name chats the list lacks: the list does not
        // stand for every chat there was.
        QVERIFY(!chatStore().loadedCleanly());
    }

    // Damage written by another writer meanwhile: a reload sets it aside and
    // keeps the chats in memory, and the next save writes them.
    void damageFoundByAReloadKeepsMemory()
    {
        await(chatStore().init());
        await(chatStore().createChat(QStringLiteral("Kept")));
        // Written straight to the preferences, so the chat store learns of it only when it
        // reloads.
        store(QStringLiteral("{\"chats\":"));
        await(chatStore().reloadFromDisk());
        QCOMPARE(titles(), QStringList{QStringLiteral("Kept")});
        QVERIFY(!chatStore().loadedCleanly());
        // The second reload finds nothing under the key, because the damage was moved away. An
        // absent value must not be read as a list without chats, or the chat in memory would be
        // lost.
        await(chatStore().reloadFromDisk());
        QCOMPARE(titles(), QStringList{QStringLiteral("Kept")});
        // The save writes the whole list from memory, which puts the older chat back on disk
        // together with the new one.
        await(chatStore().createChat(QStringLiteral("Next")));
        TestSupport::resetContext();
        await(chatStore().init());
        QCOMPARE(titles(), (QStringList{QStringLiteral("Next"), QStringLiteral("Kept")}));
    }

    // A stored list that cannot be opened because the secure store does not
    // answer is not damaged: the load fails, nothing is written, and nothing
    // is saved over it until a load succeeds.
    void unansweringSecureStoreLeavesTheListAlone()
    {
        await(chatStore().init());
        const ChatThreadPtr chat = await(chatStore().createChat(QStringLiteral("Mine")));
        const QString text = storedText();
        // A copy of all preferences and not just of the list, so that a stray copy under another
        // key would be noticed too.
        const auto before = m_prefs->values;
        auto hooked = installHooked(*m_secure);
        // Throws on every read of the secure store, which makes the sealed list impossible to open
        // although its bytes are in order.
        hooked->onRead = [](const QString &, std::optional<QString> &) {
            throw StateError(QStringLiteral("The secure store does not answer."));
        };
        TestSupport::resetContext();
        QCOMPARE(stateFailure(chatStore().init()), QStringLiteral("The secure store does not answer."));
        QVERIFY(!chatStore().loadedCleanly());
        // The refusal protects the stored list: a save now would write only what is in memory,
        // which is nothing that was ever loaded.
        QCOMPARE(stateFailure(discard(chatStore().createChatForContact(NormalizedId(QStringLiteral("bob")), QStringLiteral("Bob")))),
                 QStringLiteral("Refusing to save chats before the stored value was read."));
        // A reload in this state comes back without an error to the caller, but it may not change
        // the preferences either, as the next line checks.
        await(chatStore().reloadFromDisk());
        QVERIFY(m_prefs->values == before);
        // The secure store was not written for setting the value aside: not knowing whether a list
        // is damaged does not count as damage.
        QCOMPARE(hooked->writes.filter(QStringLiteral("set_aside")), QStringList());

        // Once the secure store answers again, init() on the same chat store succeeds. A failed
        // load is not remembered as final.
        hooked->onRead = nullptr;
        await(chatStore().init());
        QCOMPARE(titles(), QStringList{QStringLiteral("Mine")});
        QCOMPARE(chatStore().getChat(NormalizedId(chat->id()))->sharedSecret(), chat->sharedSecret());
    }

    // A load that fails after the stored list was read (here the chats'
    // secrets cannot be read) must not let a later save write over that list.
    void loadFailingAfterAReadableListKeepsIt()
    {
        await(chatStore().init());
        await(chatStore().createChat(QStringLiteral("Mine")));
        const QString text = storedText();
        auto hooked = installHooked(*m_secure);
        // Only the secrets fail here, so the list itself opens and the load breaks at a later step
        // than in the test above.
        hooked->onRead = [](const QString &key, std::optional<QString> &) {
            if (key.startsWith(QStringLiteral("oskel_chat_secret_")))
                throw StateError(QStringLiteral("The secure store does not answer."));
        };
        TestSupport::resetContext();
        QCOMPARE(stateFailure(chatStore().init()), QStringLiteral("The secure store does not answer."));
        // The chats that were read are not shown without their secrets; the list stays empty until
        // a load goes through completely.
        QVERIFY(chatStore().chats().isEmpty());
        // Any error will do here. What matters is that the save did not replace the stored list
        // with one that has only the new chat, which the next line compares.
        QVERIFY(!stateFailure(discard(chatStore().createChat(QStringLiteral("New")))).isEmpty());
        QCOMPARE(storedText(), text);

        hooked->onRead = nullptr;
        await(chatStore().init());
        await(chatStore().createChat(QStringLiteral("New")));
        // The earlier chat is back together with the new one, so nothing was lost over the failed
        // load.
        QCOMPARE(titles(), (QStringList{QStringLiteral("New"), QStringLiteral("Mine")}));
    }

    void storedVersionDecidesTheRewrite_data()
    {
        // "rewritten" tells whether loading should save the list again, and "title" what the
        // single chat is called afterwards.
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("rewritten");
        QTest::addColumn<QString>("title");
        QTest::newRow("current") << QByteArray("{\"version\":2,\"chats\":[{\"id\":\"a\",\"title\":\"A\"}]}") << false << "A";
        // A list with a higher version is read but left as it is, which keeps the field "extra"
        // that a rewrite might not carry over.
        QTest::newRow("newer") << QByteArray("{\"version\":3,\"chats\":[{\"id\":\"a\",\"title\":\"A\",\"extra\":1}]}") << false << "A";
        QTest::newRow("version as text") << QByteArray("{\"version\":\"1\",\"chats\":[{\"id\":\"a\",\"title\":\"A\"}]}") << true << "A";
        // Version 0 fills blank titles; from version 1 on a title is taken as read.
        QTest::newRow("no version") << QByteArray("{\"chats\":[{\"id\":\"a\",\"title\":null}]}") << true << "Radivaz Uzerovo";
        QTest::newRow("negative") << QByteArray("{\"version\":-4,\"chats\":[{\"id\":\"a\"}]}") << true << "Radivaz Uzerovo";
    }
    void storedVersionDecidesTheRewrite()
    {
        QFETCH(QByteArray, payload);
        QFETCH(bool, rewritten);
        QFETCH(QString, title);
        // Stored sealed, so that the version inside is the only possible reason for a rewrite and
        // not the change from plain to sealed.
        storeSealed(JsonCodec::decode(payload));
        const QString before = storedText();
        const int writesBefore = m_prefs->writes;

        await(chatStore().init());
        QVERIFY(chatStore().loadedCleanly());
        QCOMPARE(titles(), QStringList{title});
        QCOMPARE(storedText() != before, rewritten);
        // The count is compared as well as the text, because writing the very same text again
        // would leave the text comparison unchanged.
        QCOMPARE(m_prefs->writes > writesBefore, rewritten);
        if (rewritten)
            QCOMPARE(storedPayload()["version"], Json(2));
        // This holds for every row: the key ends up marked as protected whether or not the list
        // was written again.
        QVERIFY(await(integrityStore().isMarkedProtected(kKey)));
    }

    void directChats()
    {
        await(chatStore().init());
        const ChatThreadPtr first = await(chatStore().createChatForContact(NormalizedId(QStringLiteral("bob")), QStringLiteral("Bob")));
        const ChatThreadPtr again = await(chatStore().createChatForContact(NormalizedId(QStringLiteral(" bob ")), QStringLiteral("Other")));
        // The pointers are compared, so it is the same object and not an equal one. The different
        // title of the second call has no effect on it.
        QCOMPARE(again, first);
        QCOMPARE(chatStore().chats().size(), 1);

        // A contact that is blank after trimming makes an ordinary chat: no contact, no direct id,
        // and the default title in place of a blank one.
        const ChatThreadPtr blank = await(chatStore().createChatForContact(NormalizedId(QStringLiteral("  ")), QStringLiteral(" ")));
        QVERIFY(!blank->contactId());
        QVERIFY(!blank->id().startsWith(ChatStore::directChatPrefix()));
        QCOMPARE(blank->title(), ChatThread::defaultTitle());

        QCOMPARE(ChatStore::directChatIdForContact(NormalizedId(QStringLiteral(" x "))), QStringLiteral("direct:x"));
        // Without a contact the id falls back to the current time in milliseconds. The comparison
        // can be exact only because the fake clock does not move between the two calls.
        QCOMPARE(ChatStore::directChatIdForContact(NormalizedId(QStringLiteral("  "))), QString::number(m_clock->now().millis()));
    }

    void invitationCannotTakeADirectChatId_data()
    {
        QTest::addColumn<QString>("chatId");
        // A direct id could be claimed before the contact's chat exists, with blanks around it, or
        // while the chat is there. The refusal has to cover all three.
        QTest::newRow("future direct chat") << "direct:bob";
        QTest::newRow("padded") << "  direct:bob ";
        QTest::newRow("existing direct chat") << "direct:carol";
    }
    void invitationCannotTakeADirectChatId()
    {
        QFETCH(QString, chatId);
        await(chatStore().init());
        // An existing direct chat gives the third row its target and lets every row check that a
        // chat already there stays untouched.
        const ChatThreadPtr carol = await(chatStore().createChatForContact(NormalizedId(QStringLiteral("carol")), QStringLiteral("Carol")));
        const QString before = storedText();

        // The ids of direct chats are reserved for contacts. The refusal has to come before
        // anything is published or stored; the list, the text and both secrets are compared below.
        QVERIFY_THROWS_EXCEPTION(ArgumentError,
                                 await(chatStore().upsertChatFromInvite(NormalizedId(chatId), QStringLiteral("Squat"), QStringLiteral("s"))));
        QCOMPARE(chatStore().chats(), ChatStore::ChatList{carol});
        QCOMPARE(storedText(), before);
        QCOMPARE(storedSecret(QStringLiteral("direct:bob")), std::nullopt);
        QCOMPARE(storedSecret(QStringLiteral("direct:carol")), carol->sharedSecret());

        // The refused invitation leaves nothing in the way: the chat with bob is created
        // afterwards with its proper contact and title.
        const ChatThreadPtr bob = await(chatStore().createChatForContact(NormalizedId(QStringLiteral("bob")), QStringLiteral("Bob")));
        QCOMPARE(bob->contactId(), std::optional<QString>(QStringLiteral("bob")));
        QCOMPARE(bob->title(), QStringLiteral("Bob"));
    }

    void invitationFillsOnlyAMissingSecret()
    {
        await(chatStore().init());
        // A secret left in secure storage for an id that has no chat in the list.
        await(TestSupport::context().localSecurityMaterial().storeChatSharedSecret(NormalizedId(QStringLiteral("g")), QStringLiteral("stale")));
        // The invitation offers only blanks, which counts as no secret. The new chat must not
        // inherit the leftover one, so it is removed from secure storage.
        const ChatThreadPtr bare = await(chatStore().upsertChatFromInvite(NormalizedId(QStringLiteral("g")), std::nullopt, QStringLiteral("  ")));
        QCOMPARE(bare->title(), ChatThread::defaultTitle());
        QVERIFY(!bare->sharedSecret());
        QCOMPARE(storedSecret(QStringLiteral("g")), std::nullopt); // no stale secret survives

        // The chat exists now, so the invitation only supplies the secret that was missing. The
        // new title is ignored, and the secret is stored trimmed.
        const ChatThreadPtr filled = await(chatStore().upsertChatFromInvite(NormalizedId(QStringLiteral("g")), QStringLiteral("Renamed?"), QStringLiteral(" s1 ")));
        QCOMPARE(filled->title(), ChatThread::defaultTitle());
        QCOMPARE(filled->sharedSecret(), std::optional<QString>(QStringLiteral("s1")));
        QCOMPARE(storedSecret(QStringLiteral("g")), std::optional<QString>(QStringLiteral("s1")));

        const QString before = storedText();
        const ChatThreadPtr kept = await(chatStore().upsertChatFromInvite(NormalizedId(QStringLiteral("g")), QStringLiteral("Other"), QStringLiteral("s2")));
        // The same object comes back and the stored text is the same: once a chat has a secret,
        // another invitation neither replaces it nor causes a save.
        QCOMPARE(kept, filled);
        QCOMPARE(storedText(), before);
        QCOMPARE(storedSecret(QStringLiteral("g")), std::optional<QString>(QStringLiteral("s1")));

        // A blank id cannot name a chat, so a new one is made with its own UUID and a generated
        // secret; the offered secret is dropped, while the title is used.
        const ChatThreadPtr fresh = await(chatStore().upsertChatFromInvite(NormalizedId(QStringLiteral(" ")), QStringLiteral("New"), QStringLiteral("ignored")));
        QVERIFY(!QUuid::fromString(fresh->id()).isNull());
        QCOMPARE(fresh->sharedSecret()->size(), 43);
        QCOMPARE(fresh->title(), QStringLiteral("New"));
    }

    void editsPublishOnceAndWriteOnlyChanges()
    {
        await(chatStore().init());
        const ChatThreadPtr older = await(chatStore().createChat(QStringLiteral("Older")));
        m_clock->advance(1000);
        const ChatThreadPtr newer = await(chatStore().createChat(QStringLiteral("Newer")));
        // Counts notifications for the list as a whole. The signals for single chats are tested
        // separately below.
        int notified = 0;
        QObject listening; // the listener ends with the test
        chatStore().chatsNotifier().addListener(&listening, [&notified] { ++notified; });
        const int writes = m_prefs->writes;

        // Each of these four asks for what is already the case. They return true, since the chat
        // exists, but must neither notify nor write.
        QVERIFY(await(chatStore().renameChat(NormalizedId(older->id()), older->title())));
        // The word in blanks is treated as having no category, which is the state the chat was
        // created in, so this is no change either.
        QVERIFY(await(chatStore().setCategory(NormalizedId(older->id()), QStringLiteral(" Uncategorized "))));
        QVERIFY(await(chatStore().setArchived(NormalizedId(older->id()), false)));
        QVERIFY(await(chatStore().setPinned(NormalizedId(older->id()), false)));
        QCOMPARE(notified, 0);
        QCOMPARE(m_prefs->writes, writes);

        // A blank or unknown id is reported as false, which sets it apart from an edit that had
        // nothing to change.
        QVERIFY(!await(chatStore().renameChat(NormalizedId(QStringLiteral(" ")), QStringLiteral("X"))));
        QVERIFY(!await(chatStore().setArchived(NormalizedId(QStringLiteral("unknown")), true)));
        QVERIFY(!await(chatStore().setPinned(NormalizedId(QStringLiteral("unknown")), true)));

        QVERIFY(await(chatStore().renameChat(NormalizedId(QStringLiteral(" ") + older->id()), QStringLiteral("   "))));
        QCOMPARE(chatStore().getChat(NormalizedId(older->id()))->title(), ChatThread::defaultTitle());
        QVERIFY(await(chatStore().setCategory(NormalizedId(older->id()), QStringLiteral(" Friends "))));
        QCOMPARE(chatStore().getChat(NormalizedId(older->id()))->category(), QStringLiteral("Friends"));
        QVERIFY(await(chatStore().archiveChat(NormalizedId(older->id()))));
        QVERIFY(chatStore().getChat(NormalizedId(older->id()))->archived());
        // One notification for each of the three real changes: title, category and archiving.
        QCOMPARE(notified, 3);
        // The edits leave the chat's secret alone, although the stored list that is written for
        // them does not contain it.
        QCOMPARE(chatStore().getChat(NormalizedId(older->id()))->sharedSecret(), older->sharedSecret());

        // Pinning keeps the chat in its place.
        QVERIFY(await(chatStore().setPinned(NormalizedId(older->id()), true)));
        // The older chat stays in row 1 below the newer one; the pinned flag is stored but does
        // not sort the list.
        QCOMPARE(chatStore().chats().at(1)->id(), older->id());
        QVERIFY(chatStore().chats().at(1)->pinned());
        // The other chat is still the same object, so an edit replaces only the entry it concerns.
        QCOMPARE(chatStore().chats().at(0), newer);
        QCOMPARE(notified, 4);

        TestSupport::resetContext();
        await(chatStore().init());
        const ChatThreadPtr loaded = chatStore().getChat(NormalizedId(older->id()));
        QVERIFY(loaded->pinned() && loaded->archived());
        QCOMPARE(loaded->category(), QStringLiteral("Friends"));
        QCOMPARE(loaded->sharedSecret(), older->sharedSecret());
    }

    // Each change is announced once, by chat: a chat list applies it to
    // that one row. Chats A (row 2), B (row 1) and C (row 0) exist first.
    void eachChangeAnnouncedByChat_data()
    {
        // "change" names the action to perform. Each announcement is written as the kind, the
        // chat's label and its row in the list, for example "changed B 1".
        QTest::addColumn<QString>("change");
        QTest::addColumn<QStringList>("announced");
        QTest::newRow("created") << "create" << QStringList{"inserted new 0"};
        QTest::newRow("renamed") << "rename B" << QStringList{"changed B 1"};
        QTest::newRow("filed") << "file A" << QStringList{"changed A 2"};
        QTest::newRow("archived") << "archive C" << QStringList{"changed C 0"};
        QTest::newRow("pinned") << "pin B" << QStringList{"changed B 1"};
        QTest::newRow("secret from an invitation") << "invite A" << QStringList{"changed A 2"};
        QTest::newRow("removed") << "remove B" << QStringList{"removed B 1"};
        QTest::newRow("renamed to its own title") << "rename B as B" << QStringList();
        QTest::newRow("unknown chat removed") << "remove unknown" << QStringList();
        QTest::newRow("loaded") << "load" << QStringList{"reset"};
        QTest::newRow("disk renames one") << "disk renames B" << QStringList{"changed B 1"};
        QTest::newRow("disk adds one") << "disk adds D" << QStringList{"inserted D 3"};
        QTest::newRow("disk drops one") << "disk drops C" << QStringList{"removed C 0"};
        QTest::newRow("disk changes two") << "disk renames B, drops C" << QStringList{"reset"};
    }
    void eachChangeAnnouncedByChat()
    {
        QFETCH(QString, change);
        QFETCH(QStringList, announced);
        // Secretless A, so that an invitation can bring one.
        await(chatStore().init());
        // Maps ids to the short labels of the table. A newly created chat has a random id, so the
        // expected text could not contain it.
        QMap<QString, QString> names;
        const auto add = [&](const QString &name, std::optional<QString> secret) {
            const ChatThreadPtr chat = await(chatStore().upsertChatFromInvite(
                NormalizedId(QStringLiteral("chat-") + name), name, std::move(secret)));
            names.insert(chat->id(), name);
            // Advancing the clock after each chat makes C the newest, which puts it in row 0 with
            // B and A below it.
            m_clock->advance(1000);
        };
        add(QStringLiteral("A"), std::nullopt);
        add(QStringLiteral("B"), QStringLiteral("secret-b"));
        add(QStringLiteral("C"), QStringLiteral("secret-c"));
        const auto id = [](const char *name) { return QStringLiteral("chat-") + QLatin1String(name); };
        // Another writer's change of the stored list.
        const auto onDisk = [&](const std::function<void(Json &chats)> &edit) {
            Json payload = storedPayload();
            edit(payload["chats"]);
            await(integrityStore().writePreference(TestSupport::context().preferences(), kKey, payload));
        };
        const auto renameOnDisk = [](Json &chats) {
            for (Json &chat : chats) {
                if (chat["id"] == "chat-B")
                    chat["title"] = "B on disk";
            }
        };
        const auto dropOnDisk = [](Json &chats) {
            Json kept = Json::array();
            for (const Json &chat : chats) {
                if (chat["id"] != "chat-C")
                    kept.push_back(chat);
            }
            chats = kept;
        };

        // The spies are set up after the three chats were added, so the announcements of the setup
        // are not in the counts.
        QSignalSpy inserted(&chatStore(), &ChatStore::chatInserted);
        QSignalSpy changed(&chatStore(), &ChatStore::chatChanged);
        QSignalSpy removed(&chatStore(), &ChatStore::chatRemoved);
        QSignalSpy reset(&chatStore(), &ChatStore::chatsReset);
        QStringList seen;
        // Listeners of the list see it already changed.
        QObject listening; // the listeners end with the test
        // These slots run while the signal is being sent. If the store announced a change before
        // applying it, the row would still hold the old chat and the comparison would fail.
        connect(&chatStore(), &ChatStore::chatInserted, &listening, [](const QString &chatId, int row) {
            QCOMPARE(chatStore().chats().at(row)->id(), chatId);
        });
        connect(&chatStore(), &ChatStore::chatChanged, &listening, [](const QString &chatId, int row) {
            QCOMPARE(chatStore().chats().at(row)->id(), chatId);
        });
        // Here there is no row to look at any more, so the check is that the chat can no longer be
        // found.
        connect(&chatStore(), &ChatStore::chatRemoved, &listening,
                [](const QString &chatId) { QVERIFY(!chatStore().getChat(NormalizedId(chatId))); });

        if (change == QLatin1String("create")) {
            // The label is entered only after the creation returns the id. That is early enough,
            // because the labels are looked up after all signals are in.
            names.insert(await(chatStore().createChat(QStringLiteral("New")))->id(), QStringLiteral("new"));
        } else if (change == QLatin1String("rename B")) {
            QVERIFY(await(chatStore().renameChat(NormalizedId(id("B")), QStringLiteral("Bee"))));
        } else if (change == QLatin1String("rename B as B")) {
            QVERIFY(await(chatStore().renameChat(NormalizedId(id("B")), QStringLiteral("B"))));
        } else if (change == QLatin1String("file A")) {
            QVERIFY(await(chatStore().setCategory(NormalizedId(id("A")), QStringLiteral("Work"))));
        } else if (change == QLatin1String("archive C")) {
            QVERIFY(await(chatStore().archiveChat(NormalizedId(id("C")))));
        } else if (change == QLatin1String("pin B")) {
            QVERIFY(await(chatStore().setPinned(NormalizedId(id("B")), true)));
        } else if (change == QLatin1String("invite A")) {
            await(chatStore().upsertChatFromInvite(NormalizedId(id("A")), std::nullopt, QStringLiteral("secret-a")));
        } else if (change == QLatin1String("remove B")) {
            QVERIFY(await(chatStore().removeChatRecordForDeletion(NormalizedId(id("B")))));
        } else if (change == QLatin1String("remove unknown")) {
            QVERIFY(!await(chatStore().removeChatRecordForDeletion(NormalizedId(QStringLiteral("unknown")))));
        } else if (change == QLatin1String("load")) {
            // The store is already loaded. Loading again announces the list as a whole even though
            // none of its chats changed.
            await(chatStore().init());
        } else if (change == QLatin1String("disk renames B")) {
            onDisk(renameOnDisk);
            await(chatStore().reloadFromDisk());
        } else if (change == QLatin1String("disk adds D")) {
            onDisk([](Json &chats) {
                // Created in 2020, older than the three others, so it is sorted to the end and
                // announced for row 3.
                chats.push_back(parse("{\"id\":\"chat-D\",\"title\":\"D\",\"createdAt\":\"2020-01-01T00:00:00.000Z\"}"));
            });
            names.insert(id("D"), QStringLiteral("D"));
            await(chatStore().reloadFromDisk());
        } else if (change == QLatin1String("disk drops C")) {
            onDisk(dropOnDisk);
            await(chatStore().reloadFromDisk());
        } else if (change == QLatin1String("disk renames B, drops C")) {
            // A rename and a removal in one reload are announced as a single reset and not as two
            // separate changes.
            onDisk([&](Json &chats) {
                renameOnDisk(chats);
                dropOnDisk(chats);
            });
            await(chatStore().reloadFromDisk());
        } else {
            QFAIL("unknown change");
        }

        // The lines are gathered by kind and not in order of arrival. That is enough here, since
        // no row of the table expects more than one, and any extra signal makes the lists differ.
        for (const QList<QVariant> &args : inserted)
            seen << QStringLiteral("inserted %1 %2").arg(names.value(args[0].toString()), args[1].toString());
        for (const QList<QVariant> &args : changed)
            seen << QStringLiteral("changed %1 %2").arg(names.value(args[0].toString()), args[1].toString());
        for (const QList<QVariant> &args : removed)
            seen << QStringLiteral("removed %1 %2").arg(names.value(args[0].toString()), args[1].toString());
        for (int i = 0; i < reset.count(); ++i)
            seen << QStringLiteral("reset");
        QCOMPARE(seen, announced);
    }

    void removalForgetsTheChat()
    {
        QStringList forgotten;
        // The id is taken by value so that it lives in the coroutine's own frame, while the list
        // is captured by reference and has to outlive the calls. The co_return is what makes this
        // lambda a coroutine.
        chatStore().setGroupTrustForgetter([&forgotten](QString chatId) -> QCoro::Task<void> {
            forgotten.append(chatId);
            co_return;
        });
        await(chatStore().init());
        const ChatThreadPtr chat = await(chatStore().createChat(QStringLiteral("Gone")));
        int notified = 0;
        QObject listening; // the listener ends with the test
        chatStore().chatsNotifier().addListener(&listening, [&notified] { ++notified; });
        const int writes = m_prefs->writes;

        // A blank id is turned away at once: no notification, and it does not show up in the list
        // of forgotten chats at the end.
        QVERIFY(!await(chatStore().removeChatRecordForDeletion(NormalizedId(QStringLiteral("  ")))));
        QCOMPARE(notified, 0);
        // An unknown id returns false but still runs the whole removal, so that leftovers of a
        // chat missing from the list are cleared too. The trust data is forgotten for it as well,
        // as the last line shows.
        QVERIFY(!await(chatStore().removeChatRecordForDeletion(NormalizedId(QStringLiteral("unknown")))));
        QCOMPARE(notified, 1); // published and saved all the same
        QVERIFY(m_prefs->writes > writes);

        QVERIFY(await(chatStore().removeChatRecordForDeletion(NormalizedId(QStringLiteral(" ") + chat->id() + QStringLiteral(" ")))));
        QVERIFY(chatStore().chats().isEmpty());
        // The list is stored as an empty array and not removed, so the next load finds a valid
        // list without chats.
        QCOMPARE(storedPayload()["chats"], Json::array());
        QCOMPARE(storedSecret(chat->id()), std::nullopt);
        // In call order, with the trimmed id of the real chat and without the blank one.
        QCOMPARE(forgotten, (QStringList{QStringLiteral("unknown"), chat->id()}));
    }

    void failedSaveReachesTheCaller()
    {
        await(chatStore().init());
        const ChatThreadPtr chat = await(chatStore().createChat(QStringLiteral("Kept")));
        m_prefs->failWrites = true;
        // The removal reports the failed write to its caller instead of returning false, which
        // would mean that there was no such chat.
        QCOMPARE(stateFailure(discard(chatStore().removeChatRecordForDeletion(NormalizedId(chat->id())))),
                 QStringLiteral("Protected metadata could not be saved."));
        // The chat has already left the list in memory, and the failed save does not bring it
        // back.
        QVERIFY(chatStore().chats().isEmpty());
        // The secret is deleted only after the list was saved. While the stored list still names
        // the chat, its secret has to remain available.
        QCOMPARE(storedSecret(chat->id()), chat->sharedSecret()); // later steps did not run
        m_prefs->failWrites = false;
        // The next save writes the list as it is in memory. That makes the earlier removal final
        // on disk too, leaving just the one new chat.
        await(chatStore().createChat(QStringLiteral("Next")));
        QCOMPARE(storedPayload()["chats"].size(), size_t(1));
    }

    void reloadMergesBothSides()
    {
        await(chatStore().init());
        const ChatThreadPtr a = await(chatStore().createChat(QStringLiteral("A")));
        m_clock->advance(1000);
        const ChatThreadPtr b = await(chatStore().createChat(QStringLiteral("B")));
        m_clock->advance(1000);
        const ChatThreadPtr c = await(chatStore().createChat(QStringLiteral("C")));
        int notified = 0;
        QObject listening; // the listener ends with the test
        chatStore().chatsNotifier().addListener(&listening, [&notified] { ++notified; });

        // An unchanged disk changes nothing a listener sees.
        await(chatStore().reloadFromDisk());
        // Reading back what this store wrote itself is no change, so listeners stay quiet.
        QCOMPARE(notified, 0);
        QVERIFY(chatStore().loadedCleanly());

        // Another writer renames A, archives B and drops C, and adds D.
        Json payload = storedPayload();
        // The list of the other writer is built anew: A and B are altered, C is left out, and D is
        // appended below.
        Json chats = Json::array();
        for (Json chat : payload["chats"]) {
            if (chat["id"] == Json(a->id().toStdString()))
                chat["title"] = "A on disk";
            if (chat["id"] == Json(b->id().toStdString()))
                chat["archived"] = true;
            if (chat["id"] != Json(c->id().toStdString()))
                chats.push_back(chat);
        }
        chats.push_back(parse("{\"id\":\"d\",\"title\":\"D\",\"createdAt\":\"2020-01-01T00:00:00.000Z\"}"));
        payload["chats"] = chats;
        // The list on disk carries no secrets, so the other writer's secret for D has to be put
        // into secure storage separately for the reload to find.
        await(TestSupport::context().localSecurityMaterial().storeChatSharedSecret(NormalizedId(QStringLiteral("d")), QStringLiteral("secret-d")));
        await(integrityStore().writePreference(TestSupport::context().preferences(), kKey, payload));

        // Meanwhile, while the reload reads, this side renames B and files A.
        m_prefs->holdReads();
        auto reload = chatStore().reloadFromDisk();
        auto rename = chatStore().renameChat(NormalizedId(b->id()), QStringLiteral("B here"));
        auto file = chatStore().setCategory(NormalizedId(a->id()), QStringLiteral("Busy"));
        // Lets all three tasks run as far as they can before the reads are released, so the
        // overlap is the same on each run.
        TestSupport::drainEvents();
        m_prefs->release();
        await(std::move(reload));
        QVERIFY(await(std::move(rename)));
        QVERIFY(await(std::move(file)));

        // The merge goes field by field. A has its title from disk and its category from here, B
        // its title from here and its archived flag from disk, D is new, and C is gone because the
        // disk dropped it and nothing was edited here.
        QCOMPARE(titles(), (QStringList{QStringLiteral("B here"), QStringLiteral("A on disk"), QStringLiteral("D")}));
        const ChatThreadPtr mergedB = chatStore().getChat(NormalizedId(b->id()));
        QVERIFY(mergedB->archived());
        // B was changed on both sides, and still the merged chat has to carry its secret.
        QCOMPARE(mergedB->sharedSecret(), b->sharedSecret());
        QCOMPARE(chatStore().getChat(NormalizedId(a->id()))->category(), QStringLiteral("Busy"));
        QCOMPARE(chatStore().getChat(NormalizedId(QStringLiteral("d")))->sharedSecret(), std::optional<QString>(QStringLiteral("secret-d")));
        QVERIFY(!chatStore().getChat(NormalizedId(c->id())));
        QVERIFY(chatStore().loadedCleanly());

        // After a fresh load only the stored data counts, so this shows that the merged list was
        // also saved and not just held in memory.
        TestSupport::resetContext();
        await(chatStore().init());
        QCOMPARE(titles(), (QStringList{QStringLiteral("B here"), QStringLiteral("A on disk"), QStringLiteral("D")}));
        QCOMPARE(chatStore().getChat(NormalizedId(a->id()))->category(), QStringLiteral("Busy"));
    }

    // An edit published while a reload waits on the queue has its save
    // queued behind that reload; the reload must not undo it.
    void editBeforeAQueuedReloadSurvives_data()
    {
        QTest::addColumn<QString>("edit");
        QTest::newRow("rename") << "rename";
        QTest::newRow("archive") << "archive";
        QTest::newRow("pin") << "pin";
        QTest::newRow("remove") << "remove";
    }
    void editBeforeAQueuedReloadSurvives()
    {
        QFETCH(QString, edit);
        await(chatStore().init());
        const ChatThreadPtr chat = await(chatStore().createChat(QStringLiteral("Before")));

        // Writes are held before the first save starts, so that save stays at the head of the
        // queue for as long as the test needs it.
        m_prefs->holdWrites();
        auto blocker = chatStore().createChat(QStringLiteral("Other")); // its save holds the queue
        TestSupport::drainEvents();
        // Queued behind the blocked save. It has not read anything yet when the edit below is
        // made.
        auto reload = chatStore().reloadFromDisk();
        // The edit changes the list in memory right away, while its save waits behind the reload.
        // When the reload then reads, the disk still has the state before the edit.
        QCoro::Task<bool> change = edit == QLatin1String("rename") ? chatStore().renameChat(NormalizedId(chat->id()), QStringLiteral("After"))
            : edit == QLatin1String("archive")                     ? chatStore().archiveChat(NormalizedId(chat->id()))
            : edit == QLatin1String("pin")                         ? chatStore().setPinned(NormalizedId(chat->id()), true)
                                                                   : chatStore().removeChatRecordForDeletion(NormalizedId(chat->id()));
        TestSupport::drainEvents();
        // Shows that the intended order was reached: the reload is still waiting after the edit
        // was made. If it had finished already, the test would prove nothing.
        QVERIFY(!reload.isReady());
        m_prefs->release();
        await(std::move(blocker));
        await(std::move(reload));
        QVERIFY(await(std::move(change)));

        // Run twice, once on the list in memory after everything has settled and once on a fresh
        // load, so the edit must have survived the reload and also been saved.
        const auto check = [&] {
            const ChatThreadPtr now = chatStore().getChat(NormalizedId(chat->id()));
            if (edit == QLatin1String("remove"))
                return !now;
            if (!now)
                return false;
            if (edit == QLatin1String("rename"))
                return now->title() == QStringLiteral("After");
            if (edit == QLatin1String("archive"))
                return now->archived();
            return now->pinned();
        };
        QVERIFY(check());
        // The chat under test and the one whose save blocked the queue make two; with the first
        // one removed only the other is left.
        QCOMPARE(chatStore().chats().size(), edit == QLatin1String("remove") ? 1 : 2);
        TestSupport::resetContext();
        await(chatStore().init());
        QVERIFY(check());
    }

private:
    // Shared with the installed preferences, so the test can reach the same object to hold,
    // release, fail and count while the app code uses it.
    std::shared_ptr<GatedPreferencesStore> m_prefs;
    // Optional, like the clock below, so that each test can build it in init() and drop it at a
    // fixed point of cleanup().
    std::optional<SecureStoreFixture> m_secure;
    std::optional<FakeClock> m_clock;
};

// No GUI application is created; a QCoreApplication is enough for the coroutines and signals used
// here.
QTEST_GUILESS_MAIN(TstChatStore)
#include "tst_chat_store.moc"
