#pragma once

class AppContext;

namespace TestSupport {

// The current test's application context, built on first use.
AppContext &context();
// Drops the current context (after letting queued work finish) and builds a
// fresh one; call it where a test needs stores that start empty.
AppContext &resetContext();

} // namespace TestSupport
