/*
 * Runs the devtool against a temporary home and checks its exit codes, its JSON output and the
 * preferences file it leaves behind. initTestCase() prepares the environment that run() passes on,
 * so it has to come first. Both tests share that home, and what one devtool call stores is read
 * back by a later one.
 */
#include "core/json/json_codec.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QtTest>

// The devtool's history and message subcommands over the real storage root
// of a temporary home (key-file secure store, no session bus).
class TstMessageStoreDevtool : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    QProcessEnvironment m_env;

    // Returns the exit code and the decoded output. The output has to be JSON even when the
    // command fails, as the refused write below shows.
    std::pair<int, Json> run(const QStringList &args, const QByteArray &input = {})
    {
        const auto result = TestSupport::runDevtool(args, input, m_env);
        return {result.exitCode, JsonCodec::decode(result.out.trimmed())};
    }

    // Gives the raw bytes on disk, or nothing when the file cannot be opened.
    QByteArray preferencesFile() const
    {
        QFile file(QDir(m_home.path()).filePath(
            QStringLiteral("data/the_oskel/oskel_non_roaming_support_v1/shared_preferences.json")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private slots:
    void initTestCase()
    {
        m_env = QProcessEnvironment::systemEnvironment();
        // Points storage into the temporary home, so the user's own data is not touched; without
        // the bus address no session service is found.
        m_env.insert(QStringLiteral("XDG_DATA_HOME"), QDir(m_home.path()).filePath(QStringLiteral("data")));
        m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.path());
        m_env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    }

    void historyValuesAreStoredSealed()
    {
        QCOMPARE(run({"history-read", "am_outbox_queue_v1"}).second, JsonCodec::decode(QByteArray("{\"value\":null}")));
        QCOMPARE(run({"history-write", "am_outbox_queue_v1"}, "[\"queued \xc3\xa9ntry\"]").first, 0);
        // The stored text comes back as one JSON string, not as a parsed list, with its non-ASCII
        // letter intact.
        QCOMPARE(run({"history-read", "am_outbox_queue_v1"}).second,
                 JsonCodec::decode(QByteArray("{\"value\":\"[\\\"queued \xc3\xa9ntry\\\"]\"}")));
        // Finding the prefix also proves that the file exists, which the check for absent plain
        // text alone would not.
        QVERIFY(preferencesFile().contains("oskel-sealed:1:"));
        QVERIFY(!preferencesFile().contains("queued"));
        const auto refused = run({"history-write", "am_chats_v1"}, "[]");
        QCOMPARE(refused.first, 1);
        QCOMPARE(refused.second["type"], Json("ArgumentError"));
    }

    void messagesAreAddedOnceAndListed()
    {
        const auto added = run({"message-add"}, "{\"chatId\":\" c \",\"senderId\":\"local\",\"body\":\"hello\"}");
        QCOMPARE(added.first, 0);
        QCOMPARE(added.second["chatId"], Json("c"));
        QVERIFY(JsonCodec::toQString(added.second["id"]).endsWith(QStringLiteral("_c")));

        const QByteArray in = "{\"chatId\":\"c\",\"senderId\":\"peer\",\"body\":\"hi\",\"id\":\"m1\","
                              "\"createdAt\":\"2026-01-02T03:04:05.000Z\"}";
        QCOMPARE(run({"message-incoming"}, in).second, JsonCodec::decode(QByteArray("{\"added\":true}")));
        QCOMPARE(run({"message-incoming"}, in).second, JsonCodec::decode(QByteArray("{\"added\":false}")));
        // A blank body is refused, not an error: the command still reports added as false.
        QCOMPARE(run({"message-incoming"}, "{\"chatId\":\"c\",\"senderId\":\"peer\",\"body\":\" \"}").second,
                 JsonCodec::decode(QByteArray("{\"added\":false}")));

        const auto listed = run({"messages-list"});
        QCOMPARE(listed.first, 0);
        // Just the own message and "m1" are listed; the duplicate and the blank one left no entry.
        QCOMPARE(listed.second.size(), size_t(2));
        QCOMPARE(listed.second[0]["id"], Json("m1")); // 2026-01-02 sorts before now
        QCOMPARE(listed.second[1], added.second);
        QVERIFY(!preferencesFile().contains("hello"));
    }
};

QTEST_GUILESS_MAIN(TstMessageStoreDevtool)
#include "tst_message_store_devtool.moc"
