/*
 * Checks how an attachment that arrives in pieces is collected on disk and joined into one file.
 * Tests send chunks and manifests through the assembler of the current app context, then look at
 * its answers and also directly at the files of the transfer: the chunk parts, the sealed manifest
 * and the state.json progress record. Several tests write or remove those files themselves to
 * stage damage, a nearly full quota or old age. Refusals are compared by error code through a
 * helper that turns a task into a string. Each test runs on its own temporary root and fresh
 * context, and the context has to be reset and given that root before any piece is stored.
 */
#include "core/attachments/attachment_storage_layout.h"
#include "core/attachments/attachment_storage_policy.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/security/local_data_protection.h"
#include "main/app_context.h"
#include "state/attachment_assembler.h"
#include "state/attachment_assembly_state.h"
#include "state/media_storage.h"
#include "support/memory_preferences_store.h"
#include "support/secure_store_fixture.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

using TestSupport::await;

namespace {

// The transfer most tests use, and the default argument of the path and state helpers below. A
// test that needs a second transfer passes its id explicitly.
const QString kId = QStringLiteral("att-1");

// "ok", or the refusal's code.
template<typename T>
QString outcome(QCoro::Task<T> task)
{
    // Only CodedError is turned into a string; any other exception passes through to the test. An
    // error without a code gives an empty string, which equals neither "ok" nor any expected code,
    // so the comparison still fails.
    try {
        await(std::move(task));
        return QStringLiteral("ok");
    } catch (const CodedError &error) {
        return error.code().value_or(QString());
    }
}

QString keyOf(const QString &id)
{
    // Directories are named by this derived key and not by the identifier itself, so a test must
    // go through it to find a transfer on disk.
    return AttachmentStoragePolicy::storageKeyForProtocolIdentifier(id);
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    // WriteOnly truncates, so an existing file is replaced as a whole. The data is flushed when
    // the QFile goes out of scope, which is before the caller reads the path again.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

QByteArray readFile(const QString &path)
{
    // A missing file and an empty one both read as an empty array. Tests that care about the
    // difference ask QFile::exists instead.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Sets the modification time of the entry itself (a link is not followed).
void age(const QString &path, qint64 seconds)
{
    // The argument is an age and not a point in time: 90000 gives a time 25 hours ago. Access and
    // modification time are both set to it.
    const qint64 when = QDateTime::currentSecsSinceEpoch() - seconds;
    const struct timespec times[2] = {{time_t(when), 0}, {time_t(when), 0}};
    if (::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) != 0)
        qFatal("cannot age %s", qPrintable(path));
}

// A non-empty extra makes a manifest that differs from another of the same chunk count. That way a
// test can reach the manifest collision without running into the chunk count check first.
Json manifestOf(qint64 chunkCount, const QString &extra = QString())
{
    Json manifest = Json::object();
    manifest["attachmentId"] = JsonCodec::str(kId);
    manifest["attachmentChunkCount"] = chunkCount;
    if (!extra.isEmpty())
        manifest["extra"] = JsonCodec::str(extra);
    return manifest;
}

} // namespace

// Holds the secure store and the temporary root outside the app context, so that restart() can
// replace the context while keys and files stay. The path helpers compute everything from the
// current context's layout.
class TstAttachmentAssembler : public QObject
{
    Q_OBJECT

    std::optional<SecureStoreFixture> m_secure;
    // Owns the directory tree of one test and deletes it on reset. Being optional, it can be
    // created anew for each test in init().
    std::optional<QTemporaryDir> m_root;

    // The context is looked up on every call, here and in the accessors below. A reference kept
    // across restart() would belong to the context that was replaced.
    AppContext &context() { return TestSupport::context(); }
    AttachmentAssembler &assembler() { return context().attachmentAssembler(); }
    AttachmentStorageLayout layout() { return context().mediaStorage().openLayout(); }
    QString directory(const QString &id = kId) { return QDir(layout().partialsDirectory()).filePath(keyOf(id)); }
    QString fileIn(const QString &name, const QString &id = kId) { return QDir(directory(id)).filePath(name); }
    QStringList entries(const QString &path)
    {
        // Hidden and System are included so that dot files and dangling links are listed too;
        // without them a leftover could escape the checks for an empty directory. Sorting by name
        // gives a fixed order for comparisons.
        return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }
    std::optional<AttachmentAssemblyState> state(const QString &id = kId)
    {
        // Reads the record from disk without asking the assembler, so tests see what was really
        // persisted. The result is empty when the record is unreadable or names another transfer,
        // hence callers that dereference it rely on a store having succeeded before.
        return AttachmentAssemblyState::fromJson(JsonCodec::decode(readFile(fileIn(QStringLiteral("state.json"), id))), id);
    }
    // A fresh context on the same files and keys, as after a restart.
    void restart()
    {
        // The preferences, the secure store and the temporary root are left alone. The new context
        // does not know the test root yet, so it must be set before anything asks for the layout.
        TestSupport::resetContext();
        context().mediaStorage().setApplicationRootForTests(m_root->path());
    }
    // Chunks of `total` random bytes, 1..49,152 each.
    static QList<QByteArray> split(const QByteArray &bytes, int chunkSize)
    {
        // The last chunk holds the remainder, because mid() stops at the end of the data: 5000
        // bytes by 1000 give five full chunks, 147,473 bytes by 49,152 give three full ones and
        // one of 17. Empty input gives no chunks.
        QList<QByteArray> chunks;
        for (qsizetype at = 0; at < bytes.size(); at += chunkSize)
            chunks.append(bytes.mid(at, chunkSize));
        return chunks;
    }

private slots:
    void init()
    {
        // The secure store and the root come first, then a new context, then the preferences. The
        // root path is handed over last, once there is a context to take it.
        m_secure.emplace();
        m_root.emplace();
        TestSupport::resetContext();
        MemoryPreferencesStore::install();
        context().mediaStorage().setApplicationRootForTests(m_root->path());
    }
    void cleanup()
    {
        // The context goes first, while the keys and the directory it worked with still exist.
        // Only then are the preferences, the secure store and the files taken away.
        TestSupport::resetContext();
        TestSupport::uninstallPreferences();
        m_secure.reset();
        m_root.reset();
    }

    // Whatever the order, with repeats and the manifest anywhere, the
    // chunks join in index order and the digest is of the joined bytes.
    void piecesInAnyOrderAssemble_data()
    {
        QTest::addColumn<QList<int>>("order"); // -1: the manifest
        QTest::newRow("manifest first, ascending") << QList<int>{-1, 0, 1, 2, 3};
        QTest::newRow("descending, manifest last") << QList<int>{3, 2, 1, 0, -1};
        QTest::newRow("shuffled with repeats") << QList<int>{2, 0, -1, 2, 3, 0, 1, -1, 3};
    }
    void piecesInAnyOrderAssemble()
    {
        QFETCH(QList<int>, order);
        // Three full chunks and 17 bytes, 147,473 in all, so the join also has to cope with a
        // short last chunk.
        const QByteArray envelope = Bytes::randomBytes(3 * 49152 + 17);
        const QList<QByteArray> chunks = split(envelope, 49152);
        QCOMPARE(chunks.size(), 4);
        std::set<int> stored;
        for (const int piece : order) {
            // Asked before every piece, so the answer must turn true exactly when the fourth
            // distinct index is in. In the shuffled row the set is {0, 2, 3} before piece 1
            // arrives, and the checks ahead of the last two pieces already expect true.
            QCOMPARE(await(assembler().hasAllChunks(kId, 4)), stored.size() == 4);
            stored.insert(piece);
            // The manifest is no chunk and must not count towards the four. Erasing -1 when it is
            // absent does nothing, so this can run for every piece.
            stored.erase(-1);
            if (piece < 0)
                await(assembler().storeManifest(kId, manifestOf(4)));
            else
                await(assembler().storeChunk(kId, chunks.at(piece), piece, 4));
        }
        QVERIFY(await(assembler().hasAllChunks(kId, 4)));
        // Repeated chunks must not be counted again: the shuffled row sends three chunks twice and
        // still has to end at 147,473.
        QCOMPARE(state()->receivedBytes, envelope.size());
        QVERIFY(state()->manifestPresent);
        const std::optional<AssembledAttachment> assembled = await(assembler().assembleToFile(kId, 4));
        QVERIFY(assembled);
        QCOMPARE(assembled->size, envelope.size());
        QCOMPARE(assembled->sha256Hex, Bytes::sha256Hex(envelope));
        QCOMPARE(readFile(assembled->path), envelope);
        // Reading the manifest after assembly shows that joining the chunks does not consume it;
        // the transfer stays in place until cleanup() is called.
        QCOMPARE(*await(assembler().readManifest(kId)), manifestOf(4));
        // The manifest is kept sealed, and only this transfer's context opens it.
        const QByteArray sealed = readFile(fileIn(QStringLiteral("manifest.json")));
        QVERIFY(LocalDataProtection::isEnvelope(sealed));
        // The envelope check alone looks at the form. This one makes sure that a field name of the
        // manifest is not readable in the stored bytes.
        QVERIFY(!sealed.contains("attachmentChunkCount"));
        await(assembler().cleanup(kId));
        QCOMPARE(assembler().partialDirectoryNames(), QStringList());
    }

    // An identical repeat adds nothing; other bytes collide and leave the
    // first copy as it was.
    void repeatsAndCollisions()
    {
        const QByteArray chunk(100, 'a');
        await(assembler().storeChunk(kId, chunk, 0, 2));
        await(assembler().storeChunk(kId, chunk, 0, 2));
        QCOMPARE(state()->receivedBytes, 100);
        QCOMPARE(outcome(assembler().storeChunk(kId, QByteArray(100, 'b'), 0, 2)), QStringLiteral("chunk_collision"));
        // These 99 bytes are a prefix of the stored 100, so a comparison over the shorter length
        // only would miss the collision.
        QCOMPARE(outcome(assembler().storeChunk(kId, QByteArray(99, 'a'), 0, 2)), QStringLiteral("chunk_collision"));
        QCOMPARE(readFile(fileIn(QStringLiteral("chunk-0.part"))), chunk);
        // Neither refused chunk may have been added to the total before it was compared.
        QCOMPARE(state()->receivedBytes, 100);

        await(assembler().storeManifest(kId, manifestOf(2)));
        await(assembler().storeManifest(kId, manifestOf(2)));
        QCOMPARE(outcome(assembler().storeManifest(kId, manifestOf(2, QStringLiteral("other")))),
                 QStringLiteral("manifest_collision"));
        QCOMPARE(*await(assembler().readManifest(kId)), manifestOf(2));
        // A stored manifest that does not open collides with any manifest.
        writeFile(fileIn(QStringLiteral("manifest.json")), QByteArray("OLD\x01garbage"));
        // The manifest sent here is the very one that was accepted earlier. It is refused because
        // the stored bytes can no longer be compared with it, and they are not overwritten either.
        QCOMPARE(outcome(assembler().storeManifest(kId, manifestOf(2))), QStringLiteral("manifest_collision"));
        // Reading reports the damaged manifest as absent and does not throw, unlike storing.
        QCOMPARE(await(assembler().readManifest(kId)), std::nullopt);
        // No temporary stays behind any of it.
        for (const QString &name : entries(directory()))
            QVERIFY2(!name.endsWith(QLatin1String(".writing")), qPrintable(name));
    }

    // The first piece fixes the chunk count; a later disagreement is refused
    // before anything is written.
    void chunkCountIsFixedByTheFirstPiece_data()
    {
        QTest::addColumn<bool>("manifestFirst");
        QTest::newRow("chunk, then manifest") << false;
        QTest::newRow("manifest, then chunk") << true;
    }
    void chunkCountIsFixedByTheFirstPiece()
    {
        QFETCH(bool, manifestFirst);
        if (manifestFirst) {
            await(assembler().storeManifest(kId, manifestOf(3)));
            // Index 0 is valid for a count of 2 as well as of 3, so the disagreement about the
            // count is the only ground for refusal.
            QCOMPARE(outcome(assembler().storeChunk(kId, QByteArray(10, 'x'), 0, 2)), QStringLiteral("chunk_count_mismatch"));
            QVERIFY(!QFile::exists(fileIn(QStringLiteral("chunk-0.part"))));
        } else {
            await(assembler().storeChunk(kId, QByteArray(10, 'x'), 0, 3));
            QCOMPARE(outcome(assembler().storeManifest(kId, manifestOf(2))), QStringLiteral("chunk_count_mismatch"));
            QVERIFY(!QFile::exists(fileIn(QStringLiteral("manifest.json"))));
        }
        // In both orders the count of the first piece, 3, must survive the refused second one.
        QCOMPARE(state()->expectedChunkCount, 3);
    }

    void refusals_data()
    {
        // The column "call" selects the assembler method. "size" is the length of a chunk or the
        // approximate length of a manifest, and "index" matters for chunks only; the other calls
        // ignore them.
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("id");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("code");
        QTest::newRow("invalid identifier") << "chunk" << "a/b" << 10 << 0 << 1 << "invalid_identifier";
        QTest::newRow("no chunks") << "chunk" << "x" << 10 << 0 << 0 << "invalid_chunk_count";
        QTest::newRow("343 chunks") << "chunk" << "x" << 10 << 0 << 343 << "invalid_chunk_count";
        // The highest count accepted, with its highest index, 341. In numbers, 342 is also the
        // fewest chunks of 49,152 bytes that can hold 16,777,249 bytes: 341 of them reach only
        // 16,760,832.
        QTest::newRow("342 chunks") << "chunk" << "x" << 10 << 341 << 342 << "ok";
        QTest::newRow("index equal to count") << "chunk" << "x" << 10 << 2 << 2 << "invalid_chunk_index";
        QTest::newRow("negative index") << "chunk" << "x" << 10 << -1 << 2 << "invalid_chunk_index";
        QTest::newRow("empty chunk") << "chunk" << "x" << 0 << 0 << 1 << "invalid_chunk_size";
        QTest::newRow("chunk of 49,153") << "chunk" << "x" << 49153 << 0 << 1 << "invalid_chunk_size";
        QTest::newRow("chunk of 49,152") << "chunk" << "x" << 49152 << 0 << 1 << "ok";
        QTest::newRow("manifest of 343 chunks") << "manifest" << "x" << 0 << 0 << 343 << "invalid_chunk_count";
        QTest::newRow("manifest over 8 KiB") << "manifest" << "x" << 8200 << 0 << 1 << "manifest_too_large";
        QTest::newRow("manifest of 8 KiB") << "manifest" << "x" << 8140 << 0 << 1 << "ok";
        QTest::newRow("hasAllChunks of 0") << "has" << "x" << 0 << 0 << 0 << "invalid_chunk_count";
        QTest::newRow("assembly of 343") << "assemble" << "x" << 0 << 0 << 343 << "invalid_chunk_count";
    }
    void refusals()
    {
        QFETCH(QString, call);
        QFETCH(QString, id);
        QFETCH(int, size);
        QFETCH(int, index);
        QFETCH(int, count);
        QFETCH(QString, code);
        QString result;
        if (call == QLatin1String("chunk")) {
            result = outcome(assembler().storeChunk(id, QByteArray(size, 'c'), index, count));
        } else if (call == QLatin1String("manifest")) {
            Json manifest = manifestOf(count);
            // The other fields and the punctuation take 62 bytes of compact JSON for a one-digit
            // count, so the manifest comes out two bytes longer than "size". 8140 gives 8142,
            // within 8192; 8200 gives 8202, beyond it. The max() keeps a size of 0 from becoming a
            // negative length.
            manifest["padding"] = std::string(std::max(0, size - 60), 'p');
            // The manifest still names att-1 while it is stored under the id of the row. The
            // accepted row therefore shows that the two need not agree.
            result = outcome(assembler().storeManifest(id, manifest));
        } else if (call == QLatin1String("has")) {
            result = outcome(assembler().hasAllChunks(id, count));
        } else {
            result = outcome(assembler().assembleToFile(id, count));
        }
        QCOMPARE(result, code);
        // A refused first piece must not even leave a directory for its transfer, since such a
        // directory would be an entry in the partials tree.
        if (code != QLatin1String("ok"))
            QCOMPARE(entries(layout().partialsDirectory()), QStringList());
    }

    // Eight transfers at most: a ninth cannot start, the eight go on.
    void activeTransferLimit()
    {
        // Each of the eight gets one chunk of two, so all of them are unfinished and occupy a
        // place.
        for (int i = 0; i < 8; ++i)
            await(assembler().storeChunk(QStringLiteral("t-%1").arg(i), QByteArray(10, 'x'), 0, 2));
        QCOMPARE(outcome(assembler().storeChunk(kId, QByteArray(10, 'x'), 0, 2)), QStringLiteral("active_transfer_limit"));
        // A manifest would open a transfer just as a chunk does, so the limit has to apply to both
        // ways in.
        QCOMPARE(outcome(assembler().storeManifest(kId, manifestOf(2))), QStringLiteral("active_transfer_limit"));
        // t-3 already has its place, so its second chunk is accepted while the limit is reached.
        QCOMPARE(outcome(assembler().storeChunk(QStringLiteral("t-3"), QByteArray(10, 'x'), 1, 2)), QStringLiteral("ok"));
        // Cleaning up one transfer frees its place at once, and the ninth can then start.
        await(assembler().cleanup(QStringLiteral("t-0")));
        QCOMPARE(outcome(assembler().storeChunk(kId, QByteArray(10, 'x'), 0, 2)), QStringLiteral("ok"));
    }

    // 64 MiB of partial data at most, counted over every transfer.
    void partialDiskQuota()
    {
        // A real store first, so that the transfer has its directory and progress record before
        // the large file is put beside them.
        await(assembler().storeChunk(QStringLiteral("big"), QByteArray(10, 'x'), 0, 2));
        // A sparse file stands for the data of a large transfer.
        QFile big(fileIn(QStringLiteral("chunk-1.part"), QStringLiteral("big")));
        QVERIFY(big.open(QIODevice::WriteOnly));
        // resize() makes a file of 67,107,864 bytes without writing them. The quota must therefore
        // go by file sizes on disk, as the progress record of this transfer knows of 10 bytes
        // only.
        QVERIFY(big.resize(67108864 - 1000));
        big.close();
        await(assembler().storeChunk(kId, QByteArray(100, 'x'), 0, 3));
        // Chunk data alone adds up to 67,107,974 bytes here, which leaves 890 of 64 MiB. That 700
        // more are refused means that something besides chunk data counts towards the quota.
        QCOMPARE(outcome(assembler().storeChunk(kId, QByteArray(700, 'x'), 1, 3)), QStringLiteral("partial_disk_quota"));
        QVERIFY(!QFile::exists(fileIn(QStringLiteral("chunk-1.part"))));
        // A repeat adds nothing, so it still fits.
        QCOMPARE(outcome(assembler().storeChunk(kId, QByteArray(100, 'x'), 0, 3)), QStringLiteral("ok"));
        // Removing the other transfer makes room, and the same chunk that was refused is now
        // taken.
        await(assembler().cleanup(QStringLiteral("big")));
        QCOMPARE(outcome(assembler().storeChunk(kId, QByteArray(700, 'x'), 1, 3)), QStringLiteral("ok"));
    }

    // The stored bytes of one attachment stay within 16 MiB and the envelope
    // overhead; the chunk that would pass it does not stay.
    void aggregateChunkLimit()
    {
        await(assembler().storeChunk(kId, QByteArray(10, 'x'), 0, 3));
        // Starting from the stored record keeps the identifier and the count of 3 valid; only the
        // byte total is raised. This avoids writing 16 MiB of chunks, and it works because the
        // assembler takes its running total from the record.
        AttachmentAssemblyState progress = *state();
        // Fifty bytes below the limit of 16,777,249, which is 16,777,216 plus 33. Then 51 bytes
        // would pass it by one and are refused, while 50 reach it exactly and are accepted.
        progress.receivedBytes = 16777249 - 50;
        writeFile(fileIn(QStringLiteral("state.json")), JsonCodec::encode(progress.toJson()));
        QCOMPARE(outcome(assembler().storeChunk(kId, QByteArray(51, 'x'), 1, 3)), QStringLiteral("aggregate_chunk_limit"));
        QVERIFY(!QFile::exists(fileIn(QStringLiteral("chunk-1.part"))));
        QCOMPARE(outcome(assembler().storeChunk(kId, QByteArray(50, 'x'), 1, 3)), QStringLiteral("ok"));
        // The refused 51 bytes must not have been added: 16,777,199 plus 50 gives exactly this
        // total.
        QCOMPARE(state()->receivedBytes, 16777249);
    }

    // Anything in the partials tree but directories of plain files stops
    // every transfer; the expiry leaves it where it is.
    void unsafeEntries_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("file in partials") << "file";
        QTest::newRow("link in partials") << "link";
        QTest::newRow("badly named directory") << "name";
        QTest::newRow("directory in a transfer") << "subdirectory";
    }
    void unsafeEntries()
    {
        QFETCH(QString, kind);
        // An orderly transfer that serves as the target of the link and as the place for the inner
        // directory. It also shows below that a transfer already under way is stopped too.
        await(assembler().storeChunk(QStringLiteral("other"), QByteArray(10, 'x'), 0, 2));
        const QString partials = layout().partialsDirectory();
        const QString stray = QDir(partials).filePath(QStringLiteral("stray"));
        if (kind == QLatin1String("file"))
            writeFile(stray, "x");
        else if (kind == QLatin1String("link"))
            QVERIFY(QFile::link(directory(QStringLiteral("other")), stray));
        else if (kind == QLatin1String("name"))
            QVERIFY(QDir(partials).mkdir(QStringLiteral("ABC")));
        else
            QVERIFY(QDir(directory(QStringLiteral("other"))).mkdir(QStringLiteral("inner")));
        QCOMPARE(outcome(assembler().storeChunk(kId, QByteArray(10, 'x'), 0, 2)), QStringLiteral("unsafe_existing_target"));
        QCOMPARE(outcome(assembler().storeManifest(kId, manifestOf(2))), QStringLiteral("unsafe_existing_target"));
        QCOMPARE(outcome(assembler().storeChunk(QStringLiteral("other"), QByteArray(10, 'x'), 1, 2)),
                 QStringLiteral("unsafe_existing_target"));
        const QStringList before = entries(partials);
        // 90,000 seconds are 25 hours, more than the day an idle transfer is allowed. The link
        // itself is aged and not the directory it points to.
        for (const QString &name : before)
            age(QDir(partials).filePath(name), 90000);
        await(assembler().cleanupExpired());
        // Picks the entry that has to survive: the transfer holding the inner directory, the badly
        // named directory, or the stray file or link.
        const QString kept = kind == QLatin1String("subdirectory") ? directory(QStringLiteral("other"))
                             : kind == QLatin1String("name")       ? QDir(partials).filePath(QStringLiteral("ABC"))
                                                                   : stray;
        // exists() follows a link and is false when the target is gone. The second test accepts
        // the link as kept even if the directory behind it was removed.
        QVERIFY(QFileInfo(kept).exists() || QFileInfo(kept).isSymLink());
    }

    // A progress record that does not read back is a fresh one: the
    // transfer counts again from nothing.
    void damagedStateStartsAfresh_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::newRow("not JSON") << QByteArray("{\"attachmentId\":");
        QTest::newRow("a list") << QByteArray("[]");
        QTest::newRow("another transfer") << QByteArray("{\"attachmentId\":\"att-2\",\"chunkIndexes\":[0]}");
        QTest::newRow("index 342") << QByteArray("{\"attachmentId\":\"att-1\",\"chunkIndexes\":[0,342]}");
        QTest::newRow("index not below the count")
            << QByteArray("{\"attachmentId\":\"att-1\",\"chunkIndexes\":[1],\"expectedChunkCount\":1}");
        QTest::newRow("over 8 KiB") << QByteArray(9000, ' ');
    }
    void damagedStateStartsAfresh()
    {
        QFETCH(QByteArray, stored);
        // One chunk of one makes the transfer complete, so the change seen below comes from the
        // replaced record alone.
        await(assembler().storeChunk(kId, QByteArray(40, 'x'), 0, 1));
        QVERIFY(await(assembler().hasAllChunks(kId, 1)));
        writeFile(fileIn(QStringLiteral("state.json")), stored);
        // chunk-0.part is still on disk. Completeness is decided by the record and not by the
        // chunk files found, and assembly follows the same rule.
        QVERIFY(!await(assembler().hasAllChunks(kId, 1)));
        QCOMPARE(await(assembler().assembleToFile(kId, 1)), std::nullopt);
        // The record is written anew by the next piece.
        await(assembler().storeManifest(kId, manifestOf(1)));
        // The new record lists only what arrived after the damage. The old chunk file is not
        // picked up again, so its chunk has to be sent once more.
        QCOMPARE(state()->chunkIndexes, (std::set<int>{}));
        QVERIFY(state()->manifestPresent);
        QCOMPARE(await(assembler().recordFailure(kId)), 1);
    }

    // The record's JSON: its fixed form, and what reads as no record.
    void stateRecord()
    {
        // 1,700,000,000,000 milliseconds are 2023-11-14T22:13:20 UTC, the text expected below. The
        // indexes are given unsorted on purpose; the set orders them, so they are written as
        // [0,2,5].
        AttachmentAssemblyState progress = AttachmentAssemblyState::initial(kId, Timestamp::fromMillis(1700000000000, true));
        progress.chunkIndexes = {5, 0, 2};
        progress.manifestPresent = true;
        progress.failureCount = 2;
        progress.receivedBytes = 300;
        progress.expectedChunkCount = 6;
        const QByteArray json = JsonCodec::encode(progress.toJson());
        QCOMPARE(json, QByteArray("{\"attachmentId\":\"att-1\",\"chunkIndexes\":[0,2,5],\"manifestPresent\":true,"
                                  "\"updatedAt\":\"2023-11-14T22:13:20.000Z\",\"failureCount\":2,\"receivedBytes\":300,"
                                  "\"expectedChunkCount\":6}"));
        const std::optional<AttachmentAssemblyState> back = AttachmentAssemblyState::fromJson(JsonCodec::decode(json), kId);
        QVERIFY(back);
        // Comparing the encoded text of the record read back covers every stored field at once,
        // including field order and the form of the timestamp.
        QCOMPARE(JsonCodec::encode(back->toJson()), json);

        // Leniencies.
        const auto lenient = AttachmentAssemblyState::fromJson(
            JsonCodec::decode(QByteArray("{\"attachmentId\":\"att-1\",\"chunkIndexes\":\"x\",\"failureCount\":-4,"
                                         "\"receivedBytes\":\" 12 \",\"expectedChunkCount\":3.0,\"manifestPresent\":1}")),
            kId);
        QVERIFY(lenient);
        QVERIFY(lenient->chunkIndexes.empty());
        QCOMPARE(lenient->failureCount, 0);
        QCOMPARE(lenient->receivedBytes, 12);
        QCOMPARE(lenient->expectedChunkCount, 3);
        QVERIFY(!lenient->manifestPresent);
        QCOMPARE(lenient->updatedAt.micros(), 0);
        // Values that discard the whole record. 16,777,250 is one byte above the limit, and a
        // negative byte total is refused although a negative failure count is merely set to 0. A
        // missing or non-text identifier cannot match the transfer.
        for (const char *hostile : {"{\"attachmentId\":\"att-1\",\"receivedBytes\":16777250}",
                                    "{\"attachmentId\":\"att-1\",\"receivedBytes\":-1}",
                                    "{\"attachmentId\":\"att-1\",\"expectedChunkCount\":0}",
                                    "{\"attachmentId\":\"att-1\",\"expectedChunkCount\":1.5}",
                                    "{\"attachmentId\":\"att-1\",\"chunkIndexes\":[true]}",
                                    "{\"attachmentId\":7}", "{}"}) {
            QVERIFY2(!AttachmentAssemblyState::fromJson(JsonCodec::decode(QByteArray(hostile)), kId), hostile);
        }
    }

    // A chunk deleted behind the assembler's back: nothing is assembled and
    // no partial output stays.
    void assemblyOfAMissingChunk()
    {
        await(assembler().storeChunk(kId, QByteArray(40, 'x'), 0, 2));
        await(assembler().storeChunk(kId, QByteArray(40, 'y'), 1, 2));
        QVERIFY(QFile::remove(fileIn(QStringLiteral("chunk-1.part"))));
        // The progress record still lists both chunks, so the gap shows only when the files are
        // read. Chunk 0 is readable, which is why an output begun with it must not be left behind.
        QCOMPARE(await(assembler().assembleToFile(kId, 2)), std::nullopt);
        QVERIFY(!QFile::exists(fileIn(QStringLiteral("assembled.part"))));
        // Too few bytes for an envelope is no assembly either.
        await(assembler().storeChunk(QStringLiteral("tiny"), QByteArray(33, 'x'), 0, 1));
        // One chunk of one is complete by count, so the 33 bytes themselves are the reason that
        // nothing is assembled.
        QCOMPARE(await(assembler().assembleToFile(QStringLiteral("tiny"), 1)), std::nullopt);
    }

    // A transfer survives a restart: the pieces of the first run and those
    // of the second join into one.
    void restartMidTransfer()
    {
        const QByteArray envelope = Bytes::randomBytes(5000);
        const QList<QByteArray> chunks = split(envelope, 1000);
        await(assembler().storeManifest(kId, manifestOf(5)));
        // Out of order and with gaps, so the second run depends on the stored indexes to know what
        // is there.
        for (int i : {4, 1})
            await(assembler().storeChunk(kId, chunks.at(i), i, 5));
        QCOMPARE(await(assembler().recordFailure(kId)), 1);
        restart();
        // Chunk 1 is sent again after the restart. It has to be recognised as a repeat from the
        // files of the first run.
        for (int i : {0, 2, 3, 1})
            await(assembler().storeChunk(kId, chunks.at(i), i, 5));
        QCOMPARE(*await(assembler().readManifest(kId)), manifestOf(5));
        const std::optional<AssembledAttachment> assembled = await(assembler().assembleToFile(kId, 5));
        QVERIFY(assembled);
        QCOMPARE(readFile(assembled->path), envelope);
        // The count goes on from the 1 of the first run, so it is persisted, and a successful
        // assembly does not set it back.
        QCOMPARE(await(assembler().recordFailure(kId)), 2);
    }

    // What readManifest takes for no manifest.
    void unreadableManifests_data()
    {
        // An empty "stored" stands for bytes that can only be made at run time: the test fills it
        // with the manifest sealed for the other transfer.
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<bool>("read");
        QTest::newRow("plain JSON of an older version") << QByteArray("{\"attachmentChunkCount\":1}") << true;
        QTest::newRow("a JSON list") << QByteArray("[1]") << false;
        QTest::newRow("not JSON") << QByteArray("{") << false;
        QTest::newRow("over 8,240 bytes") << (QByteArray("{\"a\":\"") + QByteArray(8240, 'a') + "\"}") << false;
        QTest::newRow("sealed for another transfer") << QByteArray() << false;
    }
    void unreadableManifests()
    {
        QFETCH(QByteArray, stored);
        QFETCH(bool, read);
        await(assembler().storeManifest(QStringLiteral("other"), manifestOf(1)));
        // These bytes open under the transfer they were sealed for. Copied into another transfer's
        // directory they must read as no manifest, which ties a sealed manifest to its identifier.
        if (stored.isEmpty())
            stored = readFile(fileIn(QStringLiteral("manifest.json"), QStringLiteral("other")));
        // This creates the directory of the transfer without a manifest. The file is then placed
        // directly, so the row that reads back shows that the file counts and not the flag in the
        // progress record.
        await(assembler().storeChunk(kId, QByteArray(40, 'x'), 0, 1));
        writeFile(fileIn(QStringLiteral("manifest.json")), stored);
        QCOMPARE(await(assembler().readManifest(kId)).has_value(), read);
    }

    // Transfers idle for more than a day go at start-up; what is active, or
    // holds anything but plain files, stays; one run looks at 64 entries.
    void expiry()
    {
        // Ages every file and then the directory itself. Creating files sets the directory's time
        // to now, so the files alone would leave it looking recent.
        const auto transfer = [this](const QString &id, qint64 idleSeconds) {
            await(assembler().storeChunk(id, QByteArray(10, 'x'), 0, 2));
            for (const QString &name : entries(directory(id)))
                age(fileIn(name, id), idleSeconds);
            age(directory(id), idleSeconds);
        };
        transfer(QStringLiteral("old"), 25 * 3600);
        transfer(QStringLiteral("recent"), 23 * 3600);
        transfer(QStringLiteral("old-with-link"), 25 * 3600);
        QVERIFY(QFile::link(QStringLiteral("/nonexistent"), fileIn(QStringLiteral("x"), QStringLiteral("old-with-link"))));
        // Creating the link has just renewed the directory's time. Without ageing it again the
        // directory would be kept for being recent, and the link would prove nothing.
        age(directory(QStringLiteral("old-with-link")), 25 * 3600);
        QCOMPARE(await(assembler().cleanupExpired()), 1);
        QVERIFY(!QFile::exists(directory(QStringLiteral("old"))));
        QVERIFY(QFile::exists(directory(QStringLiteral("recent"))));
        QVERIFY(QFile::exists(directory(QStringLiteral("old-with-link"))));
        // (A link in a transfer refuses every store until it is gone.)
        QVERIFY(QFile::remove(fileIn(QStringLiteral("x"), QStringLiteral("old-with-link"))));
        // With the link gone the transfer holds plain files aged 25 hours. One hour for the
        // directory alone is enough to keep it, so the last run still expects 0.
        age(directory(QStringLiteral("old-with-link")), 3600);
        // The file that newer activity touched keeps an old directory.
        transfer(QStringLiteral("touched"), 25 * 3600);
        // Directory and progress record stay 25 hours old and only the chunk is a minute old. The
        // newest time among them decides.
        age(fileIn(QStringLiteral("chunk-0.part"), QStringLiteral("touched")), 60);
        QCOMPARE(await(assembler().cleanupExpired()), 0);
    }

    void expiryLooksAt64EntriesARun()
    {
        // 64 empty directories named before an expired transfer.
        const QString partials = layout().partialsDirectory();
        await(assembler().storeChunk(kId, QByteArray(10, 'x'), 0, 2));
        // Directory names are compared with this key below, because the run takes the entries in
        // name order.
        const QString expired = keyOf(kId);
        int made = 0;
        // Hashes successive numbers and keeps only names that sort before the expired transfer,
        // until there are 64. The transfer is then the 65th entry, just out of reach of one run.
        for (int i = 0; made < 64; ++i) {
            const QString name = Bytes::sha256Hex(QByteArray::number(i));
            if (name < expired) {
                QVERIFY(QDir(partials).mkdir(name));
                ++made;
            }
        }
        for (const QString &name : entries(partials)) {
            for (const QString &file : entries(QDir(partials).filePath(name)))
                age(QDir(QDir(partials).filePath(name)).filePath(file), 25 * 3600);
            // For now only the real transfer gets an old directory. The 64 empty ones remain
            // recent, so they use up the run without being removed.
            if (name == expired)
                age(QDir(partials).filePath(name), 25 * 3600);
        }
        QCOMPARE(await(assembler().cleanupExpired()), 0);
        QVERIFY(QFile::exists(directory()));
        for (const QString &name : entries(partials))
            age(QDir(partials).filePath(name), 25 * 3600);
        // Now all 65 are old: the first run removes the 64 empty directories, and the next one
        // reaches the transfer. The limit counts entries looked at, not entries removed.
        QCOMPARE(await(assembler().cleanupExpired()), 64);
        QCOMPARE(await(assembler().cleanupExpired()), 1);
        QCOMPARE(entries(partials), QStringList());
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TstAttachmentAssembler)
#include "tst_attachment_assembler.moc"
