#pragma once

#include "devtool_storage.h"
#include "main/bootstrap_sequence.h"

namespace Devtool {

// The application's start-up store initialisation over the run's context,
// in its order (a lock that is on comes up locked, as at a cold start).
inline QCoro::Task<void> initializeStores()
{
    co_await openStorage();
    co_await BootstrapSequence::bootstrapApp(BootstrapSequence::standardSteps(context()));
}

} // namespace Devtool
