#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "security/secure_store_fixture.h"
#include "state/chat_category_store.h"
#include "state/chat_readability_store.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/contacts_store.h"
#include "state/read_receipts_store.h"
#include "state/undo_send_store.h"
#include "support/gated_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

// The stores' loads at start-up: once everything is stored, a start writes
// nothing, neither to the preferences file nor to the secure storage.
namespace {

IdentityStore &identityStore()
{
    return TestSupport::context().identityStore();
}

} // namespace

class TstStoreStart : public QObject
{
    Q_OBJECT

    std::shared_ptr<GatedPreferencesStore> m_prefs;
    std::optional<SecureStoreFixture> m_secure;

    void resetStores()
    {
        TestSupport::resetContext();
        ChatStore::resetForTests();
        ChatCategoryStore::resetForTests();
        ChatUnreadStore::resetForTests();
        ContactsStore::resetForTests();
        ReadReceiptsStore::resetForTests();
        UndoSendStore::resetForTests();
        ChatReadabilityStore::resetForTests();
    }
    // The loads of a start, over what is stored now.
    void start()
    {
        resetStores();
        Preferences::install(m_prefs);
        await(Preferences::instance().reload());
        await(ChatStore::init());
        await(ChatCategoryStore::init());
        await(ChatUnreadStore::init());
        await(identityStore().init());
        await(ContactsStore::init());
        await(ReadReceiptsStore::init());
        await(ChatReadabilityStore::init());
        await(UndoSendStore::init());
    }

private slots:
    void init()
    {
        m_prefs = std::make_shared<GatedPreferencesStore>();
        m_secure.emplace();
    }
    void cleanup()
    {
        resetStores();
        m_secure.reset();
        Preferences::uninstallForTests();
    }

    void laterStartWritesNothing()
    {
        start();
        const ChatThreadPtr chat = await(ChatStore::createChatForContact(QStringLiteral("bob"), QStringLiteral("Bob")));
        await(ContactsStore::addContact(QStringLiteral("bob"), QStringLiteral("Bob")));
        QVERIFY(await(ContactsStore::setContactCategory(QStringLiteral("bob"), QStringLiteral("Friends"))));
        await(ChatCategoryStore::addCategory(QStringLiteral("Work")));
        QVERIFY(await(ChatUnreadStore::recordIncomingMessage(chat->id(), QStringLiteral("e1"), QStringLiteral("m1"),
                                                             QStringLiteral("bob"))));
        await(ReadReceiptsStore::setSendReadReceipts(true));
        await(UndoSendStore::setEnabled(true));
        await(identityStore().setDisplayName(QStringLiteral("Mira")));

        const int changes = m_prefs->changes();
        auto hooked = installHooked(*m_secure);
        start();
        QCOMPARE(m_prefs->changes(), changes);
        QCOMPARE(hooked->writes, QStringList());
        QCOMPARE(hooked->removes, QStringList());

        QCOMPARE(ChatStore::chats().size(), 1);
        QCOMPARE(ChatStore::chats().at(0)->sharedSecret(), chat->sharedSecret());
        QCOMPARE(ChatUnreadStore::unreadForChat(chat->id()), qint64(1));
        QCOMPARE(ContactsStore::categories(), QStringList{QStringLiteral("Friends")});
        QCOMPARE(ChatCategoryStore::categories(), QStringList{QStringLiteral("Work")});
        QVERIFY(ReadReceiptsStore::sendReadReceipts() && UndoSendStore::enabled());
        QCOMPARE(identityStore().identity().displayName, QStringLiteral("Mira"));
    }
};

QTEST_GUILESS_MAIN(TstStoreStart)
#include "tst_store_start.moc"
