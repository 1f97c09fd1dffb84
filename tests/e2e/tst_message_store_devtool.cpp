/*
 * Checks stored history and messages from two sides: what the subcommands print, and what the
 * preferences file on disk holds. The first three tests share one home and run in the order they
 * are declared, so values left by one are visible to the next. The last test fills a home of its
 * own from a fixture before its first run, and compares the stored forms before and after a save.
 */
#include "core/json/json_codec.h"
#include "support/test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QtTest>

namespace {

const QString kHistoryFixture = QStringLiteral(OSKEL_TEST_DATA_DIR "/message_history_v1");

// A file that cannot be opened gives an empty array, not an error.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The key identifier (hex) of a sealed history text.
QByteArray sealedKeyId(const Json &text)
{
    // The 15 characters skipped are the prefix "oskel-sealed:1:". In the decoded bytes the
    // identifier takes offsets 4 to 19, which gives 32 hex digits. The value must be a JSON
    // string, since get throws on any other type.
    const QByteArray envelope = QByteArray::fromBase64(QByteArray::fromStdString(text.get<std::string>()).mid(15));
    return envelope.mid(4, 16).toHex();
}

} // namespace

// The devtool's history and message subcommands over the real storage root
// of a temporary home (key-file secure store, no session bus).
class TstMessageStoreDevtool : public QObject
{
    Q_OBJECT

    TestSupport::DevtoolHome m_home;

    std::pair<int, Json> run(const QStringList &args, const QByteArray &input = {}) { return m_home.run(args, input); }

    QByteArray preferencesFile() const
    {
        // Reads the file directly, past the devtool, so that the tests see the form at rest and
        // not the opened value.
        QFile file(QDir(m_home.path()).filePath(
            QStringLiteral("data/the_oskel/oskel_non_roaming_support_v1/shared_preferences.json")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private slots:
    void historyValuesAreStoredSealed()
    {
        // Expects a key that was never written, so this has to run before any other test writes
        // the queue in the shared home.
        QCOMPARE(run({"history-read", "am_outbox_queue_v1"}).second, JsonCodec::decode(QByteArray("{\"value\":null}")));
        QCOMPARE(run({"history-write", "am_outbox_queue_v1"}, "[\"queued \xc3\xa9ntry\"]").first, 0);
        QCOMPARE(run({"history-read", "am_outbox_queue_v1"}).second,
                 JsonCodec::decode(QByteArray("{\"value\":\"[\\\"queued \xc3\xa9ntry\\\"]\"}")));
        // This check gives the next one its weight: preferencesFile() is empty when the file
        // cannot be opened, and an empty text would also lack the clear words.
        QVERIFY(preferencesFile().contains("oskel-sealed:1:"));
        QVERIFY(!preferencesFile().contains("queued"));
        // The input is valid here, so it is the key that gets refused: history-write does not take
        // every name.
        const auto refused = run({"history-write", "am_chats_v1"}, "[]");
        QCOMPARE(refused.first, 1);
        QCOMPARE(refused.second["type"], Json("ArgumentError"));
    }

    // Input that is not UTF-8 in full is refused and nothing is stored; a
    // sequence cut off at the very end counts too.
    void historyWriteRefusesMalformedInput_data()
    {
        QTest::addColumn<QByteArray>("input");
        // The byte 0xff occurs nowhere in valid UTF-8.
        QTest::newRow("invalid byte") << QByteArray("[\"a\xff\"]");
        // 0xe2 opens a sequence of three bytes and only the second follows. The JSON before it is
        // already complete, so the fault shows only when the end of the input is checked.
        QTest::newRow("cut off at the end") << QByteArray("[]\xe2\x82");
    }

    void historyWriteRefusesMalformedInput()
    {
        QFETCH(QByteArray, input);
        // The value is read first because an earlier test may have left one; the refusal must keep
        // whatever is there.
        const Json before = run({"history-read", "am_outbox_queue_v1"}).second;
        const auto refused = run({"history-write", "am_outbox_queue_v1"}, input);
        QCOMPARE(refused.first, 1);
        QCOMPARE(refused.second["type"], Json("FormatException"));
        QCOMPARE(run({"history-read", "am_outbox_queue_v1"}).second, before);
    }

    void messagesAreAddedOnceAndListed()
    {
        // The chat id is trimmed: " c " is stored as "c", and the generated id ends with the
        // trimmed form.
        const auto added = run({"message-add"}, "{\"chatId\":\" c \",\"senderId\":\"local\",\"body\":\"hello\"}");
        QCOMPARE(added.first, 0);
        QCOMPARE(added.second["chatId"], Json("c"));
        QVERIFY(JsonCodec::toQString(added.second["id"]).endsWith(QStringLiteral("_c")));

        const QByteArray in = "{\"chatId\":\"c\",\"senderId\":\"peer\",\"body\":\"hi\",\"id\":\"m1\","
                              "\"createdAt\":\"2026-01-02T03:04:05.000Z\"}";
        QCOMPARE(run({"message-incoming"}, in).second, JsonCodec::decode(QByteArray("{\"added\":true}")));
        // The same message delivered again is reported as not added, and the command does not
        // treat it as an error.
        QCOMPARE(run({"message-incoming"}, in).second, JsonCodec::decode(QByteArray("{\"added\":false}")));
        QCOMPARE(run({"message-incoming"}, "{\"chatId\":\"c\",\"senderId\":\"peer\",\"body\":\" \"}").second,
                 JsonCodec::decode(QByteArray("{\"added\":false}")));

        const auto listed = run({"messages-list"});
        QCOMPARE(listed.first, 0);
        // Two entries remain from four attempts: the local message and m1. The repeated and the
        // blank message left nothing behind.
        QCOMPARE(listed.second.size(), size_t(2));
        QCOMPARE(listed.second[0]["id"], Json("m1")); // 2026-01-02 sorts before now
        QCOMPARE(listed.second[1], added.second);
        QVERIFY(!preferencesFile().contains("hello"));
    }

    // A history, pending receipts and edits written by an earlier build (its
    // preferences file, secure store and key file) load as they were, and a
    // save keeps every stored form: the same key, the same sealed text form,
    // the same clear JSON for every message that did not change.
    void historyOfAnEarlierBuildLoadsAndKeepsItsForm()
    {
        // A separate home is needed because the files must be in place before the first run, and
        // the list must equal the fixture exactly.
        TestSupport::DevtoolHome home;
        const QDir fixtureData(QDir(kHistoryFixture).filePath(QStringLiteral("data")));
        QDirIterator files(fixtureData.path(), QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString from = files.next();
            const QString to = QDir(home.path()).filePath(QStringLiteral("data/") + fixtureData.relativeFilePath(from));
            QVERIFY(QDir().mkpath(QFileInfo(to).absolutePath()));
            QVERIFY(QFile::copy(from, to));
            // QFile::copy carries over the permissions of the source, so a read-only fixture would
            // leave files that the later save could not write.
            QVERIFY(QFile::setPermissions(to, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        }
        const auto fixture = [](const char *name) { return readAll(QDir(kHistoryFixture).filePath(QString::fromLatin1(name))); };
        const QByteArray messages = fixture("am_messages_v1.json");
        // Gives the opened text of a history value, or an empty array when the value is null.
        const auto history = [&](const char *key) {
            const auto read = home.run({"history-read", QString::fromLatin1(key)});
            return read.second["value"].is_string() ? QByteArray::fromStdString(read.second["value"].get<std::string>())
                                                    : QByteArray();
        };
        // Taken before the save, to show at the end that no entry was added to the secure store or
        // lost from it.
        const Json keysBefore = home.run({"secure-keys"}).second;

        QCOMPARE(home.run({"messages-list"}).second, JsonCodec::decode(messages));
        QCOMPARE(history("am_message_receipts_v1"), fixture("am_message_receipts_v1.json"));
        QCOMPARE(history("am_message_edits_v1"), fixture("am_message_edits_v1.json"));

        // The date in 2099 makes the new message sort last, which the prefix check below depends
        // on.
        const QByteArray in = "{\"chatId\":\"chat-a\",\"senderId\":\"peer-1\",\"body\":\"later\",\"id\":\"m7\","
                              "\"createdAt\":\"2099-01-01T00:00:00.000Z\"}";
        QCOMPARE(home.run({"message-incoming"}, in).second, JsonCodec::decode(QByteArray("{\"added\":true}")));
        const QByteArray saved = history("am_messages_v1");
        // The closing bracket is replaced by a comma: "[a,b]" becomes "[a,b,", which must begin
        // "[a,b,c]". Comparing bytes also catches a changed field order or spacing. The fixture
        // must hold a non-empty array and end with the bracket, without a newline.
        QVERIFY(saved.startsWith(messages.chopped(1) + ','));
        QCOMPARE(history("am_message_receipts_v1"), fixture("am_message_receipts_v1.json"));
        QCOMPARE(history("am_message_edits_v1"), fixture("am_message_edits_v1.json"));

        const Json file = JsonCodec::decode(readAll(
            QDir(home.path()).filePath(QStringLiteral("data/the_oskel/oskel_non_roaming_support_v1/shared_preferences.json"))));
        const Json before = JsonCodec::decode(readAll(
            fixtureData.filePath(QStringLiteral("the_oskel/oskel_non_roaming_support_v1/shared_preferences.json"))));
        // On disk the names carry the prefix "oskel.", which history-read is called without.
        for (const char *key : {"oskel.am_messages_v1", "oskel.am_message_receipts_v1", "oskel.am_message_edits_v1"}) {
            QVERIFY(QByteArray::fromStdString(file[key].get<std::string>()).startsWith("oskel-sealed:1:"));
            QCOMPARE(sealedKeyId(file[key]), sealedKeyId(before[key]));
        }
        // An equal count means that the save brought no net change in the number of preferences.
        QCOMPARE(file.size(), before.size());
        QCOMPARE(home.run({"secure-keys"}).second, keysBefore);
    }
};

QTEST_GUILESS_MAIN(TstMessageStoreDevtool)
#include "tst_message_store_devtool.moc"
