#include "core/oskel/oskel_retry_after.h"

#include <QtTest>

class TstOskelRetryAfter : public QObject
{
    Q_OBJECT

private slots:
    void delays_data()
    {
        QTest::addColumn<QString>("header");
        QTest::addColumn<qint64>("delayMs"); // -1: no delay
        QTest::newRow("seconds") << "7" << qint64(7000);
        QTest::newRow("padded") << " 7 " << qint64(7000);
        QTest::newRow("negative") << "-5" << qint64(0);
        QTest::newRow("large") << "86400000" << qint64(86400000000);
        QTest::newRow("empty") << "" << qint64(-1);
        QTest::newRow("blank") << "  " << qint64(-1);
        QTest::newRow("real") << "1.5" << qint64(-1);
        QTest::newRow("words") << "soon" << qint64(-1);
        QTest::newRow("date ahead") << "Tue, 14 Nov 2023 22:13:30 GMT" << qint64(10000);
        QTest::newRow("date passed") << "Tue, 14 Nov 2023 22:13:00 GMT" << qint64(0);
        QTest::newRow("RFC 850 date") << "Tuesday, 14-Nov-23 22:13:25 GMT" << qint64(5000);
        QTest::newRow("asctime date") << "Tue Nov 14 22:14:20 2023" << qint64(60000);
        QTest::newRow("date without zone") << "Tue, 14 Nov 2023 22:13:30" << qint64(-1);
        QTest::newRow("impossible date") << "Tue, 14 Nov 2023 25:13:30 GMT" << qint64(-1);
    }
    void delays()
    {
        QFETCH(QString, header);
        QFETCH(qint64, delayMs);
        const Timestamp now = Timestamp::fromMillis(1700000000000, true); // 2023-11-14T22:13:20Z
        const std::optional<qint64> delay = retryAfterDelayMs(header, now);
        QCOMPARE(delay.value_or(-1), delayMs);
    }

    void absentHeader() { QVERIFY(!retryAfterDelayMs(std::nullopt, Timestamp::nowUtc())); }
};

QTEST_GUILESS_MAIN(TstOskelRetryAfter)
#include "tst_oskel_retry_after.moc"
