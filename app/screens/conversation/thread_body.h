#pragma once

#include "models/chat_message.h"
#include "screens/conversation/thread_screen_services.h"
#include "screens/conversation/wallpaper_backdrop.h"

#include <QWidget>

class ContactRequestBanner;
class ConversationConnectionBanner;
class MessageHistoryView;
class QHBoxLayout;
class QPushButton;
class QVBoxLayout;
class ThreadTypingLine;
class TransportNoticeBanner;
class UndoSendBar;
struct OskelThemeColors;

// The body of the conversation screen, under its header. Bottom to top: the
// wallpaper backdrop (background, picture, tint), then a column of the
// connection banner, the transport notice, the contact-request banner of a
// direct chat, the history, the typing line, the undo-send bar and the
// composer area. Embedded in a wide workspace pane, the history and
// everything under it keep to a centred column of at most 920 px.
class ThreadBody : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kWideFrom = 840;
    static constexpr int kMaxContentWidth = 920;
    // The width of the history and composer column in a body `available`
    // wide.
    static int contentWidth(int available, bool embedded);


    ThreadBody(ThreadScreenServices services, const QString &chatId, bool embedded, MessageHistoryView *history,
               QWidget *parent = nullptr);
    ~ThreadBody() override;

    // Another chat: the undo-send bar follows it.
    void setChatId(const QString &chatId);
    // The contact-request banner of a direct chat (none for an empty id);
    // made anew only when the contact or the name it greets changes.
    void setContact(const QString &contactId, const QString &displayTitle);
    // The notice of a direct chat without the helper, asked again.
    void refreshTransportNotice(bool direct);
    void setLook(const WallpaperBackdrop::Look &look);
    void setColors(const OskelThemeColors &colors);
    // "Latest messages" over the composer.
    void setLatestMessagesShown(bool shown);

    WallpaperBackdrop *backdrop() const { return m_backdrop; }
    TransportNoticeBanner *transportNotice() const { return m_notice; }
    ContactRequestBanner *contactRequestBanner() const { return m_contactBanner; }
    ThreadTypingLine *typingLine() const { return m_typing; }
    UndoSendBar *undoSendBar() const { return m_undo; }
    QPushButton *latestMessagesButton() const { return m_latest; }
    // The column of the history and everything under it.
    QWidget *content() const { return m_content; }
    // Where the composer's rows go, under "Latest messages".
    QVBoxLayout *composerArea() const { return m_composerArea; }

Q_SIGNALS:
    void latestMessagesRequested();
    // The undo-send bar gave back the texts of messages it called back.
    void undoneMessagesRestored(const QList<ChatMessagePtr> &messages);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeContent();

    ThreadScreenServices m_services;
    bool m_embedded;
    WallpaperBackdrop *m_backdrop = nullptr;
    QVBoxLayout *m_column = nullptr;
    ConversationConnectionBanner *m_connection = nullptr;
    TransportNoticeBanner *m_notice = nullptr;
    ContactRequestBanner *m_contactBanner = nullptr;
    QString m_contactId;
    QString m_contactName;
    QWidget *m_content = nullptr;
    ThreadTypingLine *m_typing = nullptr;
    UndoSendBar *m_undo = nullptr;
    QVBoxLayout *m_composerArea = nullptr;
    QPushButton *m_latest = nullptr;
};
