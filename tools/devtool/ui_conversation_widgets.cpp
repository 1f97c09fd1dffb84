/*
 * Turns JSON input into conversation widgets over the run's app context, and offers them by name
 * through constants whose constructors register them. Callbacks that the widgets would act on are
 * recorded on the run. Page builders return a widget at once, while the message details open over
 * the current page and are awaited for a result. A message queued by `send` goes to the same
 * outbox service that the undo-send bar is built on. Input of the wrong type or with an unknown
 * word ends in an ArgumentError.
 */
#include "ui_run.h"

#include "core/chat/conversation_connection_state.h"
#include "core/errors.h"
#include "core/navigation/navigator.h"
#include "widgets/kit/modal_layer.h"
#include "main/app_context.h"
#include "state/message_store.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "core/oskel/outbox_service.h"
#include "state/undo_send_store.h"
#include "widgets/conversation_connection_banner.h"
#include "widgets/message_details_sheet.h"
#include "widgets/settings_sections.h"
#include "widgets/swipe_to_reply.h"
#include "widgets/undo_send_bar.h"
#include "widgets/undo_send_tile.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

// The conversation's widgets: the undo-send bar and tile, the connection
// banner, swipe to reply and the message details sheet; and the step `send`.
namespace {

using DevtoolUi::UiRun;

// An absent member and an explicit null both give `fallback`. Other types throw, so "true" in
// quotes or the number 1 is not read as a flag.
bool inputFlag(const Json &input, const char *member, bool fallback)
{
    const auto it = input.find(member);
    if (it == input.end() || it->is_null())
        return fallback;
    if (!it->is_boolean())
        throw ArgumentError(QStringLiteral("\"%1\" must be a boolean").arg(QLatin1String(member)));
    return it->get<bool>();
}

// A page that holds `views` at the top of a column, on the theme's ground.
QWidget *column(QList<QWidget *> views)
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(12);
    // The layout already belongs to `page`, so adding a view makes `page` its parent and the views
    // are deleted together with the page. The page itself has no parent and passes to the caller.
    for (QWidget *view : views)
        layout->addWidget(view);
    // The stretch takes up the spare height; without it the views would share that height.
    layout->addStretch(1);
    return page;
}

Json messageIds(const QList<ChatMessagePtr> &messages)
{
    // Starts as an array because a default Json is null, which is what an empty message list would
    // otherwise be recorded as.
    Json list = Json::array();
    for (const ChatMessagePtr &message : messages)
        list.push_back(Json{{"id", message->id().toStdString()}, {"body", message->body().toStdString()}});
    return list;
}

QWidget *undoSendBar(UiRun &run, const Json &input)
{
    OutboxService &outbox = run.context().outboxService();
    // This builder is no coroutine and cannot await the start, so the bar may be built before the
    // outbox has finished starting.
    Async::startLogged(outbox.start(), QStringLiteral("Devtool"), QStringLiteral("outbox_start"));
    // The callback keeps a reference to `run`, so the run has to outlive the bar.
    auto *bar = new UndoSendBar(outbox, DevtoolUi::inputText(input, "chatId", QStringLiteral("chat-1")),
                                [&run](QList<ChatMessagePtr> messages) {
                                    run.recordCallback(QStringLiteral("onRestore"), Json::array({messageIds(messages)}));
                                });
    return column({bar});
}

QWidget *undoSendTile(UiRun &run, const Json &)
{
    auto *body = new SettingsPageBody({new SettingsSectionLabel(QStringLiteral("Privacy")),
                                       new SettingsCard({new UndoSendTile(run.context().undoSendStore())})});
    return body;
}

// The match is exact and case-sensitive: "connected" is found, "Connected" throws. A new phase
// needs its own row in the table before input can name it.
ConversationConnectionPhase phaseNamed(const QString &name)
{
    static const std::pair<const char *, ConversationConnectionPhase> phases[] = {
        {"inactive", ConversationConnectionPhase::inactive},         {"connecting", ConversationConnectionPhase::connecting},
        {"connected", ConversationConnectionPhase::connected},       {"reconnecting", ConversationConnectionPhase::reconnecting},
        {"interrupted", ConversationConnectionPhase::interrupted},   {"needsAttention", ConversationConnectionPhase::needsAttention},
    };
    for (const auto &[word, phase] : phases) {
        if (name == QLatin1String(word))
            return phase;
    }
    throw ArgumentError(QStringLiteral("Unknown phase \"%1\".").arg(name));
}

QWidget *connectionBanner(UiRun &run, const Json &input)
{
    ConversationConnectionState &state = run.context().conversationConnectionState();
    // Sets the phase on the context's own state, the same notifier the banner is given below, so
    // whatever else listens to it in this run sees the change too.
    state.phase().setValue(phaseNamed(DevtoolUi::inputText(input, "phase", QStringLiteral("connected"))));
    const QString refresh = DevtoolUi::inputText(input, "refresh", QStringLiteral("ok"));
    if (refresh != QLatin1String("ok") && refresh != QLatin1String("fail"))
        throw ArgumentError(QStringLiteral("\"refresh\" must be \"ok\" or \"fail\"."));
    const bool fails = refresh == QLatin1String("fail");
    // Answers after 100 ms on the run's clock.
    auto fake = [&run, fails]() -> QCoro::Task<void> {
        // Recorded before the wait, so a refresh that is going to fail leaves a record as well.
        run.recordCallback(QStringLiteral("refreshForUser"));
        co_await Clock::instance().sleep(100);
        // Thrown after the sleep, so the banner goes through a pending refresh before it meets the
        // failure.
        if (fails)
            throw StateError(QStringLiteral("The relay did not answer."));
    };
    return column({new ConversationConnectionBanner(state.phase(), fake)});
}

// A message bubble standing in for a conversation row.
class SampleRow : public QLabel
{
public:
    explicit SampleRow(bool isOwn) : QLabel(isOwn ? QStringLiteral("On my way, see you at eight.") : QStringLiteral("Are we still on for tonight?")), m_own(isOwn)
    {
        setObjectName(QStringLiteral("sample-message-row"));
        setAlignment((isOwn ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
        // The 26 is the bubble's offset of 12 plus the 14 of space inside it, which puts the
        // label's own text area where paintEvent draws the text.
        setContentsMargins(isOwn ? 0 : 26, 0, isOwn ? 26 : 0, 0);
        setMinimumHeight(56);
        setFont(settingsFont(this, 14, 500));
    }

protected:
    // QLabel's own painting is not called, as it would draw the text a second time. The label
    // still supplies the text, font and size.
    void paintEvent(QPaintEvent *event) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const OskelThemeColors colors = settingsTheme(this);
        // Adds 14 on either side of the text. The local name hides QWidget::width(), hence
        // `this->width()` below.
        const int width = fontMetrics().horizontalAdvance(text()) + 28;
        // An own bubble ends 12 before the right edge, another's begins 12 after the left. In a
        // row 400 wide with text 172 wide, the bubble is 200 wide and spans 188 to 388 when own,
        // 12 to 212 otherwise. At the minimum height of 56 it is 44 high.
        const QRectF bubble(m_own ? this->width() - width - 12 : 12, 6, width, height() - 12);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_own ? colors.accent : colors.surfaceAlt);
        painter.drawRoundedRect(bubble, 14, 14);
        painter.setPen(m_own ? colors.buttonText : colors.text);
        painter.setFont(font());
        painter.drawText(bubble, Qt::AlignCenter, text());
        Q_UNUSED(event);
    }

private:
    bool m_own;
};

// One flag goes to both the swipe and its row, so the side the bubble is drawn on agrees with what
// the swipe is told.
QWidget *swipeToReply(UiRun &run, const Json &input)
{
    const bool isOwn = inputFlag(input, "isOwn", false);
    auto *swipe = new SwipeToReply(
        isOwn, [&run] { run.recordCallback(QStringLiteral("onReply")); },
        [&run] { run.recordCallback(QStringLiteral("onLongPress")); }, new SampleRow(isOwn));
    swipe->setMinimumHeight(56);
    return column({swipe});
}

QCoro::Task<QVariant> messageDetails(UiRun &run, const Json &input)
{
    const auto it = input.find("message");
    // The message has no fallback: a missing member, null or any non-object throws before the
    // sheet is opened.
    if (it == input.end() || !it->is_object())
        throw ArgumentError(QStringLiteral("\"message\" must be a message's JSON"));
    const ChatMessage message = ChatMessage::fromJson(*it);
    const bool retry = inputFlag(input, "retry", false);
    QWidget *page = run.navigator()->currentPage();
    // Stays empty unless "retry" is true, so the sheet is then handed no retry callback at all.
    std::function<void()> onRetry;
    if (retry) {
        UiRun *runPtr = &run;
        onRetry = [runPtr] {
            // The record comes before the close, so `onRetry` is noted before closing can lead to
            // the run's result.
            runPtr->recordCallback(QStringLiteral("onRetry"));
            runPtr->modalLayer()->close(nullptr, QStringLiteral("retry"));
        };
    }
    co_return co_await MessageDetailsSheet::show(page, message, DevtoolUi::inputText(input, "senderLabel", QStringLiteral("You")),
                                                 inputFlag(input, "isOutgoing", true), inputFlag(input, "isGroup", false),
                                                 std::move(onRetry));
}

// The constants are not read again; constructing them at program start is what registers the
// views. The builder stands in the third place for views that are pages. MessageDetailsSheet
// leaves that place empty and fills the fourth with its coroutine.
const DevtoolUi::ViewRegistration bar(DevtoolUi::ViewDescriptor{QStringLiteral("UndoSendBar"), {QStringLiteral("chatId")}, undoSendBar, {}, {}});
const DevtoolUi::ViewRegistration tile(DevtoolUi::ViewDescriptor{QStringLiteral("UndoSendTile"), {}, undoSendTile, {}, {}});
const DevtoolUi::ViewRegistration banner(DevtoolUi::ViewDescriptor{
    QStringLiteral("ConversationConnectionBanner"), {QStringLiteral("phase"), QStringLiteral("refresh")}, connectionBanner, {}, {}});
const DevtoolUi::ViewRegistration swipe(DevtoolUi::ViewDescriptor{QStringLiteral("SwipeToReply"), {QStringLiteral("isOwn")}, swipeToReply, {}, {}});
const DevtoolUi::ViewRegistration details(DevtoolUi::ViewDescriptor{
    QStringLiteral("MessageDetailsSheet"),
    {QStringLiteral("message"), QStringLiteral("senderLabel"), QStringLiteral("isOutgoing"), QStringLiteral("isGroup"),
     QStringLiteral("retry")},
    {}, messageDetails, {}});

// [chatId, text]: an own message added and queued as the composer does
// (held while undo-send is on).
const DevtoolUi::StepRegistration send("send", [](UiRun &run, Json argument) -> QCoro::Task<void> {
    // The size is tested before `at(0)` and `at(1)` are reached. ["chat-1", "Hi"] passes, while
    // ["chat-1"] and ["chat-1", 5] throw before anything is stored.
    if (!argument.is_array() || argument.size() != 2 || !argument.at(0).is_string() || !argument.at(1).is_string())
        throw ArgumentError(QStringLiteral("\"send\" takes [chatId, text]"));
    AppContext &context = run.context();
    const ChatMessagePtr message = co_await context.messageStore().addMessage(
        JsonCodec::toQString(argument.at(0)), QStringLiteral("local"), JsonCodec::toQString(argument.at(1)));
    // A null message means there is nothing to queue, so the step fails here and the outbox is
    // left alone.
    if (!message)
        throw StateError(QStringLiteral("The message was not stored."));
    // Unlike the bar's builder, the step can await the start, so the message is queued only after
    // it. An outbox that already runs is not started again.
    if (!context.outboxService().isRunning())
        co_await context.outboxService().start();
    co_await context.outboxService().enqueueChatMessage(message);
});

} // namespace
