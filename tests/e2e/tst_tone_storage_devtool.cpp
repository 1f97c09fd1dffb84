/*
 * Exercises the storage of picked tones through a chain of devtool runs that share one profile,
 * checking the exit code and JSON of each run. The directory reported by the first run is used to
 * build the later expected paths and the reference passed to the deletes. The order matters: the
 * delete steps count on exactly the two files stored before them.
 */
#include "core/bytes.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QUrl>
#include <QtTest>

// oskel-devtool over the tone storage: tones stored in the storage root's
// support directory, named by slot, and deleted only when they are the
// slot's own, across runs.
class TestToneStorageDevtool : public QObject
{
    Q_OBJECT

    TestSupport::DevtoolHome m_home;

    // Pairs the exit code with the parsed output; the checks below read a success under "result"
    // and "state", and a refusal under "type".
    std::pair<int, Json> op(const char *operation, const Json &args) const
    {
        return m_home.run({QStringLiteral("store-op"), QStringLiteral("toneStorage"), QString::fromLatin1(operation)},
                          JsonCodec::encode(args));
    }

private slots:
    void tonesAcrossRuns()
    {
        const auto [dirCode, dir] = op("appOwnedToneDirectory", Json::object());
        QCOMPARE(dirCode, 0);
        const QString directory = JsonCodec::toQString(dir["result"]);
        // canonicalPath resolves symbolic links, so the prefix matches only when the reported
        // directory is resolved as well.
        QVERIFY2(directory.startsWith(QDir(m_home.path()).canonicalPath()), qPrintable(directory));
        QVERIFY(directory.endsWith(QStringLiteral("/tones")));
        QCOMPARE(dir["state"]["files"].size(), size_t(0));

        const std::string bytes = Bytes::toBase64(QByteArray("RIFF tone")).toStdString();
        // The padded name comes back trimmed, while the file is named after the slot: the space in
        // "contact_a b" becomes an underscore and the extension keeps its capitals, giving
        // contact_a_b.WAV.
        const auto [storeCode, stored] = op("storePickedTone", Json{{"file", {{"name", " Bell.WAV "}, {"path", "/x/Bell.WAV"}, {"bytesB64", bytes}}},
                                                                    {"slot", "contact_a b"}});
        QCOMPARE(storeCode, 0);
        QCOMPARE(JsonCodec::toQString(stored["result"]["path"]), QDir(directory).filePath(QStringLiteral("contact_a_b.WAV")));
        QCOMPARE(stored["result"]["name"], "Bell.WAV");
        QCOMPARE(stored["state"]["files"], Json::array({"contact_a_b.WAV"}));

        // A dotted folder gives no extension; nothing to store gives null.
        const auto [foldCode, folded] = op("storePickedTone", Json{{"file", {{"name", "song"}, {"path", "/m/my.music/song"}, {"bytesB64", bytes}}},
                                                                  {"slot", "chat_1"}});
        QCOMPARE(foldCode, 0);
        QCOMPARE(JsonCodec::toQString(folded["result"]["path"]), QDir(directory).filePath(QStringLiteral("chat_1")));
        QVERIFY(op("storePickedTone", Json{{"file", {{"name", "x.mp3"}, {"path", ""}, {"bytesB64", nullptr}}}, {"slot", "chat_2"}})
                    .second["result"].is_null());

        const QString uri = QUrl::fromLocalFile(QDir(directory).filePath(QStringLiteral("contact_a_b.WAV"))).toString();
        // The URI points at contact_a_b.WAV but the slot is chat_1, so nothing is removed and both
        // files remain.
        QCOMPARE(op("deleteOwnedTone", Json{{"slot", "chat_1"}, {"reference", uri.toStdString()}}).second["state"]["files"].size(), size_t(2));
        // The slot is passed in its raw form, with the space, and still has to match the file
        // stored as contact_a_b.WAV; only chat_1 is left.
        const auto [deleteCode, deleted] = op("deleteOwnedTone", Json{{"slot", "contact_a b"}, {"reference", uri.toStdString()}});
        QCOMPARE(deleteCode, 0);
        QCOMPARE(deleted["state"]["files"], Json::array({"chat_1"}));

        // Leaving out "file" altogether is an error, unlike a file with null bytes, which gave a
        // null result above.
        const auto [badCode, bad] = op("storePickedTone", Json{{"slot", "chat_1"}});
        QCOMPARE(badCode, 1);
        QCOMPARE(bad["type"], "ArgumentError");
    }
};

QTEST_GUILESS_MAIN(TestToneStorageDevtool)
#include "tst_tone_storage_devtool.moc"
