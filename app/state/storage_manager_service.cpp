/*
 * Measures the local files behind attachment and voice messages and removes one reviewed item at a
 * time. A scan reads the outgoing queue, resolves each media message to its file, groups the
 * messages that share a file, adds preview files and marks items that must stay. An item describes
 * only that moment: it carries a generation and file stamps, and previews and removal refuse it
 * once these no longer hold. Removal scans again and compares before deleting. The suspension,
 * generation and removal queue are process-wide, so all service instances share them.
 */
#include "state/storage_manager_service.h"

#include "core/attachments/attachment_storage_policy.h"
#include "core/errors.h"
#include "core/json/json_codec.h"
#include "core/preferences/preferences.h"
#include "core/security/local_data_protection.h"
#include "core/store/store_persistence_queue.h"
#include "platform/file_system.h"
#include "state/media_storage.h"
#include "state/message_store.h"
#include "state/outbox_queue.h"
#include "state/voice_note_storage.h"

#include "core/async/completer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTimer>
#include <QFileInfo>
#include <algorithm>

namespace {

// Process-wide: one removal at a time, the suspension and the generation
// every scan is made under.
struct Shared
{
    StorePersistenceQueue tail;
    bool suspended = false;
    // Raised by both suspendAndDrain() and resume(), so an item scanned before a suspension stays
    // stale after it: scanned at 4, suspended at 5, resumed at 6.
    quint64 generation = 0;
};

Shared &shared()
{
    static Shared state;
    return state;
}

const QString kBusy = QStringLiteral("Local data is busy.");
// How long a scan runs before it lets the event loop have a turn.
constexpr qint64 kSliceMs = 8;

// The zero timer fires only from the event loop, so awaiting this hands control back there before
// the scan goes on.
QCoro::Task<void> nextTurn()
{
    Completer<void> turn;
    QTimer::singleShot(0, [turn]() mutable { turn.complete(); });
    co_await turn.future();
}
const QString kChanged = QStringLiteral("Local data changed.");

bool isMediaMessage(const ChatMessage &message)
{
    return message.type() == QStringLiteral("attachment") || message.type() == QStringLiteral("voice");
}

// Gathers the string values at any depth. Object keys are not collected, so a field name cannot
// protect a file by accident.
void collectStrings(const Json &value, QSet<QString> &into)
{
    if (value.is_string()) {
        into.insert(JsonCodec::toQString(value));
    } else if (value.is_array() || value.is_object()) {
        for (const Json &element : value)
            collectStrings(element, into);
    }
}

QString joined(const QString &directory, const QString &name)
{
    return QDir::cleanPath(directory + QLatin1Char('/') + name);
}

// True only when no link is met on the way and the path exists; an empty result from
// resolveLinks() counts as a mismatch.
bool resolvesToItself(const QString &path)
{
    const QString resolved = FileSystem::resolveLinks(path);
    return !resolved.isEmpty() && resolved == QDir::cleanPath(path);
}

bool isOwnSender(const QString &senderId, const QString &ownUserId)
{
    const QString sender = senderId.trimmed();
    return sender == ownUserId.trimmed() || sender == QStringLiteral("me") || sender == QStringLiteral("local");
}

} // namespace

// The null character keeps the two parts apart: chat "a" with message "bc" and chat "ab" with
// message "c" would otherwise share a key. The pending keys read from the outgoing queue are built
// the same way and must stay so.
QString storageMessageKey(const ChatMessage &message)
{
    return message.chatId() + QChar(u'\0') + message.id();
}

QString storageRemovalResultWord(StorageRemovalResult result)
{
    switch (result) {
    case StorageRemovalResult::removed:
        return QStringLiteral("removed");
    case StorageRemovalResult::cancelled:
        return QStringLiteral("cancelled");
    case StorageRemovalResult::changed:
        return QStringLiteral("changed");
    case StorageRemovalResult::protectedItem:
        return QStringLiteral("protected");
    case StorageRemovalResult::unavailable:
        return QStringLiteral("unavailable");
    case StorageRemovalResult::failed:
        return QStringLiteral("failed");
    }
    return QString();
}

// Does not let a standard exception out: a failed read, a queue that is not a list or an entry
// without its ids sets unreadable, and isMessageProtected() then protects every message. Skipping
// just the bad entry would leave its files open to removal.
QCoro::Task<StoragePendingState> StoragePendingState::production(Preferences &prefs, LocalDataProtection &protection)
{
    StoragePendingState state;
    const QString key = OutboxQueue::preferenceKey();
    try {
        co_await prefs.reload();
        const std::optional<QString> opened = co_await protection.readPreference(prefs, key);
        // Keeps the value as stored, beside the opened text. stillCurrent later compares against
        // it, so a queue rewritten after this point stops a removal. The lambda holds a bare
        // pointer, so the preferences must outlive the snapshot.
        const std::optional<QString> stored = prefs.getString(key);
        Preferences *store = &prefs;
        state.stillCurrent = [store, key, stored] { return store->isLoaded() && store->getString(key) == stored; };
        if (opened && !opened->trimmed().isEmpty()) {
            const Json list = JsonCodec::decode(*opened);
            if (!list.is_array())
                throw FormatError(QStringLiteral("The message queue is not a list."));
            for (const Json &entry : list) {
                const std::optional<QString> chatId = entry.is_object() ? JsonCodec::optString(entry, "chatId") : std::nullopt;
                const std::optional<QString> messageId = entry.is_object() ? JsonCodec::optString(entry, "messageId") : std::nullopt;
                if (!chatId || !messageId)
                    throw FormatError(QStringLiteral("A queued message has no key."));
                state.pendingMessageKeys.insert(*chatId + QChar(u'\0') + *messageId);
                // Every string of the entry is kept, whatever its field, so a file named anywhere
                // in a queued message is found by isMessageProtected().
                collectStrings(entry, state.pendingStrings);
            }
        }
    } catch (const std::exception &) {
        state.unreadable = true;
    }
    co_return state;
}

// Checks the way to the file from the outside in, then the file itself: the base still resolves as
// recorded, the root is a real directory strictly inside it, no folder in between is a link, and
// the stamp is unchanged. A link put in place of a folder after the scan therefore makes the item
// stale. Errors count as no match.
bool StorageLocalFile::matchesNow() const
{
    try {
        if (FileSystem::resolveLinks(base) != resolvedBase || resolvedBase.isEmpty())
            return false;
        if (!FileSystem::isStrictlyInside(root, resolvedBase) || FileSystem::entryTypeNoFollow(root) != FileSystem::EntryType::Directory
            || !resolvesToItself(root))
            return false;
        if (!FileSystem::isStrictlyInside(path, root))
            return false;
        // Walks up from the file to the root. For root "/d/attachments" and file
        // "/d/attachments/x/f", only "/d/attachments/x" is checked here. The test that each folder
        // is strictly inside the root also ends the walk if it would pass the root by.
        for (QString dir = QFileInfo(path).absolutePath(); dir != root; dir = QFileInfo(dir).absolutePath()) {
            if (!FileSystem::isStrictlyInside(dir, root) || FileSystem::entryTypeNoFollow(dir) != FileSystem::EntryType::Directory
                || !resolvesToItself(dir))
                return false;
        }
        if (!resolvesToItself(path))
            return false;
        const std::optional<FileSystem::FileStamp> now = FileSystem::fileStampNoFollow(path);
        return now && *now == stamp;
    } catch (const std::exception &) {
        return false;
    }
}

QString StorageMediaItem::title() const
{
    if (messages.isEmpty())
        return QStringLiteral("Attachment");
    const ChatMessage &first = *messages.first();
    if (first.type() == QStringLiteral("voice"))
        return QStringLiteral("Voice note");
    const QString name = first.attachmentName().value_or(QString());
    return name.trimmed().isEmpty() ? QStringLiteral("Attachment") : name;
}

QSet<QString> StorageMediaItem::chatIds() const
{
    QSet<QString> ids;
    for (const ChatMessagePtr &m : messages)
        ids.insert(m->chatId());
    return ids;
}

QSet<MessageKey> StorageMediaItem::messageKeys() const
{
    QSet<MessageKey> keys;
    for (const ChatMessagePtr &m : messages)
        keys.insert(MessageKey{m->chatId(), m->id()});
    return keys;
}

// Serialises the messages whole, so a change to any serialised field, or one message more or
// fewer, gives another text. Order counts too, which is why scan() sorts the messages first.
QString StorageMediaItem::referenceStamp() const
{
    Json list = Json::array();
    for (const ChatMessagePtr &m : messages)
        list.push_back(m->toJson());
    return JsonCodec::encodeToString(list);
}

qint64 StorageMediaItem::bytes() const
{
    qint64 sum = 0;
    for (const StorageLocalFile &file : files)
        sum += file.stamp.size;
    return sum;
}

qint64 StorageUsageSnapshot::totalBytes() const
{
    qint64 sum = 0;
    for (const StorageMediaItem &item : items)
        sum += item.bytes();
    return sum;
}

qint64 StorageUsageSnapshot::protectedBytes() const
{
    qint64 sum = 0;
    for (const StorageMediaItem &item : items) {
        if (item.isProtected)
            sum += item.bytes();
    }
    return sum;
}

// An item used in several chats counts in full for each: a file of 5 MB shared by two chats adds 5
// MB to both, while totalBytes() counts it once. The sum over chats can thus exceed the total.
QMap<QString, qint64> StorageUsageSnapshot::bytesByChat() const
{
    QMap<QString, qint64> byChat;
    for (const StorageMediaItem &item : items) {
        for (const QString &chatId : item.chatIds())
            byChat[chatId] += item.bytes();
    }
    return byChat;
}

StorageManagerService::StorageManagerService(Dependencies dependencies) : m_deps(std::move(dependencies))
{
    const QString documents = QFileInfo(m_deps.layout.root()).absolutePath();
    // The resolved folders are fixed here as the reference; resolveRoots() compares against them
    // later and turns a store off when its folder has come to resolve elsewhere.
    m_resolvedDocuments = FileSystem::resolveLinks(documents);
    const QString support = FileSystem::resolveLinks(m_deps.supportDirectory);
    // Falls back to the plain path when the folder cannot be resolved yet. The documents folder
    // has no such fallback: if it is empty here, resolveRoots() leaves both stores off for the
    // life of this service.
    m_resolvedSupport = support.isEmpty() ? FileSystem::absoluteNormalised(m_deps.supportDirectory) : support;
}

// The flag and the generation change before the wait, so removals still in the queue end as
// changed when their turn comes, and a scan under way throws at its final check.
QCoro::Task<void> StorageManagerService::suspendAndDrain()
{
    shared().suspended = true;
    ++shared().generation;
    co_await shared().tail.drain();
}

void StorageManagerService::resume()
{
    ++shared().generation;
    shared().suspended = false;
}

bool StorageManagerService::isSuspended()
{
    return shared().suspended;
}

quint64 StorageManagerService::generation()
{
    return shared().generation;
}

// Answers true whenever the file may still be needed for sending. The order of the checks matters:
// unknown queue state comes first, then queue entries, then the message's own marks, and the
// sender decides only when nothing else does.
bool StorageManagerService::isMessageProtected(const ChatMessage &message, const QString &itemPath, const StoragePendingState &pending,
                                               const QString &ownUserId)
{
    if (pending.unreadable || ownUserId.trimmed().isEmpty())
        return true;
    if (pending.pendingMessageKeys.contains(storageMessageKey(message)))
        return true;
    for (const std::optional<QString> &value : {message.attachmentId(), message.voicePath(), message.attachmentPath()}) {
        if (value && pending.pendingStrings.contains(*value))
            return true;
    }
    if (pending.pendingStrings.contains(itemPath))
        return true;
    // Second comparison, on normalised paths, for queue texts that spell the same file
    // differently, such as "/d/x/../f" for "/d/f". Relative texts are skipped, as normalising
    // would tie them to the working directory.
    const QString normalisedItem = FileSystem::absoluteNormalised(itemPath);
    for (const QString &text : pending.pendingStrings) {
        if (QDir::isAbsolutePath(text) && FileSystem::absoluteNormalised(text) == normalisedItem)
            return true;
    }
    // Has to come before the delivery marks: a delivered message with a pending edit is still
    // protected.
    if (message.failedAt() || message.retryingAt() || message.editPending())
        return true;
    if (message.submittedAt() || message.deliveredAt() || message.readAt())
        return false;
    if (message.queuedAt())
        return true;
    // With no mark at all, an own message may not have left the device and stays protected; one
    // from somebody else was received and may go.
    return isOwnSender(message.senderId(), ownUserId);
}

// Gives the storage a fallback path next to the id. When the message says its local media was
// removed, the recorded path is replaced by one built from the id, such as the layout root plus id
// plus ".bin", so a file that is still there can be found. An invalid identifier throws, and the
// callers here catch it.
QCoro::Task<std::optional<QString>> StorageManagerService::resolveFile(ChatMessagePtr message) const
{
    if (message->type() == QStringLiteral("voice")) {
        const QString id = AttachmentStoragePolicy::requireProtocolIdentifier(message->id());
        std::optional<QString> legacy = message->voicePath();
        if (message->localMediaRemoved())
            legacy = joined(joined(m_deps.supportDirectory, QStringLiteral("voice_notes")),
                            id + QLatin1Char('.') + AttachmentStoragePolicy::trustedExtensionForMime(message->voiceMime()));
        co_return co_await m_deps.voice->resolveReadableFile(id, message->voiceMime(), legacy, m_deps.supportDirectory, m_deps.layout);
    }
    const QString id = AttachmentStoragePolicy::requireProtocolIdentifier(message->attachmentId().value_or(QString()));
    std::optional<QString> legacy = message->attachmentPath();
    if (message->localMediaRemoved())
        legacy = joined(m_deps.layout.root(), id + QStringLiteral(".bin"));
    co_return co_await m_deps.media->resolveEncryptedFile(id, legacy, m_deps.layout);
}

// Settles once per scan which stores may be described. The attachments folder must sit directly
// under the same resolved documents folder as at construction. The voice folder counts only if the
// attachment store holds too; a missing voice folder just leaves voice off.
StorageManagerService::Roots StorageManagerService::resolveRoots() const
{
    Roots roots;
    try {
        roots.documents = QFileInfo(m_deps.layout.root()).absolutePath();
        roots.resolvedDocuments = FileSystem::resolveLinks(roots.documents);
        roots.root = FileSystem::resolveLinks(m_deps.layout.root());
        // Without a sound attachment store no file is described at all.
        roots.attachments = !roots.resolvedDocuments.isEmpty() && roots.resolvedDocuments == m_resolvedDocuments && !roots.root.isEmpty()
            && roots.root == joined(roots.resolvedDocuments, QStringLiteral("attachments"))
            && FileSystem::entryTypeNoFollow(roots.root) == FileSystem::EntryType::Directory;
        const QString voiceNotes = joined(m_deps.supportDirectory, QStringLiteral("voice_notes"));
        if (roots.attachments && FileSystem::entryTypeNoFollow(voiceNotes) == FileSystem::EntryType::Directory) {
            roots.resolvedSupport = FileSystem::resolveLinks(m_deps.supportDirectory);
            roots.resolvedVoice = FileSystem::resolveLinks(voiceNotes);
            roots.voice = roots.resolvedSupport == m_resolvedSupport
                && roots.resolvedVoice == joined(roots.resolvedSupport, QStringLiteral("voice_notes"));
        }
    } catch (const std::exception &) {
        roots.attachments = false;
        roots.voice = false;
    }
    return roots;
}

// Turns a path into a record only if it resolves into one of the two roots; anything else,
// including an error, gives none. The voice base keeps the configured, unresolved path so that
// matchesNow() can resolve it afresh.
std::optional<StorageLocalFile> StorageManagerService::describe(const QString &file, const Roots &roots) const
{
    if (!roots.attachments)
        return std::nullopt;
    try {
        const QString path = FileSystem::resolveLinks(file);
        if (path.isEmpty())
            return std::nullopt;
        StorageLocalFile described;
        described.path = path;
        if (FileSystem::isStrictlyInside(path, roots.root)) {
            described.root = roots.root;
            described.base = roots.documents;
            described.resolvedBase = roots.resolvedDocuments;
        } else if (roots.voice && FileSystem::isStrictlyInside(path, roots.resolvedVoice)) {
            described.root = roots.resolvedVoice;
            described.base = m_deps.supportDirectory;
            described.resolvedBase = roots.resolvedSupport;
        } else {
            return std::nullopt;
        }
        const std::optional<FileSystem::FileStamp> stamp = FileSystem::fileStampNoFollow(path);
        if (!stamp)
            return std::nullopt;
        described.stamp = *stamp;
        // Runs the full check once on the new record, so a file reached in a way matchesNow()
        // would refuse never becomes part of an item.
        if (!described.matchesNow())
            return std::nullopt;
        return described;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// Works in awaited steps, so messages, files and suspension can change meanwhile. Throws
// StateError when suspended, when the messages did not load cleanly, or when the generation moved
// during the scan; a file that cannot be resolved is only counted.
QCoro::Task<StorageUsageSnapshot> StorageManagerService::scan()
{
    if (shared().suspended || !m_deps.messages->loadedCleanly())
        throw StateError(kBusy);
    // Taken before the first await, so that the comparison at the end covers the whole scan.
    const quint64 generation = shared().generation;
    StorageUsageSnapshot snapshot;
    snapshot.pending = co_await StoragePendingState::production(*m_deps.prefs, *m_deps.protection);

    QList<ChatMessagePtr> messages;
    for (const ChatMessagePtr &m : m_deps.messages->messages()) {
        if (isMediaMessage(*m))
            messages.append(m);
    }
    // A fixed order makes the first message of a group, and with it the title and the reference
    // stamp, independent of the order in the history.
    std::stable_sort(messages.begin(), messages.end(),
                     [](const ChatMessagePtr &a, const ChatMessagePtr &b) { return storageMessageKey(*a) < storageMessageKey(*b); });

    struct Group
    {
        QList<ChatMessagePtr> messages;
        std::optional<QList<StorageLocalFile>> files;
    };
    QMap<QString, Group> groups;
    QStringList order;
    const Roots roots = resolveRoots();
    // The previews directory is listed once: its files by the storage key
    // before their first ".", ".writing" files left out.
    const QString previews = m_deps.layout.previewsDirectory();
    // None means the listing failed, while an empty map means there are no previews. The
    // difference matters below: after a failure attachments are left out, as their items would
    // miss files. A name "k.a.b" is filed under "k"; ".a" has its dot at 0 and is skipped.
    std::optional<QHash<QString, QStringList>> previewNames;
    try {
        QHash<QString, QStringList> names;
        if (FileSystem::entryTypeNoFollow(previews) == FileSystem::EntryType::Directory) {
            for (const QString &name : FileSystem::listNames(previews)) {
                const qsizetype dot = name.indexOf(QLatin1Char('.'));
                if (dot > 0 && !name.endsWith(QStringLiteral(".writing")))
                    names[name.left(dot)].append(name);
            }
        }
        previewNames = std::move(names);
    } catch (const std::exception &) {
        previewNames.reset();
    }
    QElapsedTimer slice;
    slice.start();
    for (const ChatMessagePtr &m : std::as_const(messages)) {
        // A long scan lets the event loop run every few milliseconds.
        if (slice.elapsed() >= kSliceMs) {
            co_await nextTurn();
            slice.restart();
        }
        std::optional<StorageLocalFile> main;
        try {
            if (const std::optional<QString> file = co_await resolveFile(m))
                main = describe(*file, roots);
        } catch (const std::exception &) {
            main.reset();
        }
        // A file already marked as removed is expected to be absent, so only the others count as
        // unresolved.
        if (!main) {
            if (!m->localMediaRemoved())
                ++snapshot.unresolved;
            continue;
        }
        // Asked before operator[] creates the group. The separate list keeps the order of first
        // sight, since QMap would sort by path.
        const bool known = groups.contains(main->path);
        Group &group = groups[main->path];
        if (!known)
            order.append(main->path);
        // Added before the previews are looked up, so the group names every message that uses the
        // file even when that lookup fails.
        group.messages.append(m);
        // The files are collected once per group. If the previews failed for one message, files is
        // still unset and the next message of the group tries again.
        if (group.files)
            continue;
        // The main file must stay first: current() checks only that one, and the removal deletes
        // from index 1 before it.
        QList<StorageLocalFile> files{*main};
        if (m->type() == QStringLiteral("attachment")) {
            try {
                if (!previewNames)
                    throw StateError(QStringLiteral("The previews could not be listed."));
                const QString key = AttachmentStoragePolicy::storageKeyForProtocolIdentifier(m->attachmentId().value_or(QString()));
                for (const QString &name : previewNames->value(key)) {
                    const QString file = joined(previews, name);
                    if (FileSystem::entryTypeNoFollow(file) != FileSystem::EntryType::File)
                        continue;
                    if (const std::optional<StorageLocalFile> preview = describe(file, roots))
                        files.append(*preview);
                }
            } catch (const std::exception &) {
                if (!m->localMediaRemoved())
                    ++snapshot.unresolved;
                continue;
            }
        }
        group.files = files;
    }
    // Messages and files were read across awaits, so a suspension or resume in between makes the
    // result unusable.
    if (shared().suspended || shared().generation != generation)
        throw StateError(kChanged);

    const QString ownUserId = m_deps.ownUserId ? m_deps.ownUserId() : QString();
    for (const QString &path : std::as_const(order)) {
        const Group &group = groups[path];
        // A group whose previews could not be read is dropped whole, because removing it would
        // leave previews behind.
        if (!group.files)
            continue;
        StorageMediaItem item;
        item.key = path;
        item.messages = group.messages;
        item.files = *group.files;
        item.generation = generation;
        // One protected message is enough to protect the file for all messages that share it.
        item.isProtected = std::any_of(group.messages.begin(), group.messages.end(), [&](const ChatMessagePtr &m) {
            return isMessageProtected(*m, path, snapshot.pending, ownUserId);
        });
        snapshot.items.append(item);
    }
    std::stable_sort(snapshot.items.begin(), snapshot.items.end(),
                     [](const StorageMediaItem &a, const StorageMediaItem &b) { return a.bytes() > b.bytes(); });
    co_return snapshot;
}

// A cheap check of the main file only; the removal compares the previews as well.
bool StorageManagerService::current(const StorageMediaItem &item) const
{
    return !shared().suspended && item.generation == shared().generation && !item.files.isEmpty() && item.files.first().matchesNow();
}

// Gives none for a stale item, a type other than an image, or a failed thumbnail. The item is
// checked again after the read, since it may have changed during the await.
QCoro::Task<std::optional<QByteArray>> StorageManagerService::preview(StorageMediaItem item)
{
    if (!current(item) || item.messages.isEmpty())
        co_return std::nullopt;
    const ChatMessagePtr first = item.messages.first();
    const QString mime = first->attachmentMime().value_or(QString());
    if (!mime.startsWith(QStringLiteral("image/")))
        co_return std::nullopt;
    std::optional<QByteArray> content =
        co_await m_deps.media->readValidatedPreviewBytes(item.key, first->attachmentId().value_or(QString()), mime, m_deps.layout);
    if (!content)
        co_return std::nullopt;
    std::optional<QByteArray> small;
    if (current(item) && !content->isEmpty() && m_deps.thumbnail) {
        try {
            small = m_deps.thumbnail(*content, mime);
        } catch (const std::exception &) {
            small.reset();
        }
    }
    content->fill('\0');
    co_return small;
}

QCoro::Task<std::optional<QString>> StorageManagerService::voicePreviewPath(StorageMediaItem item)
{
    if (!current(item) || item.messages.isEmpty() || item.messages.first()->type() != QStringLiteral("voice"))
        co_return std::nullopt;
    std::optional<QString> file;
    try {
        file = co_await resolveFile(item.messages.first());
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
    // Resolving awaits, so the item is checked again before its path is handed out.
    if (!file || !current(item))
        co_return std::nullopt;
    co_return file;
}

// Queued behind other removals in the process, which also lets suspendAndDrain() wait for it. The
// job keeps this, so the service must live until it ends.
QCoro::Task<StorageRemovalResult> StorageManagerService::remove(StorageMediaItem item, std::function<bool()> stillConfirmed)
{
    try {
        co_return co_await shared().tail.run<StorageRemovalResult>(
            [this, item, stillConfirmed]() { return removeLocked(item, stillConfirmed); });
    } catch (const std::exception &) {
        co_return StorageRemovalResult::failed;
    }
}

QCoro::Task<StorageRemovalResult> StorageManagerService::removeLocked(StorageMediaItem item, std::function<bool()> stillConfirmed)
{
    try {
        if (!stillConfirmed())
            co_return StorageRemovalResult::cancelled;
    } catch (const std::exception &) {
        co_return StorageRemovalResult::failed;
    }
    // Comes before the scan, which would throw while suspended and turn this case into failed.
    if (shared().suspended || item.generation != shared().generation)
        co_return StorageRemovalResult::changed;
    if (item.isProtected)
        co_return StorageRemovalResult::protectedItem;

    StorageRemovalResult result = StorageRemovalResult::failed;
    // Takes locals by reference, which holds only because this coroutine awaits the work before it
    // returns. The outcome goes through result, as the work itself returns nothing; it starts as
    // failed, so no path reports success by default.
    auto work = [this, &item, &stillConfirmed, &result]() -> QCoro::Task<void> {
        // The item may have been on screen for long, so its protection, messages and files are all
        // read anew instead of trusted.
        const StorageUsageSnapshot fresh = co_await scan();
        const auto found = std::find_if(fresh.items.begin(), fresh.items.end(), [&](const StorageMediaItem &i) { return i.key == item.key; });
        if (found == fresh.items.end()) {
            result = StorageRemovalResult::unavailable;
            co_return;
        }
        const StorageMediaItem now = *found;
        if (now.isProtected) {
            result = StorageRemovalResult::protectedItem;
            co_return;
        }
        // Equal counts plus a match for each fresh file mean the same set. If a preview was added
        // since the review, 3 files stand against 2 and the result is changed.
        bool same = now.referenceStamp() == item.referenceStamp() && now.files.size() == item.files.size();
        for (const StorageLocalFile &file : now.files) {
            same = same && std::any_of(item.files.begin(), item.files.end(), [&](const StorageLocalFile &reviewed) {
                       return reviewed.path == file.path && reviewed.stamp == file.stamp;
                   });
        }
        for (const StorageLocalFile &reviewed : item.files)
            same = same && reviewed.matchesNow();
        if (!same) {
            result = StorageRemovalResult::changed;
            co_return;
        }
        // Covers the whole history, not just this item's messages, so a new message that might use
        // the same file also stops the removal.
        auto historyText = [messages = m_deps.messages] {
            Json list = Json::array();
            for (const ChatMessagePtr &m : messages->messages())
                list.push_back(m->toJson());
            return JsonCodec::encodeToString(list);
        };
        const QString fingerprint = historyText();
        const quint64 generation = item.generation;
        const std::function<bool()> pendingCurrent = fresh.pending.stillCurrent;
        MessageStore *messages = m_deps.messages;
        // Handed to the message store to ask again later, so it repeats each condition: consent,
        // suspension, generation, queue, history and file stamps. It keeps copies rather than
        // references to the locals of this work.
        auto stillCurrent = [stillConfirmed, generation, pendingCurrent, messages, fingerprint, historyText, files = now.files] {
            if (!stillConfirmed() || shared().suspended || shared().generation != generation || !pendingCurrent()
                || !messages->loadedCleanly() || historyText() != fingerprint)
                return false;
            return std::all_of(files.begin(), files.end(), [](const StorageLocalFile &f) { return f.matchesNow(); });
        };
        // Previews go first and the main file last. If the deletion stops partway, the main file
        // is still there and mainFileExists reports it.
        auto deleteFiles = [files = now.files, key = now.key]() -> QCoro::Task<void> {
            for (qsizetype i = 1; i < files.size(); ++i)
                FileSystem::removeFileOrLink(files[i].path);
            FileSystem::removeFileOrLink(key);
            co_return;
        };
        auto mainFileExists = [key = now.key] { return FileSystem::entryTypeNoFollow(key) == FileSystem::EntryType::File; };
        const bool removed = co_await m_deps.messages->removeReviewedLocalMedia(deleteFiles, stillCurrent, now.messageKeys(), mainFileExists);
        if (removed)
            result = StorageRemovalResult::removed;
        else
            result = stillConfirmed() ? StorageRemovalResult::changed : StorageRemovalResult::cancelled;
    };
    try {
        // Attachments run under the preview lock of their id, because their previews are deleted
        // with them. Voice items hold only the main file and need no lock.
        const ChatMessagePtr first = item.messages.isEmpty() ? nullptr : item.messages.first();
        if (first && first->type() == QStringLiteral("attachment"))
            co_await m_deps.media->withPreviewLock(first->attachmentId().value_or(QString()), work);
        else
            co_await work();
    } catch (const std::exception &) {
        co_return StorageRemovalResult::failed;
    }
    co_return result;
}
