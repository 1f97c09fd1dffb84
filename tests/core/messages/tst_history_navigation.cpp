#include "core/json/json_codec.h"
#include "core/messages/message_history_search.h"
#include "core/messages/unread_navigation.h"
#include "support/test_support.h"

#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

namespace {

Timestamp localTime(int day, int hour, int minute = 0)
{
    return Timestamp::fromMillis(QDateTime(QDate(2026, 3, day), QTime(hour, minute), Qt::LocalTime).toMSecsSinceEpoch());
}

ChatMessagePtr message(const QString &id, const QString &sender, const QString &body, Timestamp createdAt,
                       std::optional<QString> attachmentName = {}, std::optional<QString> protocolId = {})
{
    ChatMessage::Fields fields;
    fields.id = id;
    fields.chatId = QStringLiteral("chat");
    fields.senderId = sender;
    fields.body = body;
    fields.createdAt = createdAt;
    fields.protocolMessageId = protocolId;
    if (attachmentName) {
        fields.type = QStringLiteral("attachment");
        fields.attachmentName = attachmentName;
    }
    return std::make_shared<const ChatMessage>(fields);
}

QStringList ids(const QList<ChatMessagePtr> &messages)
{
    QStringList result;
    for (const auto &m : messages)
        result.append(m->id());
    return result;
}

QList<ChatMessagePtr> history()
{
    return {
        message(QStringLiteral("m1"), QStringLiteral("alice"), QStringLiteral("Good Morning"), localTime(9, 0, 0)),
        message(QStringLiteral("m2"), QStringLiteral(" bob "), QStringLiteral("lunch?"), localTime(9, 23, 59)),
        message(QStringLiteral("m3"), QStringLiteral("alice"), QString(), localTime(10, 0, 0), QStringLiteral("Morning-Report.PDF")),
        message(QStringLiteral("m4"), QStringLiteral("bob"), QStringLiteral("see you"), localTime(11, 12)),
        message(QStringLiteral("m5"), QStringLiteral("alice"), QStringLiteral("MORNING again"), localTime(12, 8)),
    };
}

// Own messages are those of "me".
bool isOwn(const ChatMessage &m)
{
    return m.senderId() == QLatin1String("me");
}

} // namespace

class TstHistoryNavigation : public QObject
{
    Q_OBJECT

private slots:
    void find_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<std::optional<QString>>("sender");
        QTest::addColumn<std::optional<Timestamp>>("from");
        QTest::addColumn<std::optional<Timestamp>>("through");
        QTest::addColumn<QStringList>("expected");
        const std::optional<QString> anyone;
        const std::optional<Timestamp> open;
        QTest::newRow("no criteria") << "" << anyone << open << open << QStringList();
        QTest::newRow("blank query, blank sender") << "  " << std::optional(QStringLiteral(" ")) << open << open << QStringList();
        QTest::newRow("case-insensitive body and attachment name")
            << " morning " << anyone << open << open << QStringList{"m1", "m3", "m5"};
        QTest::newRow("attachment name only") << "report.pdf" << anyone << open << open << QStringList{"m3"};
        QTest::newRow("sender trimmed both sides") << "" << std::optional(QStringLiteral("bob ")) << open << open
                                                   << QStringList{"m2", "m4"};
        QTest::newRow("sender and query") << "morning" << std::optional(QStringLiteral("alice")) << open << open
                                          << QStringList{"m1", "m3", "m5"};
        QTest::newRow("through day included whole") << "" << anyone << open << std::optional(localTime(9, 7))
                                                    << QStringList{"m1", "m2"};
        QTest::newRow("from day starts at midnight") << "" << anyone << std::optional(localTime(10, 18)) << open
                                                     << QStringList{"m3", "m4", "m5"};
        QTest::newRow("range of one day") << "" << anyone << std::optional(localTime(11, 23)) << std::optional(localTime(11, 1))
                                          << QStringList{"m4"};
        QTest::newRow("range and query") << "morning" << anyone << std::optional(localTime(10, 0)) << std::optional(localTime(12, 0))
                                         << QStringList{"m3", "m5"};
    }
    void find()
    {
        QFETCH(QString, query);
        QFETCH(std::optional<QString>, sender);
        QFETCH(std::optional<Timestamp>, from);
        QFETCH(std::optional<Timestamp>, through);
        QFETCH(QStringList, expected);
        QCOMPARE(ids(MessageHistorySearch::find(history(), query, {sender, from, through})), expected);
    }

    void targetIndex()
    {
        QList<ChatMessagePtr> messages = history();
        messages.append(message(QStringLiteral("m6"), QStringLiteral("bob"), QString(), localTime(13, 0), {}, QStringLiteral("p6")));
        QCOMPARE(MessageHistorySearch::targetIndex(messages, QStringLiteral(" m4 ")), 3);
        QCOMPARE(MessageHistorySearch::targetIndex(messages, QStringLiteral("p6")), 5);
        QCOMPARE(MessageHistorySearch::targetIndex(messages, QStringLiteral("M4")), -1);
        QCOMPARE(MessageHistorySearch::targetIndex(messages, QStringLiteral("  ")), -1);
    }

    void firstUnread_data()
    {
        QTest::addColumn<std::optional<QString>>("lastRead");
        QTest::addColumn<qint64>("unread");
        QTest::addColumn<std::optional<QString>>("expected");
        const auto id = [](const char *text) { return std::optional(QString::fromLatin1(text)); };
        const std::optional<QString> none;
        // Display order: i1 o1 i2 i3 o2 i4 i5 (o = own).
        QTest::newRow("nothing unread") << id("i2") << qint64(0) << none;
        QTest::newRow("negative count") << none << qint64(-1) << none;
        QTest::newRow("after the last read") << id("i2") << qint64(1) << id("i3");
        QTest::newRow("last read by protocol id") << id("p3") << qint64(1) << id("i4");
        QTest::newRow("last read is own: counts from the end") << id("o1") << qint64(2) << id("i4");
        QTest::newRow("three from the end") << none << qint64(3) << id("i3");
        QTest::newRow("unknown last read") << id("gone") << qint64(3) << id("i3");
        QTest::newRow("more than there are") << none << qint64(50) << id("i1");
        QTest::newRow("newest read falls back to counting") << id("i5") << qint64(2) << id("i4");
    }
    void firstUnread()
    {
        QFETCH(std::optional<QString>, lastRead);
        QFETCH(qint64, unread);
        QFETCH(std::optional<QString>, expected);
        const Timestamp t = localTime(1, 1);
        const QList<ChatMessagePtr> messages{
            message(QStringLiteral("i1"), QStringLiteral("bob"), QString(), t),
            message(QStringLiteral("o1"), QStringLiteral("me"), QString(), t),
            message(QStringLiteral("i2"), QStringLiteral("bob"), QString(), t),
            message(QStringLiteral("i3"), QStringLiteral("bob"), QString(), t, {}, QStringLiteral("p3")),
            message(QStringLiteral("o2"), QStringLiteral("me"), QString(), t),
            message(QStringLiteral("i4"), QStringLiteral("bob"), QString(), t),
            message(QStringLiteral("i5"), QStringLiteral("bob"), QString(), t),
        };
        QCOMPARE(firstUnreadMessageId(messages, isOwn, lastRead, unread), expected);
    }

    // The devtool searches the stored history of a home of its own.
    void devtoolSearch()
    {
        QTemporaryDir home;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), QDir(home.path()).filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_STATE_HOME"), QDir(home.path()).filePath(QStringLiteral("state")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        const QList<QByteArray> stored{
            "{\"id\":\"m1\",\"chatId\":\"c1\",\"senderId\":\"bob\",\"body\":\"Quarterly Report\",\"createdAt\":\"2026-03-01T10:00:00.000Z\"}",
            "{\"id\":\"m2\",\"chatId\":\"c2\",\"senderId\":\"bob\",\"body\":\"the report is due\",\"createdAt\":\"2026-03-01T11:00:00.000Z\"}",
            "{\"id\":\"m3\",\"chatId\":\"c1\",\"senderId\":\"bob\",\"body\":\"lunch\",\"createdAt\":\"2026-03-01T12:00:00.000Z\"}",
        };
        for (const QByteArray &message : stored)
            QCOMPARE(TestSupport::runDevtool({QStringLiteral("message-incoming")}, message, env).exitCode, 0);
        const auto found = TestSupport::runDevtool({QStringLiteral("search"), QStringLiteral(" REPORT ")}, {}, env);
        QCOMPARE(found.exitCode, 0);
        QCOMPARE(JsonCodec::decode(found.out.trimmed()),
                 JsonCodec::decode(QByteArray("{\"results\":[{\"chatId\":\"c1\",\"messageId\":\"m1\"},"
                                              "{\"chatId\":\"c2\",\"messageId\":\"m2\"}]}")));
        const auto none = TestSupport::runDevtool({QStringLiteral("search"), QStringLiteral("  ")}, {}, env);
        QCOMPARE(JsonCodec::decode(none.out.trimmed()), JsonCodec::decode(QByteArray("{\"results\":[]}")));
    }

    void firstUnreadWithOnlyOwnMessages()
    {
        const QList<ChatMessagePtr> messages{message(QStringLiteral("o1"), QStringLiteral("me"), QString(), localTime(1, 1))};
        QCOMPARE(firstUnreadMessageId(messages, isOwn, std::nullopt, 4), std::optional<QString>());
        QCOMPARE(firstUnreadMessageId({}, isOwn, std::nullopt, 4), std::optional<QString>());
    }
};

QTEST_GUILESS_MAIN(TstHistoryNavigation)
#include "tst_history_navigation.moc"
