#include "core/ui/oskel_theme_palette.h"
#include "screens/conversation/conversation_colors.h"

#include <QtTest>

class TestConversationColors : public QObject
{
    Q_OBJECT

private:
    static OskelThemeColors palette(const QColor &accent)
    {
        OskelThemeColors p = OskelThemePalette::obsidianRose().colors();
        p.accent = accent;
        p.buttonText = Qt::white;
        return p;
    }

private slots:
    // Own bubbles take the accent and the button text; with readability on,
    // text that would fall below 4.5 against its bubble turns black or
    // white, and a readable one stays as the palette gives it.
    void ownText_data()
    {
        QTest::addColumn<QColor>("accent");
        QTest::addColumn<bool>("readability");
        QTest::addColumn<QColor>("text");
        QTest::newRow("light accent, readable") << QColor(0xFF, 0xE0, 0x66) << true << QColor(Qt::black);
        QTest::newRow("light accent, as given") << QColor(0xFF, 0xE0, 0x66) << false << QColor(Qt::white);
        QTest::newRow("dark accent keeps white") << QColor(0x30, 0x10, 0x60) << true << QColor(Qt::white);
    }
    void ownText()
    {
        QFETCH(QColor, accent);
        QFETCH(bool, readability);
        QFETCH(QColor, text);
        const ConversationColors c = ConversationColors::from(palette(accent), readability);
        QCOMPARE(c.own.text.rgba(), text.rgba());
        QCOMPARE(c.side(true), c.own);
        QCOMPARE(c.own.bubble.rgb(), accent.rgb());
    }

    // See-through colours are made solid over what they sit on only with
    // readability on; the quote keeps its given tints otherwise.
    void translucentColoursBecomeSolid()
    {
        OskelThemeColors p = palette(QColor(0xC0, 0x40, 0x80, 0x80));
        p.surfaceAlt = QColor(0xFF, 0xFF, 0xFF, 0x20);
        const ConversationColors plain = ConversationColors::from(p, false);
        QCOMPARE(plain.own.bubble.alpha(), 0x80);
        QCOMPARE(plain.own.quoteFill, QColor::fromRgbF(0, 0, 0, 0.16f));
        QCOMPARE(plain.other.quoteFill, QColor::fromRgbF(0, 0, 0, 0.12f));
        QCOMPARE(plain.own.quoteText, QColor::fromRgbF(1, 1, 1, 0.70f));
        const ConversationColors readable = ConversationColors::from(p, true);
        for (const ConversationColors::Side &side : {readable.own, readable.other}) {
            QCOMPARE(side.bubble.alpha(), 255);
            QCOMPARE(side.quoteFill.alpha(), 255);
            QCOMPARE(side.text.alpha(), 255);
        }
        QCOMPARE(readable.metadataSurface.alpha(), 255);
    }
};

QTEST_GUILESS_MAIN(TestConversationColors)
#include "tst_conversation_colors.moc"
