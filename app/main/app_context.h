#pragma once

#include <QObject>

#include <memory>

class AppLifecycle;
class ChatCategoryStore;
class ChatDeletionCoordinator;
class ChatDraftStore;
class ChatReadabilityStore;
class ChatStore;
class ChatUnreadStore;
class ContactsStore;
class ConversationRefreshService;
class IdentityStore;
class MessageEditService;
class MessageStore;
class OskelDataLifecycle;
class PendingDeepLinkStore;
class ReadReceiptsStore;
class SecurityStore;
class StarredMessageStore;
class UndoSendStore;

// The application's stores and services, owned in one place. The root builds
// one context at start-up and hands it to the bootstrap, the root view and
// the services; the devtool and the tests build a fresh one. Objects are
// built in the order in which the start-up initialises them and destroyed in
// reverse; each takes its collaborators through its constructor.
class AppContext : public QObject
{
    Q_OBJECT

public:
    explicit AppContext(QObject *parent = nullptr);
    ~AppContext() override;

    // Foundation.
    AppLifecycle &appLifecycle();
    OskelDataLifecycle &oskelDataLifecycle();
    IdentityStore &identityStore();
    SecurityStore &securityStore();
    PendingDeepLinkStore &pendingDeepLinkStore();

    // Chats, contacts, unread counts, switches, drafts and starred messages.
    ChatStore &chatStore();
    ChatCategoryStore &chatCategoryStore();
    ChatUnreadStore &chatUnreadStore();
    ContactsStore &contactsStore();
    ReadReceiptsStore &readReceiptsStore();
    ChatReadabilityStore &chatReadabilityStore();
    UndoSendStore &undoSendStore();
    ChatDraftStore &chatDraftStore();
    StarredMessageStore &starredMessageStore();

    // The message store.
    MessageStore &messageStore();

    // Services over the stores.
    ConversationRefreshService &conversationRefreshService();
    ChatDeletionCoordinator &chatDeletionCoordinator();
    MessageEditService &messageEditService();

private:
    struct Objects;
    std::unique_ptr<Objects> d;
};
