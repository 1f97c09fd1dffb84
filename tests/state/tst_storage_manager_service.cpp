/*
 * Checks the service that lists stored media and deletes what the user has reviewed. A scan groups
 * messages by the file they use and gives a snapshot; removal takes an item from it, compares it
 * with the present state, and only then deletes the file and marks the messages. Protection rules
 * hold back media whose message may still have to be sent. Suspension is static, so it applies to
 * all service objects and voids items scanned earlier, which is why each test begins and ends with
 * a resume.
 */
#include "support/chat_list_fixture.h"

#include "core/attachments/attachment_storage_layout.h"
#include "core/errors.h"
#include "core/recovery/oskel_platform_storage.h"
#include "state/media_cipher.h"
#include "state/media_storage.h"
#include "state/message_store.h"
#include "state/outbox_queue.h"
#include "state/storage_manager_service.h"

#include <QDir>
#include <QUuid>
#include <QFile>
#include <QtTest>

#include <sys/time.h>

using TestSupport::await;

namespace {

const QString kMe = QStringLiteral("me-user");

// A pending state that counts as current, so that a row of the protection table is decided by what
// the test adds to it.
StoragePendingState readable()
{
    StoragePendingState state;
    state.stillCurrent = [] { return true; };
    return state;
}

// Counts from a fixed moment, so the order of times does not depend on the clock: at(1) is
// 1700000001000 ms.
Timestamp at(int seconds)
{
    return Timestamp::fromMillis(1700000000000LL + seconds * 1000LL, true);
}

} // namespace

class TstStorageManagerService : public QObject
{
    Q_OBJECT

    std::optional<ChatListFixture> m_fixture;
    QString m_support;
    // Read when remove asks for confirmation, not when the item is scanned, so a test can withdraw
    // it in between.
    bool m_confirmed = true;
    // The objects a test stored: the storage root outlives the test.
    QStringList m_stored;
    // Ids unique to this run, as the store's root and keys may outlive it.
    const QString m_run = QStringLiteral("-") + QUuid::createUuid().toString(QUuid::WithoutBraces);

    static AppContext &context() { return ChatListFixture::context(); }

    // Each call gives a new service over the same stores. It holds plain pointers to them and must
    // not outlive them.
    StorageManagerService service()
    {
        StorageManagerService::Dependencies deps{.layout = AttachmentStorageLayout::openProduction(context().platformStorage()),
                                                 .supportDirectory = m_support};
        deps.messages = &context().messageStore();
        deps.media = &context().mediaStorage();
        deps.voice = &context().voiceNoteStorage();
        deps.prefs = &context().preferences();
        deps.protection = &context().localDataProtection();
        deps.ownUserId = [] { return kMe; };
        return StorageManagerService(deps);
    }

    // An incoming attachment stored encrypted under `id` in `chatId`.
    ChatMessagePtr incoming(const QString &chatId, const QString &messageId, const QString &attachmentId, const QByteArray &bytes,
                            std::optional<QString> path = std::nullopt)
    {
        // A given path is used as it is, which lets a second message share a file or point outside
        // the app's folders. Otherwise the bytes are encrypted into a new object.
        if (!path)
            path = await(context().mediaStorage().storeEncryptedBytes(bytes, attachmentId + m_run));
        m_stored.append(*path);
        MessageDraft draft;
        draft.type = QStringLiteral("attachment");
        draft.attachmentId = attachmentId + m_run;
        draft.attachmentName = QStringLiteral("photo.png");
        draft.attachmentMime = QStringLiteral("image/png");
        // The size of the plain bytes; the encrypted file on disk is larger.
        draft.attachmentSize = bytes.size();
        draft.attachmentPath = path;
        // The sender is not the own user, so by default nothing protects the item and a removal
        // test can add the obstacle it needs.
        return await(context().messageStore().addIncomingMessage(chatId, QStringLiteral("ann"), QStringLiteral("Attachment: photo.png"),
                                                                 at(1), messageId, messageId, draft));
    }

    static const StorageMediaItem *itemWith(const StorageUsageSnapshot &snapshot, const QString &messageId)
    {
        for (const StorageMediaItem &item : snapshot.items) {
            for (const ChatMessagePtr &m : item.messages) {
                if (m->id() == messageId)
                    return &item;
            }
        }
        return nullptr;
    }

    // Gives the result as a word, so that the data tables can name it and a failed comparison is
    // readable.
    QString remove(StorageManagerService &s, const StorageMediaItem &item)
    {
        return storageRemovalResultWord(await(s.remove(item, [this] { return m_confirmed; })));
    }

private slots:
    void init()
    {
        m_fixture.emplace();
        // Must come before a test stores encrypted bytes.
        await(context().mediaCipher().init());
        m_support = await(context().platformStorage().applicationSupportDirectory());
        m_confirmed = true;
        StorageManagerService::resume();
    }

    void cleanup()
    {
        // Paths can occur twice or be gone already; QFile::remove then just returns false.
        for (const QString &path : std::as_const(m_stored))
            QFile::remove(path);
        m_stored.clear();
        // A failed check leaves its test at once, perhaps while suspended, and the static state
        // would carry over to the next one.
        StorageManagerService::resume();
        m_fixture.reset();
    }

    // The first rule that applies decides.
    void protection_data()
    {
        // Marks is a comma-separated list of message states. Pending names the one thing the
        // outbox is said to hold.
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("marks");
        QTest::addColumn<QString>("pending");
        QTest::addColumn<bool>("expected");
        QTest::newRow("incoming, never sent from here") << "ann" << "" << "" << false;
        QTest::newRow("own, nothing confirmed") << kMe << "" << "" << true;
        QTest::newRow("own under the word local") << "local" << "" << "" << true;
        // Being queued does not confirm that the message has left, so the local copy may still be
        // needed.
        QTest::newRow("own, queued only") << kMe << "queued" << "" << true;
        QTest::newRow("own, submitted") << kMe << "queued,submitted" << "" << false;
        QTest::newRow("own, delivered") << kMe << "delivered" << "" << false;
        // A failure outweighs a delivery noted earlier, so the order in which the rules are tried
        // matters.
        QTest::newRow("failed wins over delivered") << kMe << "delivered,failed" << "" << true;
        QTest::newRow("retrying") << "ann" << "retrying" << "" << true;
        QTest::newRow("edit pending") << "ann" << "edit" << "" << true;
        // The outbox protects incoming messages too, whatever their delivery state.
        QTest::newRow("outbox holds its key") << "ann" << "delivered" << "key" << true;
        QTest::newRow("outbox names its attachment") << "ann" << "" << "attachment" << true;
        QTest::newRow("outbox names its file by another spelling") << "ann" << "" << "path" << true;
        // If the outbox cannot be read, nobody knows what it still needs, so everything counts as
        // protected.
        QTest::newRow("outbox unreadable") << "ann" << "delivered" << "unreadable" << true;
        // Without an own id, own and incoming messages cannot be told apart, and protection is the
        // answer that loses nothing.
        QTest::newRow("no own user") << "ann" << "nouser" << "" << true;
    }

    void protection()
    {
        QFETCH(QString, sender);
        QFETCH(QString, marks);
        QFETCH(QString, pending);
        QFETCH(bool, expected);
        const QString file = QStringLiteral("/data/documents/attachments/objects/abc.bin");
        ChatMessage::Fields fields{.id = QStringLiteral("m1"), .chatId = QStringLiteral("c1"), .senderId = sender,
                                   .type = QStringLiteral("attachment")};
        fields.attachmentId = QStringLiteral("att-1");
        fields.attachmentPath = file;
        fields.editPending = marks.contains(QStringLiteral("edit"));
        if (marks.contains(QStringLiteral("queued")))
            fields.queuedAt = at(1);
        if (marks.contains(QStringLiteral("submitted")))
            fields.submittedAt = at(2);
        if (marks.contains(QStringLiteral("delivered")))
            fields.deliveredAt = at(3);
        if (marks.contains(QStringLiteral("failed")))
            fields.failedAt = at(4);
        if (marks.contains(QStringLiteral("retrying")))
            fields.retryingAt = at(4);
        const ChatMessage message(fields);
        // The path row spells the file as "./objects/../objects", which cleans up to the same
        // path. A comparison of the raw strings would miss it.
        StoragePendingState state = readable();
        if (pending == QStringLiteral("key"))
            state.pendingMessageKeys.insert(storageMessageKey(message));
        else if (pending == QStringLiteral("attachment"))
            state.pendingStrings.insert(QStringLiteral("att-1"));
        else if (pending == QStringLiteral("path"))
            state.pendingStrings.insert(QStringLiteral("/data/documents/attachments/./objects/../objects/abc.bin"));
        state.unreadable = pending == QStringLiteral("unreadable");
        // Two blanks and not an empty text, so the check has to trim the id before it decides that
        // there is no user.
        const QString own = marks.contains(QStringLiteral("nouser")) ? QStringLiteral("  ") : kMe;
        QCOMPARE(StorageManagerService::isMessageProtected(message, file, state, own), expected);
    }

    // One file used in two chats: one item, counted once in the total and
    // in each chat; a reference outside the app's folders is unresolved and
    // left alone; media already removed is not counted.
    void scanGroupsAndCounts()
    {
        const QByteArray bytes(3000, 'x');
        const ChatMessagePtr a = incoming(QStringLiteral("chat-a"), QStringLiteral("m-a"), QStringLiteral("att-shared"), bytes);
        QVERIFY(a);
        // Passes the path of the first message, so both refer to one file on disk.
        QVERIFY(incoming(QStringLiteral("chat-b"), QStringLiteral("m-b"), QStringLiteral("att-shared"), bytes, a->attachmentPath()));
        QTemporaryDir outside;
        const QString stray = outside.filePath(QStringLiteral("stray.bin"));
        QFile f(stray);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write("stray") == 5);
        f.close();
        QVERIFY(incoming(QStringLiteral("chat-c"), QStringLiteral("m-c"), QStringLiteral("att-stray"), "stray", stray));
        StorageManagerService s = service();
        const StorageUsageSnapshot snapshot = await(s.scan());
        // Two messages with one file make one item, and the stray file makes none.
        QCOMPARE(snapshot.items.size(), 1);
        const StorageMediaItem &item = snapshot.items.first();
        QCOMPARE(item.messages.size(), 2);
        QCOMPARE(item.title(), QStringLiteral("photo.png"));
        QVERIFY(!item.isProtected);
        // Counts the bytes on disk, which exceed the 3000 plain bytes because of the encryption.
        QVERIFY(item.bytes() > bytes.size());
        // The total holds the file once, while each chat below is charged its full size. The chats
        // therefore add up to twice the total, and the total must not be computed from them.
        QCOMPARE(snapshot.totalBytes(), item.bytes());
        QCOMPARE(snapshot.bytesByChat().value(QStringLiteral("chat-a")), item.bytes());
        QCOMPARE(snapshot.bytesByChat().value(QStringLiteral("chat-b")), item.bytes());
        QCOMPARE(snapshot.unresolved, 1);
        QCOMPARE(snapshot.protectedBytes(), 0);

        // The stray file is never touched; once the item's media is gone it
        // is not counted as unresolved either.
        QCOMPARE(remove(s, item), QStringLiteral("removed"));
        QVERIFY(QFile::exists(stray));
        QVERIFY(!QFile::exists(item.key));
        // The messages themselves stay. Both are marked, not only the one in the chat that was
        // scanned first.
        QVERIFY(context().messageStore().getMessage(QStringLiteral("chat-a"), QStringLiteral("m-a"))->localMediaRemoved());
        QVERIFY(context().messageStore().getMessage(QStringLiteral("chat-b"), QStringLiteral("m-b"))->localMediaRemoved());
        const StorageUsageSnapshot after = await(s.scan());
        QCOMPARE(after.items.size(), 0);
        // The 1 is still the stray file; the two marked messages add nothing.
        QCOMPARE(after.unresolved, 1);
    }

    // Every way a reviewed item can stop being what the user reviewed.
    void removalResults_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("expected");
        QTest::newRow("nothing") << "" << "removed";
        QTest::newRow("confirmation withdrawn") << "unconfirm" << "cancelled";
        QTest::newRow("file touched") << "touch" << "changed";
        QTest::newRow("message reacted to") << "react" << "changed";
        // The suspension is already over when remove is called, so the item is refused because one
        // took place after the scan.
        QTest::newRow("backup started") << "suspend" << "changed";
        // A missing file has a result of its own, apart from a file that is there but altered.
        QTest::newRow("file gone") << "delete" << "unavailable";
        QTest::newRow("queued again") << "queue" << "protected";
    }

    void removalResults()
    {
        QFETCH(QString, change);
        QFETCH(QString, expected);
        QVERIFY(incoming(QStringLiteral("chat-a"), QStringLiteral("m-a"), QStringLiteral("att-1"), QByteArray(500, 'y')));
        StorageManagerService s = service();
        const StorageUsageSnapshot snapshot = await(s.scan());
        QCOMPARE(snapshot.items.size(), 1);
        const StorageMediaItem item = snapshot.items.first();
        // The change happens after the scan and before the removal, as it would while the user
        // looks at the list.
        if (change == QStringLiteral("unconfirm")) {
            m_confirmed = false;
        } else if (change == QStringLiteral("touch")) {
            // Sets both file times to 1000 seconds after the epoch and leaves size and content
            // alone, so a different time is enough to refuse the item.
            struct timeval times[2] = {{1000, 0}, {1000, 0}};
            QVERIFY(::utimes(QFile::encodeName(item.key).constData(), times) == 0);
        } else if (change == QStringLiteral("react")) {
            // Changes the message but not its file: the reviewed item covers both.
            QVERIFY(await(context().messageStore().applyReaction(QStringLiteral("add"), QStringLiteral("chat-a"), QStringLiteral("👍"),
                                                                 QStringLiteral("m-a"), at(5), kMe)));
        } else if (change == QStringLiteral("suspend")) {
            await(StorageManagerService::suspendAndDrain());
            StorageManagerService::resume();
        } else if (change == QStringLiteral("delete")) {
            QVERIFY(QFile::remove(item.key));
        } else if (change == QStringLiteral("queue")) {
            // Only the chat and message ids are filled in. They are enough for protection, and the
            // result shows that the outbox is consulted again at removal and not just at the scan.
            OutboxEntry entry;
            entry.chatId = QStringLiteral("chat-a");
            entry.messageId = QStringLiteral("m-a");
            await(context().outboxQueue().upsert(entry));
        }
        QCOMPARE(remove(s, item), expected);
        const bool marked = context().messageStore().getMessage(QStringLiteral("chat-a"), QStringLiteral("m-a"))->localMediaRemoved();
        // A message may be marked only when its file was really removed. In the other cases the
        // file must still exist, unless the test deleted it itself.
        QCOMPARE(marked, expected == QStringLiteral("removed"));
        if (expected != QStringLiteral("removed") && change != QStringLiteral("delete"))
            QVERIFY(QFile::exists(item.key));
    }

    // No scan while suspended; an item reviewed before the suspension is void.
    void suspension()
    {
        QVERIFY(incoming(QStringLiteral("chat-a"), QStringLiteral("m-a"), QStringLiteral("att-1"), QByteArray(64, 'z')));
        StorageManagerService s = service();
        const StorageUsageSnapshot snapshot = await(s.scan());
        await(StorageManagerService::suspendAndDrain());
        // A scan during suspension fails with an error, whereas remove reports an ordinary result.
        QCOMPARE(TestSupport::failureOf(s.scan()), QStringLiteral("Bad state: Local data is busy."));
        QCOMPARE(remove(s, snapshot.items.first()), QStringLiteral("changed"));
        StorageManagerService::resume();
        // Resuming does not make the old item valid again; it has to come from a new scan.
        QCOMPARE(remove(s, snapshot.items.first()), QStringLiteral("changed"));
        // The snapshot is a temporary that lives to the end of the whole expression, and remove is
        // awaited within it, so the item stays valid.
        QCOMPARE(remove(s, await(s.scan()).items.first()), QStringLiteral("removed"));
    }
};

QTEST_MAIN(TstStorageManagerService)
#include "tst_storage_manager_service.moc"
