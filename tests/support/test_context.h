#pragma once

#include <memory>

class AppContext;
class PreferencesBackingStore;
class SecureStoreBackend;

namespace TestSupport {

// The current test's application context, built on first use.
AppContext &context();
// Drops the current context (after letting queued work finish) and builds a
// fresh one; call it where a test needs stores that start empty.
AppContext &resetContext();

// Installs the test's backing store in the current context's preferences and
// in every context built after it (with its preferences loaded when those of
// the context it replaces were). Without one a context's preferences take
// the storage root's file store, as the application's do.
void installPreferences(std::shared_ptr<PreferencesBackingStore> store);
// Forgets the test's backing store and leaves the current context's
// preferences without one.
void uninstallPreferences();

// Puts the test's secure store behind the secure storage of the current
// context and of every context built after it; without one a context uses
// the platform's store, as the application does.
void installSecureStore(std::shared_ptr<SecureStoreBackend> store);
// Forgets the test's secure store and restores the platform's store in the
// current context.
void uninstallSecureStore();

} // namespace TestSupport
