#include "devtool.h"

#include "core/async/async.h"
#include "core/log.h"
#include "core/oskel/outbox_service.h"
#include "main/app_context.h"

#include <QCoreApplication>
#include <QPointer>

namespace Devtool {

namespace {

QPointer<AppContext> &current()
{
    static QPointer<AppContext> context;
    return context;
}

} // namespace

AppContext &context()
{
    // One per run: a subcommand sees the stores as the application would
    // after its start-up, never those of another run.
    if (!current()) {
        auto *built = new AppContext(QCoreApplication::instance());
        // Closed as the program closes its own: once the loop has ended,
        // while it can still run what the context's work resumes into;
        // the application destroys it afterwards.
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, built, [built] {
            try {
                Async::waitFor(built->close());
            } catch (...) {
                OskelLog::debug(OskelLog::Area::Main, QStringLiteral("Devtool"), QStringLiteral("close"),
                                QStringLiteral("failed"));
            }
        });
        current() = built;
    }
    return *current();
}

QCoro::Task<void> closeContext()
{
    QPointer<AppContext> built = current();
    if (!built)
        co_return;
    OutboxService &outbox = built->outboxService();
    outbox.cancel();
    co_await outbox.closed();
}

} // namespace Devtool
