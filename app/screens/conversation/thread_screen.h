#pragma once

#include "screens/conversation/thread_screen_params.h"
#include "screens/conversation/thread_screen_services.h"

#include <QCoro/QCoroTask>
#include <QWidget>
#include <memory>
#include <optional>

class AttachmentPreviews;
class ChatMessage;
class HistoryController;
class MessageActions;
class MessageSearch;
class TaskScope;
class ThreadAttachmentFlow;
class ThreadComposer;
class MessageHistoryModel;
class MessageHistoryView;
class ThreadBody;
class ThreadHeader;
class ThreadSettingsFlow;
class ThreadVoiceRecorder;
class ThreadVoicePlayback;
class ThreadRelayPoll;

// The conversation screen ("ThreadScreen"): header, wallpaper, banners,
// history, typing line and composer area of one chat, as a page, a card or
// embedded in the workspace pane. Pointed at another chat it keeps its
// widgets and starts the new chat afresh.
class ThreadScreen : public QWidget
{
    Q_OBJECT

public:
    ThreadScreen(ThreadScreenServices services, ThreadScreenParams params, QWidget *parent = nullptr);
    ~ThreadScreen() override;

    const ThreadScreenParams &params() const;
    // New inputs; another chat id re-points the screen, the same one only
    // takes the rest. Where it shows (embedded or not) is fixed at creation.
    void setParams(ThreadScreenParams params);

    MessageHistoryModel &historyModel() const;
    MessageHistoryView &historyView() const;
    HistoryController &historyController() const;
    ThreadHeader &header() const;
    ThreadBody &body() const;
    ThreadComposer &composer() const;
    MessageActions &messageActions() const;
    MessageSearch &messageSearch() const;
    ThreadVoiceRecorder &voiceRecorder() const;
    // Voice-note playback (none without the voice store in the services).
    ThreadVoicePlayback *voicePlayback() const;
    // Sending photos, videos, GIFs and stickers.
    ThreadAttachmentFlow &attachmentFlow() const;
    // The screen's own mailbox poll and its receipts.
    ThreadRelayPoll &relayPoll() const;
    // The chat's settings sheet, display-name editor and tone player.
    ThreadSettingsFlow &settingsFlow() const;
    // The owner of the screen's background work (cancelled when it goes).
    TaskScope &taskScope() const;

    bool isDirectMessageThread() const;
    // The name the conversation shows for its chat (title, call, banner,
    // sender labels in a direct chat).
    QString displayTitle() const;
    // The category pill's text, if any.
    std::optional<QString> categoryLabel() const;
    // How the history and the typing line name a sender.
    QString senderLabelForId(const QString &senderId) const;
    // The id this user's messages are sent under.
    QString currentSenderId() const;
    bool isOutgoingMessage(const ChatMessage &message) const;
    // Shown, not settling after a jump, the application in the foreground
    // and the screen's route (when it has one) in front.
    bool mayReportReads() const;
    // Still up (not being removed) and showing `chatId`: what work that
    // waited checks before it touches the screen.
    bool showsChat(const QString &chatId) const;
    bool isRemoving() const;
    // The voice session: raised whenever voice work (recording, playback)
    // must be abandoned; work that waited checks it is still the same.
    int voiceSession() const;
    bool voiceSessionMatches(const QString &chatId, int session) const;
    void bumpVoiceSession();
    // Whether the message's media went from this device.
    bool localMediaRemoved(const ChatMessage &message) const;
    // The attachment bytes and frames the bubbles and the shared-items sheet
    // show (emptied when the chat or its removed media change).
    AttachmentPreviews &attachmentPreviews() const;
    // The validated preview bytes of an attachment, or none (at once for
    // removed media).
    QCoro::Task<std::optional<QByteArray>> readAttachmentPreviewBytes(std::shared_ptr<const ChatMessage> message);
    // The preview card of an image or video, until it closes.
    QCoro::Task<void> openAttachmentPreview(std::shared_ptr<const ChatMessage> message);
    // A snack bar over the conversation.
    void showSnack(const QString &text, qint64 durationMs = 4000);

    // A conversation takes all the height it is given: as a card it grows
    // to the largest the window allows.
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return false; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void create();
    void repoint(const ThreadScreenParams &previous);
    void remove();
    void afterFrameSteps();
    void dependenciesChanged();
    void lifecycleChanged();
    // Everything the screen shows, rows included.
    void refresh();
    // The header, colours and banners.
    void refreshFrame();
    void refreshLook();
    void refreshTyping();
    void refreshHistoryState();
    void applyScreenshotProtection();
    void headerMenuChosen(const QString &value);
    void localMediaChanged();
    void schedulePollUnlessAutomatic();

    // Entries the later parts of the conversation fill in; until then each
    // only tells the step observer it was reached.
    void restoreTextDraft();            // read the chat's saved draft into the composer
    void saveTextDraft();               // write the composer's text as the chat's draft
    void saveDraftForChatChange(const QString &oldChatId);  // the old chat's draft, before another chat opens
    void resetComposerForChatChange();  // empty the composer, drop the edit and reply targets
    void draftDataChanged();            // the draft store changed under the composer
    void restoreUndoneText(const QList<std::shared_ptr<const ChatMessage>> &messages);  // put undone sends back in the composer
    void replyTo(const QString &messageId);            // start a reply to a message
    void openMessageActions(const QString &messageId); // the actions sheet of a message
    void schedulePoll();                // this screen's own relay poll
    void cancelPoll();                  // stop this screen's own relay poll
    void sweepVisibleReadReceipts();    // read receipts for the rows in view
    void readReceiptsSettingChanged();  // the read-receipt setting changed
    void clearReceiptState();           // receipts sent, in progress and envelopes seen
    void playNotificationTone();        // the chat's tone, once for a poll that stored something
    void configurePlayers();            // the tone preview and voice-note players
    void releasePlayers();              // release the players and the recorder
    void resetVoiceForChatChange();     // stop playback, cancel recording, drop a voice draft
    void resetPreviewCaches();          // drop the attachment previews held in memory
    void resetVoiceForRemovedMedia();   // forget playback of voice notes whose media went
    void openInitialSearch();           // the in-chat search with the opener's filters
    void openSearch();                  // the in-chat search without filters
    void openCollection(const QString &tab);  // starred messages or shared media
    void openSettings();                // the chat's settings sheet
    void editDisplayName();             // the chat's local display name editor

    struct Private;
    std::unique_ptr<Private> d;
};
