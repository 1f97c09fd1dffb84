/*
 * Keeps an index of contact photos in the preferences and the JPEG files it names in one
 * directory, and publishes the index, the own revision and the sharing choice through notifiers. A
 * change goes through queued(), which loads the store when needed and runs the work on the
 * skeleton's queue. Photo changes write the file first, then the index through save(), and delete
 * the replaced file last, so the index is not made to name a file that has yet to be written.
 * Values are published on a load, or after a write was read back and matched.
 */
#include "state/contact_photo_store.h"

#include "core/async/clock.h"
#include "core/attachments/attachment_limits.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/json/json_codec.h"
#include "core/log.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_platform_storage.h"
#include "core/store/set_aside.h"
#include "core/store/store_skeleton.h"
#include "core/store/stored_preference.h"
#include "platform/file_system.h"
#include "platform/standard_directories.h"
#include "state/profile_photo_codec.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

// Queued work holds its own shared_ptr to this, so it can outlast the store object. The three
// references are not owned and must stay valid until the last such work ends.
struct ContactPhotoStore::State
{
    State(StandInCalls &calls, Preferences &prefs, const OskelPlatformStorage &storage)
        : calls(calls), prefs(prefs), storage(storage)
    {
    }

    StandInCalls &calls;
    Preferences &prefs;
    const OskelPlatformStorage &storage;
    ValueNotifier<ContactPhotoMap> photos;
    ValueNotifier<qint64> ownRevision{0};
    ValueNotifier<bool> sharingEnabled{true};
    StoreSkeleton skeleton{QStringLiteral("contact photos")};
    // Set by load() even when a damaged index could not be set aside, so queued() also asks the
    // skeleton whether it may write.
    bool loaded = false;
    // The resolved photo directory once used; forgotten by init().
    std::optional<QString> directory;
    QString documentsOverride;
};

namespace {

using State = ContactPhotoStore::State;
using StatePtr = std::shared_ptr<State>;

// Goes into the file name only: the same picture as a contact's local and shared photo takes two
// files, and dropping one leaves the other.
enum class PhotoKind { Local, Shared };

// Events and categories are fixed words here; contact ids and paths stay out of the log.
void log(const QString &event, const QString &category)
{
    OskelLog::debug(OskelLog::Area::State, QStringLiteral("ContactPhotos"), event, category);
}

[[noreturn]] void notSaved()
{
    throw StateError(QStringLiteral("Contact photo was not saved."));
}

// What the stored index gave: the entries taken, and whether it was taken
// whole (nothing skipped or dropped).
struct DecodedIndex
{
    ContactPhotoMap photos;
    bool clean = true;
};

// Tells an absent key from an unusable one. Without the key there is no path and `clean` is left
// alone; a null, a number or a path acceptsPath() refuses also gives no path, but clears `clean`.
std::optional<QString> acceptedPath(const Json &entry, const char *key, bool &clean)
{
    const auto it = entry.find(key);
    if (it == entry.end())
        return std::nullopt;
    if (it->is_string()) {
        const QString path = JsonCodec::toQString(*it);
        if (ContactPhotoStore::acceptsPath(path))
            return path;
    }
    clean = false;
    return std::nullopt;
}

std::optional<qint64> revisionOf(const Json &entry)
{
    const auto it = entry.find("revision");
    if (it == entry.end())
        return std::nullopt;
    // Unsigned values come first and are compared as quint64: 2^63 would turn negative if read as
    // qint64. A fraction such as 5.0 fits neither case and gives no revision.
    if (it->is_number_unsigned()) {
        const quint64 value = it->get<quint64>();
        if (value <= quint64(ContactPhotoStore::kMaxRevision))
            return qint64(value);
    } else if (it->is_number_integer()) {
        const qint64 value = it->get<qint64>();
        if (value >= 0 && value <= ContactPhotoStore::kMaxRevision)
            return value;
    }
    return std::nullopt;
}

DecodedIndex decodeIndex(const PreferenceValue &value)
{
    DecodedIndex decoded;
    const QString *text = std::get_if<QString>(&value);
    if (!text) {
        decoded.clean = false;
        return decoded;
    }
    try {
        const Json json = JsonCodec::decode(*text);
        // A larger index is ignored whole.
        if (!json.is_object() || qsizetype(json.size()) > ContactPhotoStore::kMaxEntries) {
            decoded.clean = false;
            return decoded;
        }
        for (auto it = json.begin(); it != json.end(); ++it) {
            const Json &entry = it.value();
            // An entry needs a usable revision to be kept. One with a good path but no revision is
            // dropped whole, while one with revision 7 and a bad path stays, with revision 7 and
            // without that path.
            const std::optional<qint64> revision = entry.is_object() ? revisionOf(entry) : std::nullopt;
            if (!revision) {
                decoded.clean = false;
                continue;
            }
            ContactPhoto photo;
            photo.revision = *revision;
            photo.localPath = acceptedPath(entry, "localPath", decoded.clean);
            photo.sharedPath = acceptedPath(entry, "sharedPath", decoded.clean);
            decoded.photos[QString::fromStdString(it.key())] = std::move(photo);
        }
    } catch (const std::exception &) {
        // What was taken before the failure stays.
        decoded.clean = false;
    }
    return decoded;
}

// Leaves absent paths out instead of writing null, which acceptedPath() would count as damage on
// the next load.
QString encodeIndex(const ContactPhotoMap &photos)
{
    Json json = Json::object();
    for (const auto &[contactId, photo] : photos) {
        Json entry = Json::object();
        if (photo.localPath)
            entry["localPath"] = JsonCodec::str(*photo.localPath);
        if (photo.sharedPath)
            entry["sharedPath"] = JsonCodec::str(*photo.sharedPath);
        entry["revision"] = photo.revision;
        json[contactId.toStdString()] = std::move(entry);
    }
    return JsonCodec::encodeToString(json);
}

// Writes a value, reads the preferences back from storage and compares.
QCoro::Task<bool> writeVerified(Preferences &prefs, QString key, PreferenceValue value)
{
    if (!co_await prefs.set(key, value))
        co_return false;
    // Without the reload, get() could answer from memory and the comparison would say nothing
    // about what reached storage.
    co_await prefs.reload();
    co_return prefs.get(key) == std::optional<PreferenceValue>(value);
}

// Must run on the queue, as init() and queued() see to: it awaits between reading the preferences
// and publishing the photos, and a change saved in between would be lost from memory.
QCoro::Task<void> load(StatePtr s)
{
    Preferences &prefs = s->prefs;
    co_await prefs.reload();
    std::optional<bool> sharing;
    std::optional<qint64> revision;
    try {
        sharing = co_await StoredPreference::read<bool>(prefs, ContactPhotoStore::sharingKey());
        revision = co_await StoredPreference::read<qint64>(prefs, ContactPhotoStore::revisionKey());
    } catch (const StateError &) {
        // A value of the wrong type that could not be kept aside reads as
        // its default; the start goes on.
        log(QStringLiteral("status_set_aside_failed"), QStringLiteral("storage"));
    }
    s->sharingEnabled.setValue(sharing.value_or(true));
    s->ownRevision.setValue(qMax<qint64>(0, revision.value_or(0)));

    const QString key = ContactPhotoStore::indexKey();
    const std::optional<PreferenceValue> stored = prefs.get(key);
    // Nothing stored gives an empty, clean result. An unclean one therefore means that `stored`
    // has a value, which the dereference below relies on.
    DecodedIndex decoded = stored ? decodeIndex(*stored) : DecodedIndex();
    bool writable = true;
    if (!decoded.clean) {
        // Nothing is ever written over an index that was not taken whole:
        // its stored form is kept aside first, then what could be taken is
        // stored again.
        try {
            co_await SetAside::preference(prefs, key, *stored);
            log(QStringLiteral("index_set_aside"), QStringLiteral("damaged"));
            // When no entry could be taken, nothing is written back. A failed rewrite is only
            // logged, because the old form is already set aside and the next save() writes the
            // whole index from memory.
            if (!decoded.photos.empty() && !co_await writeVerified(prefs, key, encodeIndex(decoded.photos)))
                log(QStringLiteral("index_rewrite_failed"), QStringLiteral("storage"));
        } catch (const CancelledError &) {
            // Leaves before `loaded` is set, so a first load that was cancelled is run again by
            // the next queued change.
            throw;
        } catch (const std::exception &) {
            log(QStringLiteral("index_set_aside_failed"), QStringLiteral("storage"));
            writable = false;
        }
    }
    // After a failed set-aside the decoded photos are still published for reading, but save()
    // refuses, and the next queued change tries the whole load again.
    if (writable)
        s->skeleton.loadSucceeded();
    else
        s->skeleton.loadFailed();
    s->photos.setValue(std::move(decoded.photos));
    s->loaded = true;
}

// Runs `work` on the store's queue, loading the store first when needed.
template<typename T>
QCoro::Task<T> queued(StatePtr s, std::function<QCoro::Task<T>()> work)
{
    // Checked before queuing, so a change made while suspended fails without waiting for the work
    // ahead of it.
    if (s->skeleton.isSuspended())
        throw StateError(QStringLiteral("Photo changes are paused."));
    auto step = [s, work]() -> QCoro::Task<T> {
        // Asked when the step's turn comes, not when it is queued, since an earlier step may have
        // loaded the store or left it unwritable.
        if (!s->loaded || !s->skeleton.mayWrite())
            co_await load(s);
        if constexpr (std::is_void_v<T>)
            co_await work();
        else
            co_return co_await work();
    };
    if constexpr (std::is_void_v<T>)
        co_await s->skeleton.run<void>(step);
    else
        co_return co_await s->skeleton.run<T>(step);
}

// Replaces one entry, or erases it when `entry` is empty. It works on a copy that is published
// only once the write is confirmed, so a failed write leaves the published map as it was.
QCoro::Task<void> save(StatePtr s, QString contactId, std::optional<ContactPhoto> entry)
{
    if (!s->skeleton.mayWrite())
        notSaved();
    ContactPhotoMap photos = s->photos.value();
    if (entry)
        photos[contactId] = *entry;
    else
        photos.erase(contactId);
    if (!co_await writeVerified(s->prefs, ContactPhotoStore::indexKey(), encodeIndex(photos)))
        notSaved();
    s->photos.setValue(std::move(photos));
}

QString documentsOf(const State &s)
{
    if (!s.documentsOverride.isEmpty())
        return s.documentsOverride;
    return StandardDirectories::applicationDocuments(s.storage.rootDirectory()).value_or(QString());
}

QString photoDirectory(State &s)
{
    const QString documents = documentsOf(s);
    // The remembered directory wins over the documents directory, which is why init() and
    // setDocumentsDirectory() clear it.
    const QString directory = s.directory.value_or(documents.isEmpty() ? QString() : QDir(documents).filePath(QStringLiteral("profile")));
    if (directory.isEmpty())
        throw StateError(QStringLiteral("Invalid photo directory."));
    FileSystem::createDirectories(directory);
    const QString resolved = FileSystem::resolveLinks(directory);
    if (resolved.isEmpty() || FileSystem::entryTypeNoFollow(resolved) != FileSystem::EntryType::Directory)
        throw StateError(QStringLiteral("Invalid photo directory."));
    s.directory = resolved;
    return resolved;
}

bool sameDigest(const std::optional<QByteArray> &stored, const QByteArray &jpeg)
{
    return stored && Bytes::sha256(*stored) == Bytes::sha256(jpeg);
}

// For temporary files, where a failed deletion must neither replace the error being thrown nor
// fail a finished write.
void removeQuietly(const QString &path)
{
    try {
        FileSystem::removeFileOrLink(path);
    } catch (const std::exception &) {
    }
}

// Writes the photo under its content address and gives its path; a file of
// the same content already there is reused.
QString writePhoto(State &s, const QString &contactId, const QByteArray &jpeg, PhotoKind kind)
{
    // Also the id check for setLocalPhoto(), which makes none of its own.
    if (contactId.trimmed().isEmpty() || contactId.size() > ContactPhotoStore::kMaxContactIdLength)
        throw FormatError(QStringLiteral("Invalid contact."));
    // The hash covers the id as well as the JPEG, so two contacts with the same picture have
    // separate files and removing one contact's leaves the other's.
    const QString name = QStringLiteral("contact-") + (kind == PhotoKind::Local ? QLatin1String("local") : QLatin1String("shared"))
        + QLatin1Char('-') + Bytes::sha256Hex(contactId.toUtf8() + jpeg) + QStringLiteral(".jpg");
    const QString path = QDir(photoDirectory(s)).filePath(name);
    const auto verifyExisting = [&path, &jpeg]() {
        if (!sameDigest(FileSystem::readFileNoFollow(path, ProfilePhotoCodec::kMaxPhotoBytes), jpeg))
            throw StateError(QStringLiteral("Photo verification failed."));
    };
    switch (FileSystem::entryTypeNoFollow(path)) {
    case FileSystem::EntryType::File:
        // The name alone does not prove the content: a truncated file under the right name fails
        // here instead of being reused.
        verifyExisting();
        return path;
    case FileSystem::EntryType::NotFound:
        break;
    default:
        throw StateError(QStringLiteral("Invalid photo file."));
    }
    // Written under a second name and then renamed, so the final name does not appear with half
    // the content. The time in the name makes a clash with a leftover from an earlier attempt
    // unlikely.
    const QString temporary =
        path + QLatin1Char('.') + QString::number(Clock::instance().now().micros()) + QStringLiteral(".writing");
    try {
        FileSystem::writeNewFile(temporary, jpeg);
        if (!sameDigest(FileSystem::readFileNoFollow(temporary, ProfilePhotoCodec::kMaxPhotoBytes), jpeg))
            throw StateError(QStringLiteral("Photo verification failed."));
        // Taken meanwhile: by the same photo, when its content is the same.
        if (!FileSystem::renameNoReplace(temporary, path))
            verifyExisting();
    } catch (...) {
        removeQuietly(temporary);
        throw;
    }
    // Still there when the rename found the path taken; after a successful rename this name is
    // already gone.
    removeQuietly(temporary);
    return path;
}

// Deletes a file no entry names any more, when it is one of this store's.
void removeUnreferenced(State &s, const std::optional<QString> &path)
{
    if (!path)
        return;
    // Relies on save() having run first. Choosing the same picture again gives the same path,
    // which the new entry still names, so the file stays.
    for (const auto &[id, photo] : s.photos.value()) {
        if (photo.localPath == path || photo.sharedPath == path)
            return;
    }
    try {
        if (!ContactPhotoStore::acceptsPath(*path))
            return;
        const QString parent = QFileInfo(FileSystem::absoluteNormalised(*path)).path();
        // Only files directly in the current photo directory are deleted. After the documents
        // directory changes, files in the former one are left alone.
        if (!FileSystem::sameEntryPath(parent, FileSystem::absoluteNormalised(photoDirectory(s))))
            return;
        if (FileSystem::entryTypeNoFollow(*path) == FileSystem::EntryType::File)
            FileSystem::removeFileOrLink(*path);
    } catch (const std::exception &) {
        // The entry is gone already; the file stays until nothing else.
        log(QStringLiteral("remove_failed"), QStringLiteral("storage"));
    }
}

// An unknown contact reads as an empty entry with revision 0, so any valid revision from 1 up is
// newer.
ContactPhoto entryOf(const State &s, const QString &contactId)
{
    const auto it = s.photos.value().find(contactId);
    return it == s.photos.value().end() ? ContactPhoto() : it->second;
}

bool hasEntry(const State &s, const QString &contactId)
{
    return s.photos.value().count(contactId) > 0;
}

} // namespace

ContactPhotoStore::ContactPhotoStore(StandInCalls &calls, Preferences &prefs, const OskelPlatformStorage &storage)
    : d(std::make_shared<State>(calls, prefs, storage))
{
}

ContactPhotoStore::~ContactPhotoStore() = default;

ValueNotifier<ContactPhotoMap> &ContactPhotoStore::photos()
{
    return d->photos;
}

ValueNotifier<qint64> &ContactPhotoStore::ownRevision()
{
    return d->ownRevision;
}

ValueNotifier<bool> &ContactPhotoStore::sharingEnabled()
{
    return d->sharingEnabled;
}

std::optional<ContactPhoto> ContactPhotoStore::photoFor(const QString &contactId) const
{
    const auto it = d->photos.value().find(contactId);
    if (it == d->photos.value().end())
        return std::nullopt;
    return it->second;
}

QString ContactPhotoStore::documentsDirectory() const
{
    return documentsOf(*d);
}

void ContactPhotoStore::setDocumentsDirectory(QString directory)
{
    d->documentsOverride = std::move(directory);
    // Otherwise photoDirectory() would go on using the former directory. Paths already in the
    // index stay as they are.
    d->directory.reset();
}

bool ContactPhotoStore::acceptsPath(const QString &path)
{
    // Looks only at the last two parts of the path, whatever precedes them; removeUnreferenced()
    // compares the real directory as well.
    static const QRegularExpression pattern(
        QStringLiteral(R"([/\\]profile[/\\]contact-(?:local|shared)-[a-f0-9]{64}\.jpg$)"));
    return path.size() <= kMaxPathLength && !path.contains(QLatin1String("..")) && pattern.match(path).hasMatch();
}

QCoro::Task<void> ContactPhotoStore::init()
{
    const StatePtr s = d;
    s->calls.record(QStringLiteral("ContactPhotoStore.init"));
    // Resumed before the load is queued, so changes requested while it waits are accepted and run
    // after it.
    s->skeleton.resume();
    co_await s->skeleton.run<void>([s]() -> QCoro::Task<void> {
        s->directory.reset();
        co_await load(s);
    });
}

QCoro::Task<void> ContactPhotoStore::suspendAndDrain()
{
    const StatePtr s = d;
    s->skeleton.suspend();
    co_await s->skeleton.drain();
}

QCoro::Task<qint64> ContactPhotoStore::markOwnPhotoChanged()
{
    const StatePtr s = d;
    co_return co_await queued<qint64>(s, [s]() -> QCoro::Task<qint64> {
        const std::optional<qint64> stored = co_await StoredPreference::read<qint64>(s->prefs, revisionKey());
        // Keeps the revision rising when the clock goes back: with 5,000 stored and the clock at
        // 4,000, the result is 5,001; with the clock at 9,000 it is 9,000.
        const qint64 next = qMax(Clock::instance().now().millis(), stored.value_or(0) + 1);
        if (!co_await writeVerified(s->prefs, revisionKey(), PreferenceValue(next)))
            throw StateError(QStringLiteral("Photo status was not saved."));
        s->ownRevision.setValue(next);
        co_return next;
    });
}

QCoro::Task<bool> ContactPhotoStore::receiveSharedPhoto(QString contactId, qint64 revision,
                                                        std::optional<QString> photoB64)
{
    const StatePtr s = d;
    co_return co_await queued<bool>(s, [s, contactId, revision, photoB64]() -> QCoro::Task<bool> {
        const ContactPhoto previous = entryOf(*s, contactId);
        // With revision 5 stored, 4 and 5 are refused, so a late or repeated announcement changes
        // nothing. Refusals come before any decoding.
        if (revision <= previous.revision || revision < 1 || revision > kMaxRevision || contactId.trimmed().isEmpty()
            || contactId.size() > kMaxContactIdLength
            || (photoB64 && (photoB64->isEmpty() || photoB64->size() > kMaxPhotoTextLength)))
            co_return false;
        std::optional<QString> sharedPath;
        if (photoB64) {
            QByteArray bytes = Bytes::fromBase64NonSecret(*photoB64);
            // The text length alone does not settle this: 87,384 characters without padding decode
            // to 65,538 bytes, two more than the largest photo.
            if (bytes.size() > ProfilePhotoCodec::kMaxPhotoBytes)
                co_return false;
            // Kept only as this device encodes it.
            const QByteArray jpeg = co_await ProfilePhotoCodec::normalizeOffLoop(std::move(bytes));
            sharedPath = writePhoto(*s, contactId, jpeg, PhotoKind::Shared);
        }
        ContactPhoto next = entryOf(*s, contactId);
        // A withdrawal clears the path but still stores its revision, so an older share that
        // arrives afterwards is refused.
        next.sharedPath = sharedPath;
        next.revision = revision;
        co_await save(s, contactId, next);
        removeUnreferenced(*s, previous.sharedPath);
        co_return true;
    });
}

QCoro::Task<void> ContactPhotoStore::setLocalPhoto(QString contactId, QString file)
{
    const StatePtr s = d;
    co_await queued<void>(s, [s, contactId, file]() -> QCoro::Task<void> {
        QByteArray bytes = co_await AttachmentLimits::readFileBounded(file, ProfilePhotoCodec::kMaxInputBytes);
        const QByteArray jpeg = co_await ProfilePhotoCodec::normalizeOffLoop(std::move(bytes));
        const QString path = writePhoto(*s, contactId, jpeg, PhotoKind::Local);
        ContactPhoto next = entryOf(*s, contactId);
        const std::optional<QString> previous = next.localPath;
        next.localPath = path;
        co_await save(s, contactId, next);
        removeUnreferenced(*s, previous);
    });
}

QCoro::Task<void> ContactPhotoStore::clearLocalPhoto(QString contactId)
{
    const StatePtr s = d;
    co_await queued<void>(s, [s, contactId]() -> QCoro::Task<void> {
        // Without this, clearing the photo of an unknown contact would store an empty entry for
        // it.
        if (!hasEntry(*s, contactId))
            co_return;
        ContactPhoto next = entryOf(*s, contactId);
        const std::optional<QString> previous = next.localPath;
        next.localPath.reset();
        co_await save(s, contactId, next);
        removeUnreferenced(*s, previous);
    });
}

QCoro::Task<void> ContactPhotoStore::forget(QString contactId)
{
    const StatePtr s = d;
    co_await queued<void>(s, [s, contactId]() -> QCoro::Task<void> {
        if (!hasEntry(*s, contactId))
            co_return;
        const ContactPhoto previous = entryOf(*s, contactId);
        // The entry goes first, because removeUnreferenced() keeps a file that an entry still
        // names. The revision goes with it, so a later share counts as the contact's first.
        co_await save(s, contactId, std::nullopt);
        removeUnreferenced(*s, previous.localPath);
        removeUnreferenced(*s, previous.sharedPath);
    });
}

QCoro::Task<void> ContactPhotoStore::setSharingEnabled(bool on)
{
    const StatePtr s = d;
    co_await queued<void>(s, [s, on]() -> QCoro::Task<void> {
        if (!co_await writeVerified(s->prefs, sharingKey(), PreferenceValue(on)))
            throw StateError(QStringLiteral("Photo privacy was not saved."));
        s->sharingEnabled.setValue(on);
    });
    // A queue step of its own, started after the first has ended; awaiting it inside that step
    // would make the queue wait on itself. It is skipped when the choice could not be saved.
    co_await markOwnPhotoChanged();
}

bool ContactPhotoStore::isCurrentShare(const std::optional<QString> &photoB64, qint64 revision) const
{
    Preferences &prefs = d->prefs;
    if (!prefs.isInstalled() || !prefs.isLoaded())
        return false;
    const std::optional<PreferenceValue> stored = prefs.get(revisionKey());
    // A missing revision, or one of another type, counts as 0.
    const qint64 *current = stored ? std::get_if<qint64>(&*stored) : nullptr;
    if (revision != (current ? *current : 0))
        return false;
    const std::optional<PreferenceValue> sharing = prefs.get(sharingKey());
    const bool *on = sharing ? std::get_if<bool>(&*sharing) : nullptr;
    // A missing choice counts as on, like the default in load(), but a stored value that is not a
    // bool counts as off. An announcement without a photo passes whatever the choice is.
    return !photoB64 || !sharing || (on && *on);
}
