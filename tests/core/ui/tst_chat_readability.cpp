#include "core/ui/chat_readability.h"

#include <QtTest>

// Readable bubble colours: contrast ratios, colours made opaque over their
// base, and text that falls back to black or white.
class TstChatReadability : public QObject
{
    Q_OBJECT

    static QColor argb(quint32 value) { return QColor::fromRgba(QRgb(value)); }

private slots:
    void contrast_data()
    {
        QTest::addColumn<QColor>("a");
        QTest::addColumn<QColor>("b");
        QTest::addColumn<double>("ratio");

        QTest::newRow("black on white") << argb(0xFF000000) << argb(0xFFFFFFFF) << 21.0;
        QTest::newRow("same colour") << argb(0xFF3478F6) << argb(0xFF3478F6) << 1.0;
        // Opacity plays no part.
        QTest::newRow("transparent black on white") << argb(0x00000000) << argb(0x40FFFFFF) << 21.0;
        // Pure red: luminance 0.2126.
        QTest::newRow("red on black") << argb(0xFFFF0000) << argb(0xFF000000) << (0.2126 + 0.05) / 0.05;
        // Mid grey #777777: the usual threshold example, just under 4.5.
        QTest::newRow("grey on white") << argb(0xFF777777) << argb(0xFFFFFFFF) << 4.4781;
    }
    void contrast()
    {
        QFETCH(QColor, a);
        QFETCH(QColor, b);
        QFETCH(double, ratio);
        QVERIFY2(qAbs(ChatReadability::contrast(a, b) - ratio) < 1e-3, qPrintable(QString::number(ChatReadability::contrast(a, b))));
        // The order of the two colours does not matter.
        QCOMPARE(ChatReadability::contrast(b, a), ChatReadability::contrast(a, b));
    }

    void surface_data()
    {
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<QColor>("base");
        QTest::addColumn<QColor>("expected");

        QTest::newRow("opaque stays") << argb(0xFF3478F6) << argb(0xFFFFFFFF) << argb(0xFF3478F6);
        QTest::newRow("half red over white") << argb(0x80FF0000) << argb(0xFFFFFFFF) << argb(0xFFFF7F7F);
        // The base is made opaque first.
        QTest::newRow("half black over clear white") << argb(0x80000000) << argb(0x00FFFFFF) << argb(0xFF7F7F7F);
        QTest::newRow("clear over base") << argb(0x00FF0000) << argb(0xFF102030) << argb(0xFF102030);
    }
    void surface()
    {
        QFETCH(QColor, colour);
        QFETCH(QColor, base);
        QFETCH(QColor, expected);
        QCOMPARE(ChatReadability::surface(colour, base).name(QColor::HexArgb), expected.name(QColor::HexArgb));
    }

    void foreground_data()
    {
        QTest::addColumn<QColor>("surface");
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<QColor>("expected");

        // Readable as it is: kept, made opaque over the surface.
        QTest::newRow("white on dark blue") << argb(0xFF0B2A4A) << argb(0xFFFFFFFF) << argb(0xFFFFFFFF);
        QTest::newRow("faint white on black") << argb(0xFF000000) << argb(0xCCFFFFFF) << argb(0xFFCCCCCC);
        // A light custom accent: white text on it falls back to black.
        QTest::newRow("white on light accent") << argb(0xFFFFEB3B) << argb(0xFFFFFFFF) << argb(0xFF000000);
        // Black text composited to grey on white is too faint: black.
        QTest::newRow("half black on white") << argb(0xFFFFFFFF) << argb(0x80000000) << argb(0xFF000000);
        // A dark surface with dark text: white contrasts more.
        QTest::newRow("navy on black") << argb(0xFF000000) << argb(0xFF000080) << argb(0xFFFFFFFF);
        // Grey #777777 on white is just under 4.5: black.
        QTest::newRow("threshold grey on white") << argb(0xFFFFFFFF) << argb(0xFF777777) << argb(0xFF000000);
        QTest::newRow("darker grey on white") << argb(0xFFFFFFFF) << argb(0xFF767676) << argb(0xFF767676);
        // A translucent surface counts as opaque.
        QTest::newRow("translucent surface") << argb(0x10FFEB3B) << argb(0xFFFFFFFF) << argb(0xFF000000);
    }
    void foreground()
    {
        QFETCH(QColor, surface);
        QFETCH(QColor, colour);
        QFETCH(QColor, expected);
        QCOMPARE(ChatReadability::foreground(surface, colour).name(QColor::HexArgb), expected.name(QColor::HexArgb));
    }
};

QTEST_MAIN(TstChatReadability)
#include "tst_chat_readability.moc"
