#include "core/json/json_codec.h"
#include "screens/contacts/contact_device_format.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QtTest>

#include <ctime>

// The texts of a contact's device cards: safety numbers in groups of five,
// the verification time on the local 12-hour clock (the zone fixed for the
// run, half an hour off a whole hour so that a slip shows), the shortened
// identity key and the QR payload.
class TstContactDeviceFormat : public QObject
{
    Q_OBJECT

private slots:
    void fingerprintGroups_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("grouped");
        const QString sixty = QStringLiteral("123456789012345678901234567890123456789012345678901234567890");
        QTest::newRow("60 digits") << sixty
                                   << QStringLiteral("12345 67890 12345 67890 12345 67890 12345 67890 12345 67890 12345 67890");
        QTest::newRow("spaces regrouped") << QStringLiteral(" 1234 5678\t90 12\n3 ") << QStringLiteral("12345 67890 123");
        QTest::newRow("short last group") << QStringLiteral("1234567") << QStringLiteral("12345 67");
        QTest::newRow("exactly five") << QStringLiteral("12345") << QStringLiteral("12345");
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("only white space") << QStringLiteral("  \t ") << QStringLiteral("  \t ");
    }
    void fingerprintGroups()
    {
        QFETCH(QString, text);
        QFETCH(QString, grouped);
        QCOMPARE(ContactDeviceFormat::formatFingerprint(text), grouped);
    }

    void verifiedAt_data()
    {
        QTest::addColumn<QDateTime>("local");
        QTest::addColumn<QString>("shown");
        QTest::newRow("just after midnight") << QDateTime(QDate(2026, 3, 4), QTime(0, 5)) << QStringLiteral("03/04/2026 12:05 AM");
        QTest::newRow("half past noon") << QDateTime(QDate(2026, 3, 4), QTime(12, 30)) << QStringLiteral("03/04/2026 12:30 PM");
        QTest::newRow("evening") << QDateTime(QDate(2026, 3, 4), QTime(21, 7)) << QStringLiteral("03/04/2026 9:07 PM");
        QTest::newRow("before noon") << QDateTime(QDate(2025, 11, 28), QTime(11, 59, 59)) << QStringLiteral("11/28/2025 11:59 AM");
        QTest::newRow("one o'clock") << QDateTime(QDate(2025, 1, 1), QTime(13, 0)) << QStringLiteral("01/01/2025 1:00 PM");
    }
    void verifiedAt()
    {
        QFETCH(QDateTime, local);
        QFETCH(QString, shown);
        const Timestamp time = Timestamp::fromMillis(local.toMSecsSinceEpoch());
        QCOMPARE(ContactDeviceFormat::formatVerifiedAt(time), shown);
        // The same moment written in UTC shows the local clock too.
        QCOMPARE(ContactDeviceFormat::formatVerifiedAt(time.toUtc()), shown);
        // As a record stores it: local ISO-8601 without a zone.
        QCOMPARE(ContactDeviceFormat::formatVerifiedAt(Timestamp::parse(time.toIso8601())), shown);
    }

    void shortKey_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("shown");
        const QString key44 = QStringLiteral("BXq5T0u2sE2yH0Tq4y0dB9mS6K3p1a8W0cZr7nJ4vL2=");
        QTest::newRow("44 characters") << key44 << QStringLiteral("BXq5T0u2sE2y\u20260cZr7nJ4vL2=");
        QTest::newRow("24 characters") << QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWX") << QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWX");
        QTest::newRow("25 characters") << QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXY") << QStringLiteral("ABCDEFGHIJKL\u2026NOPQRSTUVWXY");
        QTest::newRow("trimmed first") << QStringLiteral("  ABCDEFGHIJKLMNOPQRSTUVWX \n") << QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWX");
        QTest::newRow("empty") << QString() << QString();
    }
    void shortKey()
    {
        QFETCH(QString, key);
        QFETCH(QString, shown);
        QCOMPARE(ContactDeviceFormat::shortIdentityKey(key), shown);
    }

    // The payload names the device and the scannable number, nothing else,
    // in this order, with the device id as a number.
    void qrPayload()
    {
        const QString payload = ContactDeviceFormat::qrPayload(OskelAddress{QStringLiteral("u-bob"), 7},
                                                               OskelFingerprint{QStringLiteral("12345"), QStringLiteral("CiQ+/w==")});
        QCOMPARE(payload, QStringLiteral(R"({"userId":"u-bob","deviceId":7,"scannableFingerprintB64":"CiQ+/w=="})"));
    }
};

int main(int argc, char **argv)
{
    qputenv("TZ", "XST-5:30");
    tzset();
    QCoreApplication app(argc, argv);
    TstContactDeviceFormat test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_contact_device_format.moc"
