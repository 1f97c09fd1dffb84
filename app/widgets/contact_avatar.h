#pragma once

#include <QPointer>
#include <QWidget>
#include <optional>

class ContactPhotoStore;
class OskelAvatar;

// A contact's round avatar: the photo the user chose for the contact, else
// the one the contact shared, else `fallback` when given, else the initial
// on the gradient. Follows every change of the photo map.
class ContactAvatar : public QWidget
{
    Q_OBJECT

public:
    // `fallback` (owned) may be null.
    ContactAvatar(ContactPhotoStore &photos, std::optional<QString> contactId, QString initial, double radius,
                  QWidget *fallback = nullptr, QWidget *parent = nullptr);
    ~ContactAvatar() override;

    // The path shown now (local, else shared), if any.
    std::optional<QString> photoPath() const;
    bool fallbackShown() const;
    OskelAvatar *avatar() const { return m_avatar; }

private:
    void refresh();

    ContactPhotoStore &m_photos;
    std::optional<QString> m_contactId;
    OskelAvatar *m_avatar;
    QPointer<QWidget> m_fallback;
    int m_listener = 0;
};
