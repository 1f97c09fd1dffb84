/*
 * Opens the conversation's sheets over the run's current page and builds the voice note player as
 * a page of its own. The sheet functions are coroutines that turn the JSON input into the sheet's
 * arguments, wait for show() to finish and, for the photo sheets, return its result as a QVariant
 * that is invalid when there is none. Messages, starred items and the outbox come from the run's
 * AppContext. Jumps, sends and seeks end in callbacks that record them in the UiRun.
 */
#include "ui_run.h"

#include "core/errors.h"
#include "core/navigation/navigator.h"
#include "widgets/kit/modal_layer.h"
#include "main/app_context.h"
#include "platform/app_lifecycle.h"
#include "state/message_store.h"
#include "core/oskel/outbox_service.h"
#include "state/starred_message_store.h"
#include "widgets/chat_message_collection_sheet.h"
#include "widgets/photo_batch_review_sheet.h"
#include "widgets/photo_caption_sheet.h"
#include "widgets/undo_send_bar.h"
#include "widgets/voice_note_player.h"

#include <QFile>
#include <QUuid>
#include <QVBoxLayout>
#include <stdexcept>

// The conversation's sheets: saved items and shared media, the photo batch
// review, the photo caption and the voice note player.
namespace {

using DevtoolUi::UiRun;

// Null counts as absent here and gives the fallback. Any other value that is not a boolean throws.
bool inputFlag(const Json &input, const char *member, bool fallback)
{
    const auto it = input.find(member);
    if (it == input.end() || it->is_null())
        return fallback;
    if (!it->is_boolean())
        throw ArgumentError(QStringLiteral("\"%1\" must be a boolean").arg(QLatin1String(member)));
    return it->get<bool>();
}

QByteArray inputBase64(const Json &input, const char *member)
{
    const QString text = DevtoolUi::inputText(input, member, QString());
    // Decoding is strict: a stray character as in "ab*d" makes it fail, where the default mode
    // would skip the character and return wrong bytes.
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw ArgumentError(QStringLiteral("\"%1\" must be Base64").arg(QLatin1String(member)));
    return *decoded;
}

// Compares the name with the tabs' own labels, ignoring case, so "Saved" and "saved" are the same.
// Changing a label therefore changes the accepted input, including the default that
// collectionSheet() passes.
ChatCollectionTab tabFrom(const QString &name)
{
    for (const ChatCollectionTab tab : {ChatCollectionTab::saved, ChatCollectionTab::media, ChatCollectionTab::files,
                                        ChatCollectionTab::links}) {
        if (ChatSharedItems::tabLabel(tab).compare(name, Qt::CaseInsensitive) == 0)
            return tab;
    }
    throw ArgumentError(QStringLiteral("\"initialTab\" is saved, media, files or links"));
}

QCoro::Task<QVariant> collectionSheet(UiRun &run, const Json &input)
{
    AppContext &context = run.context();
    const QString chatId = DevtoolUi::inputText(input, "chatId", QStringLiteral("chat-1"));
    // Resolved before the source below is allocated, so an unknown tab throws with nothing to
    // free.
    const ChatCollectionTab tab = tabFrom(DevtoolUi::inputText(input, "initialTab", QStringLiteral("saved")));
    // Released from its smart pointer because the sheet's lifetime, and not this coroutine's,
    // decides when the source may go. The destroyed handler below deletes it.
    ChatCollectionStarredSource *source = ChatCollectionStarredSource::over(context.starredMessageStore()).release();
    UiRun *runPtr = &run;
    auto idOf = [](const ChatMessagePtr &message) { return Json::array({message->id().toStdString()}); };
    auto *sheet = new ChatMessageCollectionSheet(
        chatId, context.messageStore(), *source, tab,
        [runPtr, idOf](ChatMessagePtr message) { runPtr->recordCallback(QStringLiteral("onJump"), idOf(message)); },
        [runPtr, idOf](ChatMessagePtr message) { runPtr->recordCallback(QStringLiteral("onOpenAttachment"), idOf(message)); },
        [](ChatMessagePtr message) -> QCoro::Task<std::optional<QByteArray>> {
            // The preview is read from the attachment file.
            QFile file(message->attachmentPath().value_or(QString()));
            // A message without an attachment path and a file that cannot be opened end the same
            // way, with no preview and no error.
            if (!file.open(QIODevice::ReadOnly))
                co_return std::nullopt;
            co_return file.readAll();
        },
        [](const ChatMessage &message) { return message.senderId() + QStringLiteral(" \u00b7 ") + message.createdAt().toIso8601(); });
    // QObject emits destroyed from its own destructor, after the sheet's destructor has run, so
    // the source is still there while the sheet cleans up.
    QObject::connect(sheet, &QObject::destroyed, [source] { delete source; });
    co_await ChatMessageCollectionSheet::show(run.navigator()->currentPage(), sheet);
    co_return QVariant();
}

QCoro::Task<QVariant> batchReview(UiRun &run, const Json &input)
{
    QList<PhotoBatchReviewItem> items;
    const auto list = input.find("items");
    if (list != input.end()) {
        if (!list->is_array())
            throw ArgumentError(QStringLiteral("\"items\" must be a list"));
        for (const Json &item : *list) {
            if (!item.is_object())
                throw ArgumentError(QStringLiteral("each item is {fileName, thumbnailB64}"));
            // Each item gets a fresh id, so two entries with the same file name remain separate
            // items.
            items.append({QUuid::createUuid().toString(QUuid::WithoutBraces), DevtoolUi::inputText(item, "fileName", QString()),
                          inputBase64(item, "thumbnailB64")});
        }
    }
    // Names of files whose send shall fail. Entries that are not text are skipped. The match is by
    // file name, so all items sharing a listed name fail.
    QSet<QString> failing;
    const auto names = input.find("failing");
    if (names != input.end() && names->is_array()) {
        for (const Json &name : *names) {
            if (name.is_string())
                failing.insert(JsonCodec::toQString(name));
        }
    }
    UiRun *runPtr = &run;
    // Stands for adding a photo to the conversation. The item and caption are taken by value, so
    // the coroutine's frame owns them across the wait below.
    auto onSend = [runPtr, failing](PhotoBatchReviewItem item, QString caption) -> QCoro::Task<void> {
        runPtr->recordCallback(QStringLiteral("onSend"),
                               Json::array({item.fileName.toStdString(), caption.toStdString()}));
        // The call is recorded first, so a failing send shows up too. The wait on the run's clock
        // comes before the outcome and leaves the sheet in its sending state for that time.
        co_await runPtr->clock().sleep(100);
        if (failing.contains(item.fileName))
            throw std::runtime_error("not added");
    };
    OutboxService &outbox = run.context().outboxService();
    // Started without being awaited, so the review sheet does not wait for the outbox.
    // startLogged() gets the names to log it under.
    Async::startLogged(outbox.start(), QStringLiteral("Devtool"), QStringLiteral("outbox_start"));
    auto *footer = new UndoSendBar(outbox, QStringLiteral("sample"));
    const std::optional<int> added = co_await PhotoBatchReviewSheet::show(run.navigator()->currentPage(), std::move(items),
                                                                          onSend, footer, &run.context().appLifecycle());
    // A count of 0 is a valid QVariant holding 0, which keeps it apart from a sheet that returned
    // no count.
    co_return added ? QVariant(*added) : QVariant();
}

QCoro::Task<QVariant> captionSheet(UiRun &run, const Json &input)
{
    const std::optional<QString> caption = co_await PhotoCaptionSheet::show(
        run.navigator()->currentPage(), inputBase64(input, "imageB64"), DevtoolUi::inputText(input, "fileName", QString()));
    // An empty caption is still a result; only a sheet that returned none gives the invalid
    // QVariant.
    co_return caption ? QVariant(*caption) : QVariant();
}

// The state is read once from the input. The callbacks only record, and nothing here feeds a new
// state back, so pressing play does not by itself make this page's player run.
QWidget *voicePlayer(UiRun &run, const Json &input)
{
    VoiceNotePlayer::State state;
    state.playing = inputFlag(input, "playing", false);
    state.loading = inputFlag(input, "loading", false);
    state.durationMs = DevtoolUi::inputInt(input, "durationMs", 0);
    state.positionMs = DevtoolUi::inputInt(input, "positionMs", 0);
    const auto speed = input.find("speed");
    // A speed that is absent or not a number becomes 1.0 without an error, unlike playing and
    // loading, which throw on a wrong kind.
    state.speed = speed != input.end() && speed->is_number() ? speed->get<double>() : 1.0;
    const auto waveform = input.find("waveform");
    // Handed on as raw JSON. Null is treated like an absent member and leaves the state's own
    // default.
    if (waveform != input.end() && !waveform->is_null())
        state.waveform = *waveform;
    // QColor turns text it cannot parse, such as "#12G456", into an invalid color, which the check
    // below refuses.
    const QColor foreground(DevtoolUi::inputText(input, "foreground", QStringLiteral("#1F1B24")));
    if (!foreground.isValid())
        throw ArgumentError(QStringLiteral("\"foreground\" is #RRGGBB"));
    state.foreground = foreground;
    UiRun *runPtr = &run;
    auto *player = new VoiceNotePlayer(
        state, [runPtr] { runPtr->recordCallback(QStringLiteral("onToggle")); },
        [runPtr](qint64 ms) { runPtr->recordCallback(QStringLiteral("onSeek"), Json::array({ms})); },
        [runPtr](double next) { runPtr->recordCallback(QStringLiteral("onSpeed"), Json::array({next})); });
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->addWidget(player);
    layout->addStretch(1);
    return page;
}

// The sheets go into the open slot with page left empty, as they run over a page that already
// exists.
const DevtoolUi::ViewRegistration collection(DevtoolUi::ViewDescriptor{
    QStringLiteral("ChatMessageCollectionSheet"), {QStringLiteral("chatId"), QStringLiteral("initialTab")}, {}, collectionSheet, {}});
const DevtoolUi::ViewRegistration batch(DevtoolUi::ViewDescriptor{
    QStringLiteral("PhotoBatchReviewSheet"), {QStringLiteral("items"), QStringLiteral("failing")}, {}, batchReview, {}});
const DevtoolUi::ViewRegistration caption(DevtoolUi::ViewDescriptor{
    QStringLiteral("PhotoCaptionSheet"), {QStringLiteral("imageB64"), QStringLiteral("fileName")}, {}, captionSheet, {}});
// The player fills the page slot instead, because voicePlayer() returns a widget.
const DevtoolUi::ViewRegistration player(DevtoolUi::ViewDescriptor{
    QStringLiteral("VoiceNotePlayer"),
    {QStringLiteral("playing"), QStringLiteral("loading"), QStringLiteral("durationMs"), QStringLiteral("positionMs"),
     QStringLiteral("speed"), QStringLiteral("waveform"), QStringLiteral("foreground")},
    voicePlayer, {}, {}});

} // namespace
