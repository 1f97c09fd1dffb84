// `store-op storageManager`: a scan, and the removal of one reviewed item.
#include "store_op_storage_manager.h"

#include "core/errors.h"
#include "core/json/json_codec.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "main/storage_manager_production.h"
#include "state/media_cipher.h"
#include "state/message_store.h"

namespace {

// Gives one scanned item as JSON, with its messages reduced to their ids in the item's order. The
// first of those ids is what the remove operation takes as "firstMessageId".
Json itemJson(const StorageMediaItem &item)
{
    Json messages = Json::array();
    for (const ChatMessagePtr &m : item.messages)
        messages.push_back(JsonCodec::str(m->id()));
    return Json{{"key", JsonCodec::str(item.key)},
                {"title", JsonCodec::str(item.title())},
                {"bytes", item.bytes()},
                {"messages", messages},
                {"protected", item.isProtected}};
}

// Puts the snapshot's totals, its bytes per chat and its items into one object, with the items in
// the order of the snapshot.
Json snapshotJson(const StorageUsageSnapshot &snapshot)
{
    Json byChat = Json::object();
    // Kept in a local so that begin and end in the loop below belong to the same map.
    const QMap<QString, qint64> bytes = snapshot.bytesByChat();
    for (auto it = bytes.begin(); it != bytes.end(); ++it)
        byChat[it.key().toStdString()] = it.value();
    Json items = Json::array();
    for (const StorageMediaItem &item : snapshot.items)
        items.push_back(itemJson(item));
    return Json{{"totalBytes", snapshot.totalBytes()},
                {"protectedBytes", snapshot.protectedBytes()},
                {"bytesByChat", byChat},
                {"unresolved", snapshot.unresolved},
                {"items", items}};
}

} // namespace

namespace DevtoolStoreOps {

// Builds the entry with its three parts: init loads the stores, the operations each build a
// service and scan anew, and state answers with an empty object. No scan result is kept between
// operations.
StoreEntry storageManager()
{
    StoreEntry store;
    store.init = [](AppContext &c) -> QCoro::Task<void> {
        // Without a local identity every file reads as protected.
        try {
            // Only a StateError is swallowed, so loading goes on without an identity; any other
            // failure ends the init.
            co_await c.identityStore().init(true);
        } catch (const StateError &) {
        }
        co_await c.mediaCipher().init();
        co_await c.messageStore().init();
    };
    store.operations = {
        {QStringLiteral("scan"), [](AppContext &c, Json) -> QCoro::Task<Json> {
             StorageManagerService service = co_await productionStorageManager(c);
             co_return snapshotJson(co_await service.scan());
         }},
        // {"firstMessageId"}: the item whose first message that is, removed
        // with the confirmation held.
        {QStringLiteral("remove"), [](AppContext &c, Json args) -> QCoro::Task<Json> {
             const auto it = args.find("firstMessageId");
             if (it == args.end() || !it->is_string())
                 throw ArgumentError(QStringLiteral("\"firstMessageId\" must be a text."));
             const QString id = JsonCodec::toQString(*it);
             StorageManagerService service = co_await productionStorageManager(c);
             // Removal needs an item from a snapshot, so it scans again and looks the item up by
             // message id instead of relying on an earlier scan's output.
             const StorageUsageSnapshot snapshot = co_await service.scan();
             for (const StorageMediaItem &item : snapshot.items) {
                 // Only the first message counts: for an item with messages m1 and m2, "m1" finds
                 // it and "m2" does not. The empty check must come first, because first() on an
                 // empty list is invalid. The callback answers true whenever the service asks, and
                 // the word returned is the service's own result.
                 if (!item.messages.isEmpty() && item.messages.first()->id() == id)
                     co_return JsonCodec::str(storageRemovalResultWord(co_await service.remove(item, [] { return true; })));
             }
             // Reached when no item matched, in which case nothing has been removed.
             throw ArgumentError(QStringLiteral("No reviewed item starts with message \"%1\".").arg(id));
         }},
    };
    store.state = [](AppContext &) -> QCoro::Task<Json> { co_return Json::object(); };
    return store;
}

} // namespace DevtoolStoreOps
