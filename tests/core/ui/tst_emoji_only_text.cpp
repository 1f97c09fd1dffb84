#include "core/ui/emoji_data.h"
#include "core/ui/emoji_only_text.h"

#include <QtTest>

// Large emoji text: which messages count as emoji only, how many clusters
// they hold, and the sizes they are drawn at.
class TstEmojiOnlyText : public QObject
{
    Q_OBJECT

private slots:
    void clusterCount_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("count");

        QTest::newRow("one") << QStringLiteral("😀") << 1;
        QTest::newRow("two") << QStringLiteral("😀😀") << 2;
        QTest::newRow("three") << QStringLiteral("😀🎉👍") << 3;
        QTest::newRow("four") << QStringLiteral("😀🎉👍🙂") << 4;
        QTest::newRow("surrounding blanks") << QStringLiteral(" \t😀\n ") << 1;
        QTest::newRow("blanks between") << QStringLiteral("😀  🎉") << 2;
        QTest::newRow("no-break spaces") << QStringLiteral("\u00A0😀\u00A0") << 1;

        // Sequences of several code points are one cluster each.
        QTest::newRow("family (ZWJ)") << QStringLiteral("👨‍👩‍👧") << 1;
        QTest::newRow("couple with skin tones") << QStringLiteral("👩🏽‍🤝‍👨🏻") << 1;
        QTest::newRow("rainbow flag") << QStringLiteral("🏳️‍🌈") << 1;
        QTest::newRow("flag") << QStringLiteral("🇫🇷") << 1;
        QTest::newRow("two flags") << QStringLiteral("🇫🇷🇩🇪") << 2;
        QTest::newRow("subdivision flag (tags)") << QStringLiteral("🏴󠁧󠁢󠁳󠁣󠁴󠁿") << 1;
        QTest::newRow("keycap") << QStringLiteral("1️⃣") << 1;
        QTest::newRow("keycap unqualified") << QStringLiteral("#⃣") << 1;
        QTest::newRow("skin tone") << QStringLiteral("👍🏽") << 1;
        QTest::newRow("heart unqualified") << QStringLiteral("❤") << 1;
        QTest::newRow("heart") << QStringLiteral("❤️") << 1;
        QTest::newRow("heart on fire") << QStringLiteral("❤️‍🔥") << 1;
        QTest::newRow("copyright unqualified") << QStringLiteral("©") << 1;
        QTest::newRow("registered and keycaps") << QStringLiteral("® *️⃣ 0️⃣") << 3;
        QTest::newRow("lone skin tone (component)") << QStringLiteral("🏽") << 1;

        // Not emoji only.
        QTest::newRow("empty") << QString() << 0;
        QTest::newRow("spaces only") << QStringLiteral("  ") << 0;
        QTest::newRow("emoji and letter") << QStringLiteral("😀a") << 0;
        QTest::newRow("letter and emoji") << QStringLiteral("a 😀") << 0;
        QTest::newRow("emoji and word") << QStringLiteral("😀 ok") << 0;
        QTest::newRow("digit") << QStringLiteral("1") << 0;
        QTest::newRow("hash") << QStringLiteral("#") << 0;
        QTest::newRow("half a flag") << QStringLiteral("🇫") << 0;
        QTest::newRow("dangling joiner") << QStringLiteral("😀\u200D") << 0;
        QTest::newRow("accented emoji") << QStringLiteral("😀\u0301") << 0;
        QTest::newRow("unknown joined pair") << QStringLiteral("😀\u200D😀") << 0;
        // Names, aliases and short codes of emoji are text, not emoji.
        QTest::newRow("a") << QStringLiteral("a") << 0;
        QTest::newRow("b") << QStringLiteral("b") << 0;
        QTest::newRow("m") << QStringLiteral("m") << 0;
        QTest::newRow("x") << QStringLiteral("x") << 0;
        QTest::newRow("ok") << QStringLiteral("ok") << 0;
        QTest::newRow("short code") << QStringLiteral(":smile:") << 0;
        QTest::newRow("short code without colons") << QStringLiteral("smile") << 0;
        QTest::newRow("name") << QStringLiteral("grinning face") << 0;
        QTest::newRow("non-ASCII letter") << QStringLiteral("é") << 0;
        QTest::newRow("emoji and Cyrillic") << QStringLiteral("😀 да") << 0;
        QTest::newRow("emoji and CJK") << QStringLiteral("😀好") << 0;
    }
    void clusterCount()
    {
        QFETCH(QString, text);
        QFETCH(int, count);
        QCOMPARE(EmojiOnlyText::clusterCount(text), count);
    }

    void fontSize_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qreal>("textScale");
        // 0 for none: the normal size applies.
        QTest::addColumn<qreal>("size");

        QTest::newRow("one") << QStringLiteral("😀") << 1.0 << 56.0;
        QTest::newRow("two") << QStringLiteral("😀😀") << 1.0 << 44.0;
        QTest::newRow("three") << QStringLiteral("😀😀😀") << 1.0 << 36.0;
        QTest::newRow("four") << QStringLiteral("😀😀😀😀") << 1.0 << 0.0;
        QTest::newRow("one scaled") << QStringLiteral("😀") << 1.5 << 84.0;
        QTest::newRow("three scaled") << QStringLiteral(" 😀 😀 😀 ") << 2.0 << 72.0;
        QTest::newRow("emoji and letter") << QStringLiteral("😀a") << 1.0 << 0.0;
        QTest::newRow("letter") << QStringLiteral("x") << 1.0 << 0.0;
        QTest::newRow("blank") << QStringLiteral("   ") << 1.0 << 0.0;
    }
    void fontSize()
    {
        QFETCH(QString, text);
        QFETCH(qreal, textScale);
        QFETCH(qreal, size);
        const std::optional<qreal> got = EmojiOnlyText::fontSizeForCount(EmojiOnlyText::clusterCount(text), textScale);
        QCOMPARE(got.value_or(0.0), size);
        QCOMPARE(got.has_value(), size != 0.0);
    }

    void fontSizeOfOtherCounts()
    {
        for (int count : {-1, 0, 4, 5, 1000})
            QVERIFY2(!EmojiOnlyText::fontSizeForCount(count, 1.0), qPrintable(QString::number(count)));
    }

    // The table matches whole sequences only: not a part of one, not one
    // with something more.
    void sequenceLookup_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("found");

        QTest::newRow("family") << QStringLiteral("👨‍👩‍👧") << true;
        QTest::newRow("family, first two") << QStringLiteral("👨‍👩") << false;
        QTest::newRow("man and joiner") << QStringLiteral("👨\u200D") << false;
        QTest::newRow("first code unit of one") << QString(QChar(0xD83D)) << false;
        QTest::newRow("heart and extra selector") << QStringLiteral("❤️\uFE0F") << false;
        QTest::newRow("first sequence") << QStringLiteral("#⃣") << true;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("text") << QStringLiteral("smile") << false;
    }
    void sequenceLookup()
    {
        QFETCH(QString, text);
        QFETCH(bool, found);
        QCOMPARE(EmojiData::isEmojiSequence(text), found);
    }

    // The quick test that turns plain text away keeps every unit that a
    // sequence needs.
    void unitsOfSequences()
    {
        for (char16_t unit : {u'#', u'*', u'0', u'9', u'\u00A9', u'\u00AE', u'\u200D', u'\u2764', u'\uFE0F', char16_t(0xD83D)})
            QVERIFY2(EmojiData::mayOccurInSequence(unit), qPrintable(QString::number(unit, 16)));
        for (char16_t unit : {u'a', u'Z', u':', u'!', u'\u00E9', u'\u0434', u'\u05D0'})
            QVERIFY2(!EmojiData::mayOccurInSequence(unit), qPrintable(QString::number(unit, 16)));
    }

    void tableHoldsTheWholeData()
    {
        // emoji-test.txt lists several thousand sequences (4733 in Unicode 15).
        QVERIFY2(EmojiData::sequenceCount() > 3500, qPrintable(QString::number(EmojiData::sequenceCount())));
    }
};

QTEST_GUILESS_MAIN(TstEmojiOnlyText)
#include "tst_emoji_only_text.moc"
