#pragma once

#include "core/async/task_scope.h"
#include "screens/contacts/contact_device_card.h"
#include "screens/contacts/contact_profile_services.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QWidget>
#include <optional>

class ContactsStore;
class QToolButton;
class QVBoxLayout;

// The safety numbers of a contact's devices on its profile: every device
// the relay directory lists for the contact, the safety number between this
// device and it, whether it is verified here, and the card actions copy,
// mark verified and clear. Loads run in the section's scope, one device
// after another; a load that ends after the section went is dropped, and
// of overlapping loads the last to end sets the list.
class ContactDeviceSection : public QWidget
{
    Q_OBJECT

public:
    ContactDeviceSection(ContactDeviceSources sources, ContactsStore &contacts, QString contactId, QWidget *parent = nullptr);
    ~ContactDeviceSection() override;

    bool loading() const { return m_loading; }
    const std::optional<QString> &error() const { return m_error; }
    bool identityChanged() const { return m_identityChanged; }
    const QList<ContactDeviceDetails> &devices() const { return m_devices; }
    // No load, mark or clear is running.
    bool idle() const { return m_running == 0; }
    QToolButton *refreshButton() const { return m_refresh; }

    // Loads the devices again; with the loading bar when `showLoading`.
    QCoro::Task<void> load(bool showLoading = true);
    // The card actions, for the device with this id.
    QCoro::Task<void> copyFingerprint(qint64 deviceId);
    QCoro::Task<void> markVerified(qint64 deviceId);
    QCoro::Task<void> clearVerified(qint64 deviceId);

signals:
    // After every change of what the section shows.
    void changed();

private:
    QCoro::Task<ContactDeviceDetails> detailsFor(OskelDeviceIdentity identity, std::optional<OskelAddress> local);
    std::optional<ContactDeviceDetails> device(qint64 deviceId) const;
    void redraw();
    void post(const QString &text);

    const ContactDeviceSources m_sources;
    ContactsStore &m_contacts;
    const QString m_contactId;
    bool m_loading = false;
    std::optional<QString> m_error;
    bool m_identityChanged = false;
    QList<ContactDeviceDetails> m_devices;
    int m_running = 0;

    QToolButton *m_refresh = nullptr;
    QVBoxLayout *m_body = nullptr;
    // Last: cancelled first when the section goes.
    TaskScope m_scope{QStringLiteral("ContactDevices")};
};
