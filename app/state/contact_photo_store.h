#pragma once

#include "core/value_notifier.h"
#include "state/stand_ins/stand_in_calls.h"

class OskelPlatformStorage;

#include <QCoro/QCoroTask>
#include <QString>
#include <map>
#include <optional>

// A contact's photos: the one the user chose for the contact (wins) and the
// one the contact shared.
struct ContactPhoto
{
    std::optional<QString> localPath;
    std::optional<QString> sharedPath;
    qint64 revision = 0;
    bool operator==(const ContactPhoto &) const = default;
};

using ContactPhotoMap = std::map<QString, ContactPhoto>;

// Placeholder until contact photos are kept: the photo index lives in memory
// only (no index is loaded or saved); a chosen picture is checked, scaled
// and written as a JPEG file of its own, as the real store does.
class ContactPhotoStore
{
public:
    // Pictures larger than this are refused before they are decoded.
    static constexpr qint64 kMaxSourceBytes = 20 * 1024 * 1024;
    // The longer side of a stored picture.
    static constexpr int kMaxSide = 1024;

    ContactPhotoStore(StandInCalls &calls, const OskelPlatformStorage &storage) : m_calls(calls), m_storage(storage) { }
    QCoro::Task<void> init()
    {
        m_calls.record(QStringLiteral("ContactPhotoStore.init"));
        co_return;
    }
    QCoro::Task<void> markOwnPhotoChanged()
    {
        m_calls.record(QStringLiteral("ContactPhotoStore.markOwnPhotoChanged"));
        co_return;
    }

    ValueNotifier<ContactPhotoMap> &photos() { return m_photos; }
    // The own photo's revision, and whether the own photo is shared with
    // contacts (on until the user turns it off).
    ValueNotifier<qint64> &ownRevision() { return m_ownRevision; }
    ValueNotifier<bool> &sharingEnabled() { return m_sharingEnabled; }
    // Stores the sharing choice, then counts the own photo as changed.
    QCoro::Task<void> setSharingEnabled(bool on)
    {
        m_calls.record(QStringLiteral("ContactPhotoStore.setSharingEnabled"));
        m_sharingEnabled.setValue(on);
        co_return;
    }
    std::optional<ContactPhoto> photoFor(const QString &contactId) const;

    // Stores the picture at `file` as the contact's local photo (a JPEG file
    // of this store's); the shared photo and revision are kept, the previous
    // local file is deleted when nothing else refers to it. Fails with
    // StateError when the file cannot be read, decoded or stored.
    QCoro::Task<void> setLocalPhoto(QString contactId, QString file);
    // Forgets the contact's local photo (keeping the shared one) and deletes
    // its file when nothing else refers to it.
    QCoro::Task<void> clearLocalPhoto(QString contactId);
    // What the profile-photo exchange records for a received photo.
    void setSharedPhoto(const QString &contactId, std::optional<QString> path, qint64 revision);

    // Where stored pictures go; the storage root's "contact_photos" unless set.
    void setPhotoDirectory(QString directory) { m_directory = std::move(directory); }
    QString photoDirectory() const;

private:
    void deleteIfUnreferenced(const std::optional<QString> &path) const;

    StandInCalls &m_calls;
    const OskelPlatformStorage &m_storage;
    ValueNotifier<ContactPhotoMap> m_photos;
    ValueNotifier<qint64> m_ownRevision{0};
    ValueNotifier<bool> m_sharingEnabled{true};
    QString m_directory;
    quint64 m_written = 0;
};
