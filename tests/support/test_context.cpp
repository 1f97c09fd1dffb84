/*
 * Keeps one application context for the test program, built when first asked for, and beside it
 * the two stores a test may put in. The stores live apart from the context, so they outlast a
 * reset and go into the next context as it is built.
 */
#include "support/test_context.h"

#include "core/async/async.h"
#include "core/preferences/preferences.h"
#include "core/security/secure_storage_service.h"
#include "main/app_context.h"
#include "support/test_support.h"

#include <QCoreApplication>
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
        // The background work a test started ends before the context goes.
        Async::waitFor(current()->close());
        // Read before the reset below destroys the preferences, so that the new context can be
        // brought to the same loaded state.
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
    // Set before context() is called: if that call has to build the context, it already installs
    // this store, and the install below repeats it with the same one.
    testStore() = store;
    context().preferences().install(std::move(store));
}

void uninstallPreferences()
{
    testStore().reset();
    // Asks current(), since context() would build a context only to take its store away.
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
