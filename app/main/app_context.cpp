#include "main/app_context.h"

#include "core/chat/chat_deletion_coordinator.h"
#include "core/messages/message_edit_service.h"
#include "features/identity/identity_store.h"
#include "platform/app_lifecycle.h"
#include "state/chat_category_store.h"
#include "state/chat_draft_store.h"
#include "state/chat_readability_store.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/contact_photo_store.h"
#include "state/contacts_store.h"
#include "state/conversation_refresh_service.h"
#include "state/message_store.h"
#include "state/oskel_data_lifecycle.h"
#include "state/outbox_service.h"
#include "state/pending_deep_link_store.h"
#include "state/read_receipts_store.h"
#include "state/security_store.h"
#include "state/starred_message_store.h"
#include "state/undo_send_store.h"

// Members in construction order: an object may take references to those above it.
struct AppContext::Objects
{
    // Foundation: lifecycle, identity, app lock, deep links.
    AppLifecycle appLifecycle;
    OskelDataLifecycle oskelDataLifecycle;
    IdentityStore identityStore;
    SecurityStore securityStore;
    PendingDeepLinkStore pendingDeepLinkStore;

    // Chats, contacts, unread counts, switches, drafts and starred messages.
    ChatStore chatStore;
    ChatCategoryStore chatCategoryStore;
    ChatUnreadStore chatUnreadStore{identityStore};
    ContactsStore contactsStore;
    ReadReceiptsStore readReceiptsStore;
    ChatReadabilityStore chatReadabilityStore;
    UndoSendStore undoSendStore;
    ChatDraftStore chatDraftStore;
    StarredMessageStore starredMessageStore;

    // The message store.
    MessageStore messageStore{identityStore};

    // Services over the stores: refresh, deletion, edits.
    ConversationRefreshService conversationRefreshService{chatStore, messageStore, chatUnreadStore};
    ChatDeletionCoordinator chatDeletionCoordinator{chatStore, messageStore, chatUnreadStore, chatDraftStore,
                                                    starredMessageStore};
    MessageEditService messageEditService{identityStore, chatStore, messageStore};

    // Placeholders of subsystems not built yet.
};

AppContext::AppContext(QObject *parent) : QObject(parent), d(std::make_unique<Objects>())
{
    // Identity sits below the stores: it announces a new own photo, and the
    // contact photos follow.
    d->identityStore.setOwnPhotoChangedHandler(&ContactPhotoStore::markOwnPhotoChanged);
    // The outbox is not part of the context yet; it applies edits to this
    // context's messages.
    OutboxService::instance().setMessageStore(&d->messageStore);
}

AppContext::~AppContext() = default;

AppLifecycle &AppContext::appLifecycle()
{
    return d->appLifecycle;
}

OskelDataLifecycle &AppContext::oskelDataLifecycle()
{
    return d->oskelDataLifecycle;
}

IdentityStore &AppContext::identityStore()
{
    return d->identityStore;
}

SecurityStore &AppContext::securityStore()
{
    return d->securityStore;
}

PendingDeepLinkStore &AppContext::pendingDeepLinkStore()
{
    return d->pendingDeepLinkStore;
}

ChatStore &AppContext::chatStore()
{
    return d->chatStore;
}

ChatCategoryStore &AppContext::chatCategoryStore()
{
    return d->chatCategoryStore;
}

ChatUnreadStore &AppContext::chatUnreadStore()
{
    return d->chatUnreadStore;
}

ContactsStore &AppContext::contactsStore()
{
    return d->contactsStore;
}

ReadReceiptsStore &AppContext::readReceiptsStore()
{
    return d->readReceiptsStore;
}

ChatReadabilityStore &AppContext::chatReadabilityStore()
{
    return d->chatReadabilityStore;
}

UndoSendStore &AppContext::undoSendStore()
{
    return d->undoSendStore;
}

ChatDraftStore &AppContext::chatDraftStore()
{
    return d->chatDraftStore;
}

StarredMessageStore &AppContext::starredMessageStore()
{
    return d->starredMessageStore;
}

MessageStore &AppContext::messageStore()
{
    return d->messageStore;
}

ConversationRefreshService &AppContext::conversationRefreshService()
{
    return d->conversationRefreshService;
}

ChatDeletionCoordinator &AppContext::chatDeletionCoordinator()
{
    return d->chatDeletionCoordinator;
}

MessageEditService &AppContext::messageEditService()
{
    return d->messageEditService;
}
