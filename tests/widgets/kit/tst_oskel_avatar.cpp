/*
 * Checks which of three looks an avatar takes (photo, letter on a gradient, bare letter) and how
 * the brand mark falls back from image to text. State is read through look() and shownText(), and
 * the painting is checked by grabbing the widget into an image and reading single pixels. Photos
 * are real files in a temporary directory, because the look depends on whether the file exists and
 * can be decoded.
 */
#include "widgets/kit/oskel_avatar.h"
#include "widgets/kit/oskel_brand_mark.h"

#include <QAccessible>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

class TstOskelAvatar : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initialOf_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty") << QString() << QStringLiteral("O");
        QTest::newRow("blank") << QStringLiteral("   \t ") << QStringLiteral("O");
        // Blanks are trimmed first, then the first character is taken and put in upper case: " ana
        // " becomes "ana", then "a", then "A".
        QTest::newRow("padded name") << QStringLiteral(" ana ") << QStringLiteral("A");
        // A family emoji: four code points joined by zero-width joiners is one character.
        const QString family = QString::fromUtf8("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
        QTest::newRow("emoji sequence") << family + QStringLiteral(" Family") << family;
        // The accent is a code point of its own and has to stay with its letter, so the result is
        // two code points long. The escape ends before "l" only because that is no hex digit; a
        // following a to f would be read as part of it.
        QTest::newRow("combining accent") << QString::fromUtf8("e\xCC\x81lise") << QString::fromUtf8("E\xCC\x81");
        // Upper case can be longer than its source: one sharp s gives two letters, so callers
        // cannot count on a single character.
        QTest::newRow("sharp s") << QString::fromUtf8("\xC3\x9F") << QStringLiteral("SS");
    }
    void initialOf()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(OskelAvatar::initialOf(text, QStringLiteral("O")), expected);
    }

    void looks()
    {
        // Removes the directory and the files in it when the test ends.
        QTemporaryDir dir;
        const QString photoPath = dir.filePath(QStringLiteral("photo.png"));
        QImage image(64, 64, QImage::Format_RGB32);
        // A single flat colour survives scaling unchanged, and PNG is lossless, so the pixel can
        // be compared exactly later on.
        image.fill(QColor(0x20, 0x80, 0x40));
        QVERIFY(image.save(photoPath));
        const QString brokenPath = dir.filePath(QStringLiteral("broken.jpg"));
        QFile broken(brokenPath);
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("not an image at all");
        // Closing flushes the buffered bytes, so the avatar finds a file with content that cannot
        // be decoded.
        broken.close();

        // A path of blanks counts as no photo and gives the gradient.
        OskelAvatar avatar(QStringLiteral("A"), QStringLiteral("   "), 20);
        QCOMPARE(avatar.look(), OskelAvatar::Look::GradientLetter);
        QCOMPARE(avatar.shownText(), QStringLiteral("A"));

        // Blanks around the path are dropped before the file is looked up.
        avatar.setImagePath(QStringLiteral("  ") + photoPath + QStringLiteral(" "));
        QCOMPARE(avatar.look(), OskelAvatar::Look::Photo);
        QCOMPARE(avatar.shownText(), QString());
        QImage shown = avatar.grab().toImage();
        // Radius 20 makes the widget 40 by 40, so (20, 20) is the centre; the corner checked below
        // is about 28 pixels away from it and outside the circle.
        QCOMPARE(shown.pixelColor(20, 20), QColor(0x20, 0x80, 0x40));
        // Outside the circle nothing is painted.
        QCOMPARE(shown.pixelColor(0, 0).alpha(), 0);

        // A photo deleted since shows the gradient and letter at the next paint.
        QVERIFY(QFile::remove(photoPath));
        QCOMPARE(avatar.look(), OskelAvatar::Look::GradientLetter);
        shown = avatar.grab().toImage();
        // The photo had a red value of 32 here, so more than 200 can only come from the gradient.
        // The point is about 11 pixels from the centre, inside the disc.
        QVERIFY(shown.pixelColor(12, 12).red() > 200);

        avatar.setImagePath(brokenPath);
        // A file that exists but does not decode is told apart from a missing one: the letter
        // stays, the gradient does not.
        QCOMPARE(avatar.look(), OskelAvatar::Look::Letter);
        QCOMPARE(avatar.shownText(), QStringLiteral("A"));
        // Without an initial no glyph covers the centre, which leaves the missing fill as the only
        // thing the pixel shows.
        avatar.setInitial(QString());
        shown = avatar.grab().toImage();
        // A letter on no fill: the disc stays transparent.
        QCOMPARE(shown.pixelColor(20, 20).alpha(), 0);
    }

    void sizeStyleAndBorder()
    {
        OskelAvatar plain(QStringLiteral("B"), std::nullopt, 20);
        QCOMPARE(plain.size(), QSize(40, 40));
        // With no style passed in, radius 20 gives 14 pixels at weight 800 in white.
        const OskelAvatar::TextStyle style = plain.effectiveTextStyle();
        QCOMPARE(style.pixels, 14.0);
        QCOMPARE(style.weight, 800);
        QCOMPARE(style.color, QColor(Qt::white));

        OskelAvatar custom(QStringLiteral("C"), std::nullopt, 35, 1, OskelAvatar::TextStyle{Qt::white, 27, 800});
        // A style that is passed in is used as it stands, whatever the radius.
        QCOMPARE(custom.effectiveTextStyle().pixels, 27.0);

        // A 1 px outline in white at 14 % over the gradient lightens the top edge's pixel.
        const QImage without = plain.grab().toImage();
        // Same letter and radius as the plain avatar, so the outline is the only difference
        // between the two grabs; the equal centre pixels confirm that it stays at the rim.
        OskelAvatar bordered(QStringLiteral("B"), std::nullopt, 20, 1);
        const QImage with = bordered.grab().toImage();
        QVERIFY(with.pixelColor(20, 0).green() > without.pixelColor(20, 0).green());
        QCOMPARE(with.pixelColor(20, 20), without.pixelColor(20, 20));
    }

    void brandMark()
    {
        OskelBrandMark mark;
        QVERIFY(mark.imageShown());
        // Image and text exclude each other: the text is reported only when the image could not be
        // loaded, as in the fallback below.
        QCOMPARE(mark.shownText(), QString());
        QVERIFY(mark.sizeHint().width() > 100);
        QCOMPARE(mark.accessibleName(), QStringLiteral("The Oskel"));
        QVERIFY(mark.accessibleDescription().startsWith(QStringLiteral("The Ardentor's Marsk. ")));
        // Qt keeps the interface it returns, so the test does not delete it.
        QAccessibleInterface *node = QAccessible::queryAccessibleInterface(&mark);
        QVERIFY(node);
        QCOMPARE(node->role(), QAccessible::Heading);
        QCOMPARE(node->text(QAccessible::Name), QStringLiteral("The Oskel"));
        QVERIFY(node->text(QAccessible::Value).startsWith(QStringLiteral("The Ardentor's Marsk. ")));
        // Assistive tools meet the mark as one heading, with no separate nodes for its parts.
        QCOMPARE(node->childCount(), 0);

        OskelBrandMark fallback(QStringLiteral(":/assets/brand/missing.png"), nullptr);
        QVERIFY(!fallback.imageShown());
        QCOMPARE(fallback.shownText(), QStringLiteral("The Oskel"));
        fallback.resize(300, 80);
        const QImage shown = fallback.grab().toImage();
        bool pink = false;
        // Where the glyphs fall depends on the font, so the whole image is searched, and both
        // loops stop at the first hit. Edge pixels are blended, so the exact colour comes from the
        // inside of a stroke.
        for (int x = 0; x < shown.width() && !pink; ++x)
            for (int y = 0; y < shown.height() && !pink; ++y)
                pink = shown.pixelColor(x, y) == QColor(0xFF, 0x91, 0xC6);
        QVERIFY(pink);
    }
};

QTEST_MAIN(TstOskelAvatar)
#include "tst_oskel_avatar.moc"
