#include "devtool.h"
#include "devtool_storage.h"

#include "core/recovery/oskel_platform_storage.h"
#include "main/app_context.h"
#include "state/chat_store.h"
#include "state/contacts_store.h"

namespace {

// chats-list: the chat list as the chat store publishes it after loading,
// each chat in its canonical JSON without its shared secret.
const Devtool::Registration chatsList(
    "chats-list", "chats-list", [](QStringList args) -> QCoro::Task<Json> {
        if (!args.isEmpty())
            Devtool::throwUsage(QStringLiteral("chats-list"));
        co_await Devtool::openStorage();
        ChatStore &store = Devtool::context().chatStore();
        co_await store.init();
        Json chats = Json::array();
        for (const ChatThreadPtr &chat : store.chats())
            chats.push_back(chat->toJson(false));
        Json out = Json::object();
        out["chats"] = std::move(chats);
        out["loadedCleanly"] = store.loadedCleanly();
        co_return out;
    });

// contacts-list: the contacts and contact categories as the contacts store
// publishes them after loading.
const Devtool::Registration contactsList(
    "contacts-list", "contacts-list", [](QStringList args) -> QCoro::Task<Json> {
        if (!args.isEmpty())
            Devtool::throwUsage(QStringLiteral("contacts-list"));
        co_await Devtool::openStorage();
        ContactsStore &store = Devtool::context().contactsStore();
        co_await store.init();
        Json contacts = Json::array();
        for (const ContactPtr &contact : store.contacts())
            contacts.push_back(contact->toJson());
        Json categories = Json::array();
        for (const QString &name : store.categories())
            categories.push_back(JsonCodec::str(name));
        Json out = Json::object();
        out["contacts"] = std::move(contacts);
        out["categories"] = std::move(categories);
        co_return out;
    });

} // namespace
