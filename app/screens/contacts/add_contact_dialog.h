#pragma once

#include "core/async/task_scope.h"
#include "core/oskel/parsed_contact_link.h"
#include "main/screen_factory.h"
#include "screens/contacts/profile_qr_scanner_panel.h"

#include <QCoro/QCoroTask>
#include <QWidget>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

// What the add-contact dialog works with: the scanner's services (contacts,
// cached device addresses, device approval, seal resolution) and the
// factory that builds the scanner it opens.
struct AddContactServices
{
    ProfileQrScanServices scan;
    ScreenFactory screens;
};

// The content of the "Add contact" dialog: a name, an Oskel link, contact
// seal or ID (typed, pasted or scanned) and the error under them. "Add"
// resolves a seal through the relay and approves the device it names
// against the seal's key commitment, then closes the dialog with what to
// store; "Cancel" closes it with nothing.
class AddContactDialog : public QWidget
{
    Q_OBJECT

public:
    // What a successful close leaves to store.
    struct Outcome
    {
        QString name;
        ParsedContactLink link;
    };

    AddContactDialog(AddContactServices services, std::shared_ptr<std::optional<Outcome>> outcome, QWidget *parent = nullptr);
    ~AddContactDialog() override;

    QCoro::Task<void> add();
    QCoro::Task<void> scan();
    // As if the scanner had handed back `payload`.
    void takeScannedPayload(const ProfileQrPayload &payload);

    QLineEdit *nameField() const { return m_name; }
    QLineEdit *linkField() const { return m_link; }
    QPushButton *addButton() const { return m_add; }
    QString errorText() const;
    bool isBusy() const { return m_busy; }
    const std::optional<ParsedContactLink> &currentLink() const { return m_current; }

    // Stores a successful outcome: the contact, then its device's address
    // when the link names one (a refused address leaves the contact without
    // one).
    static QCoro::Task<void> store(AddContactServices services, Outcome outcome);

private:
    void setBusy(bool busy);
    void showError(const QString &text);
    void finish();

    AddContactServices m_services;
    std::shared_ptr<std::optional<Outcome>> m_outcome;
    std::optional<ParsedContactLink> m_current;
    bool m_busy = false;
    QLineEdit *m_name = nullptr;
    QLineEdit *m_link = nullptr;
    QLabel *m_error = nullptr;
    QPushButton *m_add = nullptr;
    TaskScope m_scope{QStringLiteral("AddContact")};
};

// Opens the dialog over the window of `context` and, when it closes with a
// contact, stores it; the contact list redraws from the store by itself.
QCoro::Task<void> showAddContactDialog(QWidget *context, ScreenFactory screens);
QCoro::Task<void> showAddContactDialog(QWidget *context, AddContactServices services);
