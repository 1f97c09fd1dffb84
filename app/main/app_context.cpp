#include "main/app_context.h"

#include "core/messages/message_edit_service.h"
#include "features/identity/identity_store.h"
#include "platform/app_lifecycle.h"
#include "state/contact_photo_store.h"
#include "state/message_store.h"
#include "state/oskel_data_lifecycle.h"
#include "state/pending_deep_link_store.h"
#include "state/security_store.h"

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

    // The message store.

    // Services over the stores: refresh, deletion, edits.
    MessageEditService messageEditService{identityStore};

    // Placeholders of subsystems not built yet.
};

AppContext::AppContext(QObject *parent) : QObject(parent), d(std::make_unique<Objects>())
{
    // Identity sits below the stores: it announces a new own photo, and the
    // contact photos follow.
    d->identityStore.setOwnPhotoChangedHandler(&ContactPhotoStore::markOwnPhotoChanged);
    // The message store is not part of the context yet; it asks this
    // context's identity who the local user is.
    MessageStore::setIdentityStore(&d->identityStore);
}

AppContext::~AppContext()
{
    MessageStore::forgetIdentityStore(&d->identityStore);
}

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

MessageEditService &AppContext::messageEditService()
{
    return d->messageEditService;
}
