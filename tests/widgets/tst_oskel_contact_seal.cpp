/*
 * Checks a contact card with a QR code and a grid of style tiles: its sizes, texts, colours and
 * the reports of its taps. A fixture builds and shows a real card, and the tests then reach its
 * parts by object name, so those names are part of what is being tested. Taps travel out through a
 * callback into the fixture's list, while the card keeps its own preset. The QR code is grabbed as
 * an image and decoded, which ties the drawn result back to the payload.
 */
#include "widgets/oskel_contact_seal.h"
#include "widgets/oskel_qr_code.h"
#include "widgets/oskel_qr_reader.h"

#include <QAbstractButton>
#include <QLabel>
#include <QtTest>
#include <limits>

namespace {

// Serves both as the payload handed to the seal and as the text expected back from the decoder.
const QString kLink = QStringLiteral("https://oskel.example/c/k3Jd9Qx");

struct SealFixture
{
    // Declared before the seal, so it is destroyed after it and the callback has a list to write
    // to for as long as the seal lives.
    QList<OskelContactSealPreset> chosen;
    std::unique_ptr<OskelContactSeal> seal;

    explicit SealFixture(OskelContactSealPreset preset, QString name = QStringLiteral("Mira"), QString subtitle = QStringLiteral("@mira"),
                         int width = 390)
    {
        OskelContactSeal::Params params;
        params.payload = kLink;
        params.displayName = std::move(name);
        params.subtitle = std::move(subtitle);
        params.preset = preset;
        // Captures this, so a fixture must stay where it was built; a copied or moved one would
        // still report into the old object.
        params.onPresetChanged = [this](OskelContactSealPreset value) { chosen.append(value); };
        seal = std::make_unique<OskelContactSeal>(params);
        seal->resize(width, 900);
        seal->show();
        // The second round handles what the first one posts, so the layout can settle before any
        // size is measured or pixel read.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

    // Searches by object name and type, and gives null when either does not match; tests use that
    // null to check that a part is absent.
    template<typename T = QWidget>
    T *find(const QString &key) const
    {
        return seal->findChild<T *>(key);
    }
};

// Compares channel by channel, with the tolerance included: at 12, a red of 40 against 52 passes
// and 53 fails. Alpha is left out.
bool close(const QColor &a, const QColor &b, int tolerance)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

Q_DECLARE_METATYPE(OskelContactSealPreset)

class TestOskelContactSeal : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void stageSide_data();
    void stageSide();
    void gridSizes();
    void sealOfFullWidth();
    void namesAndSubtitle();
    void exactlyOneSelectedTile_data();
    void exactlyOneSelectedTile();
    void tappingCallsBackWithoutChanging();
    void tilesKeepTheirOwnPalettes();
    void paletteAndLabels();
};

void TestOskelContactSeal::stageSide_data()
{
    QTest::addColumn<qreal>("offered");
    QTest::addColumn<int>("side");
    // The wide row stops at the upper limit of 270 and the narrow one is raised to the lower limit
    // of 202, even though that is more than the 200 offered. In between, 250 gives 236, which is
    // 14 less.
    QTest::newRow("card of a 390 px seal") << 358.0 << 270;
    QTest::newRow("narrow") << 200.0 << 202;
    QTest::newRow("between") << 250.0 << 236;
    // An unbounded or undefined width gives the largest side. NaN needs its own row because
    // comparisons with it are false, so an ordinary clamp could let it through.
    QTest::newRow("infinite") << std::numeric_limits<qreal>::infinity() << 270;
    QTest::newRow("not a number") << std::numeric_limits<qreal>::quiet_NaN() << 270;
}

void TestOskelContactSeal::stageSide()
{
    QFETCH(qreal, offered);
    QFETCH(int, side);
    QCOMPARE(OskelContactSeal::stageSide(offered), side);
}

void TestOskelContactSeal::gridSizes()
{
    // Two tiles and a gap of 10 fill the grid: 2 x 138 + 10 = 286, and 2 x 120 + 10 = 250. The
    // grid stops growing at 286, so an offer of 300 leaves some room unused.
    QCOMPARE(OskelContactSeal::gridWidth(300), 286);
    QCOMPARE(OskelContactSeal::tileWidth(300), 138);
    QCOMPARE(OskelContactSeal::gridWidth(250), 250);
    QCOMPARE(OskelContactSeal::tileWidth(250), 120);
}

void TestOskelContactSeal::sealOfFullWidth()
{
    SealFixture f(OskelContactSealPreset::obsidian, QStringLiteral("Mira"), QString(), 600);
    // Centred, at most 390 wide.
    QCOMPARE(f.find(QStringLiteral("oskel-contact-seal"))->geometry().left(), 105);
    QCOMPARE(f.find(QStringLiteral("oskel-contact-seal-card"))->width(), 390);
    QCOMPARE(f.find(QStringLiteral("oskel-contact-seal-qr-stage"))->size(), QSize(270, 270));
    auto *qr = f.find<OskelQrCode>(QStringLiteral("oskel-contact-seal-qr"));
    QVERIFY(qr);
    // The code sits 6 px inside the stage on each side: 270 - 12 = 258, and 202 - 12 = 190 in the
    // narrow seal below.
    QCOMPARE(qr->size(), QSize(258, 258));
    QCOMPARE(qr->params().data, kLink);
    QCOMPARE(qr->params().moduleColor, QColor(0x1C0D2B));
    QCOMPARE(f.find(QStringLiteral("oskel-contact-seal-style-grid"))->width(), 286);
    QCOMPARE(f.find(QStringLiteral("oskel-contact-seal-style-rose"))->width(), 138);
    QCOMPARE(f.find(QStringLiteral("oskel-contact-seal-qr-stage"))->accessibleName(), QStringLiteral("Oskel Contact Seal QR"));
    // The QR code on the card reads back as the payload.
    QCOMPARE(OskelQrReader::decode(qr->grab().toImage()), QStringList{kLink});

    // At 234 px the stage is down to its smallest side, 202, and the code shrinks with it.
    SealFixture narrow(OskelContactSealPreset::obsidian, QStringLiteral("Mira"), QString(), 234);
    QCOMPARE(narrow.find(QStringLiteral("oskel-contact-seal-qr-stage"))->size(), QSize(202, 202));
    QCOMPARE(narrow.find<OskelQrCode>(QStringLiteral("oskel-contact-seal-qr"))->size(), QSize(190, 190));
}

void TestOskelContactSeal::namesAndSubtitle()
{
    // A name of blanks falls back to a fixed text, but a subtitle of blanks gets no label at all,
    // so no empty line is left in the card.
    SealFixture blank(OskelContactSealPreset::neon, QStringLiteral("   "), QStringLiteral("  "));
    QCOMPARE(blank.seal->shownName(), QStringLiteral("Oskel Contact"));
    QCOMPARE(blank.find<QLabel>(QStringLiteral("oskel-contact-seal-name"))->text(), QStringLiteral("Oskel Contact"));
    QVERIFY(!blank.find(QStringLiteral("oskel-contact-seal-subtitle")));

    SealFixture named(OskelContactSealPreset::neon, QStringLiteral("  Mira Vos "), QStringLiteral(" @mira "));
    QCOMPARE(named.find<QLabel>(QStringLiteral("oskel-contact-seal-name"))->text(), QStringLiteral("Mira Vos"));
    QCOMPARE(named.find<QLabel>(QStringLiteral("oskel-contact-seal-subtitle"))->text(), QStringLiteral("@mira"));
    QCOMPARE(named.find<QLabel>(QStringLiteral("oskel-contact-seal-caption"))->text(), QStringLiteral("Oskel Contact Seal"));
    // The card grows by the subtitle line only when there is one.
    QVERIFY(named.find(QStringLiteral("oskel-contact-seal-card"))->height() > blank.find(QStringLiteral("oskel-contact-seal-card"))->height());
}

void TestOskelContactSeal::exactlyOneSelectedTile_data()
{
    QTest::addColumn<OskelContactSealPreset>("preset");
    // One row for each preset. The value name labels the row and is also the part of the tiles'
    // object names that tells them apart.
    for (OskelContactSealPreset preset : OskelContactSeal::kPresets)
        QTest::newRow(qPrintable(OskelContactSeal::valueName(preset))) << preset;
}

void TestOskelContactSeal::exactlyOneSelectedTile()
{
    QFETCH(OskelContactSealPreset, preset);
    SealFixture f(preset);
    const QString name = OskelContactSeal::valueName(preset);
    QList<QString> selected;
    // Goes through the whole widget tree by name ending, so a second tile wrongly marked as
    // selected would be found as well.
    for (QWidget *w : f.seal->findChildren<QWidget *>()) {
        if (w->objectName().endsWith(QStringLiteral("-selected")))
            selected.append(w->objectName());
    }
    QCOMPARE(selected, QList<QString>{QStringLiteral("oskel-contact-seal-style-%1-selected").arg(name)});
    QCOMPARE(f.seal->findChildren<QWidget *>(QStringLiteral("oskel-contact-seal-style-check")).size(), 1);
    int checked = 0;
    for (OskelContactSealPreset value : OskelContactSeal::kPresets) {
        // The name without an ending belongs to the button; the "-selected" and "-idle" names
        // follow its state.
        auto *tile = f.find<QAbstractButton>(QStringLiteral("oskel-contact-seal-style-") + OskelContactSeal::valueName(value));
        QVERIFY(tile);
        QCOMPARE(tile->accessibleName(), OskelContactSeal::shortName(value) + QStringLiteral(" style"));
        checked += tile->isChecked() ? 1 : 0;
        QCOMPARE(tile->isChecked(), value == preset);
    }
    QCOMPARE(checked, 1);
}

void TestOskelContactSeal::tappingCallsBackWithoutChanging()
{
    SealFixture f(OskelContactSealPreset::rose);
    auto *rose = f.find<QAbstractButton>(QStringLiteral("oskel-contact-seal-style-rose"));
    auto *signal = f.find<QAbstractButton>(QStringLiteral("oskel-contact-seal-style-signal"));
    // Rose is already the selected preset, yet tapping it must still report it.
    QTest::mouseClick(rose, Qt::LeftButton, {}, QPoint(20, 20));
    QTest::mouseClick(signal, Qt::LeftButton, {}, QPoint(20, 20));
    QCOMPARE(f.chosen, (QList<OskelContactSealPreset>{OskelContactSealPreset::rose, OskelContactSealPreset::signal}));
    // The seal itself keeps showing the preset it was built with.
    QVERIFY(rose->isChecked());
    QVERIFY(!signal->isChecked());
    // The state names must agree with the checked flags: a tap alone turns neither rose idle nor
    // signal selected.
    QVERIFY(f.find(QStringLiteral("oskel-contact-seal-style-rose-selected")));
    QVERIFY(f.find(QStringLiteral("oskel-contact-seal-style-signal-idle")));
}

void TestOskelContactSeal::tilesKeepTheirOwnPalettes()
{
    SealFixture f(OskelContactSealPreset::rose);
    // An idle neon tile inside a rose seal: the tile has to be painted in neon's colours, not in
    // those of the preset in use.
    auto *neonBox = f.find(QStringLiteral("oskel-contact-seal-style-neon-idle"));
    const QImage image = neonBox->grab().toImage();
    const QColor nearTopLeft = image.pixelColor(10, 10);
    // Sampled near the top left corner, where the top colour should dominate; the tolerance of 12
    // leaves room for shading. On failure the colour actually found is printed.
    QVERIFY2(close(nearTopLeft, OskelContactSeal::paletteOf(OskelContactSealPreset::neon).cardTop, 12), qPrintable(nearTopLeft.name()));
    const QColor roseCard = f.find(QStringLiteral("oskel-contact-seal-card"))->grab().toImage().pixelColor(14, 30);
    QVERIFY2(close(roseCard, OskelContactSeal::paletteOf(OskelContactSealPreset::rose).cardTop, 12), qPrintable(roseCard.name()));
}

void TestOskelContactSeal::paletteAndLabels()
{
    const auto &signal = OskelContactSeal::paletteOf(OskelContactSealPreset::signal);
    QCOMPARE(signal.cardTop, QColor(0x071A16));
    QCOMPARE(signal.qrCore, QColor(0x63F0CF));
    QCOMPARE(signal.glow, QColor(0x3FE0BD));
    QCOMPARE(OskelContactSeal::paletteOf(OskelContactSealPreset::neon).ringEnd, QColor(0x58C77A));
    QCOMPARE(OskelContactSeal::paletteOf(OskelContactSealPreset::rose).checkIcon, QColor(0x2B0D17));
    QCOMPARE(OskelContactSeal::displayLabel(OskelContactSealPreset::obsidian), QStringLiteral("Obsidian Marsk"));
    // Turns a value name back into its preset. An unknown name gives an empty optional, not a
    // default preset.
    QCOMPARE(OskelContactSeal::presetNamed(QStringLiteral("signal")), std::optional(OskelContactSealPreset::signal));
    QVERIFY(!OskelContactSeal::presetNamed(QStringLiteral("gold")));
}

QTEST_MAIN(TestOskelContactSeal)
#include "tst_oskel_contact_seal.moc"
