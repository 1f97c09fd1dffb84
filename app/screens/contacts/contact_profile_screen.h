#pragma once

#include "core/async/task_scope.h"
#include "screens/contacts/contact_profile_services.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

class ContactDeviceSection;
class ContactPhotoEditor;
class OskelSwitch;
class QLabel;
class QToolButton;
class QVBoxLayout;
class SettingsTile;

// One contact and what belongs to it on this device ("/contacts/<id>"): the
// photo shown for it here, its names, handle, category and id, its devices'
// safety numbers (ContactDeviceSection), the groups it may exchange
// messages in, and its call rules. The contact is looked up afresh on every
// redraw; the screen does not follow the contact list but redraws after its
// own changes. Its dialogs and writes wait in its task scope; each step
// after a wait checks the screen is still there.
class ContactProfileScreen : public QWidget
{
    Q_OBJECT

public:
    ContactProfileScreen(ContactProfileServices services, QString contactId, QWidget *parent = nullptr);
    ~ContactProfileScreen() override;

    QString contactId() const { return m_contactId; }
    QString title() const;
    ContactDeviceSection *deviceSection() const { return m_devices; }
    // The call switches: "Calls enabled", "Blocked", "Always allow".
    OskelSwitch *callsEnabledSwitch() const { return m_callSwitches[0]; }
    OskelSwitch *blockedSwitch() const { return m_callSwitches[1]; }
    OskelSwitch *alwaysAllowSwitch() const { return m_callSwitches[2]; }
    SettingsTile *groupAccessRow() const { return m_groupAccess; }

    // The actions; each completes when its dialogs and writes are done.
    QCoro::Task<void> showRenameDialog();
    QCoro::Task<void> showCategoryDialog();
    QCoro::Task<void> manageGroupApprovals();
    void openPrivacy();
    // Redraws from the stores.
    void redraw();

    // As tall as the whole column (a card gives it at most its window).
    QSize sizeHint() const override;
    int heightForWidth(int width) const override;

private:
    void build();
    void rebuildHeader();
    void refreshCallRows();
    QWidget *callRow(int index, const QString &title, const QString &key);
    void post(const QString &text);

    const ContactProfileServices m_services;
    const QString m_contactId;
    QWidget *m_bar = nullptr;
    QWidget *m_page = nullptr;
    QLabel *m_title = nullptr;
    QToolButton *m_rename = nullptr;
    QVBoxLayout *m_headerColumn = nullptr;
    QPointer<ContactPhotoEditor> m_photo;
    QString m_photoName;
    ContactDeviceSection *m_devices = nullptr;
    SettingsTile *m_groupAccess = nullptr;
    QWidget *m_groupAccessBox = nullptr;
    OskelSwitch *m_callSwitches[3] = {nullptr, nullptr, nullptr};
    QLabel *m_callSubtitles[3] = {nullptr, nullptr, nullptr};
    int m_callListeners[3] = {0, 0, 0};
    // Last: cancelled first when the screen goes.
    TaskScope m_scope{QStringLiteral("ContactProfile")};
};
