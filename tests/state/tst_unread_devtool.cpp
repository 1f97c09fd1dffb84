#include "core/json/json_codec.h"
#include "state/chat_unread_store.h"
#include "support/test_support.h"

#include <QDir>
#include <QtTest>

// The devtool's unread subcommand over the storage root of a temporary home.
class TstUnreadDevtool : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    QProcessEnvironment m_env;

    std::pair<int, Json> run(const QStringList &args)
    {
        const auto result = TestSupport::runDevtool(args, {}, m_env);
        return {result.exitCode, JsonCodec::decode(result.out.trimmed())};
    }

private slots:
    void initTestCase()
    {
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert(QStringLiteral("XDG_DATA_HOME"), QDir(m_home.path()).filePath(QStringLiteral("data")));
        m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.path());
        m_env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    }

    void printsCountsAndTotal()
    {
        QCOMPARE(run({QStringLiteral("unread")}), std::make_pair(0, JsonCodec::decode(QByteArray("{\"unread\":{},\"total\":0}"))));

        const QString stored = QStringLiteral("{\"b\":{\"unreadCount\":\"4\"},\"a\":2,\"z\":0,\"n\":-3}");
        const auto set = run({QStringLiteral("prefs-set"), ChatUnreadStore::preferenceKey(),
                              JsonCodec::encodeToString(JsonCodec::str(stored))});
        QCOMPARE(set.second["saved"], Json(true));
        QCOMPARE(run({QStringLiteral("unread")}),
                 std::make_pair(0, JsonCodec::decode(QByteArray("{\"unread\":{\"a\":2,\"b\":4},\"total\":6}"))));
        QCOMPARE(run({QStringLiteral("unread"), QStringLiteral("extra")}).first, 1);
    }
};

QTEST_GUILESS_MAIN(TstUnreadDevtool)
#include "tst_unread_devtool.moc"
