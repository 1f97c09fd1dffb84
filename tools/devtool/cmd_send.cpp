#include "devtool.h"
#include "devtool_host.h"
#include "devtool_startup.h"

#include "core/async/async.h"
#include "core/errors.h"
#include "core/messages/message_send_status.h"
#include "core/oskel/outbox_service.h"
#include "main/app_context.h"
#include "state/message_store.h"
#include "state/outbox_queue.h"

namespace {

constexpr qint64 kPollMs = 25;
// Longer than the undo-send hold and a transport's own waits.
constexpr qint64 kGiveUpMs = 120000;

// The result an attempt left on the message: "sent" once submitted, the
// result whose failure text it stores once failed, else none.
Json attemptResult(const ChatMessage &message)
{
    if (message.submittedAt() || message.deliveredAt() || message.readAt())
        return JsonCodec::str(oskelMessageTransportResultName(OskelMessageTransportResult::sent));
    if (!message.failedAt())
        return Json();
    const auto result = OutboxService::resultForErrorText(message.lastSendError().value_or(QString()));
    return result ? JsonCodec::str(oskelMessageTransportResultName(*result)) : Json();
}

bool queued(const QList<OutboxEntry> &entries, const ChatMessage &message)
{
    return std::any_of(entries.begin(), entries.end(), [&](const OutboxEntry &entry) {
        return entry.chatId == message.chatId() && entry.messageId == message.id();
    });
}

// send CHAT_ID TEXT: after the start-up's store initialisation, adds the own
// text message as the conversation does, starts the outbox and queues it,
// then waits until its entry has left the queue or an attempt of it failed.
const Devtool::Registration send("send", "send CHAT_ID TEXT", [](QStringList args) -> QCoro::Task<Json> {
    if (args.size() != 2)
        Devtool::throwUsage(QStringLiteral("send CHAT_ID TEXT"));
    Devtool::HostChannels host(&Devtool::context().binaryMessenger());
    const ChatMessagePtr added = co_await Devtool::addOwnTextMessage(args.at(0), args.at(1));
    AppContext &context = Devtool::context();
    OutboxService &outbox = context.outboxService();
    if (!outbox.isRunning())
        co_await outbox.start();
    co_await outbox.enqueueChatMessage(added);
    const qint64 started = Clock::instance().elapsedMillis();
    ChatMessagePtr current = added;
    for (;;) {
        current = context.messageStore().getMessage(added->chatId(), added->id());
        if (!current || current->failedAt() || !queued(co_await context.outboxQueue().loadAll(), *current))
            break;
        if (Clock::instance().elapsedMillis() - started > kGiveUpMs)
            throw TimeoutError(QStringLiteral("The message did not leave the queue in time."));
        co_await Async::delay(kPollMs);
    }
    co_await outbox.stopAndDrain();
    Json out = Json::object();
    out["messageId"] = JsonCodec::str(added->id());
    out["result"] = current ? attemptResult(*current) : Json();
    out["status"] = current ? JsonCodec::str(MessageSendStatus::fromMessage(*current, true).label) : Json();
    co_return out;
});

} // namespace
