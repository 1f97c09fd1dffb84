#pragma once

#include "core/value_notifier.h"
#include "state/stand_ins/stand_in_calls.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <map>
#include <memory>
#include <optional>

class OskelPlatformStorage;
class Preferences;

// A contact's photos: the one the user chose for the contact (wins) and the
// one the contact shared, with the revision of the shared photo last
// accepted (0 when none ever was).
struct ContactPhoto
{
    std::optional<QString> localPath;
    std::optional<QString> sharedPath;
    qint64 revision = 0;
    bool operator==(const ContactPhoto &) const = default;
};

using ContactPhotoMap = std::map<QString, ContactPhoto>;

// The contact photos of this device, the own photo's revision and whether
// the own photo is shared with contacts.
//
// Photos are kept as normalised JPEG files (ProfilePhotoCodec) in "profile"
// under the documents directory, named by content:
// "contact-local-<h>.jpg" and "contact-shared-<h>.jpg", h the SHA-256 of the
// contact id's UTF-8 followed by the JPEG. The index (contact id -> paths and
// revision) is the preference "am_contact_photos_v1"; the own revision and
// the sharing choice are "am_profile_photo_revision" and
// "am_profile_photo_share_contacts".
//
// Changes run one at a time on the store's queue, each after loading the
// store when it is not loaded yet; a failed change never blocks the next.
// While suspended (suspendAndDrain() until the next init()) every change
// fails at once with StateError("Photo changes are paused.").
//
// An index that does not load cleanly (not readable, not an object, more
// than 4,096 entries, entries or paths dropped) is set aside (SetAside)
// before anything is written over it; the entries that could be taken stay.
// If it cannot be set aside, no change writes the index until a load
// succeeds ("Contact photo was not saved."). Every write is read back.
class ContactPhotoStore
{
public:
    static constexpr qsizetype kMaxEntries = 4096;
    static constexpr qsizetype kMaxContactIdLength = 256;
    static constexpr qint64 kMaxRevision = (qint64(1) << 53) - 1;
    // The base64 length of the largest photo (65,536 bytes).
    static constexpr qsizetype kMaxPhotoTextLength = 87384;
    static constexpr qsizetype kMaxPathLength = 4096;

    static QString indexKey() { return QStringLiteral("am_contact_photos_v1"); }
    static QString sharingKey() { return QStringLiteral("am_profile_photo_share_contacts"); }
    static QString revisionKey() { return QStringLiteral("am_profile_photo_revision"); }

    ContactPhotoStore(StandInCalls &calls, Preferences &prefs, const OskelPlatformStorage &storage);
    ~ContactPhotoStore();
    ContactPhotoStore(const ContactPhotoStore &) = delete;
    ContactPhotoStore &operator=(const ContactPhotoStore &) = delete;

    ValueNotifier<ContactPhotoMap> &photos();
    // The own photo's revision (0 until one was made), and whether the own
    // photo is shared with contacts (on until the user turns it off).
    ValueNotifier<qint64> &ownRevision();
    ValueNotifier<bool> &sharingEnabled();
    std::optional<ContactPhoto> photoFor(const QString &contactId) const;

    // Waits for the queued changes, resumes the store and loads it.
    QCoro::Task<void> init();
    // Sets the suspended flag, then completes once the queued changes ended.
    QCoro::Task<void> suspendAndDrain();

    // Moves the own revision on: the current time in milliseconds, or the
    // previous revision + 1 when that is larger. Gives the new revision.
    QCoro::Task<qint64> markOwnPhotoChanged();
    // A photo the contact shared (base64 of a JPEG), or its withdrawal (no
    // photo). True when taken: only a revision newer than the one stored is.
    // Text that is not base64, or an image that does not normalise, fails
    // with FormatError.
    QCoro::Task<bool> receiveSharedPhoto(QString contactId, qint64 revision, std::optional<QString> photoB64);
    // Stores the image at `file` as the contact's local photo; the shared
    // photo and revision are kept, the previous local file is deleted when no
    // entry names it any more.
    QCoro::Task<void> setLocalPhoto(QString contactId, QString file);
    // Forgets the contact's local photo (the entry and its revision stay).
    QCoro::Task<void> clearLocalPhoto(QString contactId);
    // Forgets the contact's entry and both of its files.
    QCoro::Task<void> forget(QString contactId);
    // Stores the sharing choice, then moves the own revision on, so that
    // contacts are told (with the photo, or without it when off).
    QCoro::Task<void> setSharingEnabled(bool on);
    // Whether an announcement of the own photo (its photo text, its
    // revision) is still the current one, read from the stored preferences:
    // its revision is the stored one, and it carries no photo unless sharing
    // is on.
    bool isCurrentShare(const std::optional<QString> &photoB64, qint64 revision) const;

    // Whether a stored path may be one of this store's files (also checked
    // before any file is deleted).
    static bool acceptsPath(const QString &path);
    // The application's documents directory ("profile" below it holds the
    // photos). Tests point it elsewhere.
    QString documentsDirectory() const;
    void setDocumentsDirectory(QString directory);

    // The state, shared with the work queued on the store (defined with it).
    struct State;

private:
    std::shared_ptr<State> d;
};
