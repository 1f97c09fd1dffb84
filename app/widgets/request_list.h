#pragma once

#include "core/async/task_scope.h"
#include "widgets/message_request_services.h"

#include <QWidget>

class QLabel;
class QVBoxLayout;
class SettingsPageBody;

// The request list ("Message requests"): one card per sending device with
// "Open request" (approve the device, then fetch its messages) and
// "Decline"; one operation at a time, its outcome in the notice line.
class RequestList : public QWidget
{
    Q_OBJECT

public:
    static QString acceptedNotice() { return QStringLiteral("Request accepted. Return to Chats to read your messages."); }
    static QString declinedNotice() { return QStringLiteral("Request declined."); }
    static QString failureNotice()
    {
        return QStringLiteral("Could not open this request. Check your connection. If their device changed, use their current Oskel link.");
    }
    // The sender's name: the saved contact's local display name, else its
    // display name (both trimmed), else "Unknown"; "Unknown sender" without
    // a saved contact.
    static QString senderName(const ContactsStore &contacts, const QString &userId);

    explicit RequestList(MessageRequestServices services, QWidget *parent = nullptr);
    ~RequestList() override;

    bool isActing() const { return m_acting; }
    QString notice() const { return m_notice; }

    // "Open request" and "Decline" of one sending device; nothing while an
    // operation runs, while locked or before this device has an address and
    // a mailbox.
    QCoro::Task<void> accept(OskelAddress sender);
    QCoro::Task<void> decline(OskelAddress sender);

private:
    QCoro::Task<void> act(OskelAddress sender, bool accepting);
    void redraw();
    void setActing(bool acting);
    void setNotice(const QString &notice);

    MessageRequestServices m_services;
    SettingsPageBody *m_body = nullptr;
    QLabel *m_noticeLabel = nullptr;
    QLabel *m_empty = nullptr;
    QWidget *m_cards = nullptr;
    QVBoxLayout *m_cardsLayout = nullptr;
    bool m_acting = false;
    QString m_notice;
    int m_requestsListener = 0;
    int m_contactsListener = 0;
    TaskScope m_scope{QStringLiteral("MessageRequests")};
};
