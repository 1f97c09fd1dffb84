#include "devtool.h"

#include "main/app_context.h"

#include <QCoreApplication>
#include <QPointer>

namespace Devtool {

AppContext &context()
{
    // One per run: a subcommand sees the stores as the application would
    // after its start-up, never those of another run.
    static QPointer<AppContext> current;
    if (!current)
        current = new AppContext(QCoreApplication::instance());
    return *current;
}

} // namespace Devtool
