/*
 * Feeds one JSON argument object per table row to a devtool `fn` call and compares the exit code
 * and the JSON that comes back. Qt Test fills the table from the `_data` slot and then runs the
 * check once per row, with one DevtoolHome shared by the rows. An empty expected result turns a
 * row into an argument-error case.
 */
#include "support/test_support.h"

#include <QtTest>

// oskel-devtool fn over how an attachment's size and a video's duration
// read, with their argument errors.
class TstAttachmentDisplayFnDevtool : public QObject
{
    Q_OBJECT

    TestSupport::DevtoolHome m_home;

    static QByteArray args(const Json &object) { return JsonCodec::encode(object); }

private slots:
    void functions_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QByteArray>("args");
        // The result as JSON; empty when an argument error is expected.
        QTest::addColumn<QByteArray>("result");

        // The expected value is the two quote characters of an empty JSON string, not an empty
        // QByteArray, which would mean an argument error.
        QTest::newRow("no bytes") << "formatBytes" << args(Json{{"bytes", 0}}) << QByteArray("\"\"");
        QTest::newRow("five bytes") << "formatBytes" << args(Json{{"bytes", 5}}) << QByteArray("\"5.0 B\"");
        QTest::newRow("1536") << "formatBytes" << args(Json{{"bytes", 1536}}) << QByteArray("\"1.5 KB\"");
        QTest::newRow("20480") << "formatBytes" << args(Json{{"bytes", 20480}}) << QByteArray("\"20 KB\"");
        // The cast comes before the shift because a plain int cannot hold 1 << 40. 2^40 / 2^30 =
        // 1024, so the value stays in GB instead of moving to a larger unit.
        QTest::newRow("2^40") << "formatBytes" << args(Json{{"bytes", qint64(1) << 40}}) << QByteArray("\"1024 GB\"");
        QTest::newRow("bytes as text") << "formatBytes" << args(Json{{"bytes", "5"}}) << QByteArray();
        QTest::newRow("no argument") << "formatBytes" << args(Json::object()) << QByteArray();

        QTest::newRow("seven seconds") << "formatMediaDuration" << args(Json{{"seconds", 7}}) << QByteArray("\"0:07\"");
        QTest::newRow("750 s") << "formatMediaDuration" << args(Json{{"seconds", 750}}) << QByteArray("\"12:30\"");
        // 3723 = 1 * 3600 + 2 * 60 + 3; once there are hours, the minutes are padded to two digits
        // as well.
        QTest::newRow("3723 s") << "formatMediaDuration" << args(Json{{"seconds", 3723}}) << QByteArray("\"1:02:03\"");
        // Rounding would give 1:00, so this row pins truncation to whole seconds.
        QTest::newRow("fraction cut") << "formatMediaDuration" << args(Json{{"seconds", 59.9}}) << QByteArray("\"0:59\"");
        QTest::newRow("seconds as text") << "formatMediaDuration" << args(Json{{"seconds", "7"}}) << QByteArray();
    }
    void functions()
    {
        QFETCH(QString, function);
        QFETCH(QByteArray, args);
        QFETCH(QByteArray, result);
        const auto [exit, out] = m_home.run({QStringLiteral("fn"), function}, args);
        if (result.isEmpty()) {
            QCOMPARE(exit, 1);
            QCOMPARE(out["type"], "ArgumentError");
            return;
        }
        QCOMPARE(exit, 0);
        // Compared in encoded form, so the quotes belong to the expected bytes.
        QCOMPARE(JsonCodec::encode(out["result"]), result);
    }
};

QTEST_GUILESS_MAIN(TstAttachmentDisplayFnDevtool)
#include "tst_attachment_display_fn_devtool.moc"
