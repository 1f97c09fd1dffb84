#pragma once

#include "core/async/task_scope.h"
#include "core/oskel/contact_invite_client.h"
#include "core/oskel/profile_qr_payload.h"
#include "main/screen_factory.h"
#include "models/contact.h"

#include <QCoro/QCoroTask>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class ChatStore;
class ContactsStore;
class IdentityStore;
class OskelPeerStore;
class QVBoxLayout;

// What the contact link screen works with: the contacts, chats and device
// addresses it saves to, the local identity (whether the user chose a name),
// the relay's resolution of short invite links and the approval of the
// device such a link names, and the factory of the screens it opens.
// `ScreenFactory::contactLinkServices` gives the application's.
struct ContactLinkServices
{
    explicit ContactLinkServices(ScreenFactory factory) : screens(factory) { }

    ScreenFactory screens;
    ContactsStore *contacts = nullptr;
    ChatStore *chats = nullptr;
    OskelPeerStore *peers = nullptr;
    IdentityStore *identity = nullptr;
    std::function<QCoro::Task<void>(ParsedContactLink link)> acceptInvite;
    std::function<QCoro::Task<std::optional<ContactInviteResolution>>(QString link)> resolveLink;
    // Opens the conversation or the contact's profile; the factory's screens
    // (as a card on a wide window, else in place of this screen) when unset.
    std::function<void(QWidget *from, QString chatId, QString title, QString contactId)> openThread;
    std::function<void(QWidget *from, QString contactId)> openProfile;
};

// "Add Contact" for a received contact link: the link is parsed (a short
// invite resolved through the relay first), the profile it names shown for
// review, and only "Add contact"/"Update contact" writes anything: the
// approval of the device a resolved invite names, the device's address and
// the contact. Then the contact card or a direct chat is offered.
class ContactLinkScreen : public QWidget
{
    Q_OBJECT

public:
    enum class Status { processing, review, saving, success, error };

    ContactLinkScreen(ContactLinkServices services, std::optional<QString> link, QWidget *parent = nullptr);
    ~ContactLinkScreen() override;

    // Another link: processed afresh, the earlier run's result dropped.
    void setLink(std::optional<QString> link);
    const std::optional<QString> &link() const { return m_link; }

    Status status() const { return m_status; }
    static QString statusWord(Status status);
    QString title() const { return m_title; }
    QString message() const { return m_message; }
    const std::optional<ProfileQrPayload> &payload() const { return m_payload; }
    const ContactPtr &contact() const { return m_contact; }
    TaskScope &taskScope() { return m_scope; }

    // The steps, as the screen's buttons run them.
    QCoro::Task<void> processLink();
    QCoro::Task<void> acceptContact();
    QCoro::Task<void> openDirectChat();
    void openContactProfile();

    // "/c/…" and "/i/…" (and the bare "/c", "/i") become links on the web site.
    static QString normalizeContactInviteLink(const QString &text);

private:
    QCoro::Task<ProfileQrPayloadResult> parseOrResolveLink(QString text);
    void showStatus(Status status, QString title, QString message);
    void rebuild();
    QWidget *buildContactCard();
    QString nameFor(const ContactPtr &existing) const;
    bool stillShown() const;

    ContactLinkServices m_services;
    std::optional<QString> m_link;
    Status m_status = Status::processing;
    QString m_title;
    QString m_message;
    std::optional<ProfileQrPayload> m_payload;
    ContactPtr m_contact;
    quint64 m_generation = 0;
    bool m_removing = false;
    QVBoxLayout *m_column = nullptr;
    QList<QWidget *> m_parts;
    TaskScope m_scope{QStringLiteral("ContactLinkScreen")};
};
