#pragma once

#include "core/json/json_codec.h"

#include <QCoro/QCoroTask>
#include <QStringList>
#include <functional>

class AppContext;

// Subcommands of oskel-devtool register themselves with a static Registration.
// A handler gets the arguments after the subcommand's name and returns the
// JSON to print; a thrown failure becomes {"error","type","code"} and exit 1.
// A handler runs holding the program's single-instance lock (the devtool is
// refused while The Oskel or another devtool uses the profile), except the
// few subcommands that never touch the profile (listed in main.cpp).
namespace Devtool {

using Handler = std::function<QCoro::Task<Json>(QStringList args)>;

struct Registration
{
    Registration(const char *name, const char *usage, Handler handler);
};

[[noreturn]] void throwUsage(const QString &usage);
QByteArray readStdin();
// Prints bytes to stdout without a JSON wrapper when the handler returns.
void setRawOutput(QByteArray bytes);
// The run's stores and services, built on first use and owned by the
// application object.
AppContext &context();
// Stops the run's outbox, when a context was built, waits until the sends
// still under way have ended and the history's queued writes have landed,
// so that none outlives the services it uses when the program ends.
QCoro::Task<void> closeContext();

} // namespace Devtool
