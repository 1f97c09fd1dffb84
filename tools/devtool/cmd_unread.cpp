#include "devtool.h"
#include "devtool_storage.h"

#include "core/recovery/oskel_platform_storage.h"
#include "main/app_context.h"
#include "state/chat_unread_store.h"

namespace {

// unread: loads the unread state from the storage root and prints the
// published counts and their total.
const Devtool::Registration unread("unread", "unread", [](QStringList args) -> QCoro::Task<Json> {
    if (!args.isEmpty())
        Devtool::throwUsage(QStringLiteral("unread"));
    co_await Devtool::openStorage();
    ChatUnreadStore &store = Devtool::context().chatUnreadStore();
    co_await store.init();
    Json counts = Json::object();
    const ChatUnreadStore::Counts published = store.unreadNotifier().value();
    for (auto it = published.cbegin(); it != published.cend(); ++it)
        counts[it.key().toStdString()] = it.value();
    Json out = Json::object();
    out["unread"] = counts;
    out["total"] = store.totalUnread();
    co_return out;
});

} // namespace
