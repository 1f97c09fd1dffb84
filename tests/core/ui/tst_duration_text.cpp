#include "core/ui/duration_text.h"

#include <QtTest>

class TstDurationText : public QObject
{
    Q_OBJECT

private slots:
    void seconds_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << QStringLiteral("0:00");
        QTest::newRow("negative") << qint64(-5) << QStringLiteral("0:00");
        QTest::newRow("seconds") << qint64(7) << QStringLiteral("0:07");
        QTest::newRow("minute and some") << qint64(75) << QStringLiteral("1:15");
        QTest::newRow("past an hour") << qint64(3605) << QStringLiteral("60:05");
    }
    void seconds()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(DurationText::formatSeconds(seconds), text);
    }

    void milliseconds_data()
    {
        QTest::addColumn<std::optional<qint64>>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << std::optional<qint64>() << QString();
        QTest::newRow("zero") << std::optional<qint64>(0) << QString();
        QTest::newRow("negative") << std::optional<qint64>(-1500) << QString();
        QTest::newRow("below a half") << std::optional<qint64>(499) << QStringLiteral("0:00");
        QTest::newRow("half rounds up") << std::optional<qint64>(1500) << QStringLiteral("0:02");
        QTest::newRow("just below") << std::optional<qint64>(1499) << QStringLiteral("0:01");
        QTest::newRow("minutes") << std::optional<qint64>(61500) << QStringLiteral("1:02");
    }
    void milliseconds()
    {
        QFETCH(std::optional<qint64>, ms);
        QFETCH(QString, text);
        QCOMPARE(DurationText::formatMs(ms), text);
    }
};

QTEST_GUILESS_MAIN(TstDurationText)
#include "tst_duration_text.moc"
