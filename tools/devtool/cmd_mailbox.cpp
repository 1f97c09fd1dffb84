#include "devtool.h"
#include "devtool_host.h"
#include "devtool_startup.h"

#include "core/async/clock.h"
#include "core/errors.h"
#include "core/oskel/desktop_oskel_helper_bridge.h"
#include "core/oskel/oskel_chat_trust.h"
#include "core/oskel/oskel_directory_validation.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "core/oskel/oskel_message_requests.h"
#include "core/oskel/oskel_relay_client.h"
#include "core/oskel/oskel_store.h"
#include "core/relay/relay_client.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "state/chat_store.h"
#include "state/message_store.h"

// The mailbox through the application's own sync service: one pass, the
// stored messages of a chat, the pending message requests.
namespace {

Json optionalInteger(const std::optional<qint64> &value)
{
    return value ? Json(*value) : Json();
}

// sync: one pass of up to four pages, as an automatic pass makes (but
// without the start's suppression of receipts), then waits for the
// delivered receipts it started.
const Devtool::Registration sync("sync", "sync", [](QStringList args) -> QCoro::Task<Json> {
    if (!args.isEmpty())
        Devtool::throwUsage(QStringLiteral("sync"));
    Devtool::HostChannels host(&Devtool::context().binaryMessenger());
    co_await Devtool::initializeStores();
    AppContext &context = Devtool::context();
    OskelMailboxSyncService &service = context.oskelMailboxSyncService();
    auto received = std::make_shared<Json>(Json::array());
    service.setStoredMessageObserver([received](ChatMessagePtr message) { received->push_back(message->toJson()); });
    const OskelMailboxSyncResult result = co_await service.syncOnce(
        Clock::instance().now().addMillis(OskelMailboxSyncService::kPassDeadlineMs),
        OskelMailboxSyncService::kAutomaticPages);
    co_await service.drainReceipts();
    service.setStoredMessageObserver({});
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

// mailbox-post CHAT_ID TEXT (test tooling): stores an own text message in a
// direct chat and posts it, encrypted by the engine, straight to each
// device of the contact that this device trusts for the chat; marks it
// submitted when the relay accepted at least one. {"messageId", "accepted"}.
const Devtool::Registration post(
    "mailbox-post", "mailbox-post CHAT_ID TEXT", [](QStringList args) -> QCoro::Task<Json> {
        if (args.size() != 2 || args.at(0).trimmed().isEmpty())
            Devtool::throwUsage(QStringLiteral("mailbox-post CHAT_ID TEXT"));
        Devtool::HostChannels host(&Devtool::context().binaryMessenger());
        co_await Devtool::initializeStores();
        AppContext &context = Devtool::context();
        OskelStore &registration = context.oskelStore();
        if (!co_await registration.ensureReady(context.desktopOskelHelperBridge()) || !registration.localAddress())
            throw StateError(QStringLiteral("Device registration is incomplete."));
        const OskelAddress local = *registration.localAddress();
        const ChatThreadPtr chat = context.chatStore().getChat(args.at(0));
        if (!chat || !chat->contactId())
            throw ArgumentError(QStringLiteral("Not a direct chat."));
        const QString peerUser = chat->contactId()->trimmed();
        const ChatMessagePtr added = co_await context.messageStore().addMessage(chat->id(), local.userId, args.at(1));
        if (!added)
            throw ArgumentError(QStringLiteral("The message was refused."));

        RelayMessage message;
        message.messageId = added->id();
        message.chatId = chat->id();
        message.senderId = local.userId;
        message.senderName = context.identityStore().identity().displayName;
        message.type = QStringLiteral("text");
        message.body = added->body();
        message.createdAt = added->createdAt();
        const QByteArray payload = RelayClient::encodePaddedClearPayloadBytes(message, peerUser);

        OskelRelayClient &relay = context.oskelRelayClient();
        DesktopOskelHelperBridge &bridge = context.desktopOskelHelperBridge();
        const std::optional<OskelDevicesResponse> devices = co_await relay.fetchDevices(peerUser);
        if (!devices)
            throw StateError(QStringLiteral("The contact directory is unavailable."));
        QList<OskelOutboundEnvelope> envelopes;
        for (const OskelDeviceIdentity &device : OskelDirectoryValidation::devicesForUser(*devices, peerUser).devices) {
            const std::optional<OskelVerifiedDevice> record = co_await context.oskelChatTrust().pin(local, device.address, true);
            if (!record)
                continue;
            const std::optional<OskelPreKeyBundle> bundle = co_await relay.fetchPreKeyBundle(device.address);
            if (!bundle || !OskelChatTrust::matchesBundle(*record, *bundle))
                continue;
            co_await bridge.processPreKeyBundle(local, *bundle);
            envelopes.append(OskelOutboundEnvelope{device.address, co_await bridge.encrypt(local, device.address, payload)});
        }
        Json accepted = Json::array();
        if (!envelopes.isEmpty()) {
            const std::optional<OskelSendResult> result = co_await relay.sendMessages(added->id(), envelopes, local);
            if (result && result->ok) {
                for (const OskelAddress &address : result->accepted)
                    accepted.push_back(address.toJson());
            }
        }
        if (!accepted.empty())
            co_await context.messageStore().markSubmitted(chat->id(), added->id(), Clock::instance().now());
        Json out = Json::object();
        out["messageId"] = JsonCodec::str(added->id());
        out["accepted"] = std::move(accepted);
        co_return out;
    });

} // namespace
