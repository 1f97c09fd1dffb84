#include "devtool.h"
#include "devtool_storage.h"

#include "core/messages/chat_shared_items.h"
#include "core/messages/message_history_search.h"
#include "core/recovery/oskel_platform_storage.h"
#include "main/app_context.h"
#include "state/message_store.h"

namespace {

// search QUERY: the messages of the stored history that the history search
// finds for QUERY, as {"results": [{"chatId", "messageId"}, ...]} in history
// order.
const Devtool::Registration search(
    "search", "search QUERY", [](QStringList args) -> QCoro::Task<Json> {
        if (args.size() != 1)
            Devtool::throwUsage(QStringLiteral("search QUERY"));
        co_await Devtool::openStorage();
        MessageStore &store = Devtool::context().messageStore();
        co_await store.init();
        Json results = Json::array();
        for (const ChatMessagePtr &message : MessageHistorySearch::find(store.messages(), args.first())) {
            Json hit = Json::object();
            hit["chatId"] = JsonCodec::str(message->chatId());
            hit["messageId"] = JsonCodec::str(message->id());
            results.push_back(std::move(hit));
        }
        Json out = Json::object();
        out["results"] = results;
        co_return out;
    });

// links: the links the shared-items list would show for the text on stdin.
const Devtool::Registration links(
    "links", "links  (stdin: a text)", [](QStringList args) -> QCoro::Task<Json> {
        if (!args.isEmpty())
            Devtool::throwUsage(QStringLiteral("links  (stdin: a text)"));
        const QString text = QString::fromUtf8(Devtool::readStdin());
        Json list = Json::array();
        for (const QUrl &url : ChatSharedItems::extractLinks(text))
            list.push_back(JsonCodec::str(url.toString(QUrl::FullyEncoded)));
        Json out = Json::object();
        out["links"] = list;
        co_return out;
    });

} // namespace
