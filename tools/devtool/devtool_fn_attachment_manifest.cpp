#include "devtool_fn_registry.h"
#include "devtool_startup.h"

#include "core/async/async.h"
#include "core/errors.h"
#include "core/oskel/oskel_attachment_sender.h"
#include "core/relay/relay_client.h"
#include "linux/single_instance_guard.h"
#include "main/app_context.h"

// The manifest of an attachment send, with the profile's display name as
// its sender name.
namespace {

const Json &requireObject(const Json &args, const char *key)
{
    const auto it = args.find(key);
    if (it == args.end() || !it->is_object())
        throw ArgumentError(QStringLiteral("\"%1\" must be an object").arg(QLatin1String(key)));
    return *it;
}

qint64 requireInteger(const Json &args, const char *key)
{
    const auto it = args.find(key);
    if (it == args.end() || !it->is_number_integer())
        throw ArgumentError(QStringLiteral("\"%1\" must be an integer").arg(QLatin1String(key)));
    return it->get<qint64>();
}

// {"message": <ChatMessage JSON>, "keyB64", "chat": <ChatThread JSON>,
// "chunkCount", "digest"} -> the manifest's payload map.
const DevtoolFn::Registration manifest("buildAttachmentManifestMessage", [](const Json &args) -> Json {
    const ChatMessage message = ChatMessage::fromJson(requireObject(args, "message"));
    const ChatThread chat = ChatThread::fromJson(requireObject(args, "chat"));
    const QString keyB64 = DevtoolFn::requireText(args, "keyB64");
    const qint64 chunkCount = requireInteger(args, "chunkCount");
    const QString digest = DevtoolFn::requireText(args, "digest");
    // `fn` runs without the profile's lock, but the start-up's store loading
    // may write: hold the lock meanwhile.
    SingleInstanceGuard guard;
    if (guard.acquire() != SingleInstanceGuard::Result::Acquired)
        throw StateError(QStringLiteral("The Oskel or another oskel-devtool is already using this profile."));
    Async::waitFor(Devtool::initializeStores());
    const QString senderName = Devtool::context().identityStore().identity().displayName;
    return RelayClient::payloadMapForMessage(
        OskelAttachmentSender::buildAttachmentManifestMessage(message, keyB64, chat, chunkCount, digest, senderName));
});

} // namespace
