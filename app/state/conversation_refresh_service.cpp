/*
 * Runs a list of reload tasks one after another and lets callers that overlap wait on one shared
 * future. refreshFromDisk starts a run when none is unfinished, and suspendAndDrain raises the
 * flag that stops new ones. Each coroutine holds the state through a shared pointer, so it
 * outlives the service while a run goes on; the three stores are borrowed and must live longer.
 */
#include "state/conversation_refresh_service.h"

#include "core/async/async.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/message_store.h"

#include <optional>

struct ConversationRefreshService::State
{
    std::optional<SharedFuture<void>> inFlight;
    quint64 inFlightId = 0;
    bool suspended = false;
    QList<ConversationRefreshService::Reload> reloads;

    // A run that ends without suspending calls finish() before inFlight is assigned, so a finished
    // future can remain there; isDone() keeps it from counting as running.
    bool running() const { return inFlight && !inFlight->isDone(); }
};

namespace {

QCoro::Task<void> runReloads(std::shared_ptr<ConversationRefreshService::State> s, quint64 id,
                             QList<ConversationRefreshService::Reload> reloads)
{
    const auto finish = [s, id] {
        // A later run has a higher id, so an older run cannot clear its future.
        if (s->inFlightId == id)
            s->inFlight.reset();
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

ConversationRefreshService::ConversationRefreshService(ChatStore &chats, MessageStore &messages, ChatUnreadStore &unread)
    : m_chats(chats), m_messages(messages), m_unread(unread), d(std::make_shared<State>())
{
}

ConversationRefreshService::~ConversationRefreshService() = default;

QList<ConversationRefreshService::Reload> ConversationRefreshService::standardReloads()
{
    ChatStore &chats = m_chats;
    MessageStore &messages = m_messages;
    ChatUnreadStore &unread = m_unread;
    return {[&chats] { return chats.reloadFromDisk(); }, [&messages] { return messages.reloadFromDisk(); },
            [&unread] { return unread.reloadFromDisk(); }};
}

QCoro::Task<void> ConversationRefreshService::refreshFromDisk()
{
    const std::shared_ptr<State> s = d;
    if (s->suspended)
        co_return;
    if (!s->running()) {
        const quint64 id = ++s->inFlightId;
        s->inFlight = Async::share(runReloads(s, id, s->reloads.isEmpty() ? standardReloads() : s->reloads));
    }
    // A copy, since finish() resets inFlight during the wait.
    SharedFuture<void> refresh = *s->inFlight;
    co_await refresh;
}

QCoro::Task<void> ConversationRefreshService::suspendAndDrain()
{
    const std::shared_ptr<State> s = d;
    // Set before the wait, so no refresh can start during it; it stays set when the awaited
    // refresh throws.
    s->suspended = true;
    if (!s->running())
        co_return;
    SharedFuture<void> refresh = *s->inFlight;
    co_await refresh;
}

bool ConversationRefreshService::isSuspended() const
{
    return d->suspended;
}

void ConversationRefreshService::resumeRefreshes()
{
    d->suspended = false;
}

void ConversationRefreshService::setReloadsForTests(QList<Reload> reloads)
{
    d->reloads = std::move(reloads);
}
