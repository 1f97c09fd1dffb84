/*
 * Runs the voice note storage of a real application context over files on disk: sealing and
 * reading notes, taking in recordings and relayed notes, and migrating plain files, older
 * envelopes and legacy copies. A note has two pieces of state, its file and a marker in secure
 * storage saying that it was sealed once; the marker outlasts the file and is what makes a later
 * plain file refusable. The tests plant files through the fixture, call the storage, and compare
 * the bytes, the directory listing, the marker and the count of deferred migrations. The last
 * tests cover the autoplay preference and whole application starts over damaged data. init() sets
 * up secure storage, context, preferences and voice directories in that order.
 */
#include "core/attachments/attachment_storage_policy.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/security/local_data_protection.h"
#include "core/security/secure_storage_service.h"
#include "core/recovery/oskel_platform_storage.h"
#include "core/store/set_aside.h"
#include "main/app_context.h"
#include "main/oskel_bootstrap_app.h"
#include "state/chat_store.h"
#include "state/incoming_voice_note_ingest.h"
#include "state/message_store.h"
#include "state/voice_notes_store.h"
#include "support/fake_clock.h"
#include "support/memory_preferences_store.h"
#include "support/secure_store_fixture.h"
#include "support/test_context.h"
#include "support/test_support.h"
#include "support/voice_note_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QWidget>
#include <QtTest>

using TestSupport::await;

namespace {

const QString kOgg = QStringLiteral("audio/ogg");

QString keyOf(const QString &id)
{
    return AttachmentStoragePolicy::storageKeyForProtocolIdentifier(id);
}

// "ok", or the failure's message.
template<typename F>
QString failureOf(F &&f)
{
    // Only OskelError is turned into its message; another exception passes through and fails the
    // test. The callers compare the whole message, so a changed wording shows up here.
    try {
        f();
        return QStringLiteral("ok");
    } catch (const OskelError &error) {
        return error.message();
    }
}

QStringList entries(const QString &directory)
{
    // Hidden and system entries are listed too, so a temporary file or a broken link left behind
    // by the storage makes a comparison fail. Sorting by name gives the list a fixed order.
    return QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

ChatMessagePtr voiceMessage(const QString &id, const QString &path, const std::optional<QString> &mime)
{
    Json json{{"id", id.toStdString()},       {"chatId", "c"},     {"senderId", "me"},
              {"type", "voice"},              {"body", "Voice message"},
              {"voicePath", path.toStdString()}, {"createdAt", "2026-01-01T00:00:00.000Z"}};
    // Without a type the field is left out of the JSON altogether instead of being stored empty.
    if (mime)
        json["voiceMime"] = mime->toStdString();
    return std::make_shared<const ChatMessage>(ChatMessage::fromJson(json));
}

} // namespace

// Voice notes kept sealed, read back with the plaintext-swap check, received
// from the relay and brought over from older places and forms.
class TstVoiceNoteStorage : public QObject
{
    Q_OBJECT

    std::optional<SecureStoreFixture> m_secure;
    std::optional<VoiceNoteFixture> m_voices;

    AppContext &context() { return TestSupport::context(); }
    VoiceNoteStorage &storage() { return context().voiceNoteStorage(); }
    LocalDataProtection &protection() { return context().localDataProtection(); }
    AttachmentStorageLayout layout() { return storage().openLayout(); }
    bool marked(const QString &id)
    {
        // The marker is looked up by the note's storage key and not by a file path, so it can be
        // asked for before a file exists and after it is gone.
        return await(context().secureStorageService().containsKey(VoiceNoteStorage::sealedMarkerKey(keyOf(id))));
    }
    QByteArray openCurrent(const QString &id, const QByteArray &envelope)
    {
        // The context is the prefix followed by the storage key, while the older form used the
        // bare identifier. An envelope opens only under the context it was sealed with, so success
        // here proves that the file is in the current form and belongs to this note.
        return await(protection().open(QStringLiteral("voice"), QStringLiteral("voice/storage/v2/") + keyOf(id), envelope));
    }
    void useRoaming()
    {
        // Replaces the fixture made by init() with one that also has a roaming root. Tests call
        // this first, because paths taken from the earlier fixture do not belong to the new one.
        m_voices.reset();
        m_voices.emplace(true);
    }

    // A whole start as the application makes it, over what is stored now.
    OskelBootstrapApp::Phase start(FakeClock &clock)
    {
        std::unique_ptr<OskelBootstrapApp> view;
        // The context is replaced, while the files, preferences and secrets stored outside it
        // remain. This makes a second call a restart over existing data. References taken from the
        // context before this call must not be used after it.
        AppContext &fresh = TestSupport::resetContext();
        await(fresh.platformStorage().initialize());
        view = std::make_unique<OskelBootstrapApp>(fresh, OskelBootstrapApp::StepsFactory(), [] { return new QWidget; });
        // This limit runs on real time. A start that hangs leaves the loop after 60 seconds and
        // returns Running, which the callers' comparison with Succeeded reports.
        QDeadlineTimer deadline(60000);
        while (view->phase() == OskelBootstrapApp::Phase::Running && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            // Each round handles events for up to 5 ms and moves the fake clock on by 100 ms, so
            // ten rounds are a second of the application's time and its delays need not be waited
            // out.
            clock.advance(100);
        }
        // The view is destroyed on return, but the context stays in place, so callers go on to
        // examine it through context().
        return view->phase();
    }

private slots:
    void initTestCase()
    {
        // No start here runs the real helper.
        OskelBootstrapApp::engineStart() = []() -> QCoro::Task<void> { co_return; };
    }
    void init()
    {
        m_secure.emplace();
        TestSupport::resetContext();
        MemoryPreferencesStore::install();
        m_voices.emplace();
    }
    void cleanup()
    {
        // The order is that of init() reversed: the voice directories and the context go before
        // the preferences and the secure store they work with.
        m_voices.reset();
        TestSupport::resetContext();
        TestSupport::uninstallPreferences();
        m_secure.reset();
    }

    // A note is written once, sealed; the same bytes again answer the same
    // file, other bytes under the identifier are refused and change nothing.
    void storesSealedAndReadsBack()
    {
        const QString id = QStringLiteral("3f2b8c9e-1111-4a4a-8b8b-0123456789ab");
        const QByteArray voice = VoiceNoteFixture::ogg(4000);
        const std::optional<QString> path = await(storage().storeBytes(voice, id, kOgg));
        QCOMPARE(path, std::optional<QString>(layout().voiceFile(kOgg, id)));
        // A single entry also shows that the write left no temporary file beside the note.
        QCOMPARE(entries(layout().voiceDirectory()), QStringList{keyOf(id) + ".ogg"});
        const QByteArray onDisk = VoiceNoteFixture::read(*path);
        QVERIFY(LocalDataProtection::isEnvelope(onDisk));
        // The first four bytes are the Ogg signature; the 64 after it are voice content, which
        // must not appear in the file in the clear.
        QVERIFY(!onDisk.contains(voice.mid(4, 64)));
        // Sealing adds a fixed number of bytes, so the 4000 bytes of this note become 4000 +
        // kEnvelopeOverhead on disk.
        QCOMPARE(onDisk.size(), voice.size() + VoiceNoteStorage::kEnvelopeOverhead);
        QCOMPARE(openCurrent(id, onDisk), voice);
        QVERIFY(marked(id));
        QCOMPARE(await(storage().readBytes(*path, id, kOgg)), voice);

        QCOMPARE(await(storage().storeBytes(voice, id, kOgg)), path);
        // The other note has the same length and a different filler, so it can be told apart only
        // by comparing contents, for which the stored envelope has to be opened.
        QCOMPARE(await(storage().storeBytes(VoiceNoteFixture::ogg(4000, 'w'), id, kOgg)), std::nullopt);
        // Neither the repeated nor the refused call has written: the envelope is byte for byte the
        // first one.
        QCOMPARE(VoiceNoteFixture::read(*path), onDisk);
        QCOMPARE(entries(layout().voiceDirectory()), QStringList{keyOf(id) + ".ogg"});
    }

    // The detected type names the file; refused bytes leave nothing behind.
    void storeRefusals_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("mime");
        QTest::addColumn<QString>("stored"); // extension, or "-" for refused
        QTest::newRow("ogg") << VoiceNoteFixture::ogg() << "n1" << "audio/ogg" << "ogg";
        // The bytes carry the OpusHead mark inside an Ogg container. The declared audio/ogg is
        // accepted for them, but the file gets the extension of what was detected.
        QTest::newRow("opus in ogg declared as ogg") << QByteArray("OggS....OpusHead" + QByteArray(40, 'o')) << "n1" << "audio/ogg" << "opus";
        QTest::newRow("m4a declared as aac") << VoiceNoteFixture::m4a() << "n1" << "audio/aac" << "m4a";
        // The limit is 563,200 bytes, 550 KiB, and is itself still allowed; the row with 563,201
        // bytes is the first size refused.
        QTest::newRow("largest") << VoiceNoteFixture::ogg(563200) << "n1" << "audio/ogg" << "ogg";
        QTest::newRow("empty") << QByteArray() << "n1" << "audio/ogg" << "-";
        QTest::newRow("one byte too many") << VoiceNoteFixture::ogg(563201) << "n1" << "audio/ogg" << "-";
        // The identifier contains path separators and "..", so it is refused as an identifier and
        // no path is made from it.
        QTest::newRow("invalid identifier") << VoiceNoteFixture::ogg() << "a/../b" << "audio/ogg" << "-";
        QTest::newRow("not audio") << VoiceNoteFixture::ogg() << "n1" << "video/ogg" << "-";
        QTest::newRow("no type") << VoiceNoteFixture::ogg() << "n1" << "" << "-";
        QTest::newRow("other signature") << VoiceNoteFixture::m4a() << "n1" << "audio/ogg" << "-";
    }
    void storeRefusals()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, id);
        QFETCH(QString, mime);
        QFETCH(QString, stored);
        // An empty type in the table stands for no type at all and is passed as nullopt.
        const std::optional<QString> path = await(storage().storeBytes(bytes, id, mime.isEmpty() ? std::nullopt : std::optional(mime)));
        if (stored == QLatin1String("-")) {
            QVERIFY(!path);
            // A refusal must leave no partial or temporary file either, hence the look at the
            // whole directory.
            QCOMPARE(entries(layout().voiceDirectory()), QStringList());
            return;
        }
        QVERIFY(path);
        QCOMPARE(QFileInfo(*path).fileName(), keyOf(id) + "." + stored);
        // Reading uses the declared type again, not the detected one, so audio/aac must also find
        // its way back to a file stored as m4a.
        QCOMPARE(await(storage().readBytes(*path, id, mime)), bytes);
    }

    // A plain file is returned on its first read and sealed in place; once
    // sealed, plain bytes in its place are refused.
    void plainFileIsSealedOnFirstReadAndNeverAcceptedAgain()
    {
        const QString id = QStringLiteral("legacy-1");
        const QByteArray voice = VoiceNoteFixture::ogg(300);
        const QString path = layout().voiceFile(kOgg, id);
        // Written past the storage, so the file is plain and no marker is set, as with a note from
        // before sealing.
        VoiceNoteFixture::write(path, voice);
        QVERIFY(!marked(id));
        QCOMPARE(await(storage().readBytes(path, id, kOgg)), voice);
        QVERIFY(LocalDataProtection::isEnvelope(VoiceNoteFixture::read(path)));
        QCOMPARE(openCurrent(id, VoiceNoteFixture::read(path)), voice);
        QVERIFY(marked(id));
        QCOMPARE(entries(layout().voiceDirectory()), QStringList{keyOf(id) + ".ogg"});

        // The content is the very same voice, but the marker is set by now. The refusal therefore
        // rests on the form of the file and not on its bytes.
        VoiceNoteFixture::write(path, voice);
        QCOMPARE(failureOf([&] { await(storage().readBytes(path, id, kOgg)); }),
                 QStringLiteral("Protected voice note was replaced with plaintext."));
        // The refused file is neither sealed nor removed; sealing it would turn the swapped
        // content into an accepted note.
        QCOMPARE(VoiceNoteFixture::read(path), voice);
        // Storing the same bytes again meets the swapped file too.
        QCOMPARE(failureOf([&] { await(storage().storeBytes(voice, id, kOgg)); }),
                 QStringLiteral("Protected voice note was replaced with plaintext."));
    }

    // An envelope sealed with the identifier as context is read, and stays
    // as it is (the migration re-seals it).
    void olderEnvelopeIsReadAndKept()
    {
        const QString id = QStringLiteral("older-1");
        const QByteArray voice = VoiceNoteFixture::m4a(500);
        // The older form uses the bare identifier as the context, where the current one uses the
        // prefix and the storage key.
        const QByteArray older = await(protection().seal(QStringLiteral("voice"), id, voice));
        const QString path = layout().voiceFile(QStringLiteral("audio/mp4"), id);
        VoiceNoteFixture::write(path, older);
        QCOMPARE(await(storage().readBytes(path, id, QStringLiteral("audio/mp4"))), voice);
        // Reading opens the older envelope but does not rewrite it, unlike a plain file, which is
        // sealed by its first read.
        QCOMPARE(VoiceNoteFixture::read(path), older);
        // Sealed under another note's context it does not open.
        const QByteArray foreign = await(protection().seal(QStringLiteral("voice"), QStringLiteral("other"), voice));
        VoiceNoteFixture::write(path, foreign);
        QCOMPARE(failureOf([&] { await(storage().readBytes(path, id, QStringLiteral("audio/mp4"))); }),
                 QStringLiteral("The message authentication code is wrong."));
    }

    // Links and other entities are never read through.
    void unsafePathsAreRefused()
    {
        const QString id = QStringLiteral("linked");
        const QString elsewhere = m_voices->path(QStringLiteral("elsewhere.ogg"));
        // The target holds a valid voice note, so the read can fail only because of the link. Its
        // unchanged bytes afterwards show that it was not sealed through the link.
        VoiceNoteFixture::write(elsewhere, VoiceNoteFixture::ogg());
        const QString path = layout().voiceFile(kOgg, id);
        QVERIFY(QFile::link(elsewhere, path));
        QCOMPARE(failureOf([&] { await(storage().readBytes(path, id, kOgg)); }), QStringLiteral("Unsafe voice storage path."));
        QCOMPARE(VoiceNoteFixture::read(elsewhere), VoiceNoteFixture::ogg());
        const QString directory = layout().voiceFile(kOgg, QStringLiteral("dir"));
        // A directory under the note's file name stands for the other entities that are not
        // regular files.
        QVERIFY(QDir().mkpath(directory));
        QCOMPARE(failureOf([&] { await(storage().readBytes(directory, QStringLiteral("dir"), kOgg)); }),
                 QStringLiteral("Unsafe voice storage path."));
    }

    // A recording lives in the recording cache until it is stored; another
    // path is refused and touches nothing.
    void recordingsMoveIntoTheStore()
    {
        const QString id = QStringLiteral("rec-1");
        const QString recording = await(storage().pathForId(id, kOgg));
        QCOMPARE(recording, QDir(m_voices->temporary()).filePath(QStringLiteral("oskel_recording_cache/attachments/staging/") + keyOf(id) + ".ogg"));
        const QByteArray voice = VoiceNoteFixture::ogg(800);
        // The test takes the recorder's part here: pathForId() names the place in the recording
        // cache, and the plain recording is written there.
        VoiceNoteFixture::write(recording, voice);
        // A pending draft plays from the recording.
        QCOMPARE(await(storage().resolveReadableFile(id, kOgg, recording)), std::optional<QString>(recording));

        // This copy has the right name and content but lies outside the recording cache, so its
        // location alone has to make finishRecording() refuse it.
        const QString stray = m_voices->path(keyOf(id) + ".ogg");
        VoiceNoteFixture::write(stray, voice);
        QCOMPARE(await(storage().finishRecording(id, kOgg, stray)), std::nullopt);
        // Here the location is right and the identifier is not: the file is named by the key of
        // rec-1, so it cannot be stored as rec-2.
        QCOMPARE(await(storage().finishRecording(QStringLiteral("rec-2"), kOgg, recording)), std::nullopt);
        QVERIFY(QFileInfo::exists(recording) && QFileInfo::exists(stray));
        QCOMPARE(entries(layout().voiceDirectory()), QStringList());

        const std::optional<QString> stored = await(storage().finishRecording(id, kOgg, recording));
        QCOMPARE(stored, std::optional<QString>(layout().voiceFile(kOgg, id)));
        QVERIFY(!QFileInfo::exists(recording));
        // The caller still passes the path of the recording, which is gone, and gets the stored
        // note. A message holding the earlier path therefore stays playable.
        QCOMPARE(await(storage().resolveReadableFile(id, kOgg, recording)), stored);
        QCOMPARE(await(storage().readBytes(*stored, id, kOgg)), voice);

        // A recording that the store refuses stays for the cache expiry.
        const QString refused = await(storage().pathForId(QStringLiteral("rec-3"), kOgg));
        // MP4 content under a name and type that say Ogg makes the store refuse the recording.
        VoiceNoteFixture::write(refused, VoiceNoteFixture::m4a());
        QCOMPARE(await(storage().finishRecording(QStringLiteral("rec-3"), kOgg, refused)), std::nullopt);
        QVERIFY(QFileInfo::exists(refused));

        // Deleting: the recording when it is one, else the stored note.
        await(storage().deleteOwnedFile(QStringLiteral("rec-3"), kOgg, refused));
        QVERIFY(!QFileInfo::exists(refused));
        // The recording at this path was removed when it was stored, so the deletion falls to the
        // stored note of the same identifier.
        await(storage().deleteOwnedFile(id, kOgg, recording));
        QVERIFY(!QFileInfo::exists(*stored));
        // The marker stays after the deletion, so a plain file that later appears under this
        // identifier is still not taken for the note.
        QVERIFY(marked(id));
        QVERIFY(QFileInfo::exists(stray));
    }

    // Legacy files are found by their recorded path, in the support
    // directory and then in the legacy roaming root.
    void resolvesLegacyFiles()
    {
        useRoaming();
        // Legacy files are named by the plain identifier, not by the storage key that names files
        // in the store.
        const QString inSupport = m_voices->legacyFile(m_voices->support(), QStringLiteral("old-1.ogg"));
        const QString inRoaming = m_voices->legacyFile(m_voices->roaming(), QStringLiteral("old-2.ogg"));
        VoiceNoteFixture::write(inSupport, VoiceNoteFixture::ogg());
        VoiceNoteFixture::write(inRoaming, VoiceNoteFixture::ogg());
        QCOMPARE(await(storage().resolveReadableFile(QStringLiteral("old-1"), kOgg, inSupport)), std::optional<QString>(inSupport));
        QCOMPARE(await(storage().resolveReadableFile(QStringLiteral("old-2"), kOgg, inRoaming)), std::optional<QString>(inRoaming));
        // Only where it was asked for, and only under its own name.
        QCOMPARE(await(storage().resolveReadableFile(QStringLiteral("old-2"), kOgg, inRoaming, m_voices->support())), std::nullopt);
        // The file exists but is called old-1, so it is not handed out for old-3. The next check
        // passes an identifier with a separator, which gives no file either.
        QCOMPARE(await(storage().resolveReadableFile(QStringLiteral("old-3"), kOgg, inSupport)), std::nullopt);
        QCOMPARE(await(storage().resolveReadableFile(QStringLiteral("a/b"), kOgg, inSupport)), std::nullopt);
    }

    void ingest_data()
    {
        QTest::addColumn<QString>("mime");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("envelopeId");
        QTest::addColumn<QString>("detected"); // "-": refused
        const QString ogg = QString::fromLatin1(VoiceNoteFixture::ogg(100).toBase64());
        QTest::newRow("ogg") << "audio/ogg" << ogg << "env-1" << "audio/ogg";
        // White space around the text is removed before it is decoded, and the comparison in
        // ingest() trims it in the same way.
        QTest::newRow("padded with spaces") << "audio/ogg" << "  " + ogg + "\n" << "env-1" << "audio/ogg";
        QTest::newRow("m4a as aac") << "audio/aac" << QString::fromLatin1(VoiceNoteFixture::m4a(100).toBase64()) << "env-1" << "audio/mp4";
        // 563,200 bytes become 187,734 groups of four, that is 750,936 characters, the longest
        // text accepted. The next row adds one character and is refused.
        QTest::newRow("largest") << "audio/ogg" << QString::fromLatin1(VoiceNoteFixture::ogg(563200).toBase64()) << "env-1" << "audio/ogg";
        QTest::newRow("one character too many") << "audio/ogg" << QString::fromLatin1(VoiceNoteFixture::ogg(563200).toBase64()) + "A" << "env-1" << "-";
        // 563,201 bytes encode to 750,936 characters as well, since the last group is only padded
        // differently. The length of the text lets this one through, and only the count of decoded
        // bytes can refuse it.
        QTest::newRow("too many bytes") << "audio/ogg" << QString::fromLatin1(VoiceNoteFixture::ogg(563201).toBase64()) << "env-1" << "-";
        QTest::newRow("empty") << "audio/ogg" << "   " << "env-1" << "-";
        QTest::newRow("invalid envelope id") << "audio/ogg" << ogg << "../env" << "-";
        // The exclamation marks are outside the Base64 alphabet. A lenient decoder would skip them
        // and decode the rest, so this row needs a strict one.
        QTest::newRow("not base64") << "audio/ogg" << "OggS!!!!" << "env-1" << "-";
        QTest::newRow("no type") << "" << ogg << "env-1" << "-";
        QTest::newRow("content of another type") << "audio/wav" << ogg << "env-1" << "-";
    }
    void ingest()
    {
        QFETCH(QString, mime);
        QFETCH(QString, text);
        QFETCH(QString, envelopeId);
        QFETCH(QString, detected);
        const std::optional<IncomingVoiceNote> note = await(context().incomingVoiceNoteIngest().ingest(mime, text, envelopeId));
        if (detected == QLatin1String("-")) {
            QVERIFY(!note);
            QCOMPARE(entries(layout().voiceDirectory()), QStringList());
            return;
        }
        QVERIFY(note);
        QCOMPARE(note->mimeType, detected);
        // The file is named by the detected type and the envelope's identifier, so a note declared
        // as audio/aac is found under audio/mp4.
        QCOMPARE(note->filePath, layout().voiceFile(detected, envelopeId));
        QCOMPARE(await(storage().readBytes(note->filePath, envelopeId, detected)), QByteArray::fromBase64(text.trimmed().toLatin1()));
        // The same note again is the same file; another under its id is refused.
        QCOMPARE(await(context().incomingVoiceNoteIngest().ingest(mime, text, envelopeId))->filePath, note->filePath);
        // The refusal goes by the identifier and not by the file name: in the audio/aac row the
        // stored file is an m4a, and this Ogg note would have had another extension.
        QVERIFY(!await(context().incomingVoiceNoteIngest().ingest(
            QStringLiteral("audio/ogg"), QString::fromLatin1(VoiceNoteFixture::ogg(100, 'x').toBase64()), envelopeId)));
    }

    // A legacy plain file no message names is sealed where it lies; so is
    // a plain file of the store.
    void orphanedPlainFilesAreSealedInPlace()
    {
        useRoaming();
        const QString legacy = m_voices->legacyFile(m_voices->support(), QStringLiteral("orphan-1.m4a"));
        const QByteArray voice = VoiceNoteFixture::m4a(700);
        VoiceNoteFixture::write(legacy, voice);
        const QString inStore = layout().voiceFile(kOgg, QStringLiteral("orphan-2"));
        VoiceNoteFixture::write(inStore, VoiceNoteFixture::ogg(200));

        // With an empty list no message can supply an identifier or a type, so both have to come
        // from the files: the identifier from the legacy name, the type from the extension.
        await(storage().migrateOrphanedVoiceFiles({}));
        QCOMPARE(storage().deferredMigrations(), 0);
        // The legacy file keeps its folder and its readable name; only its content is replaced,
        // and nothing is left beside it.
        QCOMPARE(entries(QFileInfo(legacy).absolutePath()), QStringList{"orphan-1.m4a"});
        QCOMPARE(openCurrent(QStringLiteral("orphan-1"), VoiceNoteFixture::read(legacy)), voice);
        QVERIFY(marked(QStringLiteral("orphan-1")));
        // A store file that no message names opens only in the current context.
        QCOMPARE(openCurrent(QStringLiteral("orphan-2"), VoiceNoteFixture::read(inStore)), VoiceNoteFixture::ogg(200));
        QCOMPARE(entries(layout().voiceDirectory()), QStringList{keyOf("orphan-2") + ".ogg"});
    }

    // Copies of one note in both legacy folders: agreeing ones end as the
    // same envelope; differing ones stay exactly as they were and are
    // counted.
    void legacyCopiesMustAgree_data()
    {
        QTest::addColumn<bool>("agree");
        QTest::addColumn<bool>("secondSealedOlder");
        QTest::newRow("agreeing plain copies") << true << false;
        QTest::newRow("agreeing plain and older envelope") << true << true;
        QTest::newRow("conflicting copies") << false << false;
        QTest::newRow("conflicting older envelope") << false << true;
    }
    void legacyCopiesMustAgree()
    {
        QFETCH(bool, agree);
        QFETCH(bool, secondSealedOlder);
        useRoaming();
        const QString id = QStringLiteral("copy-1");
        const QString first = m_voices->legacyFile(m_voices->support(), id + ".ogg");
        const QString second = m_voices->legacyFile(m_voices->roaming(), id + ".ogg");
        const QByteArray voice = VoiceNoteFixture::ogg(900);
        const QByteArray other = agree ? voice : VoiceNoteFixture::ogg(900, 'x');
        VoiceNoteFixture::write(first, voice);
        VoiceNoteFixture::write(second, secondSealedOlder ? await(protection().seal(QStringLiteral("voice"), id, other)) : other);
        // The bytes are read back from disk because the second file may be an envelope, which the
        // test does not hold in a variable. A conflict must leave exactly these bytes.
        const QByteArray firstBefore = VoiceNoteFixture::read(first);
        const QByteArray secondBefore = VoiceNoteFixture::read(second);

        await(storage().migrateOrphanedVoiceFiles({}));
        if (agree) {
            QCOMPARE(storage().deferredMigrations(), 0);
            // The two files are equal as envelopes, not merely as voices once opened.
            QCOMPARE(VoiceNoteFixture::read(first), VoiceNoteFixture::read(second));
            QCOMPARE(openCurrent(id, VoiceNoteFixture::read(first)), voice);
            QVERIFY(marked(id));
        } else {
            // One note in conflict counts twice here, once for each of its two files.
            QCOMPARE(storage().deferredMigrations(), 2);
            QCOMPARE(VoiceNoteFixture::read(first), firstBefore);
            QCOMPARE(VoiceNoteFixture::read(second), secondBefore);
            // No marker may be set for a conflict: with it, the plain copies would be refused from
            // then on, and the note could not be brought over once they agree.
            QVERIFY(!marked(id));
        }
        QCOMPARE(entries(QFileInfo(first).absolutePath()), QStringList{id + ".ogg"});
        QCOMPARE(entries(QFileInfo(second).absolutePath()), QStringList{id + ".ogg"});
    }

    // The scan: what names a note and with which type it is checked.
    void orphanScan_data()
    {
        QTest::addColumn<QString>("place");  // "store" or "legacy"
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("messageMime"); // "-": no message names it
        QTest::addColumn<QString>("outcome");     // "sealed", "deferred", "ignored"
        const QString key = keyOf(QStringLiteral("scan-1"));
        // The extension bin says nothing about the type, so the note can be sealed only when a
        // message supplies one. Without a message, or with a message that has no type, it is
        // deferred.
        QTest::newRow("store bin with the message's type") << "store" << key + ".bin" << "audio/ogg" << "sealed";
        QTest::newRow("store bin without a message") << "store" << key + ".bin" << "-" << "deferred";
        QTest::newRow("store bin, message without a type") << "store" << key + ".bin" << "" << "deferred";
        QTest::newRow("store ogg") << "store" << key + ".ogg" << "-" << "sealed";
        // Ignored differs from deferred: such a name is not recognized as a note and is not
        // counted. A deferred file is recognized but could not be checked, and is counted.
        QTest::newRow("store, upper-case key") << "store" << key.toUpper() + ".ogg" << "-" << "ignored";
        QTest::newRow("store, temporary") << "store" << key + ".ogg.0123456789abcdef01234567.writing" << "-" << "ignored";
        QTest::newRow("legacy ogg") << "legacy" << "scan-1.ogg" << "-" << "sealed";
        QTest::newRow("legacy, two dots") << "legacy" << "abc.def.ogg" << "-" << "ignored";
        QTest::newRow("legacy mp3") << "legacy" << "abc.mp3" << "-" << "ignored";
        QTest::newRow("legacy, other characters") << "legacy" << "a b.ogg" << "-" << "ignored";
        // All rows hold the same Ogg content, so under the extension wav the signature contradicts
        // the name.
        QTest::newRow("legacy, content of another type") << "legacy" << "scan-1.wav" << "-" << "deferred";
    }
    void orphanScan()
    {
        QFETCH(QString, place);
        QFETCH(QString, name);
        QFETCH(QString, messageMime);
        QFETCH(QString, outcome);
        // For a legacy row only the folder is taken from the fixture's path; the name is added
        // again below, in the same way as for the store.
        const QString directory = place == QLatin1String("store") ? layout().voiceDirectory()
                                                                  : QFileInfo(m_voices->legacyFile(m_voices->support(), name)).absolutePath();
        const QString path = QDir(directory).filePath(name);
        const QByteArray voice = VoiceNoteFixture::ogg(321);
        VoiceNoteFixture::write(path, voice);
        QList<ChatMessagePtr> messages;
        // The message's path leads nowhere, so it contributes only its identifier and its type,
        // and the file has to be found by the scan.
        if (messageMime != QLatin1String("-"))
            messages.append(voiceMessage(QStringLiteral("scan-1"), QStringLiteral("/gone/x"), messageMime.isEmpty() ? std::nullopt : std::optional(messageMime)));

        await(storage().migrateOrphanedVoiceFiles(messages));
        // Sealed and ignored both expect a count of 0; the content of the file, checked last,
        // tells them apart.
        QCOMPARE(storage().deferredMigrations(), outcome == QLatin1String("deferred") ? 1 : 0);
        QCOMPARE(entries(directory), QStringList{name});
        if (outcome == QLatin1String("sealed"))
            QCOMPARE(openCurrent(QStringLiteral("scan-1"), VoiceNoteFixture::read(path)), voice);
        else
            QCOMPARE(VoiceNoteFixture::read(path), voice);
    }

    // A note already in the current form is checked, never rewritten.
    void currentNotesAreNotRewritten()
    {
        const QString id = QStringLiteral("current-1");
        const std::optional<QString> path = await(storage().storeBytes(VoiceNoteFixture::ogg(), id, kOgg));
        QVERIFY(path);
        const QByteArray before = VoiceNoteFixture::read(*path);
        // Dating the file three days back makes a rewrite visible even if it produced the same
        // bytes, since the modification time would jump to the present.
        const QDateTime old = QDateTime::currentDateTimeUtc().addDays(-3);
        {
            // Qt sets file times only on an open file. ReadWrite keeps the content, where
            // WriteOnly alone would truncate it, and the block closes the file before the
            // migration runs.
            QFile file(*path);
            QVERIFY(file.open(QIODevice::ReadWrite) && file.setFileTime(old, QFileDevice::FileModificationTime));
        }
        const QList<ChatMessagePtr> messages{voiceMessage(id, *path, kOgg)};
        // Both passes run over the same note, so neither the one by messages nor the one by files
        // may rewrite it.
        await(storage().migrateHistory(messages));
        await(storage().migrateOrphanedVoiceFiles(messages));
        QCOMPARE(storage().deferredMigrations(), 0);
        QCOMPARE(VoiceNoteFixture::read(*path), before);
        QCOMPARE(QFileInfo(*path).lastModified(), old);
    }

    // The message store's pass: a note's file and its legacy copies (the
    // roaming root's and the support directory's) into one envelope; a note
    // that cannot be brought over is counted until it can.
    void historyMigration()
    {
        useRoaming();
        const QString id = QStringLiteral("hist-1");
        const QByteArray voice = VoiceNoteFixture::ogg(1000);
        const QString recorded = m_voices->legacyFile(m_voices->support(), id + ".ogg");
        const QString roamingCopy = m_voices->legacyFile(m_voices->roaming(), id + ".ogg");
        VoiceNoteFixture::write(recorded, voice);
        VoiceNoteFixture::write(roamingCopy, voice);
        // The copies of hist-2 disagree between the store and the roaming root, so the conflict
        // check has to cover more than the two legacy folders.
        const QString conflicted = layout().voiceFile(kOgg, QStringLiteral("hist-2"));
        VoiceNoteFixture::write(conflicted, VoiceNoteFixture::ogg(10));
        VoiceNoteFixture::write(m_voices->legacyFile(m_voices->roaming(), "hist-2.ogg"), VoiceNoteFixture::ogg(10, 'x'));
        const QList<ChatMessagePtr> messages{voiceMessage(id, recorded, kOgg), voiceMessage(QStringLiteral("hist-2"), conflicted, kOgg),
                                             // Messages whose file is missing are skipped.
                                             voiceMessage(QStringLiteral("hist-3"), m_voices->path("none.ogg"), kOgg)};

        await(storage().migrateHistory(messages));
        // Only hist-2 is counted, and once, as this pass goes by message. hist-3 has no file to
        // bring over and does not add to the count.
        QCOMPARE(storage().deferredMigrations(), 1);
        QCOMPARE(openCurrent(id, VoiceNoteFixture::read(recorded)), voice);
        QCOMPARE(VoiceNoteFixture::read(roamingCopy), VoiceNoteFixture::read(recorded));
        QCOMPARE(VoiceNoteFixture::read(conflicted), VoiceNoteFixture::ogg(10));

        // The copies are made to agree: the next pass brings them over.
        VoiceNoteFixture::write(m_voices->legacyFile(m_voices->roaming(), "hist-2.ogg"), VoiceNoteFixture::ogg(10));
        // The note was deferred by the pass over the history and is completed by the pass over the
        // files. The count drops to 0, so it tells what is still open and does not add up past
        // failures.
        await(storage().migrateOrphanedVoiceFiles(messages));
        QCOMPARE(storage().deferredMigrations(), 0);
        QCOMPARE(openCurrent(QStringLiteral("hist-2"), VoiceNoteFixture::read(conflicted)), VoiceNoteFixture::ogg(10));
    }

    // Once a note was sealed, plain copies alone are never taken for it.
    void plainCopiesAfterTheMarkerAreDeferred()
    {
        const QString id = QStringLiteral("marked-1");
        const std::optional<QString> path = await(storage().storeBytes(VoiceNoteFixture::ogg(), id, kOgg));
        QVERIFY(path);
        // The plain bytes equal the voice that was sealed, yet they are not accepted: with the
        // marker set, only an envelope counts as the note.
        VoiceNoteFixture::write(*path, VoiceNoteFixture::ogg());
        await(storage().migrateHistory({voiceMessage(id, *path, kOgg)}));
        // The migration does not throw over the swapped file, as readBytes() does; it counts the
        // note and leaves the file untouched.
        QCOMPARE(storage().deferredMigrations(), 1);
        QCOMPARE(VoiceNoteFixture::read(*path), VoiceNoteFixture::ogg());
    }

    // With no preference stored autoplay is on; a stored flag is read; a
    // value that is no flag is set aside and reads as on.
    void autoplayPreference_data()
    {
        QTest::addColumn<QString>("stored"); // "-": nothing
        QTest::addColumn<bool>("expected");
        QTest::newRow("nothing") << "-" << true;
        QTest::newRow("false") << "false" << false;
        QTest::newRow("true") << "true" << true;
        QTest::newRow("a text") << "garbage" << true;
    }
    void autoplayPreference()
    {
        QFETCH(QString, stored);
        QFETCH(bool, expected);
        Preferences &prefs = context().preferences();
        const QString key = VoiceNotesStore::preferenceKey();
        // The key is compared with its literal text because stored preferences are found by it;
        // under a changed key a user's choice would no longer be read.
        QCOMPARE(key, QStringLiteral("am_voice_autoplay_next_v1"));
        // The damaged value is stored as a string where a flag is expected, while the two valid
        // rows are stored as flags.
        if (stored == QLatin1String("garbage"))
            QVERIFY(await(prefs.setString(key, stored)));
        else if (stored != QLatin1String("-"))
            QVERIFY(await(prefs.setBool(key, stored == QLatin1String("true"))));
        VoiceNotesStore &store = context().voiceNotesStore();
        await(store.init());
        QCOMPARE(store.autoplayNext(), expected);
        QCOMPARE(store.autoplayNextNotifier().value(), expected);
        if (stored == QLatin1String("garbage")) {
            // The value is moved, not copied: it is found under a side key made from the key and
            // the value, and the key itself is empty. A later init() then finds nothing stored and
            // has autoplay on.
            QCOMPARE(prefs.getString(SetAside::sideKey(key, "garbage")), std::optional<QString>(stored));
            QVERIFY(!prefs.get(key));
        }
    }

    // The start-up over a damaged preference and damaged voice files: the
    // preference is kept aside, the files are kept as they are and counted,
    // the rest migrates, and the application works and starts again.
    void appStartsWithDamagedVoiceData()
    {
        // The directories of the fixture are dropped because this test uses those of the platform
        // storage under the temporary home, as the application does.
        m_voices.reset();
        TestSupport::TempHome home;
        FakeClock clock;
        // The first start runs over an empty home and sets up the directories in which the damaged
        // data is then placed.
        QCOMPARE(start(clock), OskelBootstrapApp::Phase::Succeeded);
        // Taken after the first start and used only until the second one, which replaces the
        // context this reference belongs to.
        OskelPlatformStorage &platform = context().platformStorage();
        const QString key = VoiceNotesStore::preferenceKey();
        QVERIFY(await(context().preferences().setString(key, QStringLiteral("sometimes"))));
        const QString garbage = layout().voiceFile(kOgg, QStringLiteral("damaged-1"));
        // This is neither an envelope nor audio that can be recognized, though its name is that of
        // a valid note, so it is deferred and not ignored.
        VoiceNoteFixture::write(garbage, "not a voice note");
        QDir(platform.supportDirectory()).mkpath(QStringLiteral("voice_notes"));
        const QString legacy = QDir(platform.supportDirectory()).filePath(QStringLiteral("voice_notes/old-1.ogg"));
        VoiceNoteFixture::write(legacy, VoiceNoteFixture::ogg());

        QCOMPARE(start(clock), OskelBootstrapApp::Phase::Succeeded);
        QVERIFY(context().voiceNotesStore().autoplayNext());
        QCOMPARE(context().preferences().getString(SetAside::sideKey(key, "sometimes")), std::optional<QString>("sometimes"));
        // The one deferred note is damaged-1; the healthy legacy file beside it was sealed by the
        // same start, so a damaged note does not hold up the others.
        QCOMPARE(context().voiceNoteStorage().deferredMigrations(), 1);
        QCOMPARE(VoiceNoteFixture::read(garbage), QByteArray("not a voice note"));
        QCOMPARE(openCurrent(QStringLiteral("old-1"), VoiceNoteFixture::read(legacy)), VoiceNoteFixture::ogg());

        // It works: a note is stored and read back, and the next start is
        // the same.
        const std::optional<QString> stored = await(storage().storeBytes(VoiceNoteFixture::ogg(99), QStringLiteral("new-1"), kOgg));
        QVERIFY(stored);
        QCOMPARE(start(clock), OskelBootstrapApp::Phase::Succeeded);
        // storage() asks for the context anew on each call, so this read goes through the third
        // start's context and proves that the note opens after a restart.
        QCOMPARE(await(storage().readBytes(*stored, QStringLiteral("new-1"), kOgg)), VoiceNoteFixture::ogg(99));
        // The damaged file is met again at each start and counted again from the beginning, so the
        // count stays at 1 instead of growing to 2.
        QCOMPARE(context().voiceNoteStorage().deferredMigrations(), 1);
        QVERIFY(context().voiceNotesStore().autoplayNext());
    }
};

// start() creates a QWidget, which needs a QApplication, so the main function without a GUI that
// serves for pure storage tests would not do here.
QTEST_MAIN(TstVoiceNoteStorage)
#include "tst_voice_note_storage.moc"
