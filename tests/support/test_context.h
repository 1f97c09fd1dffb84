#pragma once

#include <memory>

class AppContext;
class PreferencesBackingStore;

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

} // namespace TestSupport
