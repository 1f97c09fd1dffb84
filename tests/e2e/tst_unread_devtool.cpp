#include "core/json/json_codec.h"
#include "state/chat_unread_store.h"
#include "support/test_support.h"

#include <QDir>
#include <QtTest>

// The devtool's unread subcommand over the storage root of a temporary home.
class TstUnreadDevtool : public QObject
{
    Q_OBJECT

    TestSupport::DevtoolHome m_home;

    std::pair<int, Json> run(const QStringList &args, const QByteArray &input = {}) { return m_home.run(args, input); }

private slots:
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
