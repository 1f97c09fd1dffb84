#include "state/conversation_refresh_service.h"

#include "core/async/async.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/message_store.h"

#include <optional>

namespace {

struct Service
{
    std::optional<SharedFuture<void>> inFlight;
    quint64 inFlightId = 0;
    bool suspended = false;
    QList<ConversationRefreshService::Reload> reloads;
};

Service &service()
{
    static Service value;
    return value;
}

bool running()
{
    return service().inFlight && !service().inFlight->isDone();
}

QCoro::Task<void> runReloads(quint64 id, QList<ConversationRefreshService::Reload> reloads)
{
    const auto finish = [id] {
        if (service().inFlightId == id)
            service().inFlight.reset();
    };
    try {
        for (const auto &reload : reloads)
            co_await reload();
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

} // namespace

QList<ConversationRefreshService::Reload> ConversationRefreshService::standardReloads()
{
    return {&ChatStore::reloadFromDisk, &MessageStore::reloadFromDisk, &ChatUnreadStore::reloadFromDisk};
}

QCoro::Task<void> ConversationRefreshService::refreshFromDisk()
{
    Service &s = service();
    if (s.suspended)
        co_return;
    if (!running()) {
        const quint64 id = ++s.inFlightId;
        s.inFlight = Async::share(runReloads(id, s.reloads.isEmpty() ? standardReloads() : s.reloads));
    }
    SharedFuture<void> refresh = *s.inFlight;
    co_await refresh;
}

QCoro::Task<void> ConversationRefreshService::suspendAndDrain()
{
    service().suspended = true;
    if (!running())
        co_return;
    SharedFuture<void> refresh = *service().inFlight;
    co_await refresh;
}

bool ConversationRefreshService::isSuspended()
{
    return service().suspended;
}

void ConversationRefreshService::resumeRefreshes()
{
    service().suspended = false;
}

void ConversationRefreshService::setReloadsForTests(QList<Reload> reloads)
{
    service().reloads = std::move(reloads);
}

void ConversationRefreshService::resetForTests()
{
    service() = Service();
}
