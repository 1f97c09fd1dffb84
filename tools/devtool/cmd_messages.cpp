/*
 * Lists the stored chat messages and adds new ones, either as own or as received messages, through
 * the application's message store. The adding commands read and parse stdin first and open the
 * store only afterwards, so malformed input fails before the storage is touched. The parsed
 * message is then split into the store's separate arguments plus an options record, and what the
 * store returns decides the answer.
 */
#include "devtool.h"
#include "devtool_storage.h"

#include "core/errors.h"
#include "core/recovery/oskel_platform_storage.h"
#include "main/app_context.h"
#include "state/message_store.h"

namespace {

// The run's message store, loaded.
QCoro::Task<MessageStore *> openStore()
{
    // The storage has to be open before init() loads the messages from it. The returned pointer
    // refers to the context's own store, so callers must not delete it.
    co_await Devtool::openStorage();
    MessageStore &store = Devtool::context().messageStore();
    co_await store.init();
    co_return &store;
}

ChatMessage readMessage()
{
    const Json input = JsonCodec::decode(Devtool::readStdin());
    if (!input.is_object())
        throw FormatError(QStringLiteral("Expected one JSON object"));
    return ChatMessage::fromJson(input);
}

MessageStore::MessageOptions optionsOf(const ChatMessage &m)
{
    // The options have no "absent" state for these texts: a missing value and an empty one both
    // arrive as an empty string.
    const auto text = [](const std::optional<QString> &value) { return value.value_or(QString()); };
    MessageStore::MessageOptions o;
    o.type = m.type();
    o.id = m.id();
    o.stickerPackId = text(m.stickerPackId());
    o.stickerId = text(m.stickerId());
    o.stickerVariant = text(m.stickerVariant());
    o.attachmentId = text(m.attachmentId());
    o.attachmentName = text(m.attachmentName());
    o.attachmentMime = text(m.attachmentMime());
    o.attachmentSize = m.attachmentSize();
    o.attachmentPath = text(m.attachmentPath());
    o.attachmentInline = m.attachmentInline();
    o.voicePath = text(m.voicePath());
    o.voiceMime = text(m.voiceMime());
    o.voiceDurationMs = m.voiceDurationMs();
    o.voiceWaveform = m.voiceWaveform();
    o.replyTo = m.replyTo();
    return o;
}

// messages-list: every stored message in its canonical form.
const Devtool::Registration list("messages-list", "messages-list", [](QStringList args) -> QCoro::Task<Json> {
    if (!args.isEmpty())
        Devtool::throwUsage(QStringLiteral("messages-list"));
    MessageStore *store = co_await openStore();
    Json out = Json::array();
    for (const ChatMessagePtr &m : store->messages())
        out.push_back(m->toJson());
    co_return out;
});

// message-add (stdin: a chat message): stored as an own message.
const Devtool::Registration add(
    "message-add", "message-add  (stdin: chat message JSON)", [](QStringList args) -> QCoro::Task<Json> {
        if (!args.isEmpty())
            Devtool::throwUsage(QStringLiteral("message-add  (stdin: chat message JSON)"));
        const ChatMessage input = readMessage();
        MessageStore *store = co_await openStore();
        // The input's creation time and protocol message identifier are not passed on here, unlike
        // in message-incoming.
        const ChatMessagePtr stored =
            co_await store->addMessage(input.chatId(), input.senderId(), input.body(), optionsOf(input));
        if (!stored)
            throw ArgumentError(QStringLiteral("The message was refused."));
        co_return stored->toJson();
    });

// message-incoming (stdin: a chat message): {"added": true} when it was
// stored as a new message (false when refused or already stored).
const Devtool::Registration incoming(
    "message-incoming", "message-incoming  (stdin: chat message JSON)", [](QStringList args) -> QCoro::Task<Json> {
        if (!args.isEmpty())
            Devtool::throwUsage(QStringLiteral("message-incoming  (stdin: chat message JSON)"));
        const ChatMessage input = readMessage();
        MessageStore *store = co_await openStore();
        // Taken before the add, because the result alone does not tell a new message from one
        // already stored.
        const QList<ChatMessagePtr> before = store->messages();
        const ChatMessagePtr stored = co_await store->addIncomingMessage(
            input.chatId(), input.senderId(), input.body(), input.createdAt(), input.id(),
            input.protocolMessageId().value_or(QString()), optionsOf(input));
        // A match needs both the chat and the message identifier. A refused message gives a null
        // result and so added = false; one found in the earlier list gives known = true and also
        // false; only a stored message missing from that list gives true.
        const bool known = stored && std::any_of(before.cbegin(), before.cend(), [&](const ChatMessagePtr &m) {
            return m->chatId() == stored->chatId() && m->id() == stored->id();
        });
        Json out = Json::object();
        out["added"] = stored && !known;
        co_return out;
    });

} // namespace
