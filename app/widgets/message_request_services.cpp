/*
 * Connects the message request views to the application's stores and services, as three pointers
 * taken now and callbacks that ask the context when they are called.
 */
#include "widgets/message_request_services.h"

#include "core/oskel/direct_device_approval.h"
#include "core/oskel/oskel_store.h"
#include "main/app_context.h"
#include "state/contacts_store.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "state/security_store.h"

MessageRequestServices MessageRequestServices::fromContext(AppContext &context)
{
    // The callbacks keep this pointer, so the context must outlive each copy of the services.
    AppContext *ctx = &context;
    MessageRequestServices services;
    services.requests = &context.oskelMessageRequests().requestsNotifier();
    services.security = &context.securityStore();
    services.contacts = &context.contactsStore();
    // Address and mailbox are read at each call, so a change in the store is seen without building
    // the services again.
    services.localAddress = [ctx] { return ctx->oskelStore().localAddress(); };
    services.deviceMailboxId = [ctx] { return ctx->oskelStore().deviceMailboxId(); };
    services.lookup = [ctx](OskelAddress sender) { return ctx->directDeviceApproval().lookup(std::move(sender)); };
    services.approve = [ctx](OskelDeviceIdentity identity, OskelAddress local) {
        return ctx->directDeviceApproval().approve(std::move(identity), std::move(local));
    };
    services.decline = [ctx](OskelAddress local, QString mailboxId, OskelAddress sender) {
        return ctx->oskelMessageRequests().decline(std::move(local), std::move(mailboxId), std::move(sender));
    };
    services.refreshForUser = [ctx] { return ctx->oskelMailboxSyncService().refreshForUser(); };
    return services;
}
