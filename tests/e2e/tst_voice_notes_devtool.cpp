#include "core/attachments/attachment_storage_policy.h"
#include "core/bytes.h"
#include "support/test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

namespace {

QByteArray ogg(char fill = 'v')
{
    return QByteArray("OggS") + QByteArray(200, fill);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

} // namespace

// oskel-devtool over the voice notes: notes stored sealed in the storage
// root, received, read back, migrated from the legacy folder across runs,
// and the recording cache's abandoned files expired.
class TestVoiceNotesDevtool : public QObject
{
    Q_OBJECT

    TestSupport::DevtoolHome m_home;

    std::pair<int, Json> op(const char *store, const char *operation, const Json &args = Json::object()) const
    {
        return m_home.run({QStringLiteral("store-op"), QString::fromLatin1(store), QString::fromLatin1(operation)},
                          JsonCodec::encode(args));
    }

private slots:
    void voiceNotesAcrossRuns()
    {
        const auto [storeCode, stored] =
            op("voiceNotes", "storeBytes",
               Json{{"bytesB64", Bytes::toBase64(ogg()).toStdString()}, {"identifier", "note-1"}, {"mime", "audio/ogg"}});
        QCOMPARE(storeCode, 0);
        const QString path = JsonCodec::toQString(stored["result"]);
        QVERIFY2(path.startsWith(QDir(m_home.path()).canonicalPath()), qPrintable(path));
        QVERIFY(path.endsWith(QStringLiteral("/documents/attachments/voice/")
                              + AttachmentStoragePolicy::storageKeyForProtocolIdentifier(QStringLiteral("note-1")) + ".ogg"));
        QVERIFY(!readFile(path).contains(ogg().mid(4, 32)));
        QCOMPARE(stored["state"], Json({{"deferredMigrations", 0}}));
        const QString root = QFileInfo(path).dir().absoluteFilePath(QStringLiteral("../../.."));

        const auto [readCode, read] = op("voiceNotes", "readBytes",
                                         Json{{"path", path.toStdString()}, {"identifier", "note-1"}, {"mime", "audio/ogg"}});
        QCOMPARE(readCode, 0);
        QCOMPARE(JsonCodec::toQString(read["result"]["bytesB64"]), Bytes::toBase64(ogg()));
        // Plain bytes in a sealed note's place are refused.
        const QByteArray sealed = readFile(path);
        QFile::remove(path);
        writeFile(path, ogg());
        const auto [swapCode, swapped] = op("voiceNotes", "readBytes",
                                            Json{{"path", path.toStdString()}, {"identifier", "note-1"}, {"mime", "audio/ogg"}});
        QCOMPARE(swapCode, 1);
        QCOMPARE(swapped["error"], "Bad state: Protected voice note was replaced with plaintext.");
        QFile::remove(path);
        writeFile(path, sealed);

        // Received notes: stored under the envelope id, or refused.
        const auto [ingestCode, ingested] = op("voiceNotes", "ingest",
                                               Json{{"mime", "audio/ogg"}, {"base64", Bytes::toBase64(ogg('w')).toStdString()}, {"envelopeId", "env-9"}});
        QCOMPARE(ingestCode, 0);
        QCOMPARE(ingested["result"]["mime"], "audio/ogg");
        QVERIFY(QFileInfo::exists(JsonCodec::toQString(ingested["result"]["path"])));
        QVERIFY(op("voiceNotes", "ingest", Json{{"mime", "audio/ogg"}, {"base64", "AAAA"}, {"envelopeId", "env-10"}}).second["result"].is_null());

        // A legacy plain file is sealed where it lies; a damaged store file
        // is counted and kept.
        const QString legacy = QDir(root).filePath(QStringLiteral("oskel_non_roaming_support_v1/voice_notes/old-1.m4a"));
        const QByteArray m4a = QByteArray("\x00\x00\x00\x18" "ftypM4A ", 12) + QByteArray(50, 'm');
        writeFile(legacy, m4a);
        const QString damaged = QFileInfo(path).dir().filePath(AttachmentStoragePolicy::storageKeyForProtocolIdentifier(QStringLiteral("bad")) + ".ogg");
        writeFile(damaged, "not a voice note");
        const auto [migrateCode, migrated] = op("voiceNotes", "migrate");
        QCOMPARE(migrateCode, 0);
        QCOMPARE(migrated["state"], Json({{"deferredMigrations", 1}}));
        QVERIFY(readFile(legacy) != m4a);
        QCOMPARE(readFile(damaged), QByteArray("not a voice note"));
        QCOMPARE(readFile(path), sealed);
        const auto [legacyCode, legacyRead] = op("voiceNotes", "readBytes",
                                                 Json{{"path", legacy.toStdString()}, {"identifier", "old-1"}, {"mime", "audio/mp4"}});
        QCOMPARE(legacyCode, 0);
        QCOMPARE(JsonCodec::toQString(legacyRead["result"]["bytesB64"]), Bytes::toBase64(m4a));

        // The recording cache: an abandoned recording goes, a fresh one stays.
        const QString staging = QDir(root).filePath(QStringLiteral("oskel_temporary_v1/oskel_recording_cache/attachments/staging"));
        const QString abandoned = QDir(staging).filePath(AttachmentStoragePolicy::storageKeyForProtocolIdentifier(QStringLiteral("a")) + ".ogg");
        const QString fresh = QDir(staging).filePath(AttachmentStoragePolicy::storageKeyForProtocolIdentifier(QStringLiteral("b")) + ".ogg");
        writeFile(abandoned, ogg());
        writeFile(fresh, ogg());
        {
            QFile file(abandoned);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-25 * 3600), QFileDevice::FileModificationTime));
        }
        const auto [expireCode, expired] = op("voiceNoteCache", "expireAbandonedFiles");
        QCOMPARE(expireCode, 0);
        QVERIFY(expired["result"].is_null());
        QVERIFY(!QFileInfo::exists(abandoned));
        QVERIFY(QFileInfo::exists(fresh));
    }
};

QTEST_GUILESS_MAIN(TestVoiceNotesDevtool)
#include "tst_voice_notes_devtool.moc"
