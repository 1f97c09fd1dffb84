// The conversation screen for `oskel-devtool ui`.
#include "core/errors.h"
#include "core/oskel/outbox_service.h"
#include "core/oskel/typing_indicator_service.h"
#include "main/app_context.h"
#include "main/screen_factory.h"
#include "screens/conversation/history_controller.h"
#include "screens/conversation/message_history_view.h"
#include "screens/conversation/thread_header.h"
#include "screens/conversation/thread_screen.h"
#include "ui_run.h"
#include "ui_views.h"

using DevtoolUi::UiRun;

namespace {

// Missing and null both mean "not given", while an empty text is kept as a value. Another type is
// refused, not converted, so a chatId of 5 is an error.
std::optional<QString> optionalText(const Json &input, const char *member)
{
    const auto it = input.find(member);
    if (it == input.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw FormatError(QStringLiteral("input member %1 is not text.").arg(QLatin1String(member)));
    return JsonCodec::toQString(*it);
}

// Absent and null both read as false; the text "true" is refused.
bool flag(const Json &input, const char *member)
{
    const auto it = input.find(member);
    if (it == input.end() || it->is_null())
        return false;
    if (!it->is_boolean())
        throw FormatError(QStringLiteral("input member %1 is not a boolean.").arg(QLatin1String(member)));
    return it->get<bool>();
}

// A missing member, one that is not text, and a day that does not exist, such as 30 February, all
// end as an invalid QDate and share one error.
QDate day(const Json &range, const char *member)
{
    const auto it = range.find(member);
    const QDate date = it != range.end() && it->is_string() ? QDate::fromString(JsonCodec::toQString(*it), Qt::ISODate)
                                                            : QDate();
    if (!date.isValid())
        throw FormatError(QStringLiteral("initialDateRange.%1 is not a date \"YYYY-MM-DD\".").arg(QLatin1String(member)));
    return date;
}

std::optional<ChatListFilterState::DateRange> dateRange(const Json &input)
{
    const auto it = input.find("initialDateRange");
    if (it == input.end() || it->is_null())
        return std::nullopt;
    if (!it->is_object())
        throw FormatError(QStringLiteral("input member initialDateRange is not an object {start, end}."));
    // Both ends are required, since day throws for a missing one. Equal ends pass the check below
    // and give a range of one day.
    const ChatListFilterState::DateRange range{day(*it, "start"), day(*it, "end")};
    if (range.end < range.start)
        throw FormatError(QStringLiteral("initialDateRange ends before it starts."));
    return range;
}

// Turns the view's input into the screen's parameters and starts nothing, so the caller can let it
// throw before any service is touched.
ThreadScreenParams paramsFrom(const Json &input)
{
    ThreadScreenParams params;
    const std::optional<QString> chatId = optionalText(input, "chatId");
    // A chatId of spaces only is refused, but a valid one is passed on untrimmed, exactly as the
    // script wrote it.
    if (!chatId || chatId->trimmed().isEmpty())
        throw ArgumentError(QStringLiteral("input member chatId is required."));
    params.chatId = *chatId;
    params.title = DevtoolUi::inputText(input, "title", QString());
    params.contactId = optionalText(input, "contactId");
    params.embedded = flag(input, "embedded");
    params.initialQuery = optionalText(input, "initialQuery");
    params.initialSenderId = optionalText(input, "initialSenderId");
    params.initialDateRange = dateRange(input);
    return params;
}

Json textOrNull(const std::optional<QString> &text)
{
    return text ? JsonCodec::str(*text) : Json(nullptr);
}

// Records what the screen's parts ask for (actions, search, settings, the
// display-name editor, calls) and the message it highlights after a jump.
// The settings button and the pencil open the chat's settings sheet and
// the display-name editor in the run's window.
void recordRequests(UiRun &run, ThreadScreen *screen)
{
    UiRun *runPtr = &run;
    // Makes a slot that records the signal under the given name, with the id as its only argument.
    // The slot keeps the bare name pointer after this call, so name must be a string literal or
    // live as long as the connection.
    const auto withId = [runPtr](const char *name) {
        return [runPtr, name](const QString &id) {
            runPtr->recordCallback(QString::fromLatin1(name), Json::array({JsonCodec::str(id)}));
        };
    };
    const auto plain = [runPtr](const char *name) {
        return [runPtr, name] { runPtr->recordCallback(QString::fromLatin1(name)); };
    };
    // Every connection below has the screen as its context and so ends with it. The run is
    // captured as a plain pointer and must outlive the screen.
    MessageHistoryView &history = screen->historyView();
    QObject::connect(&history, &MessageHistoryView::replyRequested, screen, withId("replyRequested"));
    QObject::connect(&history, &MessageHistoryView::actionsRequested, screen, withId("actionsRequested"));
    QObject::connect(&history, &MessageHistoryView::quoteTapped, screen, withId("quoteTapped"));
    ThreadHeader &header = screen->header();
    QObject::connect(&header, &ThreadHeader::menuChosen, screen, withId("menuChosen"));
    QObject::connect(&header, &ThreadHeader::searchRequested, screen, plain("searchRequested"));
    QObject::connect(&header, &ThreadHeader::settingsRequested, screen, plain("settingsRequested"));
    QObject::connect(&header, &ThreadHeader::editDisplayNameRequested, screen, plain("editDisplayNameRequested"));
    QObject::connect(&header, &ThreadHeader::backRequested, screen, plain("backRequested"));
    HistoryController &controller = screen->historyController();
    // The last highlight seen, starting from the present one so that it is not reported as a
    // change. It is shared because the slot's call operator is const yet has to update it.
    auto highlighted = std::make_shared<std::optional<QString>>(controller.state().highlighted);
    // stateChanged also comes for changes that have nothing to do with the highlight, so equal
    // values are dropped. A highlight going from none to "m1", then a state change that keeps
    // "m1", then none again, gives two records: ["m1"] and [null].
    QObject::connect(&controller, &HistoryController::stateChanged, screen, [runPtr, &controller, highlighted] {
        if (controller.state().highlighted == *highlighted)
            return;
        *highlighted = controller.state().highlighted;
        runPtr->recordCallback(QStringLiteral("highlighted"), Json::array({textOrNull(*highlighted)}));
    });
}

QWidget *threadScreen(UiRun &run, const Json &input)
{
    // Parsed first, so that wrong input throws before the services below are started.
    const ThreadScreenParams params = paramsFrom(input);
    AppContext &context = run.context();
    // The services a conversation runs with in the application, except the
    // background mailbox sync: the screen polls the relay itself then.
    context.typingIndicatorService().init();
    // The outbox belongs to the run's context, not to this page, and may be running already when a
    // second conversation is opened in the same run. The start is not awaited: the screen is built
    // while it is under way.
    if (!context.outboxService().isRunning())
        Async::startLogged(context.outboxService().start(), QStringLiteral("Devtool"), QStringLiteral("outbox_start"));
    // The factory's return type is wider than ThreadScreen, and recordRequests needs the real
    // class for its header, history and controller. A failed cast gives null and is reported
    // below.
    auto *screen = qobject_cast<ThreadScreen *>(ScreenFactory(context).threadScreen(params));
    if (!screen)
        throw StateError(QStringLiteral("The conversation screen was not built."));
    // Connected before the page is handed back, so what the user or a script asks of the shown
    // screen is recorded from the start.
    recordRequests(run, screen);
    return screen;
}

// The inputs are exactly the members paramsFrom reads; one added there must be added here too, or
// the present step refuses it.
const DevtoolUi::ViewRegistration thread({
    .name = QStringLiteral("ThreadScreen"),
    .inputs = {QStringLiteral("chatId"), QStringLiteral("title"), QStringLiteral("contactId"), QStringLiteral("embedded"),
               QStringLiteral("initialQuery"), QStringLiteral("initialSenderId"), QStringLiteral("initialDateRange")},
    .page = threadScreen,
    .open = {},
    .root = {},
});

} // namespace
