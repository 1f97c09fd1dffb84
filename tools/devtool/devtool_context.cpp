#include "devtool.h"

#include "main/app_context.h"

#include "core/async/async.h"
#include "core/log.h"

#include <QCoreApplication>
#include <QPointer>

namespace Devtool {

AppContext &context()
{
    // One per run: a subcommand sees the stores as the application would
    // after its start-up, never those of another run.
    static QPointer<AppContext> current;
    if (!current) {
        auto *context = new AppContext(QCoreApplication::instance());
        // Closed as the program closes its own: once the loop has ended,
        // while it can still run what the context's work resumes into;
        // the application destroys it afterwards.
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, context, [context] {
            try {
                Async::waitFor(context->close());
            } catch (...) {
                OskelLog::debug(OskelLog::Area::Main, QStringLiteral("Devtool"), QStringLiteral("close"),
                                QStringLiteral("failed"));
            }
        });
        current = context;
    }
    return *current;
}

} // namespace Devtool
