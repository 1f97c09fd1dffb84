#include "devtool.h"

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
    if (!current())
        current() = new AppContext(QCoreApplication::instance());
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
