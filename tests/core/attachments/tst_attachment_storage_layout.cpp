/*
 * Checks where attachments are stored on disk and which paths the store refuses to hand out, read
 * or delete. AttachmentStoragePolicy turns identifiers and MIME types into keys and extensions;
 * AttachmentStorageLayout joins these into paths below an "attachments" directory, which it
 * prepares when opened. The tests open a layout in a fresh temporary directory, put files, links
 * or directories at the places it will use, and then compare the path it returns or the code of
 * its refusal. Most refusals go through codeOf(). The directory and file names spelled out here
 * are the on-disk format, so changing one would leave stored files unfound.
 */
#include "core/attachments/attachment_storage_layout.h"
#include "core/attachments/attachment_storage_policy.h"
#include "core/async/async.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/recovery/oskel_data_roots.h"
#include "core/recovery/oskel_platform_storage.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

namespace {

// "ok", or the refusal's code.
QString codeOf(const std::function<void()> &action)
{
    // Only storage refusals are turned into codes; an exception of another type escapes and fails
    // the test. Whatever the action returns is dropped, so a caller that needs a path has to store
    // it inside the lambda.
    try {
        action();
        return QStringLiteral("ok");
    } catch (const AttachmentStorageException &error) {
        return error.code().value_or(QString());
    }
}

void writeFile(const QString &path, const QByteArray &bytes = QByteArrayLiteral("x"))
{
    // Creates no parent directory, so a write straight after a layout call also shows that the
    // layout had made the directory. An existing file is emptied first.
    QFile file(path);
    // qFatal() ends the whole run. A QVERIFY here would only return from this helper, and the test
    // would go on without its file.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

void makeLink(const QString &target, const QString &link)
{
    // Fails when the link's own path is already taken, so a test has to clear that place first.
    if (!QFile::link(target, link))
        qFatal("cannot link %s", qPrintable(link));
}

QString keyOf(const QString &identifier)
{
    return AttachmentStoragePolicy::storageKeyForProtocolIdentifier(identifier);
}

// 16 lower-case hex digits, the shortest nonce the rows below show as accepted.
const QString kNonce = QStringLiteral("0123456789abcdef");

} // namespace

class AttachmentStorageLayoutTest : public QObject
{
    Q_OBJECT

private slots:
    void identifiers_data()
    {
        QTest::addColumn<QString>("identifier");
        QTest::addColumn<bool>("valid");
        QTest::newRow("256 bytes") << QString(256, QLatin1Char('a')) << true;
        QTest::newRow("257 bytes") << QString(257, QLatin1Char('a')) << false;
        // The limit counts UTF-8 bytes: 252 + 4 = 256 passes and 253 + 4 = 257 fails, although the
        // second string is only 255 UTF-16 units long.
        QTest::newRow("four-byte character counts four") << QString(252, QLatin1Char('a')) + QString::fromUtf8("\xF0\x9F\x98\x80") << true;
        QTest::newRow("four-byte character over") << QString(253, QLatin1Char('a')) + QString::fromUtf8("\xF0\x9F\x98\x80") << false;
        QTest::newRow("dot inside") << "a.b" << true;
        QTest::newRow("leading dot") << ".a" << false;
        QTest::newRow("trailing dot") << "a." << false;
        QTest::newRow("leading space") << " a" << false;
        QTest::newRow("dot dot") << ".." << false;
        // Windows reserves device names such as CON, NUL and LPT9 in any letter case and also with
        // an extension, so "nul.txt" is refused too. Only the exact names count: "con1", "console"
        // and "COM0" pass.
        QTest::newRow("CON") << "CON" << false;
        QTest::newRow("nul.txt") << "nul.txt" << false;
        QTest::newRow("Lpt9") << "Lpt9" << false;
        QTest::newRow("COM0") << "COM0" << true;
        QTest::newRow("con1") << "con1" << true;
        QTest::newRow("console") << "console" << true;
        QTest::newRow("percent") << "a%41" << false;
        QTest::newRow("control") << QStringLiteral("a\x01z") << false;
        // The 'z' also ends the hex escape; a letter from a to f in its place would be read as
        // part of the number.
        QTest::newRow("DEL") << QStringLiteral("a\x7fz") << false;
        // The refusal of control characters ends at DEL: U+0080, the first one above it, is
        // accepted.
        QTest::newRow("U+0080") << QString(QChar(0x80)) + QStringLiteral("z") << true;
        QTest::newRow("slash") << "a/b" << false;
        // U+2215 and U+FF3C only look like a slash and a backslash, but are refused like the real
        // slash above.
        QTest::newRow("division slash") << QStringLiteral("a") + QChar(0x2215) + QStringLiteral("b") << false;
        QTest::newRow("full-width reverse solidus") << QStringLiteral("a") + QChar(0xFF3C) + QStringLiteral("b") << false;
        QTest::newRow("empty") << "" << false;
    }
    void identifiers()
    {
        QFETCH(QString, identifier);
        QFETCH(bool, valid);
        // The predicate and the key function have to agree: an identifier the first one rejects
        // must never get a key, and one it accepts must not throw.
        QCOMPARE(AttachmentStoragePolicy::isValidProtocolIdentifier(identifier), valid);
        QCOMPARE(codeOf([&] { AttachmentStoragePolicy::storageKeyForProtocolIdentifier(identifier); }),
                 valid ? QStringLiteral("ok") : QStringLiteral("invalid_identifier"));
    }

    void keys()
    {
        // The key is the SHA-256 of the identifier in lower-case hex, so a file name has a fixed
        // length and alphabet whatever the identifier holds.
        QCOMPARE(keyOf(QStringLiteral("a")), Bytes::sha256Hex(QByteArrayLiteral("a")));
        // The namespace is trimmed, then joined to the value by a zero byte. Without that byte
        // "ab" with "x" and "a" with "bx" would share a key. The length 7 (5 + 1 + 1) is given
        // because QByteArray would otherwise stop at the zero.
        QCOMPARE(AttachmentStoragePolicy::applicationControlledKey(QStringLiteral("  giphy "), QStringLiteral("x")),
                 Bytes::sha256Hex(QByteArray("giphy\0x", 7)));
        // The value is hashed as given.
        QVERIFY(AttachmentStoragePolicy::applicationControlledKey(QStringLiteral("giphy"), QStringLiteral(" x"))
                != AttachmentStoragePolicy::applicationControlledKey(QStringLiteral("giphy"), QStringLiteral("x")));
        QCOMPARE(codeOf([] { AttachmentStoragePolicy::applicationControlledKey(QStringLiteral("   "), QStringLiteral("x")); }),
                 QStringLiteral("invalid_namespace"));
    }

    void extensions_data()
    {
        QTest::addColumn<QString>("mime");
        QTest::addColumn<QString>("extension");
        QTest::newRow("spaced upper case") << " Image/JPEG " << "jpg";
        QTest::newRow("aac") << "audio/aac" << "m4a";
        QTest::newRow("mp4 audio") << "audio/mp4" << "m4a";
        QTest::newRow("quicktime") << "video/quicktime" << "mov";
        // A type without an extension of its own falls back to "bin", as does an absent one, so no
        // part of the given text reaches the file name.
        QTest::newRow("pdf") << "application/pdf" << "bin";
        QTest::newRow("absent") << QString() << "bin";
    }
    void extensions()
    {
        QFETCH(QString, mime);
        QFETCH(QString, extension);
        const std::optional<QString> given = mime.isNull() ? std::nullopt : std::optional<QString>(mime);
        QCOMPARE(AttachmentStoragePolicy::trustedExtensionForMime(given), extension);
    }

    // Every handed-out name is built from the key; malformed inputs are
    // refused before anything is created.
    void handedOutFiles_data()
    {
        // A call is a method's short name, then a colon and its argument where it takes one;
        // handedOutFiles() splits the text at the first colon.
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("result"); // the file name under the root, or the refusal's code
        const QString key = keyOf(QStringLiteral("att"));
        // 64 lower-case hex digits, the shape of a key from applicationControlledKey(); the same
        // text in upper case is refused below.
        const QString appKey = QString(64, QLatin1Char('a'));
        QTest::newRow("object") << "object" << "objects/" + key + ".bin";
        QTest::newRow("object temporary") << "objectTemp:" + kNonce << "objects/" + key + "." + kNonce + ".writing";
        QTest::newRow("nonce of 15") << "objectTemp:" + kNonce.left(15) << "invalid_temporary_name";
        // Nonces of 16 and 64 digits pass, while 15 and 65 are refused, as are upper-case digits.
        QTest::newRow("nonce of 64") << "objectTemp:" + QString(64, QLatin1Char('f')) << "objects/" + key + "." + QString(64, QLatin1Char('f')) + ".writing";
        QTest::newRow("nonce of 65") << "objectTemp:" + QString(65, QLatin1Char('f')) << "invalid_temporary_name";
        QTest::newRow("upper-case nonce") << "objectTemp:0123456789ABCDEF" << "invalid_temporary_name";
        QTest::newRow("chunk") << "chunk:7" << "partials/" + key + "/chunk-7.part";
        QTest::newRow("chunk over") << "chunk:1000001" << "invalid_chunk_index";
        QTest::newRow("chunk below") << "chunk:-1" << "invalid_chunk_index";
        // A partial's temporary name is built from the final name without its ending, here
        // "chunk-12"; a name that belongs to no part of a transfer is refused.
        QTest::newRow("partial temporary") << "partialTemp:chunk-12" << "partials/" + key + "/chunk-12." + kNonce + ".writing";
        QTest::newRow("partial temporary of another name") << "partialTemp:other" << "invalid_temporary_name";
        QTest::newRow("preview") << "preview:image/png" << "previews/" + key + ".png";
        // Voice files use the same fallback extension as the MIME table above.
        QTest::newRow("voice of unknown type") << "voice:application/pdf" << "voice/" + key + ".bin";
        QTest::newRow("staging") << "staging:" + appKey << "staging/" + appKey + ".gif";
        QTest::newRow("staging with an upper-case key") << "staging:" + appKey.toUpper() << "invalid_application_key";
        QTest::newRow("staging temporary") << "stagingTemp:" + appKey << "staging/" + appKey + ".gif." + kNonce + ".writing";
    }
    void handedOutFiles()
    {
        QFETCH(QString, call);
        QFETCH(QString, result);
        QTemporaryDir dir;
        const AttachmentStorageLayout layout = AttachmentStorageLayout::forApplicationRoot(dir.path());
        const QString id = QStringLiteral("att");
        // section() from 1 on returns everything after the first colon, or nothing when there is
        // none, so "object" gets an empty argument.
        const QString argument = call.section(QLatin1Char(':'), 1);
        const QString name = call.section(QLatin1Char(':'), 0, 0);
        QString path;
        // A name that matches no branch would leave path empty and the code "ok", and the
        // comparison with the expected file name would then fail.
        const QString code = codeOf([&] {
            if (name == QLatin1String("object"))
                path = layout.encryptedObjectFile(id);
            else if (name == QLatin1String("objectTemp"))
                path = layout.encryptedObjectTemporaryFile(id, argument);
            else if (name == QLatin1String("chunk"))
                path = layout.assemblyChunkFile(id, argument.toLongLong());
            else if (name == QLatin1String("partialTemp"))
                path = layout.assemblyTemporaryFile(kNonce, id, argument);
            else if (name == QLatin1String("preview"))
                path = layout.previewFile(argument, id);
            else if (name == QLatin1String("voice"))
                path = layout.voiceFile(argument, id);
            else if (name == QLatin1String("staging"))
                path = layout.stagingFile(argument, QStringLiteral("image/gif"));
            else if (name == QLatin1String("stagingTemp"))
                path = layout.stagingTemporaryFile(argument, QStringLiteral("image/gif"), kNonce);
        });
        if (code != QLatin1String("ok")) {
            QCOMPARE(code, result);
            return;
        }
        // The temporary directory may itself be reached through a link, as on macOS. Handed-out
        // paths lie below the resolved root, so the relative path has to be taken from there too.
        QCOMPARE(QDir(QFileInfo(layout.root()).canonicalFilePath()).relativeFilePath(path), result);
        // A handed-out path is only a name: writing the file is left to the caller.
        QVERIFY(!QFileInfo::exists(path));
    }

    // A link or a file where a store directory belongs is refused at open;
    // one that was removed comes back.
    void directoryChecks_data()
    {
        QTest::addColumn<QString>("replaced");
        QTest::addColumn<QString>("by");
        QTest::addColumn<QString>("code");
        QTest::newRow("objects by a link") << "attachments/objects" << "link" << "unsafe_storage_directory";
        QTest::newRow("previews by a file") << "attachments/previews" << "file" << "unsafe_storage_directory";
        QTest::newRow("root by a link") << "attachments" << "link" << "unsafe_storage_directory";
        QTest::newRow("staging removed") << "attachments/staging" << "nothing" << "ok";
    }
    void directoryChecks()
    {
        QFETCH(QString, replaced);
        QFETCH(QString, by);
        QFETCH(QString, code);
        QTemporaryDir dir;
        QTemporaryDir elsewhere;
        // The first opening creates the tree, so that one directory in it can then be replaced.
        AttachmentStorageLayout::forApplicationRoot(dir.path());
        const QString path = dir.filePath(replaced);
        QVERIFY(QDir(path).removeRecursively());
        // "nothing" takes neither branch and leaves the directory deleted.
        if (by == QLatin1String("link"))
            makeLink(elsewhere.path(), path);
        else if (by == QLatin1String("file"))
            writeFile(path);
        QCOMPARE(codeOf([&] { AttachmentStorageLayout::forApplicationRoot(dir.path()); }), code);
        if (code == QLatin1String("ok"))
            QVERIFY(QFileInfo(path).isDir());
        // No row may write through the link. With the root replaced, creating the subdirectories
        // before checking it would put them in this other directory.
        QVERIFY(QDir(elsewhere.path()).isEmpty());
    }

    // Handed-out and resolved files are refused when a link or a directory
    // stands in their place, or when the transfer directory leads outside.
    void linkRefusals()
    {
        QTemporaryDir dir;
        QTemporaryDir elsewhere;
        const AttachmentStorageLayout layout = AttachmentStorageLayout::forApplicationRoot(dir.path());
        const QString id = QStringLiteral("att");
        const QString key = keyOf(id);
        const QString outside = elsewhere.filePath(QStringLiteral("secret"));
        writeFile(outside, QByteArrayLiteral("secret"));

        // The link takes exactly the name that encryptedObjectFile() would return, so the writing
        // side and the reading side both meet it.
        makeLink(outside, QDir(layout.objectsDirectory()).filePath(key + QStringLiteral(".bin")));
        QCOMPARE(codeOf([&] { layout.encryptedObjectFile(id); }), QStringLiteral("unsafe_existing_target"));
        QCOMPARE(codeOf([&] { layout.resolveReadableEncryptedFile(id, std::nullopt); }), QStringLiteral("unsafe_existing_target"));

        // A directory in a file's place gets the same code as a link.
        QVERIFY(QDir(layout.previewsDirectory()).mkdir(key + QStringLiteral(".png")));
        QCOMPARE(codeOf([&] { layout.previewFile(QStringLiteral("image/png"), id); }), QStringLiteral("unsafe_existing_target"));

        // Here the link replaces the whole transfer directory, so the refusal names the directory
        // instead of the file. Deletion refuses it too and does not empty what the link leads to.
        makeLink(elsewhere.path(), QDir(layout.partialsDirectory()).filePath(key));
        QCOMPARE(codeOf([&] { layout.assemblyStateFile(id); }), QStringLiteral("unsafe_storage_directory"));
        QCOMPARE(codeOf([&] { layout.deleteOwnedPartialDirectory(QDir(layout.partialsDirectory()).filePath(key)); }),
                 QStringLiteral("unsafe_storage_directory"));

        // A recorded legacy file that is a link is never read.
        const QString legacyName = id + QStringLiteral(".bin");
        // The link in "objects" has to go first: it would be refused with the same code, and the
        // check below could not tell which of the two links was met. Removing it leaves its target
        // alone.
        QFile::remove(QDir(layout.objectsDirectory()).filePath(key + QStringLiteral(".bin")));
        makeLink(outside, QDir(layout.root()).filePath(legacyName));
        QCOMPARE(codeOf([&] { layout.resolveReadableEncryptedFile(id, QDir(layout.root()).filePath(legacyName)); }),
                 QStringLiteral("unsafe_existing_target"));
        // The file outside has to survive all the refusals and the removal of the link.
        QVERIFY(QFileInfo::exists(outside));
    }

    // The current object first; older records directly in the root or in
    // "objects" under the raw identifier or the key; nothing elsewhere.
    void legacyObjects_data()
    {
        QTest::addColumn<QString>("where");    // directory under the application root
        QTest::addColumn<QString>("name");     // "id", "key" or a literal name
        QTest::addColumn<bool>("found");
        QTest::newRow("raw name in the root") << "attachments" << "id" << true;
        QTest::newRow("key name in the root") << "attachments" << "key" << true;
        QTest::newRow("raw name in objects") << "attachments/objects" << "id" << true;
        QTest::newRow("raw name elsewhere") << "other" << "id" << false;
        QTest::newRow("raw name in previews") << "attachments/previews" << "id" << false;
        // The right directory is not enough: the name has to belong to the identifier that is
        // asked for.
        QTest::newRow("another name in the root") << "attachments" << "other.bin" << false;
    }
    void legacyObjects()
    {
        QFETCH(QString, where);
        QFETCH(QString, name);
        QFETCH(bool, found);
        QTemporaryDir dir;
        const AttachmentStorageLayout layout = AttachmentStorageLayout::forApplicationRoot(dir.path());
        // An identifier that differs from its key, so the raw name and the key name are two
        // separate files.
        const QString id = QStringLiteral("photo-1");
        const QString fileName = name == QLatin1String("id")    ? id + QStringLiteral(".bin")
                                 : name == QLatin1String("key") ? keyOf(id) + QStringLiteral(".bin")
                                                                : name;
        // Needed for "other", which the layout does not create; the remaining directories exist
        // already.
        QVERIFY(QDir(dir.path()).mkpath(where));
        const QString recorded = QDir(dir.filePath(where)).filePath(fileName);
        writeFile(recorded);
        // The leading spaces show that a recorded path is trimmed before use. A record that does
        // not qualify gives nullopt and not an exception, unlike a link at an accepted place.
        const std::optional<QString> resolved = layout.resolveReadableEncryptedFile(id, QStringLiteral("  ") + recorded);
        QCOMPARE(resolved.has_value(), found);
        if (found)
            QCOMPARE(*resolved, QFileInfo(recorded).canonicalFilePath());

        // Once the current object exists it wins over the record.
        writeFile(layout.encryptedObjectFile(id));
        QCOMPARE(layout.resolveReadableEncryptedFile(id, recorded), std::optional<QString>(layout.encryptedObjectFile(id)));
    }

    void voiceFiles()
    {
        QTemporaryDir dir;
        QTemporaryDir support;
        const AttachmentStorageLayout layout = AttachmentStorageLayout::forApplicationRoot(dir.path());
        const QString id = QStringLiteral("voice_1");
        const QString key = keyOf(id);
        // An unfinished file, named as a temporary one. It exists and the record names it exactly,
        // but it must not be offered for playback.
        const QString writing = QDir(layout.voiceDirectory()).filePath(key + QStringLiteral(".opus.") + kNonce + QStringLiteral(".writing"));
        writeFile(writing);
        QCOMPARE(layout.resolveReadableVoiceFile(support.path(), QStringLiteral("audio/opus"), id, writing), std::nullopt);

        // A legacy "voice_notes" file under the raw identifier.
        QVERIFY(QDir(support.path()).mkdir(QStringLiteral("voice_notes")));
        // Older recordings lie outside the layout's root, which is why the voice calls take the
        // support directory as an argument.
        const QString legacy = support.filePath(QStringLiteral("voice_notes/voice_1.ogg"));
        writeFile(legacy);
        QCOMPARE(layout.resolveReadableVoiceFile(support.path(), QStringLiteral("audio/ogg"), id, legacy),
                 std::optional<QString>(QFileInfo(legacy).canonicalFilePath()));
        // The same file with another MIME type is not found: the name has to carry the extension
        // that belongs to the type.
        QCOMPARE(layout.resolveReadableVoiceFile(support.path(), QStringLiteral("audio/opus"), id, legacy), std::nullopt);
        // Deletion takes the same arguments as the lookup, so it reaches the legacy file that the
        // lookup accepted.
        layout.deleteOwnedVoiceFile(support.path(), QStringLiteral("audio/ogg"), id, legacy);
        QVERIFY(!QFileInfo::exists(legacy));

        // Written in the opposite order to the expected list, which shows that the result does not
        // follow the order of writing. The call takes no MIME type, so it finds the files of both
        // types.
        writeFile(layout.voiceFile(QStringLiteral("audio/wav"), id));
        writeFile(layout.voiceFile(QStringLiteral("audio/ogg"), id));
        QCOMPARE(layout.existingVoiceFiles(id),
                 (QStringList{layout.voiceFile(QStringLiteral("audio/ogg"), id), layout.voiceFile(QStringLiteral("audio/wav"), id)}));
    }

    // Deleting an attachment deletes its object and its previews (also
    // temporary ones), skips links and leaves other attachments alone.
    void deleteObjectWithPreviews()
    {
        QTemporaryDir dir;
        QTemporaryDir elsewhere;
        const AttachmentStorageLayout layout = AttachmentStorageLayout::forApplicationRoot(dir.path());
        const QString id = QStringLiteral("att");
        const QString key = keyOf(id);
        const QDir previews(layout.previewsDirectory());
        writeFile(layout.encryptedObjectFile(id));
        writeFile(layout.previewFile(QStringLiteral("image/png"), id));
        writeFile(layout.previewTemporaryFile(QStringLiteral("video/mp4"), kNonce, id));
        // Same type, another identifier: this file has to remain, or deleting one attachment would
        // take the previews of others with it.
        writeFile(layout.previewFile(QStringLiteral("image/png"), QStringLiteral("other")));
        const QString target = elsewhere.filePath(QStringLiteral("target"));
        writeFile(target);
        // The link has a name that the deletion looks for, so only the check for links keeps it in
        // place.
        makeLink(target, previews.filePath(key + QStringLiteral(".gif")));

        layout.deleteOwnedEncryptedFile(id, std::nullopt);
        QVERIFY(!QFileInfo::exists(layout.encryptedObjectFile(id)));
        // The names begin with hashes, so their order is not obvious; sorting gives the same order
        // as the listing.
        QStringList expected{key + QStringLiteral(".gif"), keyOf(QStringLiteral("other")) + QStringLiteral(".png")};
        expected.sort();
        // QDir::System lists broken links too, so the link would still show up if its target had
        // been deleted; the target gets its own check below.
        QCOMPARE(previews.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot, QDir::Name), expected);
        QVERIFY(QFileInfo::exists(target));
    }

    // The store lives in the storage root's "documents", which the data
    // lifecycle's roots name too: never the user's own documents.
    void productionDirectory()
    {
        QTemporaryDir dir;
        OskelPlatformStorage storage;
        // Comes before both openings, so that they work below the temporary directory.
        storage.overrideStandardPathsForTests(dir.filePath(QStringLiteral("root")), QString());
        // production() delivers its result asynchronously; waitFor() holds the test until the
        // roots are there.
        const OskelDataRoots roots = Async::waitFor(OskelDataRoots::production(storage));
        const QString documents = QDir(storage.rootDirectory()).filePath(QStringLiteral("documents"));
        QCOMPARE(roots.documentsDirectory(), documents);
        const AttachmentStorageLayout layout = AttachmentStorageLayout::openProduction(storage);
        // Two separate pieces of code work out this directory. If they drifted apart, the data
        // roots would name a directory in which no attachments are stored.
        QCOMPARE(layout.root(), roots.attachments());
        QVERIFY(QFileInfo(layout.objectsDirectory()).isDir());
    }

    void ownedDeletions()
    {
        QTemporaryDir dir;
        const AttachmentStorageLayout layout = AttachmentStorageLayout::forApplicationRoot(dir.path());
        const QString id = QStringLiteral("att");
        const QString appKey = AttachmentStoragePolicy::applicationControlledKey(QStringLiteral("gif"), QStringLiteral("1"));

        const QString staged = layout.stagingFile(appKey, QStringLiteral("image/gif"));
        const QString stagedWriting = layout.stagingTemporaryFile(appKey, QStringLiteral("image/gif"), kNonce);
        writeFile(staged);
        writeFile(stagedWriting);
        // Only a finished staging name is accepted for deletion; the temporary name next to it is
        // refused. A blank path counts as nothing to delete and passes quietly.
        QCOMPARE(codeOf([&] { layout.deleteOwnedStagingFile(stagedWriting); }), QStringLiteral("staging_file_not_owned"));
        QCOMPARE(codeOf([&] { layout.deleteOwnedStagingFile(QStringLiteral("  ")); }), QStringLiteral("ok"));
        layout.deleteOwnedStagingFile(staged);
        // Deleting the finished file must leave the temporary one, which shares its key, in place.
        QVERIFY(!QFileInfo::exists(staged) && QFileInfo::exists(stagedWriting));

        const QString preview = layout.previewFile(QStringLiteral("image/png"), id);
        writeFile(preview);
        // The preview was made for "att", so asking with another identifier is refused, and the
        // file is still there for the deletion below.
        QCOMPARE(codeOf([&] { layout.deleteOwnedPreview(preview, QStringLiteral("other")); }), QStringLiteral("preview_not_owned"));
        // A path that is not in the previews directory is passed over without an error, unlike a
        // preview of another attachment.
        QCOMPARE(codeOf([&] { layout.deleteOwnedPreview(layout.encryptedObjectFile(id), id); }), QStringLiteral("ok"));
        layout.deleteOwnedPreview(preview, id);
        QVERIFY(!QFileInfo::exists(preview));

        // A transfer directory holding a subdirectory stays.
        writeFile(layout.assemblyStateFile(id));
        const QString transfer = layout.assemblyDirectory(id);
        QVERIFY(QDir(transfer).mkdir(QStringLiteral("sub")));
        // Transfer directories hold files only. A subdirectory is not deleted recursively but
        // makes the call refuse, and the directory stays.
        QCOMPARE(codeOf([&] { layout.deleteOwnedPartialDirectory(transfer); }), QStringLiteral("unsafe_existing_target"));
        QVERIFY(QFileInfo(transfer).isDir());
        QVERIFY(QDir(transfer).rmdir(QStringLiteral("sub")));
        // The state file and one chunk are both meant to go, together with the directory itself.
        writeFile(layout.assemblyChunkFile(id, 0));
        layout.deleteOwnedPartialDirectory(transfer);
        QVERIFY(!QFileInfo::exists(transfer));
        // With false the path is only worked out. The check after it matters, because the plain
        // call would have brought the deleted directory back.
        QCOMPARE(layout.assemblyDirectory(id, false), transfer);
        QVERIFY(!QFileInfo::exists(transfer));
    }
};

// Runs with a QCoreApplication and so needs no display. The moc output below has to follow the
// class it belongs to.
QTEST_GUILESS_MAIN(AttachmentStorageLayoutTest)
#include "tst_attachment_storage_layout.moc"
