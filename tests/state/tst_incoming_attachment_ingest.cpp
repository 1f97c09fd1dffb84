/*
 * Drives the incoming attachment ingest with relay messages and checks what remains in the message
 * store and on disk. A local helper encrypts a plaintext and cuts the envelope into chunks plus a
 * manifest; tests feed these pieces in, often after altering one field or one file of the stored
 * transfer. Each result is judged by its status, its message, the directories of partial transfers
 * and the files of finished objects. Every test runs on a fresh context and its own temporary
 * root, so the fixed chat, sender and attachment ids can be shared by all of them.
 */
#include "core/attachments/attachment_storage_layout.h"
#include "core/attachments/attachment_storage_policy.h"
#include "core/attachments/attachment_transfer_coordinator.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "main/app_context.h"
#include "state/attachment_assembler.h"
#include "state/attachment_assembly_state.h"
#include "state/incoming_attachment_ingest.h"
#include "state/media_cipher.h"
#include "state/media_storage.h"
#include "state/message_store.h"
#include "support/memory_preferences_store.h"
#include "support/secure_store_fixture.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::await;
using Status = IncomingAttachmentIngestStatus;

namespace {

const QString kChat = QStringLiteral("chat-1");
const QString kSender = QStringLiteral("peer-1");
// Pieces from the helper carry this id unless a test overwrites it in the payload, so a test with
// a second attachment has to change it in the manifest and in every chunk alike.
const QString kId = QStringLiteral("att-1");
// Compared word for word with the stored message body, so a change to the ingest's wording must be
// made here too.
const QString kPlaceholder = QStringLiteral("Attachment unavailable: rejected for safety.");

// A real PNG is needed because a manifest that announces image/png is refused when the content is
// something else.
QByteArray pngBytes()
{
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A file that cannot be opened reads as empty, so a comparison with real bytes fails without a
// separate check.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces the whole file. A failed or short write aborts the run, since a test that goes on with
// a half-made fault would prove nothing.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// One attachment as a sender makes it: the plaintext, its key, its
// envelope, and the relay messages of its manifest and chunks.
struct Sent
{
    QByteArray plaintext;
    QByteArray key;
    // Made from the plaintext and the key, so changing either afterwards means encrypting again.
    // Chunks, chunk count and digest come from these bytes, not from the plaintext.
    QByteArray envelope;
    QString mime = QStringLiteral("image/png");
    QString body;
    bool inlinePreview = true;
    QString messageId = QStringLiteral("msg-1");
    int chunkSize = 64;

    // Rounds up so that a shorter last chunk is counted: 130 bytes at 64 per chunk give (130 + 63)
    // / 64 = 3.
    int chunkCount() const { return int((envelope.size() + chunkSize - 1) / chunkSize); }

    RelayMessage manifest() const
    {
        RelayMessage m;
        m.messageId = messageId;
        m.chatId = kChat;
        m.senderId = kSender;
        m.body = body;
        m.createdAt = Timestamp::fromMillis(1700000000000, true);
        RelayAttachmentManifestPayload p;
        p.attachmentId = kId;
        p.attachmentName = QStringLiteral("photo.png");
        p.attachmentMime = mime;
        // The size is that of the plaintext, while the chunk count and the digest below describe
        // the envelope.
        p.attachmentSize = plaintext.size();
        p.attachmentChunkCount = chunkCount();
        // Sent in upper case, so every test that completes also shows that the digest is matched
        // whatever the case of its letters.
        p.attachmentHash = Bytes::sha256Hex(envelope).toUpper();
        p.attachmentKeyB64 = Bytes::toBase64(key);
        p.attachmentInline = inlinePreview;
        m.payload = p;
        return m;
    }
    RelayMessage chunk(int index) const
    {
        RelayMessage m;
        // Each chunk has a message id of its own, unlike the manifest's. A finished attachment
        // must therefore take its id from the manifest, even when a chunk comes last.
        m.messageId = QStringLiteral("chunk-%1").arg(index);
        m.chatId = kChat;
        m.senderId = kSender;
        m.createdAt = Timestamp::fromMillis(1700000000000, true);
        RelayAttachmentChunkPayload p;
        p.attachmentId = kId;
        p.attachmentChunkCount = chunkCount();
        p.attachmentChunkIndex = index;
        // The index is widened before the multiplication, and mid() stops at the end of the
        // envelope: with 130 bytes and chunks of 64, index 2 starts at 128 and yields the last 2
        // bytes.
        p.attachmentChunkB64 = Bytes::toBase64NonSecret(envelope.mid(qsizetype(index) * chunkSize, chunkSize));
        m.payload = p;
        return m;
    }
};

} // namespace

class TstIncomingAttachmentIngest : public QObject
{
    Q_OBJECT

    std::optional<SecureStoreFixture> m_secure;
    // Optional, so that init() can build a new directory for each test and cleanup() can decide
    // when it is deleted.
    std::optional<QTemporaryDir> m_root;

    // This and the accessors below fetch their object on every call. Some tests reset the context
    // half-way, and a reference kept from before would belong to the old one.
    AppContext &context() { return TestSupport::context(); }
    IncomingAttachmentIngest &ingest() { return context().incomingAttachmentIngest(); }
    AttachmentAssembler &assembler() { return context().attachmentAssembler(); }
    MessageStore &messages() { return context().messageStore(); }
    AttachmentStorageLayout layout() { return context().mediaStorage().openLayout(); }
    // One name per unfinished transfer, so tests use the size of the list as the number of
    // transfers on disk.
    QStringList partials() { return assembler().partialDirectoryNames(); }
    // A missing directory also gives an empty list, so a test may expect no objects even if none
    // was ever written.
    QStringList objects() { return QDir(layout().objectsDirectory()).entryList(QDir::Files); }
    // The transfer's directory is named by the storage key derived from the attachment id, not by
    // the id itself. This path leads only into the transfer of the shared id.
    QString fileIn(const QString &name)
    {
        return QDir(QDir(layout().partialsDirectory()).filePath(AttachmentStoragePolicy::storageKeyForProtocolIdentifier(kId)))
            .filePath(name);
    }

    // The default image is made anew on each call, and so is the key. Two calls therefore describe
    // separate attachments that share only their ids.
    Sent sent(QByteArray plaintext = pngBytes())
    {
        Sent s;
        s.plaintext = plaintext;
        s.key = MediaCipher::generateAttachmentKey();
        s.envelope = context().mediaCipher().encrypt(s.plaintext, s.key);
        return s;
    }
    IncomingAttachmentIngestResult manifest(const RelayMessage &m) { return await(ingest().ingestManifest(m, kChat)); }
    IncomingAttachmentIngestResult chunk(const RelayMessage &m) { return await(ingest().ingestChunk(m, kChat)); }
    // Every chunk, then the manifest; the manifest's result.
    IncomingAttachmentIngestResult deliver(const Sent &s)
    {
        // Stops at the first chunk that is not simply stored and returns that result, so a test
        // sees the early refusal or completion itself instead of the manifest's answer.
        for (int i = 0; i < s.chunkCount(); ++i) {
            const IncomingAttachmentIngestResult result = chunk(s.chunk(i));
            if (result.status != Status::storedPartial)
                return result;
        }
        return manifest(s.manifest());
    }
    QStringList bodies()
    {
        QStringList list;
        for (const ChatMessagePtr &m : messages().getMessagesForChat(kChat))
            list << m->body();
        return list;
    }

private slots:
    void init()
    {
        // The secure store and the directory must exist before the context is used. The root is
        // set after the reset because it has to reach the new context, and before the message
        // store is initialised.
        m_secure.emplace();
        m_root.emplace();
        TestSupport::resetContext();
        MemoryPreferencesStore::install();
        context().mediaStorage().setApplicationRootForTests(m_root->path());
        await(context().mediaCipher().init());
        await(messages().init());
    }
    void cleanup()
    {
        // The context goes first, while the secure store and the directory it worked with still
        // exist; destroying the temporary directory deletes its files.
        TestSupport::resetContext();
        TestSupport::uninstallPreferences();
        m_secure.reset();
        m_root.reset();
    }

    // Whichever piece comes last completes the attachment: the message
    // carries what the manifest and the content say, the envelope is kept
    // as it came, and the transfer is gone.
    void completesInAnyOrder_data()
    {
        QTest::addColumn<QString>("order"); // m: manifest, digits: chunks
        QTest::addColumn<QString>("mime");
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("inlineStored");
        QTest::newRow("manifest first") << "m0123" << "image/png" << "" << true;
        // Chunk 3 comes twice before the manifest; the repeat must be accepted as stored and must
        // not count as a new piece.
        QTest::newRow("manifest last, repeats") << "31203m" << "image/png" << "look" << true;
        // The bytes are still a PNG and the manifest still asks for an inline preview, but under
        // the announced PDF type the message must not be stored as inline.
        QTest::newRow("manifest in between") << "20m13" << "application/pdf" << "" << false;
    }
    void completesInAnyOrder()
    {
        QFETCH(QString, order);
        QFETCH(QString, mime);
        QFETCH(QString, body);
        QFETCH(bool, inlineStored);
        Sent s = sent();
        // A quarter of the envelope, rounded up, so that the digits 0 to 3 in the order strings
        // name all chunks: 130 bytes give 133 / 4 = 33 per chunk and four chunks. Very short
        // envelopes would break this, as 9 bytes give 3 per chunk and only three chunks, hence the
        // check below.
        s.chunkSize = int((s.envelope.size() + 3) / 4);
        s.mime = mime;
        s.body = body;
        QCOMPARE(s.chunkCount(), 4);
        // Holds the distinct pieces delivered so far. Five means the manifest and four chunks, so
        // in "31203m" the second 3 leaves the size at 4 and the transfer still has to be partial.
        QSet<QChar> seen;
        IncomingAttachmentIngestResult last;
        for (const QChar piece : order) {
            last = piece == QLatin1Char('m') ? manifest(s.manifest()) : chunk(s.chunk(piece.digitValue()));
            seen.insert(piece);
            if (seen.size() < 5)
                QCOMPARE(last.status, Status::storedPartial);
        }
        QCOMPARE(last.status, Status::completed);
        const ChatMessagePtr message = last.message;
        // A failed check returns from the test at once, so the lines below never dereference a
        // null message.
        QVERIFY(message);
        QCOMPARE(message->id(), QStringLiteral("msg-1"));
        QCOMPARE(message->type(), QStringLiteral("attachment"));
        // An empty body is replaced by a default text. A body of spaces is treated differently,
        // see blankBodyEndsWithoutAMessage().
        QCOMPARE(message->body(), body.isEmpty() ? QStringLiteral("Attachment") : body);
        QCOMPARE(message->attachmentId(), kId);
        QCOMPARE(message->attachmentMime(), mime);
        QCOMPARE(message->attachmentSize(), s.plaintext.size());
        QCOMPARE(message->attachmentInline().value_or(false), inlineStored);
        QCOMPARE(readFile(*message->attachmentPath()), s.envelope);
        // Compares pointers: the result must be the very object the store holds, not an equal
        // copy.
        QCOMPARE(messages().getMessage(kChat, QStringLiteral("msg-1")), message);
        QCOMPARE(partials(), QStringList());
        // Only the path and the attachment id are passed, so this also proves that the manifest's
        // key was kept and can be found again.
        QCOMPARE(await(context().mediaStorage().readDecryptedBytes(message->attachmentPath(), kId)), s.plaintext);

        // A repeated manifest finds the message and leaves no transfer; a
        // repeated chunk starts one that the expiry takes.
        const IncomingAttachmentIngestResult again = manifest(s.manifest());
        QCOMPARE(again.status, Status::completed);
        QCOMPARE(again.message, message);
        QCOMPARE(partials(), QStringList());
        QCOMPARE(chunk(s.chunk(2)).status, Status::storedPartial);
        QCOMPARE(partials().size(), 1);
        // Neither repeat may add a second message to the chat.
        QCOMPARE(bodies().size(), 1);
    }

    // A manifest whose fields fail: the placeholder under the relay
    // message's id, the transfer gone.
    void invalidManifestFields_data()
    {
        QTest::addColumn<QString>("field");
        QTest::newRow("size 0") << "size0";
        QTest::newRow("size over 16 MiB") << "sizeOver";
        QTest::newRow("343 chunks") << "count";
        QTest::newRow("digest not hex") << "hash";
        QTest::newRow("key of 31 bytes") << "key";
        QTest::newRow("no name") << "name";
        QTest::newRow("type without subtype") << "mime";
        QTest::newRow("invalid identifier") << "id";
    }
    void invalidManifestFields()
    {
        QFETCH(QString, field);
        const Sent s = sent();
        // Puts a transfer on disk first, so that the check at the end can tell whether the refused
        // manifest cleaned it up.
        QCOMPARE(chunk(s.chunk(0)).status, Status::storedPartial);
        RelayMessage m = s.manifest();
        // A different id from the helper's, so the placeholder can be seen to take the id of the
        // refused message.
        m.messageId = QStringLiteral("relay-1");
        // The payload is copied, altered in one field and put back below. All other fields stay
        // valid, so only that field can cause the refusal.
        auto p = *m.as<RelayAttachmentManifestPayload>();
        // The values sit close to the rule they break: 16777217 is one byte over 16 MiB, and the
        // digest has the usual 64 characters but uses a letter outside hex.
        if (field == QLatin1String("size0"))
            p.attachmentSize = 0;
        else if (field == QLatin1String("sizeOver"))
            p.attachmentSize = 16777217;
        else if (field == QLatin1String("count"))
            p.attachmentChunkCount = 343;
        else if (field == QLatin1String("hash"))
            p.attachmentHash = QString(64, QLatin1Char('g'));
        else if (field == QLatin1String("key"))
            p.attachmentKeyB64 = Bytes::toBase64(QByteArray(31, 'k'));
        else if (field == QLatin1String("name"))
            p.attachmentName.reset();
        else if (field == QLatin1String("mime"))
            p.attachmentMime = QStringLiteral("image");
        else
            p.attachmentId = QStringLiteral("a/b");
        m.payload = p;
        const IncomingAttachmentIngestResult result = manifest(m);
        QCOMPARE(result.status, Status::invalidPermanent);
        QVERIFY(result.message);
        QCOMPARE(result.message->id(), QStringLiteral("relay-1"));
        QCOMPARE(result.message->body(), kPlaceholder);
        QCOMPARE(result.message->type(), QStringLiteral("text"));
        // An invalid identifier names no transfer to clean.
        QCOMPARE(partials().size(), field == QLatin1String("id") ? 1 : 0);
    }

    // Chunks that are refused for good leave no message and keep the
    // transfer as it was.
    void invalidChunks_data()
    {
        QTest::addColumn<QString>("field");
        QTest::newRow("index equal to count") << "index";
        QTest::newRow("no count") << "count";
        QTest::newRow("empty text") << "empty";
        QTest::newRow("text over 65,536") << "long";
        QTest::newRow("not base64") << "garbage";
        QTest::newRow("not canonical base64") << "canonical";
        QTest::newRow("invalid identifier") << "id";
        QTest::newRow("colliding bytes") << "collision";
        QTest::newRow("count differs from the manifest's") << "mismatch";
    }
    void invalidChunks()
    {
        QFETCH(QString, field);
        const Sent s = sent();
        // The manifest and chunk 0 are in place before the bad chunk, which gives the collision
        // and the count mismatch something to conflict with.
        QCOMPARE(manifest(s.manifest()).status, Status::storedPartial);
        QCOMPARE(chunk(s.chunk(0)).status, Status::storedPartial);
        RelayMessage m = s.chunk(1);
        auto p = *m.as<RelayAttachmentChunkPayload>();
        // The text cases each reach a different check. 65540 is a multiple of 4, so that text is
        // well-formed base64 and only its length is wrong. "AB==" decodes to a single zero byte
        // but leaves a bit set that decoding drops; encoding the byte again gives "AA==".
        if (field == QLatin1String("index"))
            p.attachmentChunkIndex = s.chunkCount();
        else if (field == QLatin1String("count"))
            p.attachmentChunkCount.reset();
        else if (field == QLatin1String("empty"))
            p.attachmentChunkB64 = QStringLiteral("  ");
        else if (field == QLatin1String("long"))
            p.attachmentChunkB64 = QString(65540, QLatin1Char('A'));
        else if (field == QLatin1String("garbage"))
            p.attachmentChunkB64 = QStringLiteral("!!!!");
        else if (field == QLatin1String("canonical"))
            p.attachmentChunkB64 = QStringLiteral("AB==");
        else if (field == QLatin1String("id"))
            p.attachmentId = QStringLiteral("../x");
        else if (field == QLatin1String("collision")) {
            // Goes back to chunk 0, which is already stored, and gives it other bytes: the index
            // is the same, the content is not.
            p = *s.chunk(0).as<RelayAttachmentChunkPayload>();
            p.attachmentChunkB64 = Bytes::toBase64NonSecret("other");
        } else
            p.attachmentChunkCount = s.chunkCount() + 1;
        m.payload = p;
        const IncomingAttachmentIngestResult result = chunk(m);
        QCOMPARE(result.status, Status::invalidPermanent);
        QVERIFY(!result.message);
        QVERIFY(bodies().isEmpty());
        // Still one: the refused chunk neither removed the transfer nor opened another under its
        // own id.
        QCOMPARE(partials().size(), 1);
        QVERIFY(await(assembler().readManifest(kId)));
        // The transfer goes on.
        for (int i = 1; i < s.chunkCount() - 1; ++i)
            QCOMPARE(chunk(s.chunk(i)).status, Status::storedPartial);
        // The real chunk 1 must be accepted although a bad version of it was refused, so the loop
        // starts there. With only two chunks the loop does nothing and this line delivers chunk 1.
        QCOMPARE(chunk(s.chunk(s.chunkCount() - 1)).status, Status::completed);
    }

    // What goes wrong once every piece is there: the placeholder under the
    // manifest's message id, the transfer and any new object gone.
    void rejectedAfterAssembly_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("digest of other bytes") << "digest";
        QTest::newRow("size other than announced") << "size";
        QTest::newRow("wrong key") << "key";
        QTest::newRow("content not of its type") << "content";
        QTest::newRow("nothing to assemble") << "short";
    }
    void rejectedAfterAssembly()
    {
        QFETCH(QString, fault);
        // For the content case the digest, size and key all match the 5000 bytes, so only the
        // check of the content against image/png can fail.
        Sent s = fault == QLatin1String("content") ? sent(QByteArray(5000, 'x')) : sent();
        RelayMessage m = s.manifest();
        auto p = *m.as<RelayAttachmentManifestPayload>();
        // The false values are well formed, so the manifest passes its field checks and is stored.
        // The fault shows only once the last piece starts the assembly.
        if (fault == QLatin1String("digest"))
            p.attachmentHash = Bytes::sha256Hex("other");
        else if (fault == QLatin1String("size"))
            p.attachmentSize = s.plaintext.size() - 1;
        else if (fault == QLatin1String("key"))
            p.attachmentKeyB64 = Bytes::toBase64(MediaCipher::generateAttachmentKey());
        m.payload = p;
        QCOMPARE(manifest(m).status, Status::storedPartial);
        for (int i = 0; i < s.chunkCount() - 1; ++i)
            QCOMPARE(chunk(s.chunk(i)).status, Status::storedPartial);
        IncomingAttachmentIngestResult result;
        if (fault == QLatin1String("short")) {
            // Every chunk is there, but the record counts too few bytes for
            // an envelope: the assembler has nothing to assemble.
            const int last = s.chunkCount() - 1;
            // Handed straight to the assembler because the ingest would complete the attachment on
            // the last chunk, before the record could be changed.
            await(assembler().storeChunk(kId, s.envelope.mid(qsizetype(last) * s.chunkSize, s.chunkSize), last, s.chunkCount()));
            AttachmentAssemblyState progress =
                *AttachmentAssemblyState::fromJson(JsonCodec::decode(readFile(fileIn(QStringLiteral("state.json")))), kId);
            progress.receivedBytes = 20;
            writeFile(fileIn(QStringLiteral("state.json")), JsonCodec::encode(progress.toJson()));
            // The same manifest as the stored one, so it does not collide; with all chunks present
            // it sets off the completion.
            result = manifest(m);
        } else {
            result = chunk(s.chunk(s.chunkCount() - 1));
        }
        QCOMPARE(result.status, Status::invalidPermanent);
        QVERIFY(result.message);
        QCOMPARE(result.message->id(), QStringLiteral("msg-1"));
        QCOMPARE(result.message->body(), kPlaceholder);
        QCOMPARE(partials(), QStringList());
        // Nothing may stay behind, even where the envelope had already been written as an object
        // before the fault was found.
        QCOMPARE(objects(), QStringList());
    }

    // The assembler refuses the manifest: the transfer goes, the
    // placeholder takes the relay message's id.
    void manifestRefusedByTheAssembler_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("collision") << "collision";
        QTest::newRow("count mismatch") << "count";
    }
    void manifestRefusedByTheAssembler()
    {
        QFETCH(QString, fault);
        const Sent s = sent();
        if (fault == QLatin1String("collision")) {
            // The manifest sent below differs from this one only in its message id, and that alone
            // makes it collide.
            QCOMPARE(manifest(s.manifest()).status, Status::storedPartial);
        } else {
            RelayMessage first = s.chunk(0);
            auto p = *first.as<RelayAttachmentChunkPayload>();
            // The chunk opens the transfer with a count one too high, so the correct manifest that
            // follows is the piece that does not fit.
            p.attachmentChunkCount = s.chunkCount() + 1;
            first.payload = p;
            QCOMPARE(chunk(first).status, Status::storedPartial);
        }
        RelayMessage m = s.manifest();
        m.messageId = QStringLiteral("relay-2");
        const IncomingAttachmentIngestResult result = manifest(m);
        QCOMPARE(result.status, Status::invalidPermanent);
        // The id of the refused manifest is used, not the msg-1 of a manifest that may already be
        // stored.
        QCOMPARE(result.message->id(), QStringLiteral("relay-2"));
        QCOMPARE(result.message->body(), kPlaceholder);
        QCOMPARE(partials(), QStringList());
    }

    // Capacity and the limiter: nothing final happens, the piece comes again.
    void retryableRefusals_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::newRow("eight other transfers") << "transfers";
        QTest::newRow("partial data quota") << "quota";
        QTest::newRow("limiter suspended") << "suspended";
    }
    void retryableRefusals()
    {
        QFETCH(QString, cause);
        const Sent s = sent();
        if (cause == QLatin1String("transfers")) {
            // Each transfer gets one of its two chunks, so all eight stay open and hold their
            // places.
            for (int i = 0; i < 8; ++i)
                await(assembler().storeChunk(QStringLiteral("t-%1").arg(i), QByteArray(10, 'x'), 0, 2));
        } else if (cause == QLatin1String("quota")) {
            // Storing a real chunk first creates the transfer's directory, into which the large
            // file is then placed.
            await(assembler().storeChunk(QStringLiteral("big"), QByteArray(10, 'x'), 0, 2));
            const QString key = AttachmentStoragePolicy::storageKeyForProtocolIdentifier(QStringLiteral("big"));
            QFile big(QDir(QDir(layout().partialsDirectory()).filePath(key)).filePath(QStringLiteral("chunk-1.part")));
            QVERIFY(big.open(QIODevice::WriteOnly));
            // Sets the length without writing the data. The file ends 20 bytes short of 64 MiB,
            // too little room for a chunk of 64 bytes or a manifest.
            QVERIFY(big.resize(67108864 - 20));
        } else {
            await(context().attachmentTransferCoordinator().inbound().suspendAndDrain());
        }
        // Taken after the cause is set up, so the comparison at the end shows that a refused piece
        // leaves no directory of its own.
        const QStringList before = partials();
        for (const RelayMessage &m : {s.chunk(0), s.manifest()}) {
            const IncomingAttachmentIngestResult result =
                m.kind() == RelayKind::AttachmentChunk ? chunk(m) : manifest(m);
            QCOMPARE(result.status, Status::retryableFailure);
            QVERIFY(!result.message);
        }
        QCOMPARE(partials(), before);
        QVERIFY(bodies().isEmpty());
    }

    // The stored manifest proves invalid or names another attachment: the
    // transfer goes without a message.
    void storedManifestInvalid()
    {
        const Sent s = sent();
        QCOMPARE(chunk(s.chunk(0)).status, Status::storedPartial);
        Json stored = Json::object();
        stored["attachmentId"] = "att-2";
        // The count agrees with the chunks, so the chunk sent next is not refused for a count
        // mismatch; the foreign id and the absent fields are what make the record invalid.
        stored["attachmentChunkCount"] = s.chunkCount();
        writeFile(fileIn(QStringLiteral("manifest.json")), JsonCodec::encode(stored));
        const IncomingAttachmentIngestResult result = chunk(s.chunk(1));
        QCOMPARE(result.status, Status::invalidPermanent);
        QVERIFY(!result.message);
        QCOMPARE(partials(), QStringList());
        QVERIFY(bodies().isEmpty());
    }

    // The message id is taken: an attachment is the one already there, any
    // other message is kept and answered as refused.
    void messageIdAlreadyPresent_data()
    {
        QTest::addColumn<bool>("attachment");
        QTest::newRow("an attachment") << true;
        QTest::newRow("a text") << false;
    }
    void messageIdAlreadyPresent()
    {
        QFETCH(bool, attachment);
        const Sent s = sent();
        MessageDraft draft;
        if (attachment) {
            draft.type = QStringLiteral("attachment");
            // Not the id of the arriving attachment: the existing message is matched by its
            // message id and its type, not by the attachment it carries.
            draft.attachmentId = QStringLiteral("att-0");
            draft.attachmentName = QStringLiteral("a.pdf");
            draft.attachmentMime = QStringLiteral("application/pdf");
            draft.attachmentPath = QStringLiteral("/nowhere/a.bin");
        }
        const ChatMessagePtr existing = await(messages().addIncomingMessage(
            kChat, kSender, QStringLiteral("there"), Timestamp::fromMillis(1, true), QStringLiteral("msg-1"),
            QStringLiteral("msg-1"), draft));
        QVERIFY(existing);
        const IncomingAttachmentIngestResult result = deliver(s);
        QCOMPARE(result.status, attachment ? Status::completed : Status::invalidPermanent);
        // The very same object must come back in both cases, which shows that the existing message
        // was not replaced.
        QCOMPARE(result.message, existing);
        QCOMPARE(partials(), QStringList());
        QCOMPARE(objects(), QStringList());
    }

    // A body of spaces is no body the store takes: the new object goes and
    // nothing stands for the attachment.
    void blankBodyEndsWithoutAMessage()
    {
        Sent s = sent();
        s.body = QStringLiteral("   ");
        const IncomingAttachmentIngestResult result = deliver(s);
        QCOMPARE(result.status, Status::invalidPermanent);
        QVERIFY(!result.message);
        QVERIFY(bodies().isEmpty());
        QCOMPARE(objects(), QStringList());
        QCOMPARE(partials(), QStringList());
    }

    // Assembly that fails on the way is counted: twice retryable, the third
    // time (also across a restart) the placeholder.
    void thirdFailedAssemblyGivesUp()
    {
        const Sent s = sent();
        QCOMPARE(manifest(s.manifest()).status, Status::storedPartial);
        // Stored through the assembler directly, so that no assembly is tried before the record
        // has been falsified.
        for (int i = 0; i < s.chunkCount(); ++i)
            await(assembler().storeChunk(kId, s.envelope.mid(qsizetype(i) * s.chunkSize, s.chunkSize), i, s.chunkCount()));
        // The record counts a byte less than the chunks hold.
        AttachmentAssemblyState progress =
            *AttachmentAssemblyState::fromJson(JsonCodec::decode(readFile(fileIn(QStringLiteral("state.json")))), kId);
        progress.receivedBytes -= 1;
        writeFile(fileIn(QStringLiteral("state.json")), JsonCodec::encode(progress.toJson()));
        // Every chunk is already there, so each repeated chunk only sets off another attempt.
        // These are the first and the second.
        QCOMPARE(chunk(s.chunk(0)).status, Status::retryableFailure);
        QCOMPARE(chunk(s.chunk(1)).status, Status::retryableFailure);
        QCOMPARE(partials().size(), 1);
        // The new context starts with nothing in memory. The next failure can be the third only if
        // the count of attempts was kept with the transfer on disk.
        TestSupport::resetContext();
        context().mediaStorage().setApplicationRootForTests(m_root->path());
        await(messages().init());
        const IncomingAttachmentIngestResult result = chunk(s.chunk(0));
        QCOMPARE(result.status, Status::invalidPermanent);
        QCOMPARE(result.message->body(), kPlaceholder);
        QCOMPARE(result.message->id(), QStringLiteral("msg-1"));
        QCOMPARE(partials(), QStringList());
    }

    // Media the user removed is not taken again from the same sender.
    void removedMediaIsNotFetchedAgain()
    {
        const Sent s = sent();
        const ChatMessagePtr stored = deliver(s).message;
        QVERIFY(stored);
        // Stored messages are const, so the fields are copied, changed and wrapped in a new
        // message that replaces the old one.
        ChatMessage::Fields fields = stored->fields();
        fields.localMediaRemoved = true;
        fields.attachmentPath.reset();
        QVERIFY(await(messages().replaceMessage(std::make_shared<const ChatMessage>(fields))));
        const ChatMessagePtr removed = messages().getMessage(kChat, QStringLiteral("msg-1"));
        // Both kinds of piece must be answered with the existing message and open no transfer, or
        // the media would be collected again.
        for (const RelayMessage &m : {s.manifest(), s.chunk(0)}) {
            const IncomingAttachmentIngestResult result =
                m.kind() == RelayKind::AttachmentChunk ? chunk(m) : manifest(m);
            QCOMPARE(result.status, Status::completed);
            QCOMPARE(result.message, removed);
        }
        QCOMPARE(partials(), QStringList());
        // Another sender's copy is not this one.
        RelayMessage other = s.chunk(0);
        other.senderId = QStringLiteral("peer-2");
        // The sender is part of the match: the same attachment id from someone else starts a
        // transfer of its own.
        QCOMPARE(chunk(other).status, Status::storedPartial);
    }

    // The app starts and receives with a damaged transfer on disk: a
    // manifest that no longer opens, a state that is no record.
    void damagedTransferDoesNotStopTheApp()
    {
        const Sent s = sent();
        QCOMPARE(manifest(s.manifest()).status, Status::storedPartial);
        // The literal is split because a hex escape takes in every hex digit after it; joined, the
        // d and a of "damaged" would become part of the escape.
        writeFile(fileIn(QStringLiteral("manifest.json")), QByteArray("OLD\x01" "damaged"));
        // These two bytes are not valid UTF-8, so the state cannot be read as JSON at all.
        writeFile(fileIn(QStringLiteral("state.json")), QByteArray("\xff\xfe"));
        TestSupport::resetContext();
        context().mediaStorage().setApplicationRootForTests(m_root->path());
        await(context().mediaCipher().init());
        await(messages().init());
        // The clean-up must pass over the damaged transfer without failing and without counting it
        // as removed.
        QCOMPARE(await(assembler().cleanupExpired()), 0);
        // Pieces of it are kept but never complete it; its manifest repeated
        // is refused for good and the transfer goes.
        QCOMPARE(chunk(s.chunk(0)).status, Status::storedPartial);
        const IncomingAttachmentIngestResult result = manifest(s.manifest());
        QCOMPARE(result.status, Status::invalidPermanent);
        QCOMPARE(result.message->body(), kPlaceholder);
        QCOMPARE(partials(), QStringList());
        // Another attachment arrives as usual.
        Sent next = sent();
        next.messageId = QStringLiteral("msg-2");
        next.plaintext = pngBytes();
        next.key = MediaCipher::generateAttachmentKey();
        next.envelope = context().mediaCipher().encrypt(next.plaintext, next.key);
        RelayMessage m = next.manifest();
        auto p = *m.as<RelayAttachmentManifestPayload>();
        p.attachmentId = QStringLiteral("att-2");
        m.payload = p;
        QCOMPARE(manifest(m).status, Status::storedPartial);
        IncomingAttachmentIngestResult last;
        // The helper writes the shared id into each chunk, so it is replaced here as in the
        // manifest; otherwise the chunks would go to another transfer.
        for (int i = 0; i < next.chunkCount(); ++i) {
            RelayMessage c = next.chunk(i);
            auto cp = *c.as<RelayAttachmentChunkPayload>();
            cp.attachmentId = QStringLiteral("att-2");
            c.payload = cp;
            last = chunk(c);
        }
        QCOMPARE(last.status, Status::completed);
        QCOMPARE(last.message->id(), QStringLiteral("msg-2"));
    }
};

// No GUI application is needed, since QImage works without one. The moc output is included below
// because the Q_OBJECT class is defined in this source file rather than in a header.
QTEST_GUILESS_MAIN(TstIncomingAttachmentIngest)
#include "tst_incoming_attachment_ingest.moc"
