/*
 * Checks settings widgets, theme palettes and the frame's modal layer by building real widgets and
 * reading back their geometry, colours and results. Data-driven tests pin exact limits by placing
 * rows on both sides of a boundary, while the others walk one widget through a short sequence of
 * events. Screens, sheets, dialogs and snack bars hand back a task that finishes when they close,
 * so a test opens one, triggers the close and only then awaits the result. Entrance animations and
 * snack bar timeouts run on a fake clock that the test moves by hand.
 */
#include "support/ui_frame_fixture.h"

#include "core/ui/oskel_theme_palette.h"
#include "widgets/kit/oskel_theme_scope.h"
#include "main/app_context.h"
#include "state/stand_ins/oskel_theme_store.h"
#include "support/test_context.h"
#include "widgets/settings_sections.h"

#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>

using TestSupport::await;
using TestSupport::drainEvents;
using UiTest::Frame;

namespace {

// Builds the tree from the inside out: tiles go into a card, the card and its neighbours into the
// body, the body into the scaffold. The scaffold comes back without a parent given here, so the
// caller has to place it. If tapped is given, it must outlive the tile, because the tile's action
// keeps the raw pointer.
SettingsScreenScaffold *sampleScreen(int maxWidth, bool *tapped = nullptr)
{
    QList<QWidget *> tiles;
    tiles << new SettingsTile(QStringLiteral("bell"), QStringLiteral("Alerts"), QStringLiteral("Sound and banners"),
                              [tapped] {
                                  // openScreen passes no pointer, so a tap there must do nothing.
                                  if (tapped)
                                      *tapped = true;
                              },
                              nullptr, QStringLiteral("alerts-tile"));
    auto *body = new SettingsPageBody({new SettingsHeroCard(QStringLiteral("Privacy"), QStringLiteral("What others see"),
                                                            {new SettingsPill(QStringLiteral("On"), QStringLiteral("check"),
                                                                              QColor(0xFF2DAA))}),
                                       new SettingsSectionLabel(QStringLiteral("General")), new SettingsCard(tiles),
                                       new SettingsFooter()},
                                      maxWidth);
    return new SettingsScreenScaffold(QStringLiteral("Privacy"), body);
}

// The task carries the value the screen is popped with. Await it only after triggering the close,
// or the wait has nothing to end it. The same maxWidth limits both the card and the body inside
// it, and the builder captures it by value so that it does not depend on this call's arguments.
QCoro::Task<QVariant> openScreen(Frame &frame, int maxWidth)
{
    return pushOrPresentDesktopCard(
        frame.page(), [maxWidth] { return sampleScreen(maxWidth); }, maxWidth, RouteSettings{QStringLiteral("/privacy"), {}});
}

} // namespace

// Qt Test runs each private slot as a test, apart from init and the slots ending in _data, which
// supply the rows for the test of the same name.
class TstSettingsSections : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test and each data row. The setting belongs to the whole application, so a
    // test that needs motion has to ask for it itself, as entranceFollowsReducedMotion does.
    void init() { QApplication::setEffectEnabled(Qt::UI_General, false); }

    void paletteColorText_data()
    {
        // The column holds raw JSON, quotes included, so that a number and null can be rows beside
        // the strings.
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QColor>("expected");
        const QColor fallback(0x0F, 0x00, 0x14);
        // Alpha comes first in the text but last in the QColor constructor: 80 is the alpha and
        // FF0000 the red.
        QTest::newRow("argb") << QByteArray("\"#80FF0000\"") << QColor(255, 0, 0, 0x80);
        QTest::newRow("no hash") << QByteArray("\"FF0000\"") << QColor(255, 0, 0);
        QTest::newRow("blanks lower case") << QByteArray("\"  #00ff00 \"") << QColor(0, 255, 0);
        // Three digits are not doubled to white. The text is read as the number 0x000FFF, which
        // gives red 00, green 0F and blue FF.
        QTest::newRow("no short form") << QByteArray("\"#FFF\"") << QColor(0x00, 0x0F, 0xFF);
        QTest::newRow("not hex") << QByteArray("\"#GG0000\"") << fallback;
        QTest::newRow("empty") << QByteArray("\"\"") << fallback;
        // 16711680 equals 0xFF0000, so this row would come out red if numbers were accepted as
        // colours.
        QTest::newRow("number") << QByteArray("16711680") << fallback;
        QTest::newRow("null") << QByteArray("null") << fallback;
    }
    void paletteColorText()
    {
        QFETCH(QByteArray, json);
        QFETCH(QColor, expected);
        // Splices the row into an object, for example {"background":"FF0000"}. The other keys are
        // absent, which fromJson must tolerate.
        const Json object = JsonCodec::decode(QByteArray("{\"background\":") + json + "}");
        QCOMPARE(OskelThemePalette::fromJson(object).palette.background, expected);
    }

    void paletteJsonRoundTrip()
    {
        OskelThemePalette rose = OskelThemePalette::obsidianRose();
        // The first 120 characters end right after the background value. This fixes the key order
        // and the six-digit form of an opaque colour; a change to one of these texts also changes
        // the length to cut at.
        QCOMPARE(JsonCodec::encode(rose.toJson()).left(120),
                 QByteArray("{\"id\":\"obsidian_rose\",\"name\":\"Obsidian Rose\",\"description\":\"Hot pink against a soft "
                            "black canvas\",\"background\":\"#080609\""));
        // The accent comes back opaque below, so an alpha set on it does not survive the round
        // trip.
        rose.palette.accent.setAlpha(0x40);
        const OskelThemePalette back = OskelThemePalette::fromJson(rose.toJson());
        QCOMPARE(back.palette.accent, QColor(0xFF, 0x2D, 0xAA));
        QCOMPARE(back.palette.text, rose.palette.text);
        // An empty object is valid input: the id, the texts and the colours each fall back to a
        // default of their own.
        const OskelThemePalette empty = OskelThemePalette::fromJson(Json::object());
        QCOMPARE(empty.id, QStringLiteral("custom"));
        QCOMPARE(empty.name, QStringLiteral("Custom"));
        QCOMPARE(empty.description, QStringLiteral("Custom palette"));
        QCOMPARE(empty.palette.backgroundAlt, QColor(0x14, 0x00, 0x19));
        // A wrong type is treated differently by field: a number as id throws, while a number as
        // background falls back to the default colour.
        QVERIFY_THROWS_EXCEPTION(FormatError, OskelThemePalette::fromJson(JsonCodec::decode(QByteArray("{\"id\":3}"))));
        const OskelThemeColors a = OskelThemePalette::obsidianRose().colors();
        const OskelThemeColors b = empty.colors();
        // The ends of the blend must be exact: 0 gives the first set in full, and 1 gives the
        // second set's value, checked here on accent2.
        QCOMPARE(a.lerp(b, 0), a);
        QCOMPARE(a.lerp(b, 1).accent2, b.accent2);
    }

    void themeInForce()
    {
        // Without the theme's colours the active palette of the theme store shows.
        AppContext &context = TestSupport::resetContext();
        Frame frame(QSize(800, 600));
        OskelThemeStore &store = context.oskelThemeStore();
        // No colours are given, so the lookup goes through the callback. It holds the store by
        // reference, so the store must stay alive as long as the theme can be asked for.
        OskelThemeScope::install(&frame, std::nullopt, [&store] { return store.activePalette(); });
        QCOMPARE(settingsTheme(frame.page()), store.activePalette().colors());
        QCOMPARE(settingsTheme(frame.page()).accent, QColor(0xFF, 0x2D, 0xAA));
        OskelThemeColors own = OskelThemePalette::fromJson(Json::object()).colors();
        // Installing again on the same frame replaces the earlier choice. Explicit colours now
        // win, although the callback is still supplied.
        OskelThemeScope::install(&frame, own, [&store] { return store.activePalette(); });
        QCOMPARE(settingsTheme(frame.page()), own);
        // Outside any frame: the default palette.
        QLabel loose;
        QCOMPARE(settingsTheme(&loose), OskelThemePalette::obsidianRose().colors());
    }

    void scaffoldFormFollowsWindow_data()
    {
        // The form depends on the window's width and not on the content's, which is 560 in both
        // rows: 679 is still a page and 680 already a card.
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("overlay");
        QTest::newRow("679 page") << 679 << false;
        QTest::newRow("680 card") << 680 << true;
    }
    void scaffoldFormFollowsWindow()
    {
        QFETCH(int, width);
        QFETCH(bool, overlay);
        Frame frame(QSize(width, 700));
        // The task is kept and not awaited yet, since it finishes only once the screen closes.
        // Draining events lets the screen appear before it is searched for.
        auto screen = openScreen(frame, 560);
        drainEvents();
        auto *scaffold = frame.findChild<SettingsScreenScaffold *>();
        QVERIFY(scaffold);
        QCOMPARE(scaffold->isOverlayForm(), overlay);
        auto *close = scaffold->findChild<QToolButton *>(QStringLiteral("settings-close"));
        auto *back = scaffold->findChild<QToolButton *>(QStringLiteral("settings-back"));
        // Both buttons exist in both forms and only their visibility differs, so the lookups by
        // object name must succeed either way.
        QCOMPARE(close->isVisible(), overlay);
        QCOMPARE(close->toolTip(), QStringLiteral("Close"));
        QCOMPARE(back->isVisible(), !overlay);
        // Close pops the card; the back arrow pops the page.
        QTest::mouseClick(overlay ? close : back, Qt::LeftButton);
        // Closing with a button gives no result, hence the empty QVariant. Afterwards no layer is
        // left and only the root page remains, whichever form was used.
        QCOMPARE(await(std::move(screen)), QVariant());
        QCOMPARE(frame.layer->layerCount(), 0);
        QCOMPARE(frame.navigator->depth(), 1);
    }

    void bodyInsetsAndFrame_data()
    {
        QTest::addColumn<int>("window");
        QTest::addColumn<int>("offered");
        QTest::addColumn<int>("maxWidth");
        QTest::addColumn<int>("inset");
        QTest::addColumn<bool>("framed");
        QTest::addColumn<int>("contentWidth");
        // In these rows the content width is the smaller of maxWidth and the offered width less
        // both insets. At 419 there is no inset and all 419 remain; at 420 it is 420 - 2 * 8 =
        // 404.
        QTest::newRow("419 no insets") << 419 << 419 << 560 << 0 << false << 419;
        QTest::newRow("420 insets") << 420 << 420 << 560 << 8 << false << 404;
        // The frame needs a window of 660 here; one pixel less drops it, yet the content stays 520
        // wide.
        QTest::newRow("520 framed at 660") << 660 << 660 << 520 << 8 << true << 520;
        QTest::newRow("520 not framed at 659") << 659 << 659 << 520 << 8 << false << 520;
        QTest::newRow("560 page form never framed") << 679 << 679 << 560 << 8 << false << 560;
        QTest::newRow("overlay form never framed") << 1280 << 1280 << 560 << 8 << false << 560;
        // The window is wide but the body gets only 500, so the content is 500 - 2 * 8 = 484. The
        // width has to come from the space offered, not from the window.
        QTest::newRow("offered below window") << 1280 << 500 << 560 << 8 << false << 484;
    }
    void bodyInsetsAndFrame()
    {
        QFETCH(int, window);
        QFETCH(int, offered);
        QFETCH(int, maxWidth);
        QFETCH(int, inset);
        QFETCH(bool, framed);
        QFETCH(int, contentWidth);
        QWidget frame;
        frame.resize(window, 700);
        auto *body = new SettingsPageBody({new SettingsDivider}, maxWidth, SettingsPageBody::defaultPadding(), &frame);
        // The host has no layout, so the body keeps this width even where it differs from the
        // window's.
        body->setGeometry(0, 0, offered, 700);
        frame.show();
        drainEvents();
        QCOMPARE(body->sideInset(), inset);
        QCOMPARE(body->isFramed(), framed);
        // The centring check below relies on QRect::right() being the last column inside. With 660
        // offered and 520 used, left is 70 and right 589, so the other gap is 660 - 1 - 589 = 70.
        // An odd remainder may differ by one pixel.
        QCOMPARE(body->contentRect().width(), contentWidth);
        // Centred.
        QVERIFY(qAbs(body->contentRect().left() - (offered - 1 - body->contentRect().right())) <= 1);
        // Unframed, the list carries the padding; framed, the panel's own.
        QScrollArea *scroll = body->scrollArea();
        const QMargins margins = scroll->widget()->layout()->contentsMargins();
        QCOMPARE(margins, framed ? QMargins(0, 0, 0, 0) : SettingsPageBody::defaultPadding());
        // The panel keeps 16 px free at the top and sides and 18 px at the bottom, so 520 px of
        // content leave a list 488 px wide.
        if (framed)
            QCOMPARE(scroll->geometry(), body->contentRect().adjusted(16, 16, -16, -18));
    }

    void pillTextColour_data()
    {
        QTest::addColumn<QColor>("fill");
        QTest::addColumn<QColor>("expected");
        const QColor dark(0x14, 0x09, 0x1D);
        QTest::newRow("pale yellow") << QColor(0xFF, 0xF5, 0x9D) << dark;
        QTest::newRow("white") << QColor(Qt::white) << dark;
        QTest::newRow("accent pink") << QColor(0xFF, 0x2D, 0xAA) << QColor(Qt::white);
        QTest::newRow("mint") << QColor(0x5D, 0xF2, 0xB4) << dark;
        QTest::newRow("black") << QColor(Qt::black) << QColor(Qt::white);
        // Same colour as the first row with little alpha, and the same answer: transparency does
        // not change the choice of text colour.
        QTest::newRow("translucent pale") << QColor(0xFF, 0xF5, 0x9D, 0x20) << dark;
    }
    void pillTextColour()
    {
        QFETCH(QColor, fill);
        QFETCH(QColor, expected);
        SettingsPill pill(QStringLiteral("Label"), QStringLiteral("check"), fill);
        QCOMPARE(pill.foregroundColor(), expected);
        QCOMPARE(pill.property("oskelText").toString(), QStringLiteral("Label"));
    }

    void tilesTapOnlyWithAnAction()
    {
        int taps = 0;
        QWidget host;
        auto *column = new QVBoxLayout(&host);
        auto *tappable = new SettingsTile(QStringLiteral("bell"), QStringLiteral("A"), QStringLiteral("a"), [&taps] { ++taps; });
        // Without an action a click does nothing, but the chevron still shows. Only a trailing
        // widget takes its place.
        auto *still = new SettingsTile(QStringLiteral("bell"), QStringLiteral("B"), QStringLiteral("b"));
        auto *trailing = new QLabel(QStringLiteral("On"));
        auto *withTrailing = new SettingsTile(QStringLiteral("bell"), QStringLiteral("C"), QString(), {}, trailing);
        // Adding the tiles to the layout makes the host their parent, so they are deleted with it.
        column->addWidget(tappable);
        column->addWidget(still);
        column->addWidget(withTrailing);
        host.show();
        QTest::mouseClick(tappable, Qt::LeftButton);
        QTest::mouseClick(still, Qt::LeftButton);
        QCOMPARE(taps, 1);
        QVERIFY(still->showsChevron());
        QVERIFY(still->findChild<QWidget *>(QStringLiteral("settings-tile-chevron")));
        QVERIFY(!withTrailing->findChild<QWidget *>(QStringLiteral("settings-tile-chevron")));
        QVERIFY(trailing->isVisible());
        // Space triggers the same action as a click, but key events need the focus first.
        tappable->setFocus();
        QTest::keyClick(tappable, Qt::Key_Space);
        QCOMPARE(taps, 2);
    }

    void entranceFollowsReducedMotion()
    {
        FakeClock clock;
        {
            // The block ends the reduced setting before the animated one is created, so the two
            // never overlap.
            UiTest::ReducedMotion reduced;
            QWidget host;
            host.resize(400, 300);
            auto *card = new SettingsCard({new SettingsDivider}, &host);
            card->setGeometry(0, 0, 400, 100);
            host.show();
            // With reduced motion the card is at rest as soon as it shows: full progress, its
            // whole rectangle and no graphics effect.
            QCOMPARE(card->entranceProgress(), 1.0);
            QCOMPARE(card->innerGeometry(), QRect(0, 0, 400, 100));
            QVERIFY(!card->graphicsEffect());
        }
        UiTest::ReducedMotion animated(false);
        QWidget host;
        host.resize(400, 300);
        auto *hero = new SettingsHeroCard(QStringLiteral("T"), QStringLiteral("S"), {}, &host);
        hero->setGeometry(0, 0, 400, 120);
        host.show();
        QCOMPARE(hero->entranceProgress(), 0.0);
        // The entrance starts 10 px lower and slides up to 0.
        QCOMPARE(hero->innerGeometry().top(), 10);
        QVERIFY(hero->graphicsEffect());
        // 120 ms must lie past the middle but before the end. Another 140 ms make 260, by which
        // time the card rests and the effect is gone.
        UiTest::advance(clock, 120);
        QVERIFY(hero->entranceProgress() > 0.5 && hero->entranceProgress() < 1.0);
        UiTest::advance(clock, 140);
        QCOMPARE(hero->entranceProgress(), 1.0);
        QCOMPARE(hero->innerGeometry().top(), 0);
        QVERIFY(!hero->graphicsEffect());
    }

    void sheetsAndDialogs()
    {
        Frame frame(QSize(1000, 800));
        // A sheet taller than its cap scrolls; one that may not be dismissed
        // ignores the barrier.
        auto sheet = frame.layer->showSheet(new UiTest::TallView(QStringLiteral("sheet")), false, 0.5);
        // Taken before the dialog opens, because the top layer is then the dialog.
        QWidget *box = frame.layer->topLayer();
        QCOMPARE(box->geometry(), QRect(140, 400, 720, 400));
        QVERIFY(box->findChild<QScrollArea *>());
        QTest::mouseClick(frame.layer->findChild<QWidget *>(QStringLiteral("modal-barrier")), Qt::LeftButton, {}, QPoint(3, 3));
        QCOMPARE(frame.layer->layerCount(), 1);
        auto dialog = frame.layer->showDialog(new QLabel(QStringLiteral("Sure?")));
        QCOMPARE(frame.layer->layerNames(), QStringList({"sheet", "dialog"}));
        QVERIFY(frame.layer->topLayer()->geometry().center().y() - 400 <= 1);
        // Escape reaches the top layer only. The first press closes the dialog; the second meets
        // the sheet, which stays.
        QTest::keyClick(frame.layer, Qt::Key_Escape);
        QCOMPARE(await(std::move(dialog)), QVariant());
        QTest::keyClick(frame.layer, Qt::Key_Escape);
        QCOMPARE(frame.layer->layerCount(), 1);
        // Content inside the sheet can still close it with a value, even though the user may not
        // dismiss it.
        QVERIFY(ViewFrame::maybePop(box->findChild<QLabel *>(), 3));
        QCOMPARE(await(std::move(sheet)), QVariant(3));
    }

    void snackBarsOneAtATime()
    {
        FakeClock clock;
        Frame frame(QSize(1000, 800));
        QStringList shown;
        connect(frame.layer, &ModalLayer::snackBarShown, this, [&shown](const QString &text) { shown << text; });
        int undone = 0;
        auto first = frame.layer->showSnackBar(QStringLiteral("Deleted."), QStringLiteral("Undo"), [&undone] { ++undone; });
        auto *action = frame.layer->findChild<QPushButton *>(QStringLiteral("snack-bar-action"));
        QVERIFY(action->isVisible());
        // A new bar does not wait for the old one: it ends the first at once with Replaced. It has
        // no action, so the button hides.
        auto second = frame.layer->showSnackBar(QStringLiteral("Saved."));
        QCOMPARE(await(std::move(first)), ModalLayer::SnackBarClosedReason::Replaced);
        QVERIFY(!action->isVisible());
        QCOMPARE(frame.layer->snackBarText(), QStringLiteral("Saved."));
        // The bar lives for 4000 ms: at 3999 it is still there, and one more millisecond closes
        // it.
        clock.advance(3999);
        drainEvents();
        QCOMPARE(frame.layer->snackBarText(), QStringLiteral("Saved."));
        clock.advance(1);
        QCOMPARE(await(std::move(second)), ModalLayer::SnackBarClosedReason::Timeout);
        QCOMPARE(frame.layer->snackBarText(), QString());
        auto third = frame.layer->showSnackBar(QStringLiteral("Deleted."), QStringLiteral("Undo"), [&undone] { ++undone; });
        // The button found for the first bar also serves the third. The click runs the callback
        // once, so the replaced bar's callback never ran.
        QTest::mouseClick(action, Qt::LeftButton);
        QCOMPARE(await(std::move(third)), ModalLayer::SnackBarClosedReason::Action);
        QCOMPARE(undone, 1);
        QCOMPARE(shown, QStringList({"Deleted.", "Saved.", "Deleted."}));
    }
};

// The test class is declared in a .cpp file, so its moc output has to be included here, after the
// class.
QTEST_MAIN(TstSettingsSections)
#include "tst_settings_sections.moc"
