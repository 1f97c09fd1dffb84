#pragma once

#include "core/async/task_scope.h"

#include <QString>
#include <QWidget>
#include <functional>

class ContactsStore;

// The banner at the top of a direct conversation whose peer is not a saved
// contact ("contact-request-banner"): "This sender is not in your contacts."
// and "Review contact" ("contact-request-review"), which opens the contact
// link of the peer as the card "/contact". Empty and zero-sized for a blank
// id or a saved contact.
class ContactRequestBanner : public QWidget
{
    Q_OBJECT

public:
    // `openContactLink` opens the contact link screen for a link; by
    // default the card "/contact" at most 620 wide.
    ContactRequestBanner(ContactsStore &contacts, QString contactId, QString name,
                         std::function<void(QWidget *view, QString link)> openContactLink = {}, QWidget *parent = nullptr);
    ~ContactRequestBanner() override;

    // What the default opener shows in the card: the contact link screen
    // for a link (a placeholder until set).
    void setContactLinkBuilder(std::function<QWidget *(QString link)> builder) { m_buildContactLink = std::move(builder); }

    bool isShowingBanner() const;
    void review();

private:
    void redraw();

    ContactsStore &m_contacts;
    QString m_contactId;
    QString m_name;
    std::function<void(QWidget *, QString)> m_openContactLink;
    std::function<QWidget *(QString)> m_buildContactLink;
    QWidget *m_card;
    int m_listener = 0;
    TaskScope m_scope{QStringLiteral("ContactRequest")};
};
