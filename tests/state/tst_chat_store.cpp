#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "core/security/integrity_protected_json_store.h"
#include "core/security/local_security_material.h"
#include "security/secure_store_fixture.h"
#include "state/chat_store.h"
#include "support/fake_clock.h"
#include "state/store/set_aside.h"
#include "support/gated_preferences_store.h"
#include "support/test_support.h"

#include <QUuid>
#include <QtTest>

using TestSupport::await;

namespace {

const QString kKey = QStringLiteral("am_chats_v1");

Json parse(const char *text)
{
    return JsonCodec::decode(QByteArray(text));
}

QString storedText()
{
    return Preferences::instance().getString(kKey).value_or(QString());
}

void store(const QString &text)
{
    QVERIFY(await(Preferences::instance().setString(kKey, text)));
}

void storeSealed(const Json &payload)
{
    store(await(IntegrityProtectedJsonStore::seal(payload, kKey)));
}

// The sealed payload as stored.
Json storedPayload()
{
    const auto opened = await(IntegrityProtectedJsonStore::openSealed(storedText(), kKey));
    if (!opened)
        return Json();
    return *opened;
}

std::optional<QString> storedSecret(const QString &chatId)
{
    return await(LocalSecurityMaterial::readChatSharedSecret(chatId));
}

QStringList titles()
{
    QStringList out;
    for (const ChatThreadPtr &chat : ChatStore::chats())
        out.append(chat->title());
    return out;
}

using TestSupport::discard;
using TestSupport::stateFailure;

} // namespace

class TstChatStore : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        m_prefs = std::make_shared<GatedPreferencesStore>();
        Preferences::install(m_prefs);
        await(Preferences::instance().reload());
        m_secure.emplace();
        m_clock.emplace();
        ChatStore::resetForTests();
    }
    void cleanup()
    {
        ChatStore::resetForTests();
        m_clock.reset();
        m_secure.reset();
        Preferences::uninstallForTests();
    }

    void nothingStoredLoadsEmptyWithoutWriting()
    {
        await(ChatStore::init());
        QVERIFY(ChatStore::chats().isEmpty());
        QVERIFY(ChatStore::loadedCleanly());
        QCOMPARE(m_prefs->writes, 0);
    }

    void chatsPersistSealedWithSecretsApart()
    {
        await(ChatStore::init());
        const ChatThreadPtr group = await(ChatStore::createChat(QStringLiteral("  Team  "), QStringLiteral(" Work ")));
        m_clock->advance(1000);
        const ChatThreadPtr direct = await(ChatStore::createChatForContact(QStringLiteral(" bob "), QStringLiteral("Bob")));
        m_clock->advance(1000);
        const ChatThreadPtr invited = await(ChatStore::upsertChatFromInvite(
            QStringLiteral(" grp-1 "), QStringLiteral("Invited"), QStringLiteral(" offered-secret ")));

        QCOMPARE(group->title(), QStringLiteral("Team"));
        QCOMPARE(group->category(), QStringLiteral("Work"));
        QVERIFY(!QUuid::fromString(group->id()).isNull());
        QCOMPARE(QUuid::fromString(group->id()).version(), QUuid::Random);
        QCOMPARE(group->sharedSecret()->size(), 43);
        QVERIFY(!group->contactId());
        QCOMPARE(direct->id(), QStringLiteral("direct:bob"));
        QCOMPARE(direct->contactId(), std::optional<QString>(QStringLiteral("bob")));
        QCOMPARE(invited->id(), QStringLiteral("grp-1"));
        QCOMPARE(invited->sharedSecret(), std::optional<QString>(QStringLiteral("offered-secret")));
        QCOMPARE(titles(), (QStringList{QStringLiteral("Invited"), QStringLiteral("Bob"), QStringLiteral("Team")}));

        // Stored sealed, in memory order, without a secret anywhere in the
        // preferences file; each secret sits in secure storage.
        QVERIFY(IntegrityProtectedJsonStore::isCurrentEnvelope(JsonCodec::decode(storedText())));
        const Json payload = storedPayload();
        QCOMPARE(payload["version"], Json(2));
        QCOMPARE(payload["chats"].size(), size_t(3));
        QCOMPARE(payload["chats"][0], invited->toJson(false));
        QCOMPARE(payload["chats"][1], direct->toJson(false));
        QCOMPARE(payload["chats"][2], group->toJson(false));
        for (const ChatThreadPtr &chat : {group, direct, invited}) {
            QVERIFY(!JsonCodec::encodeToString(payload).contains(*chat->sharedSecret()));
            QVERIFY(!storedText().contains(*chat->sharedSecret()));
            QCOMPARE(storedSecret(chat->id()), chat->sharedSecret());
        }

        // A fresh load gives the same chats, secrets included.
        ChatStore::resetForTests();
        await(ChatStore::init());
        QVERIFY(ChatStore::loadedCleanly());
        QCOMPARE(ChatStore::chats().size(), 3);
        for (const ChatThreadPtr &chat : {group, direct, invited})
            QCOMPARE(ChatStore::getChat(QStringLiteral(" ") + chat->id())->toJson(), chat->toJson());
    }

    void legacyPlainListMigratesToSealedForm()
    {
        store(QStringLiteral("[{\"id\":\"a\",\"title\":\"  \",\"createdAt\":\"2024-01-01T10:00:00.000Z\","
                             "\"sharedSecret\":\" secret-a \"},"
                             "{\"id\":\"b\",\"createdAt\":\"2024-02-01T10:00:00.000Z\",\"shared_secret\":\"secret-b\","
                             "\"contactId\":\"bob\"},"
                             "7,"
                             "{\"id\":\"c\",\"title\":\"Kept\",\"createdAt\":\"2023-01-01T10:00:00.000Z\"}]"));
        await(ChatStore::init());

        QVERIFY(ChatStore::loadedCleanly());
        QCOMPARE(titles(), (QStringList{ChatThread::defaultTitle(), ChatThread::defaultTitle(), QStringLiteral("Kept")}));
        QCOMPARE(ChatStore::getChat(QStringLiteral("a"))->sharedSecret(), std::optional<QString>(QStringLiteral("secret-a")));
        QCOMPARE(ChatStore::getChat(QStringLiteral("b"))->sharedSecret(), std::optional<QString>(QStringLiteral("secret-b")));
        QVERIFY(!ChatStore::getChat(QStringLiteral("c"))->sharedSecret());
        QCOMPARE(storedSecret(QStringLiteral("a")), std::optional<QString>(QStringLiteral("secret-a")));
        QCOMPARE(storedSecret(QStringLiteral("b")), std::optional<QString>(QStringLiteral("secret-b")));

        const Json payload = storedPayload();
        QCOMPARE(payload["version"], Json(2));
        QCOMPARE(JsonCodec::encode(payload["chats"][0]),
                 QByteArray("{\"id\":\"b\",\"title\":\"Radivaz Uzerovo\",\"createdAt\":\"2024-02-01T10:00:00.000Z\","
                            "\"category\":\"\",\"contactId\":\"bob\"}"));
        QVERIFY(!storedText().contains(QStringLiteral("secret-")));
        QVERIFY(await(IntegrityProtectedJsonStore::isMarkedProtected(kKey)));
    }

    // A stored value that cannot be read is kept aside byte for byte; the
    // store starts empty, and new chats are saved without touching the copy.
    void damagedValueIsSetAside_data()
    {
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
        if (form == QLatin1String("protected")) {
            await(IntegrityProtectedJsonStore::seal(Json::object(), kKey)); // the sealing key exists
            await(IntegrityProtectedJsonStore::markProtected(kKey));
        } else if (form == QLatin1String("sealed")) {
            text = await(IntegrityProtectedJsonStore::seal(JsonCodec::decode(text), kKey));
        } else if (form == QLatin1String("other key")) {
            text = await(IntegrityProtectedJsonStore::seal(JsonCodec::decode(text), QStringLiteral("am_other_v1")));
        }
        store(text);
        const QString side = SetAside::sideKey(kKey, text.toUtf8());

        await(ChatStore::init());
        QVERIFY(ChatStore::chats().isEmpty());
        QCOMPARE(Preferences::instance().getString(side), std::optional<QString>(text));
        QVERIFY(!Preferences::instance().containsKey(kKey));

        await(ChatStore::createChat(QStringLiteral("New")));
        QCOMPARE(storedPayload()["chats"].size(), size_t(1));
        await(ChatStore::reloadFromDisk());
        QCOMPARE(titles(), QStringList{QStringLiteral("New")});
        ChatStore::resetForTests();
        await(ChatStore::init());
        QCOMPARE(titles(), QStringList{QStringLiteral("New")});
        QCOMPARE(Preferences::instance().getString(side), std::optional<QString>(text));
        // The kept copy may name chats the list lacks: the list does not
        // stand for every chat there was.
        QVERIFY(!ChatStore::loadedCleanly());
    }

    // Damage written by another writer meanwhile: a reload sets it aside and
    // keeps the chats in memory, and the next save writes them.
    void damageFoundByAReloadKeepsMemory()
    {
        await(ChatStore::init());
        await(ChatStore::createChat(QStringLiteral("Kept")));
        store(QStringLiteral("{\"chats\":"));
        await(ChatStore::reloadFromDisk());
        QCOMPARE(titles(), QStringList{QStringLiteral("Kept")});
        QVERIFY(!ChatStore::loadedCleanly());
        await(ChatStore::reloadFromDisk());
        QCOMPARE(titles(), QStringList{QStringLiteral("Kept")});
        await(ChatStore::createChat(QStringLiteral("Next")));
        ChatStore::resetForTests();
        await(ChatStore::init());
        QCOMPARE(titles(), (QStringList{QStringLiteral("Next"), QStringLiteral("Kept")}));
    }

    // A stored list that cannot be opened because the secure store does not
    // answer is not damaged: the load fails, nothing is written, and nothing
    // is saved over it until a load succeeds.
    void unansweringSecureStoreLeavesTheListAlone()
    {
        await(ChatStore::init());
        const ChatThreadPtr chat = await(ChatStore::createChat(QStringLiteral("Mine")));
        const QString text = storedText();
        const auto before = m_prefs->values;
        auto hooked = installHooked(*m_secure);
        hooked->onRead = [](const QString &, std::optional<QString> &) {
            throw StateError(QStringLiteral("The secure store does not answer."));
        };
        ChatStore::resetForTests();
        QCOMPARE(stateFailure(ChatStore::init()), QStringLiteral("The secure store does not answer."));
        QVERIFY(!ChatStore::loadedCleanly());
        QCOMPARE(stateFailure(discard(ChatStore::createChatForContact(QStringLiteral("bob"), QStringLiteral("Bob")))),
                 QStringLiteral("Refusing to save chats before the stored value was read."));
        await(ChatStore::reloadFromDisk());
        QVERIFY(m_prefs->values == before);
        QCOMPARE(hooked->writes.filter(QStringLiteral("set_aside")), QStringList());

        hooked->onRead = nullptr;
        await(ChatStore::init());
        QCOMPARE(titles(), QStringList{QStringLiteral("Mine")});
        QCOMPARE(ChatStore::getChat(chat->id())->sharedSecret(), chat->sharedSecret());
    }

    // A load that fails after the stored list was read (here the chats'
    // secrets cannot be read) must not let a later save write over that list.
    void loadFailingAfterAReadableListKeepsIt()
    {
        await(ChatStore::init());
        await(ChatStore::createChat(QStringLiteral("Mine")));
        const QString text = storedText();
        auto hooked = installHooked(*m_secure);
        hooked->onRead = [](const QString &key, std::optional<QString> &) {
            if (key.startsWith(QStringLiteral("oskel_chat_secret_")))
                throw StateError(QStringLiteral("The secure store does not answer."));
        };
        ChatStore::resetForTests();
        QCOMPARE(stateFailure(ChatStore::init()), QStringLiteral("The secure store does not answer."));
        QVERIFY(ChatStore::chats().isEmpty());
        QVERIFY(!stateFailure(discard(ChatStore::createChat(QStringLiteral("New")))).isEmpty());
        QCOMPARE(storedText(), text);

        hooked->onRead = nullptr;
        await(ChatStore::init());
        await(ChatStore::createChat(QStringLiteral("New")));
        QCOMPARE(titles(), (QStringList{QStringLiteral("New"), QStringLiteral("Mine")}));
    }

    void storedVersionDecidesTheRewrite_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("rewritten");
        QTest::addColumn<QString>("title");
        QTest::newRow("current") << QByteArray("{\"version\":2,\"chats\":[{\"id\":\"a\",\"title\":\"A\"}]}") << false << "A";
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
        storeSealed(JsonCodec::decode(payload));
        const QString before = storedText();
        const int writesBefore = m_prefs->writes;

        await(ChatStore::init());
        QVERIFY(ChatStore::loadedCleanly());
        QCOMPARE(titles(), QStringList{title});
        QCOMPARE(storedText() != before, rewritten);
        QCOMPARE(m_prefs->writes > writesBefore, rewritten);
        if (rewritten)
            QCOMPARE(storedPayload()["version"], Json(2));
        QVERIFY(await(IntegrityProtectedJsonStore::isMarkedProtected(kKey)));
    }

    void directChats()
    {
        await(ChatStore::init());
        const ChatThreadPtr first = await(ChatStore::createChatForContact(QStringLiteral("bob"), QStringLiteral("Bob")));
        const ChatThreadPtr again = await(ChatStore::createChatForContact(QStringLiteral(" bob "), QStringLiteral("Other")));
        QCOMPARE(again, first);
        QCOMPARE(ChatStore::chats().size(), 1);

        const ChatThreadPtr blank = await(ChatStore::createChatForContact(QStringLiteral("  "), QStringLiteral(" ")));
        QVERIFY(!blank->contactId());
        QVERIFY(!blank->id().startsWith(ChatStore::directChatPrefix()));
        QCOMPARE(blank->title(), ChatThread::defaultTitle());

        QCOMPARE(ChatStore::directChatIdForContact(QStringLiteral(" x ")), QStringLiteral("direct:x"));
        QCOMPARE(ChatStore::directChatIdForContact(QStringLiteral("  ")), QString::number(m_clock->now().millis()));
    }

    void invitationCannotTakeADirectChatId_data()
    {
        QTest::addColumn<QString>("chatId");
        QTest::newRow("future direct chat") << "direct:bob";
        QTest::newRow("padded") << "  direct:bob ";
        QTest::newRow("existing direct chat") << "direct:carol";
    }
    void invitationCannotTakeADirectChatId()
    {
        QFETCH(QString, chatId);
        await(ChatStore::init());
        const ChatThreadPtr carol = await(ChatStore::createChatForContact(QStringLiteral("carol"), QStringLiteral("Carol")));
        const QString before = storedText();

        QVERIFY_THROWS_EXCEPTION(ArgumentError,
                                 await(ChatStore::upsertChatFromInvite(chatId, QStringLiteral("Squat"), QStringLiteral("s"))));
        QCOMPARE(ChatStore::chats(), ChatStore::ChatList{carol});
        QCOMPARE(storedText(), before);
        QCOMPARE(storedSecret(QStringLiteral("direct:bob")), std::nullopt);
        QCOMPARE(storedSecret(QStringLiteral("direct:carol")), carol->sharedSecret());

        const ChatThreadPtr bob = await(ChatStore::createChatForContact(QStringLiteral("bob"), QStringLiteral("Bob")));
        QCOMPARE(bob->contactId(), std::optional<QString>(QStringLiteral("bob")));
        QCOMPARE(bob->title(), QStringLiteral("Bob"));
    }

    void invitationFillsOnlyAMissingSecret()
    {
        await(ChatStore::init());
        await(LocalSecurityMaterial::storeChatSharedSecret(QStringLiteral("g"), QStringLiteral("stale")));
        const ChatThreadPtr bare = await(ChatStore::upsertChatFromInvite(QStringLiteral("g"), std::nullopt, QStringLiteral("  ")));
        QCOMPARE(bare->title(), ChatThread::defaultTitle());
        QVERIFY(!bare->sharedSecret());
        QCOMPARE(storedSecret(QStringLiteral("g")), std::nullopt); // no stale secret survives

        const ChatThreadPtr filled = await(ChatStore::upsertChatFromInvite(QStringLiteral("g"), QStringLiteral("Renamed?"), QStringLiteral(" s1 ")));
        QCOMPARE(filled->title(), ChatThread::defaultTitle());
        QCOMPARE(filled->sharedSecret(), std::optional<QString>(QStringLiteral("s1")));
        QCOMPARE(storedSecret(QStringLiteral("g")), std::optional<QString>(QStringLiteral("s1")));

        const QString before = storedText();
        const ChatThreadPtr kept = await(ChatStore::upsertChatFromInvite(QStringLiteral("g"), QStringLiteral("Other"), QStringLiteral("s2")));
        QCOMPARE(kept, filled);
        QCOMPARE(storedText(), before);
        QCOMPARE(storedSecret(QStringLiteral("g")), std::optional<QString>(QStringLiteral("s1")));

        const ChatThreadPtr fresh = await(ChatStore::upsertChatFromInvite(QStringLiteral(" "), QStringLiteral("New"), QStringLiteral("ignored")));
        QVERIFY(!QUuid::fromString(fresh->id()).isNull());
        QCOMPARE(fresh->sharedSecret()->size(), 43);
        QCOMPARE(fresh->title(), QStringLiteral("New"));
    }

    void editsPublishOnceAndWriteOnlyChanges()
    {
        await(ChatStore::init());
        const ChatThreadPtr older = await(ChatStore::createChat(QStringLiteral("Older")));
        m_clock->advance(1000);
        const ChatThreadPtr newer = await(ChatStore::createChat(QStringLiteral("Newer")));
        int notified = 0;
        QObject listening; // the listener ends with the test
        ChatStore::chatsNotifier().addListener(&listening, [&notified] { ++notified; });
        const int writes = m_prefs->writes;

        QVERIFY(await(ChatStore::renameChat(older->id(), older->title())));
        QVERIFY(await(ChatStore::setCategory(older->id(), QStringLiteral(" Uncategorized "))));
        QVERIFY(await(ChatStore::setArchived(older->id(), false)));
        QVERIFY(await(ChatStore::setPinned(older->id(), false)));
        QCOMPARE(notified, 0);
        QCOMPARE(m_prefs->writes, writes);

        QVERIFY(!await(ChatStore::renameChat(QStringLiteral(" "), QStringLiteral("X"))));
        QVERIFY(!await(ChatStore::setArchived(QStringLiteral("unknown"), true)));
        QVERIFY(!await(ChatStore::setPinned(QStringLiteral("unknown"), true)));

        QVERIFY(await(ChatStore::renameChat(QStringLiteral(" ") + older->id(), QStringLiteral("   "))));
        QCOMPARE(ChatStore::getChat(older->id())->title(), ChatThread::defaultTitle());
        QVERIFY(await(ChatStore::setCategory(older->id(), QStringLiteral(" Friends "))));
        QCOMPARE(ChatStore::getChat(older->id())->category(), QStringLiteral("Friends"));
        QVERIFY(await(ChatStore::archiveChat(older->id())));
        QVERIFY(ChatStore::getChat(older->id())->archived());
        QCOMPARE(notified, 3);
        QCOMPARE(ChatStore::getChat(older->id())->sharedSecret(), older->sharedSecret());

        // Pinning keeps the chat in its place.
        QVERIFY(await(ChatStore::setPinned(older->id(), true)));
        QCOMPARE(ChatStore::chats().at(1)->id(), older->id());
        QVERIFY(ChatStore::chats().at(1)->pinned());
        QCOMPARE(ChatStore::chats().at(0), newer);
        QCOMPARE(notified, 4);

        ChatStore::resetForTests();
        await(ChatStore::init());
        const ChatThreadPtr loaded = ChatStore::getChat(older->id());
        QVERIFY(loaded->pinned() && loaded->archived());
        QCOMPARE(loaded->category(), QStringLiteral("Friends"));
        QCOMPARE(loaded->sharedSecret(), older->sharedSecret());
    }

    void removalForgetsTheChat()
    {
        QStringList forgotten;
        ChatStore::setGroupTrustForgetter([&forgotten](QString chatId) -> QCoro::Task<void> {
            forgotten.append(chatId);
            co_return;
        });
        await(ChatStore::init());
        const ChatThreadPtr chat = await(ChatStore::createChat(QStringLiteral("Gone")));
        int notified = 0;
        QObject listening; // the listener ends with the test
        ChatStore::chatsNotifier().addListener(&listening, [&notified] { ++notified; });
        const int writes = m_prefs->writes;

        QVERIFY(!await(ChatStore::removeChatRecordForDeletion(QStringLiteral("  "))));
        QCOMPARE(notified, 0);
        QVERIFY(!await(ChatStore::removeChatRecordForDeletion(QStringLiteral("unknown"))));
        QCOMPARE(notified, 1); // published and saved all the same
        QVERIFY(m_prefs->writes > writes);

        QVERIFY(await(ChatStore::removeChatRecordForDeletion(QStringLiteral(" ") + chat->id() + QStringLiteral(" "))));
        QVERIFY(ChatStore::chats().isEmpty());
        QCOMPARE(storedPayload()["chats"], Json::array());
        QCOMPARE(storedSecret(chat->id()), std::nullopt);
        QCOMPARE(forgotten, (QStringList{QStringLiteral("unknown"), chat->id()}));
    }

    void failedSaveReachesTheCaller()
    {
        await(ChatStore::init());
        const ChatThreadPtr chat = await(ChatStore::createChat(QStringLiteral("Kept")));
        m_prefs->failWrites = true;
        QCOMPARE(stateFailure(discard(ChatStore::removeChatRecordForDeletion(chat->id()))),
                 QStringLiteral("Protected metadata could not be saved."));
        QVERIFY(ChatStore::chats().isEmpty());
        QCOMPARE(storedSecret(chat->id()), chat->sharedSecret()); // later steps did not run
        m_prefs->failWrites = false;
        await(ChatStore::createChat(QStringLiteral("Next")));
        QCOMPARE(storedPayload()["chats"].size(), size_t(1));
    }

    void reloadMergesBothSides()
    {
        await(ChatStore::init());
        const ChatThreadPtr a = await(ChatStore::createChat(QStringLiteral("A")));
        m_clock->advance(1000);
        const ChatThreadPtr b = await(ChatStore::createChat(QStringLiteral("B")));
        m_clock->advance(1000);
        const ChatThreadPtr c = await(ChatStore::createChat(QStringLiteral("C")));
        int notified = 0;
        QObject listening; // the listener ends with the test
        ChatStore::chatsNotifier().addListener(&listening, [&notified] { ++notified; });

        // An unchanged disk changes nothing a listener sees.
        await(ChatStore::reloadFromDisk());
        QCOMPARE(notified, 0);
        QVERIFY(ChatStore::loadedCleanly());

        // Another writer renames A, archives B and drops C, and adds D.
        Json payload = storedPayload();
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
        await(LocalSecurityMaterial::storeChatSharedSecret(QStringLiteral("d"), QStringLiteral("secret-d")));
        await(IntegrityProtectedJsonStore::writePreference(Preferences::instance(), kKey, payload));

        // Meanwhile, while the reload reads, this side renames B and files A.
        m_prefs->holdReads();
        auto reload = ChatStore::reloadFromDisk();
        auto rename = ChatStore::renameChat(b->id(), QStringLiteral("B here"));
        auto file = ChatStore::setCategory(a->id(), QStringLiteral("Busy"));
        TestSupport::drainEvents();
        m_prefs->release();
        await(std::move(reload));
        QVERIFY(await(std::move(rename)));
        QVERIFY(await(std::move(file)));

        QCOMPARE(titles(), (QStringList{QStringLiteral("B here"), QStringLiteral("A on disk"), QStringLiteral("D")}));
        const ChatThreadPtr mergedB = ChatStore::getChat(b->id());
        QVERIFY(mergedB->archived());
        QCOMPARE(mergedB->sharedSecret(), b->sharedSecret());
        QCOMPARE(ChatStore::getChat(a->id())->category(), QStringLiteral("Busy"));
        QCOMPARE(ChatStore::getChat(QStringLiteral("d"))->sharedSecret(), std::optional<QString>(QStringLiteral("secret-d")));
        QVERIFY(!ChatStore::getChat(c->id()));
        QVERIFY(ChatStore::loadedCleanly());

        ChatStore::resetForTests();
        await(ChatStore::init());
        QCOMPARE(titles(), (QStringList{QStringLiteral("B here"), QStringLiteral("A on disk"), QStringLiteral("D")}));
        QCOMPARE(ChatStore::getChat(a->id())->category(), QStringLiteral("Busy"));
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
        await(ChatStore::init());
        const ChatThreadPtr chat = await(ChatStore::createChat(QStringLiteral("Before")));

        m_prefs->holdWrites();
        auto blocker = ChatStore::createChat(QStringLiteral("Other")); // its save holds the queue
        TestSupport::drainEvents();
        auto reload = ChatStore::reloadFromDisk();
        QCoro::Task<bool> change = edit == QLatin1String("rename") ? ChatStore::renameChat(chat->id(), QStringLiteral("After"))
            : edit == QLatin1String("archive")                     ? ChatStore::archiveChat(chat->id())
            : edit == QLatin1String("pin")                         ? ChatStore::setPinned(chat->id(), true)
                                                                   : ChatStore::removeChatRecordForDeletion(chat->id());
        TestSupport::drainEvents();
        QVERIFY(!reload.isReady());
        m_prefs->release();
        await(std::move(blocker));
        await(std::move(reload));
        QVERIFY(await(std::move(change)));

        const auto check = [&] {
            const ChatThreadPtr now = ChatStore::getChat(chat->id());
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
        QCOMPARE(ChatStore::chats().size(), edit == QLatin1String("remove") ? 1 : 2);
        ChatStore::resetForTests();
        await(ChatStore::init());
        QVERIFY(check());
    }

private:
    std::shared_ptr<GatedPreferencesStore> m_prefs;
    std::optional<SecureStoreFixture> m_secure;
    std::optional<FakeClock> m_clock;
};

QTEST_GUILESS_MAIN(TstChatStore)
#include "tst_chat_store.moc"
