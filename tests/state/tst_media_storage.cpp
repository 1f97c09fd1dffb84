/*
 * Tests MediaStorage on a temporary root: sealed objects on disk, their keys in secure storage,
 * clear previews made from them, and the removal of all three. A store call seals the bytes, files
 * them under a name derived from the identifier and saves the attachment key if one was given;
 * reads, previews and thumbnails go from the identifier back to object and key. Missing or damaged
 * objects are expected as empty results, refused stores as thrown errors. The cipher is
 * initialised before each test, because sealing without an attachment key needs the device key.
 */
#include "core/attachments/attachment_storage_layout.h"
#include "core/attachments/attachment_storage_policy.h"
#include "core/async/completer.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/security/secure_storage_service.h"
#include "main/app_context.h"
#include "main/bootstrap_sequence.h"
#include "state/media_cipher.h"
#include "state/media_storage.h"
#include "support/memory_preferences_store.h"
#include "support/secure_store_fixture.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>
#include <QtTest>

#include <gst/gst.h>

using TestSupport::await;

namespace {

// A key entry is named by this prefix plus the storage key of the identifier; an older form ends
// in the raw identifier.
const QString kKeyPrefix = QStringLiteral("oskel_attachment_key_");

// "ok", or the refusal's code (or the failure's type and message).
template<typename F>
QString outcome(F &&f)
{
    // The handler for coded errors stands first, so a failure that fits both gives its code. An
    // error outside the coded kind shows as type and message.
    try {
        f();
        return QStringLiteral("ok");
    } catch (const CodedError &error) {
        return error.code().value_or(QString());
    } catch (const OskelError &error) {
        return error.typeName() + QStringLiteral(": ") + error.message();
    }
}

QByteArray pngBytes(int width = 4, int height = 3)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

QByteArray readFile(const QString &path)
{
    // A file that cannot be opened reads as empty, which fails a comparison with the non-empty
    // bytes the tests expect.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A short WebM clip of the test pattern, 1280 x 720, made with GStreamer;
// empty when the encoder or muxer plug-in is missing.
QByteArray makeClip(const QString &path)
{
    if (!gst_init_check(nullptr, nullptr, nullptr))
        return {};
    GError *error = nullptr;
    // Six frames at 30 a second make 0.2 seconds of video. The sink is named so that its path can
    // be set as a property and needs no quoting inside the description.
    GstElement *pipeline = gst_parse_launch("videotestsrc num-buffers=6 ! video/x-raw,width=1280,height=720,framerate=30/1 ! "
                                            "vp8enc deadline=1 ! webmmux ! filesink name=sink",
                                            &error);
    // gst_parse_launch can report an error and still return a partial pipeline, so both are
    // released.
    if (error) {
        g_error_free(error);
        if (pipeline)
            gst_object_unref(pipeline);
        return {};
    }
    // gst_bin_get_by_name returns a new reference, which is given back once the location is set.
    // The location has to be set before the pipeline starts.
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    g_object_set(sink, "location", path.toLocal8Bit().constData(), nullptr);
    gst_object_unref(sink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipeline);
    // Waits at most 30 seconds. A null message is a timeout and counts as a failure, like an error
    // message.
    GstMessage *message = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ok = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message)
        gst_message_unref(message);
    gst_object_unref(bus);
    // Stopping the pipeline closes the file, so this has to come before the clip is read.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ok ? readFile(path) : QByteArray();
}

} // namespace

class TstMediaStorage : public QObject
{
    Q_OBJECT

    std::optional<SecureStoreFixture> m_secure;
    std::optional<QTemporaryDir> m_root;

    AppContext &context() { return TestSupport::context(); }
    MediaStorage &media() { return context().mediaStorage(); }
    AttachmentStorageLayout layout() { return media().openLayout(); }
    QStringList entries(const QString &directory)
    {
        // Hidden and system entries are included so that temporary files and dangling links do not
        // go unnoticed; sorting by name makes whole lists comparable.
        return QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }
    std::optional<QString> storedKey(const QString &name) { return await(context().secureStorageService().read(name)); }

private slots:
    void init()
    {
        m_secure.emplace();
        m_root.emplace();
        TestSupport::resetContext();
        MemoryPreferencesStore::install();
        // Set before the first storage call, so that the store works in the temporary directory
        // from the start.
        media().setApplicationRootForTests(m_root->path());
        await(context().mediaCipher().init());
    }
    void cleanup()
    {
        TestSupport::resetContext();
        TestSupport::uninstallPreferences();
        m_secure.reset();
        m_root.reset();
    }

    void storesAndReadsBack_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("withKey");
        for (const bool withKey : {true, false}) {
            const char *kind = withKey ? "attachment key" : "device key";
            QTest::addRow("one byte, %s", kind) << 1 << withKey;
            QTest::addRow("16 MiB, %s", kind) << 16 * 1024 * 1024 << withKey;
        }
    }
    void storesAndReadsBack()
    {
        QFETCH(int, size);
        QFETCH(bool, withKey);
        const QByteArray plaintext = Bytes::randomBytes(size);
        const std::optional<QByteArray> key = withKey ? std::optional<QByteArray>(MediaCipher::generateAttachmentKey()) : std::nullopt;
        const QString id = QStringLiteral("photo-1");
        const QString path = await(media().storeEncryptedBytes(plaintext, id, key));
        QCOMPARE(path, layout().encryptedObjectFile(id));
        // The envelope adds 33 bytes to the plaintext: 1 byte becomes 34, and 16777216 become
        // 16777249.
        QCOMPARE(QFileInfo(path).size(), qint64(size) + 33);
        // One entry and no more: the object is filed under the derived storage key, and no
        // temporary file is left beside it.
        QCOMPARE(entries(layout().objectsDirectory()), QStringList{AttachmentStoragePolicy::storageKeyForProtocolIdentifier(id) + ".bin"});
        QCOMPARE(storedKey(kKeyPrefix + AttachmentStoragePolicy::storageKeyForProtocolIdentifier(id)).has_value(), withKey);

        // The key reaches the sender only when it is a per-attachment key.
        QList<QByteArray> handed;
        // The test hands over no key. It is looked up in secure storage by identifier, and the
        // callback reports it once; for an object sealed with the device key the callback stays
        // silent.
        const std::optional<QByteArray> read =
            await(media().readDecryptedBytes(path, id, std::nullopt, [&handed](const QByteArray &k) { handed.append(k); }));
        QVERIFY(read == plaintext);
        QCOMPARE(handed, withKey ? QList<QByteArray>{*key} : QList<QByteArray>{});
    }

    void storeRefusals_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("identifier");
        QTest::addColumn<QString>("code");
        QTest::newRow("empty plaintext") << "plain" << QByteArray() << "a" << "invalid_plaintext_size";
        QTest::newRow("plaintext over 16 MiB") << "plain" << QByteArray(16 * 1024 * 1024 + 1, 'x') << "a" << "invalid_plaintext_size";
        QTest::newRow("invalid identifier") << "plain" << QByteArray("x") << "a/b" << "invalid_identifier";
        // The limits on raw envelopes follow from those on plaintext: 1 + 33 = 34 bytes at least
        // and 16777216 + 33 = 16777249 at most. So 33 bytes, an envelope of nothing, and 16777250
        // bytes are both refused.
        QTest::newRow("envelope of 33") << "raw" << QByteArray(33, 'e') << "a" << "invalid_encrypted_size";
        // Accepted although these bytes are no envelope at all: the raw call checks the size and
        // not the format.
        QTest::newRow("envelope of 34") << "raw" << QByteArray(34, 'e') << "a" << "ok";
        QTest::newRow("envelope over") << "raw" << QByteArray(16 * 1024 * 1024 + 34, 'e') << "a" << "invalid_encrypted_size";
    }
    void storeRefusals()
    {
        QFETCH(QString, call);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, identifier);
        QFETCH(QString, code);
        QCOMPARE(outcome([&] {
                     if (call == QLatin1String("plain"))
                         await(media().storeEncryptedBytes(bytes, identifier));
                     else
                         await(media().storeEncryptedBytesRawWithResult(bytes, identifier));
                 }),
                 code);
        // A refusal must leave no file behind, not even a partial one.
        QCOMPARE(entries(layout().objectsDirectory()).size(), code == QLatin1String("ok") ? 1 : 0);
    }

    // One object per identifier: identical bytes are accepted again, other
    // bytes collide; a key that collides leaves no object behind.
    void collisions()
    {
        const QByteArray key = MediaCipher::generateAttachmentKey();
        await(media().storeEncryptedBytes("same", QStringLiteral("a"), key));
        // Same text and same key, yet a collision: a fresh nonce makes the second envelope differ
        // from the stored one.
        QCOMPARE(outcome([&] { await(media().storeEncryptedBytes("same", QStringLiteral("a"), key)); }),
                 QStringLiteral("identifier_collision"));

        const QByteArray envelope = context().mediaCipher().encrypt("raw", key);
        const StoredEncryptedObject first = await(media().storeEncryptedBytesRawWithResult(envelope, QStringLiteral("b")));
        // Storing the same envelope byte for byte is no conflict; the created flag tells the
        // caller that the object was already there.
        const StoredEncryptedObject second = await(media().storeEncryptedBytesRawWithResult(envelope, QStringLiteral("b")));
        QVERIFY(first.created);
        QVERIFY(!second.created);
        QCOMPARE(second.path, first.path);
        QByteArray other = envelope;
        // Same length with one bit changed, so the collision check has to look at the content.
        other[other.size() - 1] = char(other.at(other.size() - 1) ^ 1);
        QCOMPARE(outcome([&] { await(media().storeEncryptedBytesRawWithResult(other, QStringLiteral("b"))); }),
                 QStringLiteral("identifier_collision"));
        QCOMPARE(readFile(first.path), envelope);

        // "c" already has another key in secure storage.
        await(context().secureStorageService().write(kKeyPrefix + AttachmentStoragePolicy::storageKeyForProtocolIdentifier("c"),
                                                     Bytes::toBase64(MediaCipher::generateAttachmentKey())));
        // The key entry is already taken by a different key. Overwriting it would lose that key,
        // so the store fails, and the object written for this call must not remain.
        QCOMPARE(outcome([&] { await(media().storeEncryptedBytes("c", QStringLiteral("c"), key)); }),
                 QStringLiteral("StateError: Attachment key collision detected."));
        QVERIFY(!QFileInfo::exists(layout().encryptedObjectFile(QStringLiteral("c"))));
        QCOMPARE(entries(layout().objectsDirectory()).size(), 2);
    }

    // Two stores of one identifier at the same time run one after the other.
    void concurrentStoresTakeTurns()
    {
        const QByteArray envelope = context().mediaCipher().encrypt(QByteArray(4096, 'v'));
        QList<StoredEncryptedObject> results;
        // Kept in a named variable because the coroutine reaches its captures through the lambda
        // object, which must outlive both tasks.
        auto store = [&]() -> QCoro::Task<void> {
            results.append(co_await media().storeEncryptedBytesRawWithResult(envelope, QStringLiteral("same")));
        };
        // QCoro tasks run at once up to their first suspension, so both stores are started before
        // either is awaited.
        QCoro::Task<void> one = store();
        QCoro::Task<void> two = store();
        await(std::move(one));
        await(std::move(two));
        QCOMPARE(results.size(), 2);
        // Which call comes first is left open: one creates the object, the other finds identical
        // bytes.
        QCOMPARE(int(results.at(0).created) + int(results.at(1).created), 1);
        QCOMPARE(entries(layout().objectsDirectory()).size(), 1);
    }

    // Records of older versions: the identifier from the file name, the raw
    // name in the root; an invalid identifier is never read.
    void legacyRecords()
    {
        const QByteArray key = MediaCipher::generateAttachmentKey();
        await(media().storeEncryptedBytes("current", QStringLiteral("photo-1"), key));
        // With no identifier given, it is taken from the file name, here photo-1, even with
        // Windows separators. The directory part does not matter: the object comes from the
        // current root.
        QCOMPARE(await(media().readDecryptedBytes(QStringLiteral("C:\\Users\\x\\attachments\\objects\\photo-1.bin"), std::nullopt)),
                 std::optional<QByteArray>("current"));
        // The path alone would lead to photo-1, but a given identifier takes precedence, and an
        // invalid one ends the read.
        QCOMPARE(await(media().readDecryptedBytes(QStringLiteral("/x/photo-1.bin"), QStringLiteral("a/b"))), std::nullopt);

        // Sealed with the device key, written directly in the root under the
        // raw identifier.
        const QString legacy = QDir(layout().root()).filePath(QStringLiteral("photo-2.bin"));
        writeFile(legacy, context().mediaCipher().encrypt("legacy"));
        QCOMPARE(await(media().readDecryptedBytes(legacy, QStringLiteral("photo-2"))), std::optional<QByteArray>("legacy"));
        QCOMPARE(await(media().resolveEncryptedFile(QStringLiteral("photo-2"), legacy)), std::optional<QString>(legacy));
        // A legacy path whose file name does not fit the identifier is not followed, although the
        // file exists and would open.
        QCOMPARE(await(media().readDecryptedBytes(legacy, QStringLiteral("photo-3"))), std::nullopt);
    }

    // A damaged or foreign object reads as nothing.
    void damagedObjectsReadAsNothing_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("33 bytes") << "truncate33";
        QTest::newRow("16 MiB + 34 bytes") << "grow";
        QTest::newRow("flipped byte") << "flip";
        QTest::newRow("garbage") << "garbage";
        QTest::newRow("key gone") << "forgetKey";
        QTest::newRow("sealed under another key") << "otherKey";
    }
    void damagedObjectsReadAsNothing()
    {
        QFETCH(QString, damage);
        const QString id = QStringLiteral("doc");
        const QByteArray key = MediaCipher::generateAttachmentKey();
        // 100 bytes of plaintext give an object of 133 bytes, of which 0 to 16 are header and
        // nonce.
        const QString path = await(media().storeEncryptedBytes(QByteArray(100, 'd'), id, key));
        QByteArray bytes = readFile(path);
        QFile file(path);
        // ReadWrite keeps the content and starts at position 0, so the writes below replace the
        // bytes in place and the size stays 133.
        QVERIFY(file.open(QIODevice::ReadWrite));
        if (damage == QLatin1String("truncate33")) {
            QVERIFY(file.resize(33));
        } else if (damage == QLatin1String("grow")) {
            QVERIFY(file.resize(16 * 1024 * 1024 + 34));
        } else if (damage == QLatin1String("flip")) {
            // Byte 50 lies in the ciphertext, which covers 17 to 116, so the header still parses
            // and authentication has to catch the change.
            bytes[50] = char(bytes.at(50) ^ 1);
            file.write(bytes);
        } else if (damage == QLatin1String("garbage")) {
            file.write(QByteArray(bytes.size(), 'g'));
        } else if (damage == QLatin1String("forgetKey")) {
            // The object itself stays intact here; without its entry there is no key for an id 1
            // envelope.
            await(context().secureStorageService().deleteKey(kKeyPrefix + AttachmentStoragePolicy::storageKeyForProtocolIdentifier(id)));
        } else if (damage == QLatin1String("otherKey")) {
            // A well-formed envelope of the right size, but the key entry still belongs to the one
            // it replaces.
            file.write(context().mediaCipher().encrypt(QByteArray(100, 'd'), MediaCipher::generateAttachmentKey()));
        }
        // Flushes the change to the file before the store reads the path again.
        file.close();
        bool handed = false;
        QCOMPARE(await(media().readDecryptedBytes(path, id, std::nullopt, [&handed](const QByteArray &) { handed = true; })),
                 std::nullopt);
        // The key is handed out after a successful opening, so a failed one must not reach the
        // callback.
        QVERIFY(!handed);
        QCOMPARE(await(media().readValidatedPreviewBytes(path, id, QStringLiteral("application/pdf"))), std::nullopt);
    }

    // An object goes with its previews and its key; the key entry stays when
    // no object was found, but the old raw-identifier entry goes.
    void deletion()
    {
        const QString id = QStringLiteral("pic");
        const QString storageName = kKeyPrefix + AttachmentStoragePolicy::storageKeyForProtocolIdentifier(id);
        const QString rawName = kKeyPrefix + id;
        const QByteArray key = MediaCipher::generateAttachmentKey();
        const QString path = await(media().storeEncryptedBytes(pngBytes(), id, key));
        const std::optional<QString> preview = await(media().materializeDecryptedTempFile(id, path, QStringLiteral("image/png")));
        QVERIFY(preview && QFileInfo::exists(*preview));
        await(media().deleteEncryptedAttachment(id, path));
        QVERIFY(!QFileInfo::exists(path));
        QVERIFY(!QFileInfo::exists(*preview));
        QVERIFY(!storedKey(storageName));

        // The object is gone, so this second deletion finds none. Both forms of key entry are put
        // back to show that they are treated differently.
        await(context().secureStorageService().write(storageName, Bytes::toBase64(key)));
        await(context().secureStorageService().write(rawName, Bytes::toBase64(key)));
        await(media().deleteEncryptedAttachment(id, path));
        QVERIFY(storedKey(storageName));
        QVERIFY(!storedKey(rawName));
    }

    // Previews: written only for images and videos whose object still
    // exists, deleted by their consumer, replaced by the next one.
    void previews()
    {
        const QString id = QStringLiteral("img");
        const QByteArray png = pngBytes();
        const QString path = await(media().storeEncryptedBytes(png, id, MediaCipher::generateAttachmentKey()));
        const std::optional<QString> preview = await(media().materializeDecryptedTempFile(id, path, QStringLiteral("image/png")));
        QVERIFY(preview);
        QCOMPARE(*preview, layout().previewFile(QStringLiteral("image/png"), id));
        QCOMPARE(readFile(*preview), png);
        // A second request gives the same path and still leaves one file, so previews of one
        // attachment do not pile up.
        QCOMPARE(await(media().materializeDecryptedTempFile(id, path, QStringLiteral("image/png"))), preview);
        QCOMPARE(entries(layout().previewsDirectory()).size(), 1);

        QCOMPARE(await(media().readValidatedPreviewBytes(path, id, QStringLiteral("image/png"))), std::optional<QByteArray>(png));
        // The content is checked against the stated type: PNG bytes offered as JPEG give nothing.
        QCOMPARE(await(media().readValidatedPreviewBytes(path, id, QStringLiteral("image/jpeg"))), std::nullopt);

        // The path is matched against the identifier, so one attachment's consumer cannot delete
        // the preview of another. The refused call leaves the file for the next one.
        QCOMPARE(outcome([&] { await(media().deleteMaterializedPreview(QStringLiteral("other"), *preview)); }),
                 QStringLiteral("preview_not_owned"));
        await(media().deleteMaterializedPreview(id, *preview));
        QVERIFY(entries(layout().previewsDirectory()).isEmpty());

        // Not previewable, or gone by the time the preview would be written.
        const QString doc = await(media().storeEncryptedBytes("%PDF-1.4", QStringLiteral("doc"), MediaCipher::generateAttachmentKey()));
        QCOMPARE(await(media().materializeDecryptedTempFile(QStringLiteral("doc"), doc, QStringLiteral("application/pdf"))), std::nullopt);
        await(media().deleteEncryptedAttachment(id, path));
        QCOMPARE(await(media().materializeDecryptedTempFile(id, path, QStringLiteral("image/png"))), std::nullopt);
        QVERIFY(entries(layout().previewsDirectory()).isEmpty());
    }

    // A removal under the preview lock holds back a preview of the same
    // attachment, which then finds the object gone and writes nothing.
    void previewLockHoldsBackPreviews()
    {
        const QString id = QStringLiteral("img");
        const QString path = await(media().storeEncryptedBytes(pngBytes(), id, MediaCipher::generateAttachmentKey()));
        Completer<void> release;
        // The task starts at once, takes the lock and stops at the release. The deletion then runs
        // while the lock is held, so deleteEncryptedAttachment() must not wait for that same lock.
        QCoro::Task<void> removal = media().withPreviewLock(id, [&]() -> QCoro::Task<void> {
            co_await release.future();
            co_await media().deleteEncryptedAttachment(id, path);
        });
        // The outer optional says whether the request has finished, the inner one whether it gave
        // a path.
        std::optional<std::optional<QString>> preview;
        auto request = [&]() -> QCoro::Task<void> {
            preview = co_await media().materializeDecryptedTempFile(id, path, QStringLiteral("image/png"));
        };
        QCoro::Task<void> requested = request();
        // Gives the request time to get ahead of the removal; without the lock it would write a
        // preview here.
        TestSupport::drainEvents(20);
        QVERIFY(!preview.has_value());
        QVERIFY(entries(layout().previewsDirectory()).isEmpty());
        release.complete();
        await(std::move(removal));
        await(std::move(requested));
        QVERIFY(preview.has_value() && !preview->has_value());
        QVERIFY(entries(layout().previewsDirectory()).isEmpty());
    }

    // A still of a real clip, at most 960 px wide, and no preview left
    // behind, also when there is no extractor.
    void videoThumbnail()
    {
        QTemporaryDir dir;
        const QByteArray clip = makeClip(dir.filePath(QStringLiteral("clip.webm")));
        if (clip.isEmpty())
            QSKIP("GStreamer cannot encode a WebM clip here");
        const QString id = QStringLiteral("clip");
        const QString path = await(media().storeEncryptedBytes(clip, id, MediaCipher::generateAttachmentKey()));
        const std::optional<QByteArray> still = await(media().readVideoThumbnailBytes(id, path, QStringLiteral("video/webm")));
        QVERIFY(still);
        QVERIFY(still->startsWith("\xff\xd8"));
        const QImage image = QImage::fromData(*still, "JPEG");
        // The width goes from 1280 to 960, a factor of 0.75, and the height follows: 720 * 0.75 =
        // 540.
        QCOMPARE(image.size(), QSize(960, 540));
        QVERIFY(entries(layout().previewsDirectory()).isEmpty());

        media().setThumbnailExtractor({});
        QCOMPARE(await(media().readVideoThumbnailBytes(id, path, QStringLiteral("video/webm"))), std::nullopt);
        // There is no coroutine keyword in this lambda, so the exception leaves the call itself
        // and not a task. It must still end as a missing thumbnail with no preview left.
        media().setThumbnailExtractor([](QString) -> QCoro::Task<QByteArray> { throw StateError(QStringLiteral("broken")); });
        QCOMPARE(await(media().readVideoThumbnailBytes(id, path, QStringLiteral("video/webm"))), std::nullopt);
        QVERIFY(entries(layout().previewsDirectory()).isEmpty());
    }

    // The start-up removes what previews a crash left behind (files and
    // links themselves), in the partial-transfer step, and nothing else.
    void startUpSweepsPreviews()
    {
        QTemporaryDir elsewhere;
        const QString target = elsewhere.filePath(QStringLiteral("kept"));
        writeFile(target, "kept");
        const QString object = await(media().storeEncryptedBytes(pngBytes(), QStringLiteral("img"), MediaCipher::generateAttachmentKey()));
        const QDir previews(layout().previewsDirectory());
        // One of each kind: a finished preview, a half-written one, a link to a file outside and a
        // directory. The sweep takes the first three and passes over the directory.
        writeFile(previews.filePath(QStringLiteral("a.mp4")), "clear video");
        writeFile(previews.filePath(QStringLiteral("b.png.0123456789abcdef.writing")), "half");
        QVERIFY(QFile::link(target, previews.filePath(QStringLiteral("c.png"))));
        QVERIFY(previews.mkdir(QStringLiteral("d")));

        const std::vector<BootstrapStep> steps = BootstrapSequence::standardSteps(context());
        // Index 23 counts from zero, so this is the 24th step. The name is checked so that a
        // shifted list fails here instead of running some other step.
        QCOMPARE(steps.at(23).name, QStringLiteral("partial transfer cleanup"));
        await(steps.at(23).run());
        QCOMPARE(entries(previews.path()), QStringList{"d"});
        QVERIFY(QFileInfo::exists(object));
        // Removing the link must not reach through to the file it points to.
        QCOMPARE(readFile(target), QByteArray("kept"));
    }

    // A previews directory that is not a directory fails the sweep (the
    // step is one whose failure the start-up logs and passes), and the rest
    // of the store keeps working.
    void damagedPreviewsDirectory()
    {
        // The path is taken while the directory is still in order; after that a plain file takes
        // its place.
        const QString previews = layout().previewsDirectory();
        QVERIFY(QDir(previews).removeRecursively());
        writeFile(previews, "not a directory");
        QCOMPARE(outcome([&] { await(media().removeLeftoverPreviews()); }), QStringLiteral("unsafe_storage_directory"));
        QVERIFY(BootstrapSequence::standardSteps(context()).at(23).failureLogLine.has_value());
        // Object reads do not depend on the previews directory: an object that is not there still
        // reads as nothing instead of throwing.
        QCOMPARE(await(media().readDecryptedBytes(QStringLiteral("/x/y.bin"), std::nullopt)), std::nullopt);
    }
};

QTEST_MAIN(TstMediaStorage)
#include "tst_media_storage.moc"
