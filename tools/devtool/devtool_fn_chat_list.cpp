#include "devtool_fn_registry.h"
#include "devtool_startup.h"

#include "core/async/async.h"
#include "core/chat/chat_list_filter.h"
#include "core/errors.h"
#include "linux/single_instance_guard.h"
#include "main/app_context.h"

// The chat list's derivation over the stores as the start-up loads them.
namespace {

QDate requireDay(const Json &range, const char *key)
{
    const auto it = range.find(key);
    if (it == range.end() || !it->is_string())
        throw ArgumentError(QStringLiteral("\"dateRangeFilter.%1\" must be a date \"YYYY-MM-DD\"").arg(QLatin1String(key)));
    const QDate day = QDate::fromString(JsonCodec::toQString(*it), Qt::ISODate);
    if (!day.isValid())
        throw ArgumentError(QStringLiteral("\"dateRangeFilter.%1\" must be a date \"YYYY-MM-DD\"").arg(QLatin1String(key)));
    return day;
}

ChatListFilterState stateFrom(const Json &args)
{
    ChatListFilterState state;
    if (const auto query = DevtoolFn::optionalText(args, "searchQuery"))
        state.searchQuery = query->trimmed();
    if (const auto category = DevtoolFn::optionalText(args, "selectedCategory"))
        state.selectedCategory = *category;
    if (const auto it = args.find("showingArchived"); it != args.end() && !it->is_null()) {
        if (!it->is_boolean())
            throw ArgumentError(QStringLiteral("\"showingArchived\" must be a boolean"));
        state.showingArchived = it->get<bool>();
    }
    state.senderFilter = DevtoolFn::optionalText(args, "senderFilter");
    if (const auto it = args.find("dateRangeFilter"); it != args.end() && !it->is_null()) {
        if (!it->is_object())
            throw ArgumentError(QStringLiteral("\"dateRangeFilter\" must be an object {start, end}"));
        state.dateRangeFilter = ChatListFilterState::DateRange{requireDay(*it, "start"), requireDay(*it, "end")};
    }
    return state;
}

const DevtoolFn::Registration chatListFilter("chatListFilter", [](const Json &args) -> Json {
    const ChatListFilterState state = stateFrom(args);
    // `fn` runs without the profile's lock, but the start-up's store loading
    // may write (migrations, a pending deletion): hold the lock meanwhile.
    SingleInstanceGuard guard;
    if (guard.acquire() != SingleInstanceGuard::Result::Acquired)
        throw StateError(QStringLiteral("The Oskel or another oskel-devtool is already using this profile."));
    Async::waitFor(Devtool::initializeStores());
    AppContext &context = Devtool::context();
    const ChatListFilter filter(context.chatStore(), context.chatCategoryStore(), context.contactsStore(),
                                context.chatUnreadStore(), context.messageStore(), context.identityStore());
    const ChatListFilter::Snapshot snapshot = filter.snapshot();
    const ChatListFilter::Result result = ChatListFilter::derive(snapshot, state);

    Json visible = Json::array();
    Json handed = Json::object();
    for (const ChatThreadPtr &chat : result.visible) {
        visible.push_back(JsonCodec::str(chat->id()));
        const std::optional<QString> query = ChatListFilter::messageSearchQueryFor(snapshot, *chat, state);
        handed[chat->id().toStdString()] = query ? JsonCodec::str(*query) : Json(nullptr);
    }
    Json options = Json::array();
    for (const QString &option : result.options)
        options.push_back(JsonCodec::str(option));
    Json counts = Json::object();
    for (auto it = result.unreadCounts.cbegin(); it != result.unreadCounts.cend(); ++it)
        counts[it.key().toStdString()] = it.value();
    Json people = Json::object();
    for (const auto &[id, name] : ChatListFilter::searchPeople(snapshot))
        people[id.toStdString()] = JsonCodec::str(name);
    return Json{{"visible", visible},
                {"options", options},
                {"effectiveCategory", JsonCodec::str(result.effectiveCategory)},
                {"unreadCounts", counts},
                {"filteredToNothing", result.filteredToNothing},
                {"people", people},
                {"handedQuery", handed}};
});

} // namespace
