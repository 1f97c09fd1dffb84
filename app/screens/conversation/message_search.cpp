/*
 * Opens two sheets over a conversation screen: a search whose chosen result the history jumps to,
 * and a tabbed collection whose entries jump to their message or open in a preview. Each is built
 * from callbacks, and those that reach into the screen first check a QPointer to it, because they
 * can run long after the opening call. A jump also needs the screen to still show the chat id
 * copied at opening. The sheets are remembered in the private state, so destroying this object
 * closes those still open.
 */
#include "screens/conversation/message_search.h"

#include "core/async/task_scope.h"
#include "core/messages/message_preview.h"
#include "screens/conversation/history_controller.h"
#include "screens/conversation/message_search_sheet.h"
#include "screens/conversation/thread_composer.h"
#include "screens/conversation/thread_screen.h"
#include "state/date_time_format_store.h"
#include "state/message_store.h"
#include "widgets/chat_message_collection_sheet.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"

#include <QPlainTextEdit>
#include <QPointer>

namespace {

// Keeps what a sheet reads its starred ids from for as long as the sheet.
class StarredSourceHolder : public QObject
{
public:
    StarredSourceHolder(std::unique_ptr<ChatCollectionStarredSource> source, QObject *parent)
        : QObject(parent), source(std::move(source))
    {
    }
    std::unique_ptr<ChatCollectionStarredSource> source;
};

// Matching is exact and case-sensitive: "media" gives a tab, while "Media" or an empty string
// gives none, and showMessageCollection then opens nothing.
std::optional<ChatCollectionTab> collectionTab(const QString &tab)
{
    if (tab == QLatin1String("saved"))
        return ChatCollectionTab::saved;
    if (tab == QLatin1String("media"))
        return ChatCollectionTab::media;
    return std::nullopt;
}

} // namespace

struct MessageSearch::Private
{
    Private(ThreadScreenServices s, ThreadScreen &sc) : services(std::move(s)), screen(sc) { }

    void note(const QString &step) const
    {
        if (services.stepObserver)
            services.stepObserver(step);
    }

    // How a result names its message: the sender, " · " and the time.
    QString resultDetail(const ChatMessage &message) const
    {
        return screen.senderLabelForId(message.senderId()) + QStringLiteral(" \u00b7 ")
            + services.dateTimeFormatStore().formatMessageTimestamp(message.createdAt());
    }

    void closeOpenSheets()
    {
        // The list holds copies of both pointers. A copy turns null when its sheet is deleted, so
        // the check covers a sheet never opened as well as one already gone.
        for (const QPointer<QWidget> &sheet : {searchSheet, collectionSheet}) {
            if (!sheet)
                continue;
            if (ModalLayer *layer = ViewFrame::nearestModalLayer(sheet))
                layer->close(sheet);
        }
    }

    ThreadScreenServices services;
    ThreadScreen &screen;
    // The sheets open now; they call into the screen, so they go with it.
    QPointer<QWidget> searchSheet;
    QPointer<QWidget> collectionSheet;
};

// The screen is also the QObject parent, so it deletes this object if nothing else has done so
// sooner.
MessageSearch::MessageSearch(ThreadScreenServices services, ThreadScreen &screen)
    : QObject(&screen), d(std::make_unique<Private>(std::move(services), screen))
{
}

MessageSearch::~MessageSearch()
{
    d->closeOpenSheets();
}

// The arguments are taken by value because the coroutine is suspended while the sheet is open, and
// a caller's references could dangle by then.
QCoro::Task<void> MessageSearch::showMessageSearch(QString initialQuery, std::optional<QString> initialSenderId,
                                                   std::optional<ChatListFilterState::DateRange> initialDateRange)
{
    ThreadScreen &screen = d->screen;
    const QString chatId = screen.params().chatId;
    QPointer<ThreadScreen> alive(&screen);

    MessageSearchSheet::Inputs inputs;
    inputs.chatId = chatId;
    inputs.initialQuery = initialQuery;
    inputs.initialSenderId = initialSenderId;
    if (initialDateRange)
        inputs.initialDateRange = MessageSearchSheet::Range{initialDateRange->start, initialDateRange->end};
    inputs.senderLabel = [alive](const QString &senderId) {
        return alive ? alive->senderLabelForId(senderId) : senderId.trimmed();
    };
    inputs.previewText = [](const ChatMessage &message) { return MessagePreview::text(message); };
    Private *p = d.get();
    inputs.resultDetail = [alive, p](const ChatMessage &message) { return alive ? p->resultDetail(message) : QString(); };
    auto *sheet = new MessageSearchSheet(std::move(inputs), d->services.messageStore());
    // Recorded before the wait, so that the destructor can find the sheet while this coroutine is
    // suspended.
    d->searchSheet = sheet;
    TaskScope &scope = screen.taskScope();
    const std::optional<QString> chosen = co_await scope.guard(MessageSearchSheet::show(&screen, sheet));
    // After the wait only locals are used, not d, since this object may be gone. The null check
    // must come first because showsChat goes through the pointer. If the sheet was opened for chat
    // "a" and the screen now shows "b", the choice is dropped.
    if (!alive || !chosen || !alive->showsChat(chatId))
        co_return;
    if (QPlainTextEdit *field = alive->composer().textField())
        field->clearFocus();
    alive->historyController().jumpToMessage(*chosen);
}

// Opens the search only when the screen's parameters give it something to look for. A query of "
// " with a blank sender and no dates opens nothing, while a date range alone is enough; " hi " is
// searched as "hi".
void MessageSearch::showInitialMessageSearch()
{
    const ThreadScreenParams &params = d->screen.params();
    const QString query = params.initialQuery.value_or(QString()).trimmed();
    const bool blankSender = params.initialSenderId.value_or(QString()).trimmed().isEmpty();
    if (query.isEmpty() && blankSender && !params.initialDateRange)
        return;
    d->screen.taskScope().start(showMessageSearch(query, params.initialSenderId, params.initialDateRange),
                                QStringLiteral("initial message search"));
}

void MessageSearch::showMessageCollection(const QString &tab)
{
    const std::optional<ChatCollectionTab> initialTab = collectionTab(tab);
    if (!initialTab)
        return;
    ThreadScreen &screen = d->screen;
    const QString chatId = screen.params().chatId;
    QPointer<ThreadScreen> alive(&screen);
    Private *p = d.get();
    auto source = ChatCollectionStarredSource::over(d->services.starredMessageStore());
    // Taken before the unique_ptr is moved into the holder below. The move hands over ownership
    // but leaves the object where it is, so the reference stays valid.
    ChatCollectionStarredSource &starred = *source;
    const auto jump = [alive, chatId](const ChatMessagePtr &message) {
        if (alive && message && alive->showsChat(chatId))
            alive->historyController().jumpToMessage(message->id());
    };
    auto *sheet = new ChatMessageCollectionSheet(
        chatId, d->services.messageStore(), starred, *initialTab, jump,
        [alive, jump](ChatMessagePtr message) {
            if (!alive || !message)
                return;
            // A voice note is played where it stands; other media open in
            // their preview.
            if (message->type() == QLatin1String("voice"))
                jump(message);
            else
                alive->taskScope().start(alive->openAttachmentPreview(message), QStringLiteral("attachment preview"));
        },
        [alive](ChatMessagePtr message) -> QCoro::Task<std::optional<QByteArray>> {
            // The capture is read only before the co_await suspends: captures live in the lambda
            // object, not in the coroutine's frame. The message is a by-value parameter, so the
            // frame keeps it.
            if (!alive)
                co_return std::nullopt;
            co_return co_await alive->readAttachmentPreviewBytes(message);
        },
        [alive, p](const ChatMessage &message) { return alive ? p->resultDetail(message) : QString(); });
    // Children go after the sheet's own members: the source outlives the
    // controller that reads it.
    new StarredSourceHolder(std::move(source), sheet);
    d->collectionSheet = sheet;
    screen.taskScope().start(ChatMessageCollectionSheet::show(&screen, sheet), QStringLiteral("message collection"));
}
