#include "core/ui/media_text.h"

#include <QtTest>

// An attachment's size on its card and a video's position and length.
class TstMediaText : public QObject
{
    Q_OBJECT

private slots:
    void formatBytes_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");

        QTest::newRow("negative") << qint64(-5) << QString();
        QTest::newRow("zero") << qint64(0) << QString();
        QTest::newRow("one") << qint64(1) << QStringLiteral("1.0 B");
        QTest::newRow("five") << qint64(5) << QStringLiteral("5.0 B");
        QTest::newRow("ten") << qint64(10) << QStringLiteral("10 B");
        QTest::newRow("1023") << qint64(1023) << QStringLiteral("1023 B");
        QTest::newRow("1024") << qint64(1024) << QStringLiteral("1.0 KB");
        QTest::newRow("1536") << qint64(1536) << QStringLiteral("1.5 KB");
        QTest::newRow("10240") << qint64(10240) << QStringLiteral("10 KB");
        QTest::newRow("20480") << qint64(20480) << QStringLiteral("20 KB");
        QTest::newRow("one and a half MiB") << qint64(1572864) << QStringLiteral("1.5 MB");
        QTest::newRow("16 MiB") << qint64(16) * 1024 * 1024 << QStringLiteral("16 MB");
        QTest::newRow("3 GiB") << qint64(3) * 1024 * 1024 * 1024 << QStringLiteral("3.0 GB");
        // Past GB the unit stays.
        QTest::newRow("2^40") << (qint64(1) << 40) << QStringLiteral("1024 GB");
        QTest::newRow("2^50") << (qint64(1) << 50) << QStringLiteral("1048576 GB");
    }
    void formatBytes()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(MediaText::formatBytes(bytes), text);
    }

    void formatMediaDuration_data()
    {
        QTest::addColumn<qint64>("milliseconds");
        QTest::addColumn<QString>("text");

        QTest::newRow("zero") << qint64(0) << QStringLiteral("0:00");
        QTest::newRow("negative") << qint64(-3000) << QStringLiteral("0:00");
        QTest::newRow("seven seconds") << qint64(7000) << QStringLiteral("0:07");
        QTest::newRow("part of a second is cut") << qint64(7999) << QStringLiteral("0:07");
        QTest::newRow("750 s") << qint64(750000) << QStringLiteral("12:30");
        QTest::newRow("59:59") << qint64(3599000) << QStringLiteral("59:59");
        QTest::newRow("one hour") << qint64(3600000) << QStringLiteral("1:00:00");
        QTest::newRow("3723 s") << qint64(3723000) << QStringLiteral("1:02:03");
        QTest::newRow("75 minutes") << qint64(75) * 60000 << QStringLiteral("1:15:00");
        QTest::newRow("a day and more") << qint64(100) * 3600000 + 61000 << QStringLiteral("100:01:01");
    }
    void formatMediaDuration()
    {
        QFETCH(qint64, milliseconds);
        QFETCH(QString, text);
        QCOMPARE(MediaText::formatMediaDuration(milliseconds), text);
    }
};

QTEST_GUILESS_MAIN(TstMediaText)
#include "tst_media_text.moc"
