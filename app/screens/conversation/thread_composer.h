#pragma once

#include "models/chat_message.h"
#include "screens/conversation/thread_screen_services.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <memory>

class QAbstractButton;
class QPlainTextEdit;
class ThreadScreen;
struct OskelThemeColors;

// The bottom of the conversation: the draft-failure, editing and reply rows
// and the composer row (emoji, GIF and attach buttons, the text field, the
// send or microphone button). Owns the composer's state: its text, reply and
// edit targets, the chat's text draft, the typing signal and sending.
//
// Work that waits (draft reads and saves, sends, edits) runs in the screen's
// task scope and, once it resumes, touches the composer only while the
// screen is still up and on the chat the work began in; what it would put
// in the field it puts there only if the composer has not changed since
// (its revision, raised by every change of the text or the selection and
// by a change of chat). Draft writes carry the draft store's token of the
// chat taken when the chat was opened, so a late write cannot bring back a
// draft cleared since.
class ThreadComposer : public QWidget
{
    Q_OBJECT

public:
    // The composer's snack-bar texts.
    static const QString kEditNotSaved;
    static const QString kMessageNotSaved;
    static const QString kMessageNotSent;
    static const QString kDraftKept;
    static const QString kCopyCanceledText;
    static const QString kDraftNotSaved;
    // Between two send-failure snack bars at least this long.
    static constexpr qint64 kSendFailureGapMicros = 2000000;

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

    // The theme's colours; the rows' texts asked again (sender labels).
    void setColors(const OskelThemeColors &colors);
    void refresh();

    ChatMessagePtr replyTarget() const;
    ChatMessagePtr editTarget() const;
    bool isBusy() const;
    // Another send (a sticker) holds the composer busy while it runs.
    void setBusy(bool busy);
    QString text() const;
    // The text saved as the chat's draft while an edit is open.
    QString stashedDraft() const;
    bool isDraftReady() const;
    bool hasDraftFailure() const;
    quint64 revision() const;
    QPlainTextEdit *textField() const;
    // The pill ("Send", "Save", "Saving...") and the microphone; one of the
    // two shows.
    QAbstractButton *sendButton() const;
    QAbstractButton *voiceButton() const;

Q_SIGNALS:
    // The row's buttons whose flows live elsewhere.
    void emojiPickerRequested();
    void gifPickerRequested();
    void attachmentPickerRequested();
    void voiceRecordingRequested();

private:
    // The field changed (text or selection), by the user or the program.
    void observeChange();
    void composerChanged(const QString &text);
    // Puts `text` in the field with the caret at its end; `suppressed`:
    // neither typing nor a draft save follows.
    void setComposerText(const QString &text, bool suppressed);
    void refreshState();
    void startSend();
    QString chatId() const;
    static QCoro::Task<void> runSend(QPointer<ThreadComposer> self);
    static QCoro::Task<void> runSave(QPointer<ThreadComposer> self, QString chatId, QString token, quint64 revision,
                                     QString text);
    static QCoro::Task<void> runRestore(QPointer<ThreadComposer> self, QString chatId, quint64 revision);

    struct Private;
    std::unique_ptr<Private> d;
};
