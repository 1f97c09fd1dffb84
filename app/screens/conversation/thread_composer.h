#pragma once

#include "models/chat_message.h"
#include "screens/conversation/thread_screen_services.h"

#include <QCoro/QCoroTask>
#include <QWidget>
#include <memory>

class QPlainTextEdit;
class ThreadScreen;

// The bottom of the conversation: the draft-failure, editing and reply rows
// and the composer row (emoji, GIF and attach buttons, the text field, the
// send or microphone button). Owns the composer's state: its text, reply and
// edit targets, the chat's text draft, the typing signal and sending.
class ThreadComposer : public QWidget
{
    Q_OBJECT

public:
    ThreadComposer(ThreadScreenServices services, ThreadScreen &screen, QWidget *parent = nullptr);
    ~ThreadComposer() override;

    // Send the text as a new message, or save it as the edit of the edit
    // target.
    QCoro::Task<void> send();

    // Drafts: the chat's stored draft read into the composer, the composer
    // written as the draft, the store's data replaced under it.
    void restoreTextDraft();
    void saveTextDraft();
    void draftDataChanged();
    // Another chat: the old chat's draft saved, then the composer emptied
    // and both targets dropped.
    void saveDraftForChatChange(const QString &oldChatId);
    void resetForChatChange();

    void insertEmoji(const QString &emoji);
    // The undo-send bar gave these messages back.
    void restoreUndoneText(const QList<ChatMessagePtr> &messages);

    void startReplyDraft(ChatMessagePtr message);
    void clearReplyDraft();
    void startEdit(ChatMessagePtr message);
    void cancelEdit();

    // A snack bar with `text`; the rate-limited one of a failed send.
    void showComposerFailure(const QString &text);
    void showSendFailureSnackBar();

    ChatMessagePtr replyTarget() const;
    ChatMessagePtr editTarget() const;
    bool isBusy() const;
    QString text() const;
    QPlainTextEdit *textField() const;

Q_SIGNALS:
    // The row's buttons whose flows live elsewhere.
    void emojiPickerRequested();
    void gifPickerRequested();
    void attachmentPickerRequested();
    void voiceRecordingRequested();

private:
    struct Private;
    std::unique_ptr<Private> d;
};
