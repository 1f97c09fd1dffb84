/*
 * Shows the message search filters as a page, and the mute options and the action sheet over the
 * run's current page. filtersBar() turns the input into the bar's Inputs, with callbacks that
 * record what was chosen. muteOptions() and chatActions() are coroutines that open their sheet
 * again each time it finishes, until the page is gone or, for the action sheet, the chat can no
 * longer be found. Both hold the page in a QPointer and test it after the sheet closes, since it
 * can be destroyed during the wait.
 */
#include "ui_run.h"

#include "core/chat/chat_deletion_coordinator.h"
#include "core/navigation/navigator.h"
#include "core/errors.h"
#include "widgets/kit/modal_layer.h"
#include "main/app_context.h"
#include "screens/chat_list/chat_actions.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/stand_ins/push_store.h"
#include "widgets/chat_mute_options.h"
#include "widgets/message_search_filters_bar.h"

#include <QVBoxLayout>

// The chat list's search filters bar, the mute options and the action sheet.
namespace {

using DevtoolUi::UiRun;
using Range = MessageSearchFiltersBar::Range;

// Absent and null mean no date. Anything else must be a valid ISO date, so a number or a February
// 30 throws instead of being dropped.
std::optional<QDate> inputDate(const Json &input, const char *member)
{
    const auto it = input.find(member);
    if (it == input.end() || it->is_null())
        return std::nullopt;
    // A value that is not text becomes a null QDate, so the one validity check below covers both a
    // wrong kind and a wrong date.
    const QDate day = it->is_string() ? QDate::fromString(JsonCodec::toQString(*it), Qt::ISODate) : QDate();
    if (!day.isValid())
        throw ArgumentError(QStringLiteral("\"%1\" must be a date \"YYYY-MM-DD\"").arg(QLatin1String(member)));
    return day;
}

// No range is written as null, which lets a recorded onDateRange call show that the range was
// cleared.
Json rangeJson(const std::optional<Range> &range)
{
    if (!range)
        return Json(nullptr);
    return Json{{"start", JsonCodec::str(range->start.toString(Qt::ISODate))},
                {"end", JsonCodec::str(range->end.toString(Qt::ISODate))}};
}

QWidget *filtersBar(UiRun &run, const Json &input)
{
    MessageSearchFiltersBar::Inputs inputs;
    // people and selectedPersonId are skipped without an error when they are of another kind,
    // unlike the dates, which inputDate() checks strictly.
    if (const auto it = input.find("people"); it != input.end() && it->is_object()) {
        for (auto entry = it->begin(); entry != it->end(); ++entry)
            inputs.people.insert(QString::fromStdString(entry.key()), JsonCodec::toQString(entry.value()));
    }
    if (const auto it = input.find("selectedPersonId"); it != input.end() && it->is_string())
        inputs.selectedPersonId = JsonCodec::toQString(*it);
    if (const auto it = input.find("dateRange"); it != input.end() && it->is_object())
        inputs.dateRange = Range{*inputDate(*it, "start"), *inputDate(*it, "end")};
    // False when absent. A value that is not a boolean raises the JSON library's own type error.
    inputs.hasQuery = input.value("hasQuery", false);
    inputs.firstDate = inputDate(input, "firstDate");
    inputs.lastDate = inputDate(input, "lastDate");
    UiRun *runPtr = &run;
    // A cleared person arrives as nullopt and is recorded as null, so the argument list has one
    // entry either way.
    inputs.onPerson = [runPtr](std::optional<QString> id) {
        runPtr->recordCallback(QStringLiteral("onPerson"), Json::array({id ? JsonCodec::str(*id) : Json(nullptr)}));
    };
    inputs.onDateRange = [runPtr](std::optional<Range> range) {
        runPtr->recordCallback(QStringLiteral("onDateRange"), Json::array({rangeJson(range)}));
    };
    inputs.onClearAll = [runPtr] { runPtr->recordCallback(QStringLiteral("onClearAll")); };
    // Without onDone: true the callback stays an empty function, so the bar can be shown both with
    // and without one.
    if (input.value("onDone", false))
        inputs.onDone = [runPtr] { runPtr->recordCallback(QStringLiteral("onDone")); };

    auto *page = new QWidget;
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(16, 16, 16, 16);
    column->addWidget(new MessageSearchFiltersBar(inputs, page));
    column->addStretch(1);
    return page;
}

const DevtoolUi::ViewRegistration filters(DevtoolUi::ViewDescriptor{
    QStringLiteral("MessageSearchFiltersBar"),
    {QStringLiteral("people"), QStringLiteral("selectedPersonId"), QStringLiteral("dateRange"), QStringLiteral("hasQuery"),
     QStringLiteral("firstDate"), QStringLiteral("lastDate"), QStringLiteral("onDone")},
    filtersBar, {}, {}});

// Trimming serves only the check, so an id made of spaces is refused. The id itself is returned as
// it was given.
QString requireChatId(const Json &input)
{
    const QString chatId = DevtoolUi::inputText(input, "chatId", QString());
    if (chatId.trimmed().isEmpty())
        throw ArgumentError(QStringLiteral("\"chatId\" is required"));
    return chatId;
}

// The mute sheet for the chat, shown again each time it completes.
QCoro::Task<QVariant> muteOptions(UiRun &run, const Json &input)
{
    const QString chatId = requireChatId(input);
    QPointer<QWidget> page = run.navigator()->currentPage();
    // Tested ahead of the loop, whose only ordinary exit is the page going away.
    if (!run.modalLayer())
        co_return QVariant();
    while (page) {
        co_await showChatMuteOptions(page, run.context().pushStore(), chatId);
        // The run (and its window) may have ended while the sheet was open.
        if (!page)
            break;
        run.recordCallback(QStringLiteral("completed"), Json::array({JsonCodec::str(chatId)}));
    }
    co_return QVariant();
}

// The chat's action sheet as the chat list opens it, again after each action.
QCoro::Task<QVariant> chatActions(UiRun &run, const Json &input)
{
    const QString chatId = requireChatId(input);
    AppContext &context = run.context();
    QPointer<QWidget> page = run.navigator()->currentPage();
    // Runs before the modal layer is looked at, so an unknown id is reported even when no sheet
    // could be shown.
    if (!context.chatStore().getChat(NormalizedId(chatId)))
        throw ArgumentError(QStringLiteral("No chat with this id"));
    if (!run.modalLayer())
        co_return QVariant();
    // Made once and kept across the rounds of the loop, as askAction() and dispatch() are both
    // called on it.
    ChatActions actions({context.chatStore(), context.chatUnreadStore(), context.contactsStore(), context.chatCategoryStore(),
                         context.pushStore(), context.chatDeletionCoordinator()});
    // The chat is fetched anew for each round, so the sheet is given the stored chat after the
    // last action. Once an action has removed the chat, the lookup gives null and the loop ends.
    for (ChatThreadPtr chat = context.chatStore().getChat(NormalizedId(chatId)); chat && page; chat = context.chatStore().getChat(NormalizedId(chatId))) {
        // Read before the sheet opens, so dispatch() gets the pinned state from that moment even
        // if it changes while the sheet is up.
        const bool pinned = chat->pinned();
        const std::optional<QString> code = co_await actions.askAction(
            page, *chat, context.pushStore().isMuted(chatId), context.chatUnreadStore().unreadForChat(NormalizedId(chatId)));
        // The run (and its window) may have ended while the sheet was open.
        if (!page)
            break;
        // A sheet closed without a choice is recorded as null and dispatches nothing; the next
        // round opens it again.
        run.recordCallback(QStringLiteral("action"), Json::array({code ? JsonCodec::str(*code) : Json(nullptr)}));
        if (code && page)
            co_await actions.dispatch(page, chat, *code, pinned);
    }
    co_return QVariant();
}

// These two fill the open slot and leave page empty, since they are tasks that run over an
// existing page and not builders that return one.
const DevtoolUi::ViewRegistration mute(DevtoolUi::ViewDescriptor{QStringLiteral("ChatMuteOptions"), {QStringLiteral("chatId")}, {}, muteOptions, {}});
const DevtoolUi::ViewRegistration actionSheet(DevtoolUi::ViewDescriptor{QStringLiteral("ChatActions"), {QStringLiteral("chatId")}, {}, chatActions, {}});

} // namespace
