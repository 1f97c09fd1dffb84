/*
 * Checks the path of a QR code from text to picture and back. Text is encoded into a symbol, a
 * painter turns the symbol and a style into an ordered list of shapes, and a view or an image
 * shows them. The geometry tests skip the encoder: they feed hand-made module grids to the painter
 * and measure the shapes it returns. The later tests encode real text, draw it and run a decoder
 * over the pixels. The geometry numbers rest on a light margin of 4 modules around the symbol, so
 * 25 modules span 33 units of the square.
 */
#include "widgets/oskel_qr_code.h"
#include "widgets/oskel_qr_reader.h"

#include <QtTest>

namespace {

using Kind = OskelQrShape::Kind;

// Row first, then column: {12, 8} is row 12, column 8, which is x = 8 and y = 12 on screen.
struct Cell
{
    int r;
    int c;
};

// Builds a grid by hand, stored row after row: with n = 25, cell {10, 10} lands at index 260.
// Cells must lie inside the grid, because the index is not checked. The result need not be a
// readable QR code.
std::shared_ptr<const OskelQrSymbol> symbolWith(int n, std::initializer_list<Cell> dark)
{
    std::vector<bool> modules(static_cast<size_t>(n * n), false);
    for (const Cell &cell : dark)
        modules[static_cast<size_t>(cell.r * n + cell.c)] = true;
    return std::make_shared<const OskelQrSymbol>(n, std::move(modules));
}

// Four different colours, so the colour of a shape tells which style field it came from.
OskelQrPainter::Style testStyle()
{
    OskelQrPainter::Style style;
    style.moduleColor = QColor(0x1C0D2B);
    style.frameColor = QColor(0x3A1856);
    style.coreColor = QColor(0xB66DFF);
    style.accentColor = QColor(0xD8AA4A);
    return style;
}

// Keeps the drawing order, so index 0 is the first shape of that kind to be painted.
std::vector<OskelQrShape> ofKind(const std::vector<OskelQrShape> &shapes, Kind kind)
{
    std::vector<OskelQrShape> out;
    for (const auto &shape : shapes)
        if (shape.kind == kind)
            out.push_back(shape);
    return out;
}

// The edges come from floating-point products, so an exact comparison could fail on rounding
// alone.
bool near(const QRectF &a, const QRectF &b)
{
    return std::abs(a.x() - b.x()) < 1e-6 && std::abs(a.y() - b.y()) < 1e-6 && std::abs(a.width() - b.width()) < 1e-6
        && std::abs(a.height() - b.height()) < 1e-6;
}

QString linkOfLength(int length)
{
    QString link = QStringLiteral("https://oskel.example/c/");
    // The prefix has 24 characters, and each added letter depends on its position: a length of 31
    // appends "yzabcde". The letters are ASCII, so the length in characters is also the length in
    // bytes.
    while (link.size() < length)
        link.append(QChar(char16_t(u'a' + link.size() % 26)));
    return link.left(length);
}

} // namespace

class TestOskelQrCode : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void layoutOfTwentyFiveModules();
    void wideAreaCentresTheSquare();
    void largeSymbolScalesTheEmblem();
    void modulesByNeighbours();
    void emblemScaleIsClamped();
    void repaintRule();
    void eyesKeepFinderProportions();
    void dataTooLongDrawsBackgroundOnly();
    void errorCorrectionLevelSetsCapacity();
    void decoderReadsEveryPreset_data();
    void decoderReadsEveryPreset();
    void viewCarriesLabelAndSize();
};

void TestOskelQrCode::layoutOfTwentyFiveModules()
{
    const OskelQrPainter painter(symbolWith(25, {}), testStyle());
    // 25 modules and 4 on each side make 33, so 330 px gives 10 px a module.
    const auto shapes = painter.shapes(QRectF(0, 0, 330, 330));
    QCOMPARE(shapes.front().kind, Kind::Background);
    QVERIFY(near(shapes.front().rect, QRectF(0, 0, 330, 330)));
    // Module 10 px, origin (40, 40): the first eye's plate starts 0.08 modules in.
    const auto frames = ofKind(shapes, Kind::EyeFrame);
    // The eyes come in the order top left, top right, bottom left. The far ones begin at module 25
    // - 7 = 18, which is 180 px from the origin. A plate is 7 modules less 0.8 px on both sides:
    // 70 - 1.6 = 68.4.
    QCOMPARE(frames.size(), size_t(3));
    QVERIFY(near(frames[0].rect, QRectF(40.8, 40.8, 68.4, 68.4)));
    QVERIFY(near(frames[1].rect, QRectF(40 + 180 + 0.8, 40.8, 68.4, 68.4)));
    QVERIFY(near(frames[2].rect, QRectF(40.8, 40 + 180 + 0.8, 68.4, 68.4)));
    QCOMPARE(frames[0].radius, 22.5);
    // Emblem base 52 (5.2 modules): plate 61.36 x 66.56 centred on the symbol.
    const auto plates = ofKind(shapes, Kind::EmblemPlate);
    QCOMPARE(plates.size(), size_t(1));
    // The plate is 1.18 x 52 wide and 1.28 x 52 high. Half of each is taken from the centre at
    // 165.
    QVERIFY(near(plates[0].rect, QRectF(165 - 30.68, 165 - 33.28, 61.36, 66.56)));
    QVERIFY(std::abs(plates[0].radius - 0.18 * 52) < 1e-9);
    // The shadow is drawn before the plate, blurred; the chevron last.
    QVERIFY(ofKind(shapes, Kind::EmblemShadow).at(0).blurSigma == 6);
    QCOMPARE(shapes.back().kind, Kind::Chevron);
}

void TestOskelQrCode::wideAreaCentresTheSquare()
{
    const OskelQrPainter painter(symbolWith(25, {}), testStyle());
    const auto shapes = painter.shapes(QRectF(0, 0, 530, 330));
    // The square takes the shorter side, 330, and the spare 200 px of width is split evenly, so x
    // moves by 100. The background covers the square, not the whole area.
    QVERIFY(near(shapes.front().rect, QRectF(100, 0, 330, 330)));
    QVERIFY(near(ofKind(shapes, Kind::EyeFrame).at(0).rect, QRectF(140.8, 40.8, 68.4, 68.4)));
}

void TestOskelQrCode::largeSymbolScalesTheEmblem()
{
    // 57 + 8 modules on 650 px: m = 10, base 0.18 x 57 modules = 102.6 px.
    const OskelQrPainter painter(symbolWith(57, {}), testStyle());
    // The scale decides here, since 0.18 x 57 = 10.26 modules is above the floor of 5.2. With 25
    // modules it would give 4.5, so there the floor decides.
    const auto plate = ofKind(painter.shapes(QRectF(0, 0, 650, 650)), Kind::EmblemPlate).at(0);
    QVERIFY(std::abs(plate.rect.width() - 1.18 * 102.6) < 1e-6);
    QVERIFY(std::abs(plate.rect.height() - 1.28 * 102.6) < 1e-6);
    QVERIFY(std::abs(plate.rect.center().x() - 325) < 1e-6);
}

void TestOskelQrCode::modulesByNeighbours()
{
    // An isolated module, a horizontal pair, a vertical pair, a T whose
    // middle has three dark neighbours, and dark positions in all three
    // finder areas.
    auto symbol = symbolWith(25, {{10, 10},
                                  {12, 8}, {12, 9},
                                  {16, 8}, {17, 8},
                                  {14, 14}, {14, 15}, {14, 16}, {13, 15},
                                  {2, 2}, {3, 20}, {20, 3}});
    OskelQrPainter::Style style = testStyle();
    // The plate would reach from about module 9.4 to 15.6 across and cover cells such as (14, 14).
    style.emblem = false;
    const OskelQrPainter painter(symbol, style);
    const auto shapes = painter.shapes(QRectF(0, 0, 330, 330));

    const auto dots = ofKind(shapes, Kind::Dot);
    QCOMPARE(dots.size(), size_t(1));
    // A dot is 6.8 px wide and centred in its 10 px cell.
    QVERIFY(near(dots[0].rect, QRectF(40 + 100 + 5 - 3.4, 40 + 100 + 5 - 3.4, 6.8, 6.8)));

    const auto squares = ofKind(shapes, Kind::ModuleSquare);
    // Two from each pair and four from the T. The isolated module became the dot, and the dark
    // cells in the finder areas give nothing.
    QCOMPARE(squares.size(), size_t(8));
    QVERIFY(std::abs(squares[0].radius - 6.8 * 0.34) < 1e-9);

    const auto bridges = ofKind(shapes, Kind::Bridge);
    // One for each pair and none for the T, although each of its arms has just one dark neighbour:
    // the middle, with three, does not take a bridge.
    QCOMPARE(bridges.size(), size_t(2));
    // From the centre of (12, 8) to the centre of (12, 9), 2.2 px thick.
    QVERIFY(near(bridges[0].rect, QRectF(40 + 85, 40 + 125 - 1.1, 10, 2.2)));
    QCOMPARE(bridges[0].radius, 1.1);
    QVERIFY(near(bridges[1].rect, QRectF(40 + 85 - 1.1, 40 + 165, 2.2, 10)));

    // No module shape inside a finder area.
    for (const auto &shape : shapes) {
        if (shape.kind != Kind::Dot && shape.kind != Kind::ModuleSquare)
            continue;
        // Turns the centre of a shape back into its cell by removing the 40 px margin and dividing
        // by the 10 px module.
        const int c = int((shape.rect.center().x() - 40) / 10);
        const int r = int((shape.rect.center().y() - 40) / 10);
        // The finder areas are 7 x 7 modules in three corners; 18 is 25 - 7. The bottom right
        // corner has none.
        QVERIFY2(!((r < 7 && c < 7) || (r < 7 && c >= 18) || (r >= 18 && c < 7)), qPrintable(QStringLiteral("%1,%2").arg(r).arg(c)));
    }
    QVERIFY(ofKind(shapes, Kind::EmblemPlate).empty());
}

void TestOskelQrCode::emblemScaleIsClamped()
{
    // The scale is held between 0.12 and 0.22, so the emblem cannot grow without limit over the
    // modules.
    QCOMPARE(OskelQrPainter::clampedEmblemScale(0.5), 0.22);
    QCOMPARE(OskelQrPainter::clampedEmblemScale(0.05), 0.12);
    QCOMPARE(OskelQrPainter::clampedEmblemScale(0.18), 0.18);

    OskelQrPainter::Style style = testStyle();
    style.emblemScale = 0.5;
    const OskelQrPainter big(symbolWith(57, {}), style);
    // The painter itself must clamp, not just the helper: 0.5 is drawn as 0.22 of the 570 px
    // symbol.
    QVERIFY(std::abs(ofKind(big.shapes(QRectF(0, 0, 650, 650)), Kind::EmblemPlate).at(0).rect.width() - 1.18 * 0.22 * 570) < 1e-6);
    style.emblemScale = 0.05;
    const OskelQrPainter small(symbolWith(57, {}), style);
    // 0.12 x 57 = 6.84 modules, still above the 5.2-module floor.
    QVERIFY(std::abs(ofKind(small.shapes(QRectF(0, 0, 650, 650)), Kind::EmblemPlate).at(0).rect.width() - 1.18 * 68.4) < 1e-6);
}

void TestOskelQrCode::repaintRule()
{
    auto symbol = symbolWith(21, {{9, 9}});
    const OskelQrPainter first(symbol, testStyle());
    QVERIFY(!OskelQrPainter(symbol, testStyle()).shouldRepaint(first));
    // Symbols are compared by pointer, not by content: an equal grid built a second time asks for
    // a repaint. Sharing the same symbol is what saves the work.
    QVERIFY(OskelQrPainter(symbolWith(21, {{9, 9}}), testStyle()).shouldRepaint(first));
    for (int which = 0; which < 4; ++which) {
        // A fresh style in each round, so exactly one colour differs from the first painter.
        OskelQrPainter::Style style = testStyle();
        QColor *colors[] = {&style.moduleColor, &style.frameColor, &style.coreColor, &style.accentColor};
        *colors[which] = QColor(0x123456);
        QVERIFY(OskelQrPainter(symbol, style).shouldRepaint(first));
    }
}

void TestOskelQrCode::eyesKeepFinderProportions()
{
    // Across the middle row of an eye: dark 1 module, light 1, dark 3, light 1, dark 1.
    const OskelQrPainter painter(symbolWith(25, {}), testStyle());
    const QImage image = painter.toImage(330);
    // The eye covers y = 40 to 110, so 75 runs through the centre of its fourth row, where the
    // core is.
    const int y = 40 + 35;
    auto dark = [&](int x) { return qGray(image.pixel(x, y)) < 128; };
    for (int module = 0; module < 7; ++module) {
        const bool expected = module == 0 || module == 6 || (module >= 2 && module <= 4);
        // Sampled at the centre of each module, away from smoothed edges.
        QCOMPARE(dark(40 + module * 10 + 5), expected);
    }
    const auto shapes = painter.shapes(QRectF(0, 0, 330, 330));
    // The light square begins one module into the eye and is 5 wide; the core begins two modules
    // in and is 3 wide.
    QVERIFY(near(ofKind(shapes, Kind::EyeLight).at(0).rect, QRectF(50, 50, 50, 50)));
    QVERIFY(near(ofKind(shapes, Kind::EyeCore).at(0).rect, QRectF(60, 60, 30, 30)));
    // The core of an eye takes the module colour, not the style's coreColor, which keeps it dark
    // against the light ring.
    QCOMPARE(ofKind(shapes, Kind::EyeCore).at(0).color, testStyle().moduleColor);
    QCOMPARE(ofKind(shapes, Kind::Crown).at(0).color, testStyle().frameColor);
}

void TestOskelQrCode::dataTooLongDrawsBackgroundOnly()
{
    // Data that fits no version gives a null symbol, so callers have to be ready for one.
    QVERIFY(OskelQrSymbol::encode(QString(4000, u'x')) == nullptr);
    const auto largest = OskelQrSymbol::encode(QString(1273, u'x'));
    QVERIFY(largest);
    QCOMPARE(largest->version(), 40);
    // A null symbol is allowed: the painter still fills the background and leaves out the eyes,
    // modules and emblem.
    const OskelQrPainter painter(nullptr, testStyle());
    const auto shapes = painter.shapes(QRectF(0, 0, 200, 200));
    QCOMPARE(shapes.size(), size_t(1));
    QCOMPARE(shapes[0].kind, Kind::Background);
    const auto small = OskelQrSymbol::encode(linkOfLength(31));
    QVERIFY(small);
    // Version 3 holds 24 bytes at level H, version 4 holds 34.
    QCOMPARE(small->size(), 33);
}

// Level L holds the most: 17 bytes in version 1 (H: 7) and 2953 in
// version 40 (H: 1273); H stays the default.
void TestOskelQrCode::errorCorrectionLevelSetsCapacity()
{
    using Level = OskelQrSymbol::ErrorCorrection;
    QCOMPARE(OskelQrSymbol::encode(QString(17, u'x'), Level::L)->version(), 1);
    // Without a level the result matches level H: 17 bytes are too many for version 2 and fit in
    // the 24 of version 3.
    QCOMPARE(OskelQrSymbol::encode(QString(17, u'x'))->version(), 3);
    QCOMPARE(OskelQrSymbol::encode(QString(17, u'x'), Level::H)->version(), 3);
    QCOMPARE(OskelQrSymbol::encode(QString(2953, u'x'), Level::L)->version(), 40);
    // One byte past the largest size at each level. The encoder gives null and does not fall back
    // to a weaker level.
    QVERIFY(OskelQrSymbol::encode(QString(2954, u'x'), Level::L) == nullptr);
    QVERIFY(OskelQrSymbol::encode(QString(1274, u'x')) == nullptr);
}

void TestOskelQrCode::decoderReadsEveryPreset_data()
{
    QTest::addColumn<QString>("data");
    QTest::addColumn<int>("side");
    QTest::addColumn<QColor>("module");
    QTest::addColumn<QColor>("frame");
    QTest::addColumn<QColor>("accent");
    QTest::addColumn<QColor>("core");
    // The four colours share a type, so their order here and in the row below must follow the
    // columns; a swap would still compile.
    struct Preset
    {
        const char *name;
        QRgb module, frame, accent, core;
    };
    const Preset presets[] = {{"obsidian", 0x1C0D2B, 0x3A1856, 0xD8AA4A, 0xB66DFF},
                              {"neon", 0x06405F, 0x07587B, 0xD9B45C, 0x7EEBFF},
                              {"rose", 0x6A1638, 0x8B2450, 0xDCA755, 0xFF8EC0},
                              {"signal", 0x064B40, 0x086354, 0xD8B65B, 0x63F0CF}};
    const struct
    {
        // 190 and 258 px are the sizes the code has on the narrow and the full contact seal. The
        // longer link needs more modules, so it gets 516 px. Four presets and three sizes make 12
        // rows.
        int length;
        int side;
    } sizes[] = {{31, 190}, {31, 258}, {190, 516}};
    for (const Preset &preset : presets) {
        for (const auto &size : sizes) {
            QTest::addRow("%s-%d-bytes-%dpx", preset.name, size.length, size.side)
                << linkOfLength(size.length) << size.side << QColor(preset.module) << QColor(preset.frame) << QColor(preset.accent)
                << QColor(preset.core);
        }
    }
}

void TestOskelQrCode::decoderReadsEveryPreset()
{
    QFETCH(QString, data);
    QFETCH(int, side);
    QFETCH(QColor, module);
    QFETCH(QColor, frame);
    QFETCH(QColor, accent);
    QFETCH(QColor, core);
    // Confirms that the link is plain ASCII, so the byte count in the row's name is true.
    QCOMPARE(data.toUtf8().size(), data.size());
    OskelQrCode::Params params;
    params.data = data;
    params.size = side;
    params.moduleColor = module;
    params.frameColor = frame;
    params.accentColor = accent;
    params.coreColor = core;
    OskelQrCode view(params);
    // Drawn straight by the painter, without the widget, so a failure here points at the shapes
    // and not at the view.
    const QImage image = view.painter().toImage(side);
    QCOMPARE(OskelQrReader::decode(image), QStringList{data});
    // Also as the view draws itself on screen.
    QCOMPARE(OskelQrReader::decode(view.grab().toImage()), QStringList{data});
}

void TestOskelQrCode::viewCarriesLabelAndSize()
{
    OskelQrCode::Params params;
    // Four of these letters take two bytes each in UTF-8, so reading the text back shows that
    // encoder and decoder agree on the encoding.
    params.data = QStringLiteral("https://oskel.example/c/ünïcødé");
    params.size = 258;
    OskelQrCode view(params);
    // The size comes from the params at construction, before any layout or show.
    QCOMPARE(view.size(), QSize(258, 258));
    QCOMPARE(view.accessibleName(), QStringLiteral("Oskel contact QR code"));
    QVERIFY(view.findChild<QWidget *>(QStringLiteral("oskel-qr-code-painter")));
    QVERIFY(view.painter().symbol());
    QCOMPARE(OskelQrReader::decode(view.painter().toImage(258)), QStringList{params.data});
}

QTEST_MAIN(TestOskelQrCode)
#include "tst_oskel_qr_code.moc"
