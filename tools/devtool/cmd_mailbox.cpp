#include "devtool.h"
#include "devtool_host.h"
#include "devtool_startup.h"

#include "core/async/clock.h"
#include "core/errors.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "core/oskel/oskel_message_requests.h"
#include "core/oskel/oskel_store.h"
#include "core/oskel/outbox_service.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "state/message_store.h"
#include "state/profile_photo_sync_service.h"

// The mailbox through the application's own sync service: one pass, the
// stored messages of a chat, the pending message requests.
namespace {

Json optionalInteger(const std::optional<qint64> &value)
{
    return value ? Json(*value) : Json();
}

// sync: one pass of up to four pages, as an automatic pass makes (but
// without the start's suppression of receipts), then waits for the
// delivered receipts it started. The outbox and the profile photo exchange
// run as the root view starts them: the exchange's pass (and any answer to
// a photo request received) is queued, and the outbox is drained once
// before the end.
//
// With --retry-unclean, a pass that ended unclean without a failure kind (an
// envelope that did not decode) is followed by up to five more in the same
// run, as the running application's sync follows it after its back-off: the
// delivery journal counts an envelope's failures within one run, so only
// there does a permanently undecodable envelope reach its quarantine.
const Devtool::Registration sync("sync", "sync [--retry-unclean]", [](QStringList args) -> QCoro::Task<Json> {
    const bool retryUnclean = args.size() == 1 && args.at(0) == QStringLiteral("--retry-unclean");
    if (!args.isEmpty() && !retryUnclean)
        Devtool::throwUsage(QStringLiteral("sync [--retry-unclean]"));
    Devtool::HostChannels host(&Devtool::context().binaryMessenger());
    co_await Devtool::initializeStores();
    AppContext &context = Devtool::context();
    OskelMailboxSyncService &service = context.oskelMailboxSyncService();
    OutboxService &outbox = context.outboxService();
    if (!outbox.isRunning())
        co_await outbox.start();
    ProfilePhotoSyncService &photos = context.profilePhotoSyncService();
    photos.init();
    auto received = std::make_shared<Json>(Json::array());
    service.setStoredMessageObserver([received](ChatMessagePtr message) { received->push_back(message->toJson()); });
    OskelMailboxSyncResult result = co_await service.syncOnce(
        Clock::instance().now().addMillis(OskelMailboxSyncService::kPassDeadlineMs),
        OskelMailboxSyncService::kAutomaticPages);
    for (int retry = 0; retryUnclean && retry < 5 && !result.completed && !result.deadlineReached
                        && result.failureKind == OskelMailboxSyncFailureKind::none;
         ++retry) {
        result = co_await service.syncOnce(Clock::instance().now().addMillis(OskelMailboxSyncService::kPassDeadlineMs),
                                           OskelMailboxSyncService::kAutomaticPages);
    }
    co_await service.drainReceipts();
    service.setStoredMessageObserver({});
    co_await photos.settled();
    co_await outbox.drainDueEntries(true);
    co_await photos.suspendAndDrain();
    co_await outbox.stopAndDrain();
    Json out = Json::object();
    Json resultJson = Json::object();
    resultJson["completed"] = result.completed;
    resultJson["pagesPolled"] = result.pagesPolled;
    resultJson["envelopesSeen"] = result.envelopesSeen;
    resultJson["deadlineReached"] = result.deadlineReached;
    resultJson["failureKind"] = JsonCodec::str(toString(result.failureKind));
    resultJson["retryAfterMs"] = optionalInteger(result.retryAfterMs);
    out["result"] = std::move(resultJson);
    out["received"] = *received;
    co_return out;
});

// messages CHAT_ID: the chat's messages, oldest first, in canonical form.
const Devtool::Registration messages("messages", "messages CHAT_ID", [](QStringList args) -> QCoro::Task<Json> {
    if (args.size() != 1 || args.at(0).trimmed().isEmpty())
        Devtool::throwUsage(QStringLiteral("messages CHAT_ID"));
    co_await Devtool::openStorage();
    MessageStore &store = Devtool::context().messageStore();
    co_await store.init();
    Json out = Json::array();
    for (const ChatMessagePtr &message : store.getMessagesForChat(args.at(0)))
        out.push_back(message->toJson());
    co_return out;
});

// requests: the pending message requests, one per sending device.
const Devtool::Registration requests("requests", "requests", [](QStringList args) -> QCoro::Task<Json> {
    if (!args.isEmpty())
        Devtool::throwUsage(QStringLiteral("requests"));
    co_await Devtool::openStorage();
    AppContext &context = Devtool::context();
    co_await context.identityStore().init(true);
    co_await context.oskelStore().init(true);
    const std::optional<OskelAddress> local = context.oskelStore().localAddress();
    const QString mailboxId = context.oskelStore().deviceMailboxId();
    Json list = Json::array();
    if (local && !mailboxId.isEmpty()) {
        OskelMessageRequests &store = context.oskelMessageRequests();
        co_await store.refresh(*local, mailboxId);
        for (const OskelMessageRequest &request : store.requests()) {
            Json item = Json::object();
            item["sender"] = request.sender.toJson();
            item["envelopeCount"] = request.envelopeCount;
            list.push_back(std::move(item));
        }
    }
    Json out = Json::object();
    out["requests"] = std::move(list);
    co_return out;
});

} // namespace
