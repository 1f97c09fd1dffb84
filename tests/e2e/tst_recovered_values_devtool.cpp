/*
 * Saves a value of the wrong form under the preference keys of two stores, runs the subcommands
 * that read them, and checks that recovered-values then lists a copy of each. All runs share one
 * devtool home, and the values must be saved and read before the list can show them.
 */
#include "core/json/json_codec.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "core/store/set_aside.h"
#include "support/test_support.h"

#include <QtTest>

// The devtool's recovered-values subcommand lists what the stores set aside.
class TstRecoveredValuesDevtool : public QObject
{
    Q_OBJECT

    TestSupport::DevtoolHome m_home;

    std::pair<int, Json> run(const QStringList &args) { return m_home.run(args); }
    void set(const QString &key, const QByteArray &json)
    {
        QCOMPARE(run({QStringLiteral("prefs-set"), key, QString::fromUtf8(json)}).second["saved"], Json(true));
    }
    // The side key comes from SetAside itself, so the test follows its naming and does not fix it.
    // The size counts the raw bytes.
    static Json entry(const QString &key, const QByteArray &bytes)
    {
        Json value = Json::object();
        value["key"] = JsonCodec::str(key);
        value["setAsideAs"] = JsonCodec::str(SetAside::sideKey(key, bytes));
        value["bytes"] = qint64(bytes.size());
        return value;
    }

private slots:
    void listsTheCopies()
    {
        QCOMPARE(run({QStringLiteral("recovered-values")}), std::make_pair(0, JsonCodec::decode(QByteArray("{\"values\":[]}"))));

        set(ChatUnreadStore::preferenceKey(), "\"{\\\"a\\\":\"");
        set(ChatStore::preferenceKey(), "42");
        QCOMPARE(run({QStringLiteral("unread")}).first, 0);
        QCOMPARE(run({QStringLiteral("chats-list")}).first, 0);
        // Reading the unread counts a second time must not add another copy to the list.
        QCOMPARE(run({QStringLiteral("unread")}).first, 0);

        Json expected = Json::object();
        // The first value was saved as a JSON string, but its copy is the text inside it, 5 bytes
        // long; the number 42 is kept as 2 bytes.
        expected["values"] = Json::array({entry(ChatUnreadStore::preferenceKey(), "{\"a\":"),
                                          entry(ChatStore::preferenceKey(), "42")});
        QCOMPARE(run({QStringLiteral("recovered-values")}), std::make_pair(0, expected));
        QCOMPARE(run({QStringLiteral("recovered-values"), QStringLiteral("extra")}).first, 1);
    }
};

QTEST_GUILESS_MAIN(TstRecoveredValuesDevtool)
#include "tst_recovered_values_devtool.moc"
