/*
 * Checks which chat an incoming message is filed in. The routing first looks for the peer, meaning
 * the one party that is not the local user, and with a peer it finds or creates that contact's
 * direct chat, unless the message names an existing group. Without a peer it goes by the named
 * chat, then by the fallback id. For a saved contact it also hands the sending device's address to
 * the trust store, but not when that device is the user's own. The tests use the context's
 * identity, chat and contacts stores, which init must load first, and a fake trust store that
 * records the addresses.
 */
#include "core/oskel/oskel_direct_thread_routing.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "core/oskel/envelope_test_fakes.h"
#include "support/secure_store_fixture.h"
#include "state/chat_store.h"
#include "state/contacts_store.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

// Every row starts with newly loaded stores. The title rows depend on this, since they all use the
// same stranger and a chat left from one row could settle the title in the next.
class TstOskelDirectThreadRouting : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        m_prefs = MemoryPreferencesStore::install();
        m_secure.emplace();
        TestSupport::resetContext();
        // The identity store has to be loaded before publicId is read below.
        await(context().identityStore().init());
        await(chats().init());
        await(contacts().init());
        m_me = context().identityStore().publicId();
        // With an empty local id the rows could not tell the user from a blank contact, so the
        // test stops here.
        QVERIFY(!m_me.isEmpty());
        m_trust = FakeEnvelopeTrust();
    }
    void cleanup()
    {
        TestSupport::resetContext();
        m_secure.reset();
        TestSupport::uninstallPreferences();
    }

    // The answer is the trimmed id that is not the local user's, whichever argument holds it. When
    // a peer writes, the contact id is the user's own and the sender is the peer; when the user's
    // other device writes, it is the other way round. If only the local user or nothing is named,
    // the answer is empty.
    void directPeer_data()
    {
        QTest::addColumn<QString>("contactId");
        QTest::addColumn<QString>("senderId");
        QTest::addColumn<QString>("sourceUserId"); // "-" for none
        QTest::addColumn<QString>("peer");
        QTest::newRow("a peer's message names me") << "ME" << " peer " << " peer " << "peer";
        QTest::newRow("my other device names the peer") << "peer" << "ME" << "ME" << "peer";
        QTest::newRow("no source: the contact") << "peer" << "ME" << "-" << "peer";
        QTest::newRow("only the sender") << "" << "peer" << "-" << "peer";
        QTest::newRow("only the local user") << " ME " << "ME" << "ME" << "";
        QTest::newRow("nothing") << "" << "" << "-" << "";
    }
    void directPeer()
    {
        QFETCH(QString, contactId);
        QFETCH(QString, senderId);
        QFETCH(QString, sourceUserId);
        QFETCH(QString, peer);
        // The local id is known only at run time, so the rows write ME for it. Blanks around it
        // survive, which lets " ME " test the trimming.
        const auto me = [this](QString text) { return text.replace(QStringLiteral("ME"), m_me); };
        // An absent source differs from an empty one, and a QString column cannot hold that
        // difference, hence the "-" marker.
        const std::optional<QString> source =
            sourceUserId == QLatin1String("-") ? std::nullopt : std::optional<QString>(me(sourceUserId));
        QCOMPARE(routing().resolveDirectPeerId(me(contactId), me(senderId), source), peer);
    }

    // The message is addressed to the local user, so the peer comes from the sender. The contact's
    // saved name, trimmed to "Ana", wins over the name the sender gives.
    void peerMessageGoesToTheContactsDirectChat()
    {
        await(contacts().addContact(NormalizedId(QStringLiteral("peer")), QStringLiteral(" Ana ")));
        const QString chatId = await(routing().resolveIncomingOskelChatId(
            m_me, QStringLiteral("direct:peer"), QStringLiteral("direct:peer"), QStringLiteral("peer"),
            QStringLiteral("Someone"), OskelAddress{QStringLiteral("peer"), 3}, QStringLiteral("peer")));
        QCOMPARE(chatId, ChatStore::directChatIdForContact(NormalizedId(QStringLiteral("peer"))));
        const ChatThreadPtr chat = chats().getChat(NormalizedId(chatId));
        QVERIFY(chat);
        QCOMPARE(chat->title(), QStringLiteral("Ana"));
        QCOMPARE(chat->contactId(), std::optional<QString>(QStringLiteral("peer")));
        // Exactly one address is kept, the sending device 3, together with the contact it belongs
        // to.
        QCOMPARE(m_trust.peerAddresses.size(), 1);
        QCOMPARE(m_trust.peerAddresses[0].first.userId, QStringLiteral("peer"));
        QCOMPARE(m_trust.peerAddresses[0].first.deviceId, 3);
        QCOMPARE(m_trust.peerAddresses[0].second, QStringLiteral("peer"));

        // The chat is found again, whatever chat id the sender named.
        const qsizetype chatCount = chats().chats().size();
        QCOMPARE(await(routing().resolveIncomingOskelChatId(m_me, QStringLiteral("x"), QStringLiteral("elsewhere"),
                                                            QStringLiteral("peer"), QString(),
                                                            OskelAddress{QStringLiteral("peer"), 3}, QStringLiteral("peer"))),
                 chatId);
        QCOMPARE(chats().chats().size(), chatCount);
    }

    // The title of the open conversation wins if its contact is the peer after trimming and the
    // title is not blank. Next comes the sender's trimmed name, and last the fixed "Direct Chat".
    // So " stranger " with " Open thread " gives "Open thread", while a title of one blank falls
    // through to "Bo".
    void newDirectChatTitles_data()
    {
        QTest::addColumn<QString>("senderName");
        QTest::addColumn<QString>("currentContactId");
        QTest::addColumn<QString>("currentTitle");
        QTest::addColumn<QString>("title");
        QTest::newRow("sender's name") << " Bo " << "" << "" << "Bo";
        QTest::newRow("no name") << "  " << "" << "" << "Direct Chat";
        QTest::newRow("the open conversation's title") << "Bo" << " stranger " << " Open thread " << "Open thread";
        QTest::newRow("another conversation is open") << "Bo" << "someone" << "Open thread" << "Bo";
        QTest::newRow("open conversation without title") << "Bo" << "stranger" << " " << "Bo";
    }
    // Without a contact entry the chat is still made, and no address kept.
    void newDirectChatTitles()
    {
        QFETCH(QString, senderName);
        QFETCH(QString, currentContactId);
        QFETCH(QString, currentTitle);
        QFETCH(QString, title);
        // The last two arguments describe the conversation now open. No chat or contact id is
        // given, so the sender alone determines the peer.
        const QString chatId = await(routing().resolveIncomingOskelChatId(
            m_me, QString(), QString(), QStringLiteral("stranger"), senderName, OskelAddress{QStringLiteral("stranger"), 1},
            QStringLiteral("stranger"), currentContactId, currentTitle));
        QCOMPARE(chatId, ChatStore::directChatIdForContact(NormalizedId(QStringLiteral("stranger"))));
        QCOMPARE(chats().getChat(NormalizedId(chatId))->title(), title);
        QVERIFY(m_trust.peerAddresses.isEmpty());
    }

    // A message my other device sent to a contact goes to that contact's
    // chat; my own device is never kept as the contact's address.
    void ownDeviceMessageKeepsNoPeerAddress()
    {
        await(contacts().addContact(NormalizedId(QStringLiteral("peer")), QStringLiteral("Ana")));
        // Sender and source are both the local user, so the peer comes from the contact id, and
        // the title is the contact's name and not "Me".
        const QString chatId = await(routing().resolveIncomingOskelChatId(
            QStringLiteral("peer"), QString(), QStringLiteral("direct:peer"), m_me, QStringLiteral("Me"),
            OskelAddress{m_me, 2}, m_me));
        QCOMPARE(chatId, ChatStore::directChatIdForContact(NormalizedId(QStringLiteral("peer"))));
        QCOMPARE(chats().getChat(NormalizedId(chatId))->title(), QStringLiteral("Ana"));
        QVERIFY(m_trust.peerAddresses.isEmpty());
    }

    void groupAndNamedChats()
    {
        // The group must exist before the first call below: that message has a peer too, and
        // without a known group it could be taken for a direct one.
        QVERIFY(await(chats().upsertChatFromInvite(NormalizedId(QStringLiteral("group-1")), QStringLiteral("Friends"))));
        const OskelAddress peer{QStringLiteral("peer"), 1};
        // A group message from a member stays in its group.
        QCOMPARE(await(routing().resolveIncomingOskelChatId(QString(), QString(), QStringLiteral(" group-1 "),
                                                            QStringLiteral("peer"), QString(), peer, QStringLiteral("peer"))),
                 QStringLiteral("group-1"));
        // Without a peer: the named chat, else the fallback, else a new group chat.
        QCOMPARE(await(routing().resolveIncomingOskelChatId(QString(), QString(), QStringLiteral("group-1"), m_me, QString(),
                                                            std::nullopt, std::nullopt)),
                 QStringLiteral("group-1"));
        // A chat id of blanks counts as missing, so the fallback is used, trimmed.
        QCOMPARE(await(routing().resolveIncomingOskelChatId(QString(), QStringLiteral(" fallback "), QStringLiteral("  "),
                                                            QString(), QString(), std::nullopt, std::nullopt)),
                 QStringLiteral("fallback"));
        // An id that no chat has yet is kept for the new chat, which gets a default title and no
        // contact, as the message brings no name for it.
        const QString created = await(routing().resolveIncomingOskelChatId(
            QString(), QString(), QStringLiteral("new-group"), QString(), QString(), std::nullopt, std::nullopt));
        QCOMPARE(created, QStringLiteral("new-group"));
        QCOMPARE(chats().getChat(NormalizedId(created))->title(), QStringLiteral("Radivaz Uzerovo"));
        QVERIFY(!chats().getChat(NormalizedId(created))->contactId());
    }

private:
    static AppContext &context() { return TestSupport::context(); }
    static ChatStore &chats() { return context().chatStore(); }
    static ContactsStore &contacts() { return context().contactsStore(); }
    // A new object for each call means that nothing is remembered between calls except in the
    // stores, so finding a chat again proves it was stored. The temporary lasts only to the end of
    // the full expression, so await the result in that same expression.
    OskelDirectThreadRouting routing()
    {
        return OskelDirectThreadRouting(context().identityStore(), chats(), contacts(), m_trust);
    }

    std::shared_ptr<MemoryPreferencesStore> m_prefs;
    std::optional<SecureStoreFixture> m_secure;
    FakeEnvelopeTrust m_trust;
    // The local user's public id, read anew by init for every row.
    QString m_me;
};

QTEST_GUILESS_MAIN(TstOskelDirectThreadRouting)
#include "tst_oskel_direct_thread_routing.moc"
