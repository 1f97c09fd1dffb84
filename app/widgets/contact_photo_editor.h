#pragma once

#include "core/async/task_scope.h"
#include "core/ui/oskel_theme_palette.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

class ContactAvatar;
class ContactPhotoStore;
class ContactsStore;
class QPushButton;

// The top of a contact's profile: the contact's avatar and the buttons that
// set, change or clear the photo the user chose for the contact (seen only
// on this device).
class ContactPhotoEditor : public QWidget
{
    Q_OBJECT

public:
    // Picks one image file; gives its path, or nothing when cancelled.
    using PickPhoto = std::function<QCoro::Task<std::optional<QString>>(QWidget *context)>;

    static constexpr const char *kSaveFailedText = "That photo could not be saved. Try a smaller JPG or PNG.";

    ContactPhotoEditor(ContactPhotoStore &photos, ContactsStore &contacts, QString contactId, QString displayName,
                       PickPhoto pickPhoto, OskelThemeColors colors, QWidget *parent = nullptr);
    ~ContactPhotoEditor() override;

    bool choosing() const { return m_choosing; }
    QPushButton *setButton() const { return m_set; }
    QPushButton *clearButton() const { return m_clear; }
    ContactAvatar *avatar() const { return m_avatar; }
    // Runs Choose; completes when it is done.
    QCoro::Task<void> choose();

private:
    static QCoro::Task<void> runChoose(QPointer<ContactPhotoEditor> editor);
    void refresh();
    bool hasLocalPhoto() const;

    ContactPhotoStore &m_photos;
    ContactsStore &m_contacts;
    QString m_contactId;
    PickPhoto m_pickPhoto;
    ContactAvatar *m_avatar;
    QPushButton *m_set;
    QPushButton *m_clear;
    bool m_choosing = false;
    int m_listener = 0;
    TaskScope m_scope{QStringLiteral("ContactPhoto")};
};
