#pragma once

#include "core/attachments/attachment_storage_layout.h"
#include "models/chat_message.h"
#include "platform/file_stamp.h"
#include "state/message_key.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QMap>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class LocalDataProtection;
class MediaStorage;
class MessageStore;
class Preferences;
class VoiceNoteStorage;

// A message's key in the storage review: chat id, U+0000, message id.
QString storageMessageKey(const ChatMessage &message);

// What the outbox may still send, as stored: every entry's message key and
// every text found anywhere in the entries. Unreadable when the stored queue
// did not open or held an entry of the wrong form.
struct StoragePendingState
{
    QSet<QString> pendingMessageKeys;
    QSet<QString> pendingStrings;
    bool unreadable = false;
    // True while the stored queue text is the one this state was read from.
    std::function<bool()> stillCurrent = [] { return false; };

    static QCoro::Task<StoragePendingState> production(Preferences &prefs, LocalDataProtection &protection);
};

// One app-owned file as reviewed: where it is, the storage root and base
// directory it lies in, and its size and times.
struct StorageLocalFile
{
    QString path;
    QString root;
    QString base;
    QString resolvedBase;
    FileSystem::FileStamp stamp;

    // The file is still the same plain file at the same resolved place,
    // inside its root, with no link on the way, and unchanged in size and
    // times. Synchronous; any failure is false.
    bool matchesNow() const;
};

// One local file with the attachment or voice messages that refer to it.
struct StorageMediaItem
{
    QString key;
    QList<ChatMessagePtr> messages;
    // The main file first, then an attachment's preview files.
    QList<StorageLocalFile> files;
    bool isProtected = false;
    quint64 generation = 0;

    QString title() const;
    QSet<QString> chatIds() const;
    QSet<MessageKey> messageKeys() const;
    // Changes with any change to any of the messages.
    QString referenceStamp() const;
    qint64 bytes() const;
};

struct StorageUsageSnapshot
{
    // Largest first.
    QList<StorageMediaItem> items;
    // Attachment and voice messages with local media that has no app-owned file.
    int unresolved = 0;
    StoragePendingState pending;

    qint64 totalBytes() const;
    qint64 protectedBytes() const;
    // A file used in several chats counts in each.
    QMap<QString, qint64> bytesByChat() const;
};

enum class StorageRemovalResult { removed, cancelled, changed, protectedItem, unavailable, failed };
// "removed", "cancelled", "changed", "protected", "unavailable", "failed".
QString storageRemovalResultWord(StorageRemovalResult result);

// Counts the space the local copies of attachments and voice notes take
// and removes the local copy of one reviewed file on request: its messages
// stay, marked as having lost their media. A file a pending send may need is
// protected; every step checks again that the files and messages are those
// the user reviewed. One per storage manager screen; the suspension and
// generation are process-wide (the data lifecycle suspends every service
// around a backup, restore or wipe).
class StorageManagerService
{
public:
    struct Dependencies
    {
        AttachmentStorageLayout layout;
        QString supportDirectory;
        MessageStore *messages = nullptr;
        MediaStorage *media = nullptr;
        VoiceNoteStorage *voice = nullptr;
        Preferences *prefs = nullptr;
        LocalDataProtection *protection = nullptr;
        std::function<QString()> ownUserId;
        // A small image of image bytes of a MIME type (none when it cannot).
        std::function<std::optional<QByteArray>(const QByteArray &bytes, const QString &mime)> thumbnail;
    };

    explicit StorageManagerService(Dependencies dependencies);

    // Fails with StateError "Local data is busy." or "Local data changed.".
    QCoro::Task<StorageUsageSnapshot> scan();
    QCoro::Task<std::optional<QByteArray>> preview(StorageMediaItem item);
    QCoro::Task<std::optional<QString>> voicePreviewPath(StorageMediaItem item);
    // Never fails; a failure is `failed`.
    QCoro::Task<StorageRemovalResult> remove(StorageMediaItem item, std::function<bool()> stillConfirmed);

    // Voids every scan so far and waits for a running removal.
    static QCoro::Task<void> suspendAndDrain();
    // The data lifecycle's re-initialisation: a new generation, not suspended.
    static void resume();
    static bool isSuspended();
    static quint64 generation();

    // Protection of one message of an item at `itemPath` (first rule that
    // applies decides).
    static bool isMessageProtected(const ChatMessage &message, const QString &itemPath, const StoragePendingState &pending,
                                   const QString &ownUserId);

private:
    // The storage roots as one scan sees them, resolved once for it.
    struct Roots
    {
        bool attachments = false;
        QString documents;
        QString resolvedDocuments;
        QString root;
        bool voice = false;
        QString resolvedSupport;
        QString resolvedVoice;
    };
    Roots resolveRoots() const;
    QCoro::Task<std::optional<QString>> resolveFile(ChatMessagePtr message) const;
    std::optional<StorageLocalFile> describe(const QString &file, const Roots &roots) const;
    bool current(const StorageMediaItem &item) const;
    QCoro::Task<StorageRemovalResult> removeLocked(StorageMediaItem item, std::function<bool()> stillConfirmed);

    Dependencies m_deps;
    QString m_resolvedDocuments;
    QString m_resolvedSupport;
};
