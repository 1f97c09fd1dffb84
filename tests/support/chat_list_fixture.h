#pragma once

#include "core/preferences/preferences.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "support/secure_store_fixture.h"
#include "state/chat_category_store.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/contacts_store.h"
#include "state/message_store.h"
#include "support/fake_clock.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QDateTime>

// The chat list's stores over an in-memory preferences file, a secure store
// of the test's own and a clock set by hand, loaded as at start.
struct ChatListFixture
{
    SecureStoreFixture secure;
    std::shared_ptr<MemoryPreferencesStore> file = std::make_shared<MemoryPreferencesStore>();
    FakeClock clock;

    ChatListFixture()
    {
        TestSupport::installPreferences(file);
        TestSupport::await(TestSupport::context().preferences().reload());
        TestSupport::resetContext();
        AppContext &c = TestSupport::context();
        TestSupport::await(c.identityStore().init());
        TestSupport::await(c.chatStore().init());
        TestSupport::await(c.chatCategoryStore().init());
        TestSupport::await(c.contactsStore().init());
        TestSupport::await(c.messageStore().init());
        TestSupport::await(c.chatUnreadStore().init());
    }
    ~ChatListFixture()
    {
        TestSupport::resetContext();
        TestSupport::uninstallPreferences();
    }

    static AppContext &context() { return TestSupport::context(); }

    // A group chat; chats made later come first in the store's list.
    static void group(const QString &id, const QString &title, const QString &category = QString())
    {
        ChatStore &chats = context().chatStore();
        TestSupport::await(chats.upsertChatFromInvite(NormalizedId(id), title));
        if (!category.isEmpty())
            TestSupport::await(chats.setCategory(NormalizedId(id), category));
    }
    // A contact and its direct chat; answers the chat id.
    static QString direct(const QString &contactId, const QString &name, const QString &contactCategory = QString())
    {
        TestSupport::await(context().contactsStore().addContact(NormalizedId(contactId), name));
        if (!contactCategory.isEmpty())
            TestSupport::await(context().contactsStore().setContactCategory(NormalizedId(contactId), contactCategory));
        return TestSupport::await(context().chatStore().createChatForContact(NormalizedId(contactId), name))->id();
    }
    static void message(const QString &chatId, const QString &sender, const QString &body,
                        const QDateTime &at = QDateTime(QDate(2025, 3, 7), QTime(12, 0)))
    {
        static int serial = 0;
        TestSupport::await(context().messageStore().addIncomingMessage(
            chatId, sender, body, Timestamp::fromMillis(at.toMSecsSinceEpoch()),
            QStringLiteral("m%1").arg(++serial), QString()));
    }
    static void unread(const QString &chatId, int count)
    {
        static int serial = 0;
        for (int i = 0; i < count; ++i) {
            const QString id = QStringLiteral("u%1").arg(++serial);
            TestSupport::await(context().chatUnreadStore().recordIncomingMessage(NormalizedId(chatId), NormalizedId(id), NormalizedId(id), NormalizedId(QStringLiteral("peer"))));
        }
    }
};
