#include "support/test_context.h"

#include "core/async/async.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "core/oskel/outbox_service.h"
#include "core/preferences/preferences.h"
#include "core/security/secure_storage_service.h"
#include "main/app_context.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <memory>

namespace TestSupport {

namespace {

std::unique_ptr<AppContext> &current()
{
    static std::unique_ptr<AppContext> context;
    return context;
}

std::shared_ptr<PreferencesBackingStore> &testStore()
{
    static std::shared_ptr<PreferencesBackingStore> store;
    return store;
}

std::shared_ptr<SecureStoreBackend> &testSecureStore()
{
    static std::shared_ptr<SecureStoreBackend> store;
    return store;
}

// Sends the outbox has in flight hold the context's stores: stop it and let
// them end before the context goes.
void settleOutbox(AppContext &context)
{
    OutboxService &outbox = context.outboxService();
    outbox.stop();
    const QDeadlineTimer deadline(5000);
    while ((outbox.activeOperationsForTests() > 0 || outbox.inFlightForTests() > 0) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// A mailbox pass started by a test reads and reloads the context's stores:
// let it end before the context goes.
void settleMailbox(AppContext &context)
{
    try {
        Async::waitFor(context.oskelMailboxSyncService().stopAndDrain());
    } catch (const std::exception &) {
        // the pass's own failure; the context goes either way
    }
}

} // namespace

AppContext &context()
{
    if (!current()) {
        current() = std::make_unique<AppContext>();
        if (testStore())
            current()->preferences().install(testStore());
        if (testSecureStore())
            current()->secureStorageService().installBackend(testSecureStore());
    }
    return *current();
}

AppContext &resetContext()
{
    bool loaded = false;
    if (current()) {
        drainEvents();
        settleOutbox(*current());
        settleMailbox(*current());
        loaded = current()->preferences().isLoaded();
        current().reset();
    }
    AppContext &fresh = context();
    if (loaded && testStore())
        Async::waitFor(fresh.preferences().reload());
    return fresh;
}

void installPreferences(std::shared_ptr<PreferencesBackingStore> store)
{
    testStore() = store;
    context().preferences().install(std::move(store));
}

void uninstallPreferences()
{
    testStore().reset();
    if (current())
        current()->preferences().install(nullptr);
}

void installSecureStore(std::shared_ptr<SecureStoreBackend> store)
{
    testSecureStore() = store;
    context().secureStorageService().installBackend(std::move(store));
}

void uninstallSecureStore()
{
    testSecureStore().reset();
    if (current())
        current()->secureStorageService().installBackend(nullptr);
}

} // namespace TestSupport
