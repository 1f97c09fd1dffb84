#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "support/secure_store_fixture.h"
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

ChatReadabilityStore &readability()
{
    return TestSupport::context().chatReadabilityStore();
}

UndoSendStore &undoSend()
{
    return TestSupport::context().undoSendStore();
}

ReadReceiptsStore &readReceipts()
{
    return TestSupport::context().readReceiptsStore();
}

ChatCategoryStore &categoryStore()
{
    return TestSupport::context().chatCategoryStore();
}

ContactsStore &contactsStore()
{
    return TestSupport::context().contactsStore();
}

ChatUnreadStore &unreadStore()
{
    return TestSupport::context().chatUnreadStore();
}

ChatStore &chatStore()
{
    return TestSupport::context().chatStore();
}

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
    }
    // The loads of a start, over what is stored now.
    void start()
    {
        resetStores();
        TestSupport::installPreferences(m_prefs);
        await(TestSupport::context().preferences().reload());
        await(chatStore().init());
        await(categoryStore().init());
        await(unreadStore().init());
        await(identityStore().init());
        await(contactsStore().init());
        await(readReceipts().init());
        await(readability().init());
        await(undoSend().init());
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
        TestSupport::uninstallPreferences();
    }

    void laterStartWritesNothing()
    {
        start();
        const ChatThreadPtr chat = await(chatStore().createChatForContact(NormalizedId(QStringLiteral("bob")), QStringLiteral("Bob")));
        await(contactsStore().addContact(NormalizedId(QStringLiteral("bob")), QStringLiteral("Bob")));
        QVERIFY(await(contactsStore().setContactCategory(NormalizedId(QStringLiteral("bob")), QStringLiteral("Friends"))));
        await(categoryStore().addCategory(QStringLiteral("Work")));
        QVERIFY(await(unreadStore().recordIncomingMessage(NormalizedId(chat->id()), NormalizedId(QStringLiteral("e1")), NormalizedId(QStringLiteral("m1")),
                                                             NormalizedId(QStringLiteral("bob")))));
        await(readReceipts().setSendReadReceipts(true));
        await(undoSend().setEnabled(true));
        await(identityStore().setDisplayName(QStringLiteral("Mira")));

        const int changes = m_prefs->changes();
        auto hooked = installHooked(*m_secure);
        start();
        QCOMPARE(m_prefs->changes(), changes);
        QCOMPARE(hooked->writes, QStringList());
        QCOMPARE(hooked->removes, QStringList());

        QCOMPARE(chatStore().chats().size(), 1);
        QCOMPARE(chatStore().chats().at(0)->sharedSecret(), chat->sharedSecret());
        QCOMPARE(unreadStore().unreadForChat(NormalizedId(chat->id())), qint64(1));
        QCOMPARE(contactsStore().categories(), QStringList{QStringLiteral("Friends")});
        QCOMPARE(categoryStore().categories(), QStringList{QStringLiteral("Work")});
        QVERIFY(readReceipts().sendReadReceipts() && undoSend().enabled());
        QCOMPARE(identityStore().identity().displayName, QStringLiteral("Mira"));
    }
};

QTEST_GUILESS_MAIN(TstStoreStart)
#include "tst_store_start.moc"
