#include "devtool.h"

#include "core/oskel/outbox_service.h"
#include "main/app_context.h"
#include "state/message_store.h"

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
    // While the event loop still runs what the context's work resumes into:
    // the sends under way end, then the history's queued writes land. The
    // application destroys the context afterwards.
    OutboxService &outbox = built->outboxService();
    outbox.cancel();
    co_await outbox.closed();
    if (built)
        co_await built->messageStore().drain();
}

} // namespace Devtool
