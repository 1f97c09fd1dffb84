#pragma once

#include "core/value_notifier.h"
#include "models/chat_thread.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

// The user's chats: direct chats with one contact ("direct:<contact id>")
// and group chats. The list lives in memory, newest first, is published
// through chatsNotifier and persisted sealed in the preference "am_chats_v1"
// as {"version":2,"chats":[...]} without the shared secrets; each chat's
// secret is kept apart in secure storage under its chat id.
//
// Loads, saves and reloads run one at a time on the store's write queue. A
// reload merges what the disk holds with the changes made in memory; a
// change that is published but not yet written counts as local, so a reload
// never undoes it, also when its save is queued behind the reload. A stored
// value that cannot be read (not an envelope that opens, nor an allowed old
// plain form, nor a form with a "chats" list) is set aside (SetAside) and
// the store carries on as with nothing stored.
class ChatStore
{
public:
    using ChatList = QList<ChatThreadPtr>;
    // Forgets the local group approvals of a chat before its record goes.
    using GroupTrustForgetter = std::function<QCoro::Task<void>(QString chatId)>;

    ChatStore() = delete;

    // Loads the persisted list. Fails when the secure store or the sealing
    // key does not answer, or a migration rewrite fails: the list is then
    // empty and every save is refused until a load or reload succeeds.
    static QCoro::Task<void> init();

    static ValueNotifier<ChatList> &chatsNotifier();
    static ChatList chats();
    static ChatThreadPtr getChat(const QString &chatId);
    static QString directChatIdForContact(const QString &contactId);

    static QCoro::Task<ChatThreadPtr> createChat(QString title, QString category = QString());
    static QCoro::Task<ChatThreadPtr> createChatForContact(QString contactId, QString title);
    // Ids starting with "direct:" belong to direct chats: an invitation that
    // names one is refused with an ArgumentError.
    static QCoro::Task<ChatThreadPtr> upsertChatFromInvite(QString chatId, std::optional<QString> title,
                                                           std::optional<QString> sharedSecret = std::nullopt);
    static QCoro::Task<bool> renameChat(QString chatId, QString title);
    static QCoro::Task<bool> setCategory(QString chatId, std::optional<QString> category);
    static QCoro::Task<bool> setArchived(QString chatId, bool archived);
    static QCoro::Task<bool> archiveChat(QString chatId) { return setArchived(std::move(chatId), true); }
    static QCoro::Task<bool> unarchiveChat(QString chatId) { return setArchived(std::move(chatId), false); }
    static QCoro::Task<bool> setPinned(QString chatId, bool pinned);
    static QCoro::Task<bool> removeChatRecordForDeletion(QString chatId);

    static QCoro::Task<void> reloadFromDisk();
    // The list in memory stands for what is stored: false after a failed
    // load or reload, and while a copy of a damaged list is kept aside.
    static bool loadedCleanly();

    static QString preferenceKey() { return QStringLiteral("am_chats_v1"); }
    static QString directChatPrefix() { return QStringLiteral("direct:"); }

    // Installed by the start-up once the trust store runs; until then a
    // removal has no approvals to forget.
    static void setGroupTrustForgetter(GroupTrustForgetter forgetter);

    // Drops the list, the flags and the queue (tests only).
    static void resetForTests();
};
