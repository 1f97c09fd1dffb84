#pragma once

#include "core/normalized_id.h"
#include "core/value_notifier.h"
#include "models/chat_thread.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class ChatCipher;
class IntegrityProtectedJsonStore;
class LocalSecurityMaterial;
class Preferences;
class SealedRecordReader;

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
//
// Besides the list's notifier, each change is announced by chat: a new chat
// as chatInserted, a changed one as chatChanged, a removed one as
// chatRemoved, each with the chat's id and row (newest first); a load, or a
// reload that changed more than one chat, as chatsReset. A chat list can so
// apply one change without rebuilding itself.
class ChatStore : public QObject
{
    Q_OBJECT

public:
    using ChatList = QList<ChatThreadPtr>;
    // Forgets the local group approvals of a chat before its record goes.
    using GroupTrustForgetter = std::function<QCoro::Task<void>(QString chatId)>;

    ChatStore(Preferences &prefs, IntegrityProtectedJsonStore &records, SealedRecordReader &sealedRecords,
              LocalSecurityMaterial &material, ChatCipher &cipher, QObject *parent = nullptr);
    ~ChatStore() override;

    // Loads the persisted list. Fails when the secure store or the sealing
    // key does not answer, or a migration rewrite fails: the list is then
    // empty and every save is refused until a load or reload succeeds.
    QCoro::Task<void> init();

    ValueNotifier<ChatList> &chatsNotifier();
    ChatList chats() const;
    ChatThreadPtr getChat(const NormalizedId &chatId) const;
    static QString directChatIdForContact(const NormalizedId &contactId);

    QCoro::Task<ChatThreadPtr> createChat(QString title, QString category = QString());
    QCoro::Task<ChatThreadPtr> createChatForContact(NormalizedId contactId, QString title);
    // Ids starting with "direct:" belong to direct chats: an invitation that
    // names one is refused with an ArgumentError.
    QCoro::Task<ChatThreadPtr> upsertChatFromInvite(NormalizedId chatId, std::optional<QString> title,
                                                    std::optional<QString> sharedSecret = std::nullopt);
    QCoro::Task<bool> renameChat(NormalizedId chatId, QString title);
    QCoro::Task<bool> setCategory(NormalizedId chatId, std::optional<QString> category);
    QCoro::Task<bool> setArchived(NormalizedId chatId, bool archived);
    QCoro::Task<bool> archiveChat(NormalizedId chatId) { return setArchived(std::move(chatId), true); }
    QCoro::Task<bool> unarchiveChat(NormalizedId chatId) { return setArchived(std::move(chatId), false); }
    QCoro::Task<bool> setPinned(NormalizedId chatId, bool pinned);
    QCoro::Task<bool> removeChatRecordForDeletion(NormalizedId chatId);

    QCoro::Task<void> reloadFromDisk();
    // The list in memory stands for what is stored: false after a failed
    // load or reload, and while a copy of a damaged list is kept aside.
    bool loadedCleanly() const;

    static QString preferenceKey() { return QStringLiteral("am_chats_v1"); }
    static QString directChatPrefix() { return QStringLiteral("direct:"); }

    // Installed by the start-up once the trust store runs; until then a
    // removal has no approvals to forget.
    void setGroupTrustForgetter(GroupTrustForgetter forgetter);

Q_SIGNALS:
    // After the list is published: the row is the chat's row in the new list
    // (for a removal, in the list before).
    void chatInserted(const QString &chatId, int row);
    void chatChanged(const QString &chatId, int row);
    void chatRemoved(const QString &chatId, int row);
    void chatsReset();

public:
    // The state, shared with the work queued on the store (defined with it).
    struct State;

private:
    std::shared_ptr<State> d;
};
