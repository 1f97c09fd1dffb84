/*
 * Exercises two settings tiles against real preference stores laid over a backing store whose
 * writes a test can hold or make fail. A click goes from the tile to its store and on to the
 * backing, and the tests read the outcome back from the tile, the store and the snack bar. The
 * typing tile also depends on a service whose availability comes from a probe, and the tests
 * replace that probe and count its calls. The preferences are loaded before a tile is built, and
 * the asynchronous steps are waited for by running the event loop.
 */
#include "core/preferences/preferences.h"
#include "core/ui/chat_readability.h"
#include "state/chat_readability_store.h"
#include "main/app_context.h"
#include "core/oskel/typing_indicator_service.h"
#include "state/typing_indicators_store.h"
#include "support/gated_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"
#include "widgets/oskel_switch.h"
#include "widgets/setting_switch_tiles.h"
#include "widgets/settings_sections.h"
#include "support/ui_frame_fixture.h"

#include <QCoro/QCoroSignal>
#include <QtTest>

using TestSupport::await;

namespace {

// What the relay's capabilities probe answers next; counts the probes.
struct FakeProbe
{
    // Read at the moment of each probe, so a test can change the answer between two clicks.
    bool available = false;
    int probes = 0;
    TypingIndicatorService::Probe probe()
    {
        // Counting happens when the probe is called, so the number includes each request the
        // service really makes, forced or not.
        return [this]() -> QCoro::Task<bool> {
            ++probes;
            co_return available;
        };
    }
};

// A backend for the tile's tests: the service is never eligible here, and
// the capability probe is each test's own.
class IdleTypingBackend : public TypingIndicatorBackend
{
public:
    // Without a local address or a mailbox, the service has nothing to poll or send for. The
    // remaining overrides answer at once with an empty or negative result.
    std::optional<OskelAddress> localAddress() override { return std::nullopt; }
    QString deviceMailboxId() override { return {}; }
    QCoro::Task<std::optional<EphemeralPoll>> poll(QString, ChatThreadPtr, IsCurrent) override { co_return std::nullopt; }
    QCoro::Task<std::optional<RelayMessage>> decrypt(OskelAddress, OskelInboundEnvelope) override { co_return std::nullopt; }
    QCoro::Task<bool> send(RelayMessage, IsCurrent) override { co_return false; }
    QCoro::Task<bool> supported() override { co_return false; }
    QCoro::Task<void> closeLease(QString) override { co_return; }
};

// The setting over its own preferences and the service over the test
// context's lock, chats and lifecycle.
struct TypingParts
{
    // Runs after all members below have been built, and loads the preferences before a test can
    // touch the store.
    TypingParts()
    {
        await(prefs.reload());
    }
    // The order of the members matters, because each is built from earlier ones: the preferences
    // need the backing, the store needs the preferences, and the service needs the store and the
    // backend.
    std::shared_ptr<GatedPreferencesStore> backing = std::make_shared<GatedPreferencesStore>();
    Preferences prefs{backing};
    TypingIndicatorsStore store{prefs};
    IdleTypingBackend backend;
    TypingIndicatorService service{store, TestSupport::context().securityStore(), TestSupport::context().chatStore(),
                                   TestSupport::context().appLifecycle(), backend};
};

// Handling one event can post another, so a few rounds are run. The number is fixed, so this does
// not wait for slow work; tests that need an end state poll for it with QTRY macros.
void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}


} // namespace

// Lets the enum travel through the QVariant based columns of the data-driven test. The macro has
// to stand outside any namespace.
Q_DECLARE_METATYPE(TypingAvailability)

class TestSettingSwitchTiles : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readabilityColours_data();
    void readabilityColours();
    void readabilityTileSavesThroughTheStore();
    void readabilityFailedSaveKeepsOldValue();
    void typingSubtitleAndEnablement_data();
    void typingSubtitleAndEnablement();
    void typingTileAsksOnceWithoutForcing();
    void typingTurnsOnOnlyWhenProbeAgrees();
    void typingTurnsOffWithoutProbe();
    void typingTapOnRowChecksAgain();
    void typingFailedSaves();
};

void TestSettingSwitchTiles::readabilityColours_data()
{
    QTest::addColumn<QColor>("surface");
    QTest::addColumn<QColor>("color");
    QTest::addColumn<QColor>("expected");
    // The rows cover a colour that is already readable, two that are too close to their surface
    // and are replaced by black or white, and one that is see-through and is blended first.
    QTest::newRow("readable kept") << QColor(Qt::black) << QColor(Qt::white) << QColor(Qt::white);
    QTest::newRow("grey on grey gives black") << QColor(0x9A9A9A) << QColor(0x888888) << QColor(Qt::black);
    QTest::newRow("dark on dark gives white") << QColor(0x202020) << QColor(0x303030) << QColor(Qt::white);
    // Half of white over black is about 0x80 in each channel, which is readable on black and
    // therefore kept.
    QTest::newRow("half white blended over black") << QColor(Qt::black) << QColor::fromRgbF(1, 1, 1, 0.5f) << QColor(0x808080);
}

void TestSettingSwitchTiles::readabilityColours()
{
    QFETCH(QColor, surface);
    QFETCH(QColor, color);
    QFETCH(QColor, expected);
    const QColor result = ChatReadability::foreground(surface, color);
    // Rounding in the blend may move a channel by one, so that much is allowed. The result has to
    // be fully opaque.
    QVERIFY2(std::abs(result.red() - expected.red()) <= 1 && std::abs(result.green() - expected.green()) <= 1
                 && std::abs(result.blue() - expected.blue()) <= 1 && result.alpha() == 255,
             qPrintable(result.name()));
    // A quarter of red over blue gives 0.25 * 255 = 63.75, so 64, and 0.75 * 255 = 191.25, so 191.
    // The lower colour's own alpha of 0.1 plays no part, since it is treated as opaque.
    const QColor blended = ChatReadability::surface(QColor::fromRgbF(1, 0, 0, 0.25f), QColor::fromRgbF(0, 0, 1, 0.1f));
    QCOMPARE(blended.alpha(), 255);
    QCOMPARE(blended.red(), 64);
    QCOMPARE(blended.blue(), 191);
}

void TestSettingSwitchTiles::readabilityTileSavesThroughTheStore()
{
    auto backing = std::make_shared<GatedPreferencesStore>();
    Preferences prefs(backing);
    // The values are loaded first, because the store's init() reads from them.
    await(prefs.reload());
    ChatReadabilityStore store(prefs);
    await(store.init());
    UiTest::Frame frame(QSize(600, 500));
    auto *tile = new ChatReadabilityTile(store, frame.page());
    tile->resize(560, 200);
    tile->show();
    settle();
    const OskelThemeColors colors = settingsTheme(tile);

    // Off: the bubble keeps buttonText, the time label has no background.
    QVERIFY(!tile->toggle()->isChecked());
    // The expected colours are worked out from the same theme the tile uses, so the test holds for
    // any palette.
    QCOMPARE(tile->bubbleBackground(), ChatReadability::surface(colors.accent, colors.background));
    QCOMPARE(tile->bubbleText(), colors.buttonText);
    QVERIFY(!tile->timeBackground().isValid());
    QCOMPARE(tile->timeText(), colors.textSoft);

    // Holding the backing keeps the write open, which makes the short saving state long enough to
    // be checked.
    backing->hold();
    QTest::mouseClick(tile->toggle(), Qt::LeftButton);
    settle();
    QVERIFY(tile->isSaving());
    QVERIFY(!tile->toggle()->isEnabled());
    QVERIFY(!tile->toggle()->isChecked()); // the store has not published yet
    backing->release();
    // The macro keeps running the event loop until the condition holds or its time runs out, so
    // the save can finish meanwhile.
    QTRY_VERIFY(!tile->isSaving());
    QVERIFY(tile->toggle()->isChecked());
    QVERIFY(tile->toggle()->isEnabled());
    // Reads the stored value itself, under the prefix and the key together, to show that the
    // setting reached the backing and not only the tile.
    QCOMPARE(std::get<bool>(backing->values.at(Preferences::keyPrefix() + ChatReadabilityStore::preferenceKey())), true);

    // On: both adjusted for contrast, and the label gets its background.
    const QColor timeSurface = ChatReadability::surface(colors.surface, colors.background);
    QCOMPARE(tile->bubbleText(), ChatReadability::foreground(tile->bubbleBackground(), colors.buttonText));
    QCOMPARE(tile->timeBackground(), timeSurface);
    QCOMPARE(tile->timeText(), ChatReadability::foreground(timeSurface, colors.textSoft));
    // A save that works stays silent.
    QVERIFY(frame.layer->snackBarText().isEmpty());
}

void TestSettingSwitchTiles::readabilityFailedSaveKeepsOldValue()
{
    auto backing = std::make_shared<GatedPreferencesStore>();
    Preferences prefs(backing);
    await(prefs.reload());
    ChatReadabilityStore store(prefs);
    await(store.init());
    UiTest::Frame frame(QSize(600, 500));
    auto *tile = new ChatReadabilityTile(store, frame.page());
    tile->show();
    // Set only after loading and init, so that the click's write is the one that fails.
    backing->failWrites = true;
    QTest::mouseClick(tile->toggle(), Qt::LeftButton);
    QTRY_VERIFY(!tile->isSaving());
    QVERIFY(!tile->toggle()->isChecked());
    // After the failure both the switch and the store still hold the old value, so they cannot
    // drift apart.
    QVERIFY(!store.enabledNotifier().value());
    QCOMPARE(frame.layer->snackBarText(), QStringLiteral("Could not save the readability setting."));
}

// The switch is disabled in just two rows: off while checking, and off while unavailable. A
// setting that is on can be turned off in any state. The subtitle depends on the setting only when
// the service is available; otherwise the availability decides it.
void TestSettingSwitchTiles::typingSubtitleAndEnablement_data()
{
    QTest::addColumn<TypingAvailability>("availability");
    QTest::addColumn<bool>("on");
    QTest::addColumn<QString>("subtitle");
    QTest::addColumn<bool>("enabled");
    const QString checking = QStringLiteral("Checking availability\u2026");
    const QString unavailable = QStringLiteral("Currently unavailable. Tap to check again.");
    QTest::newRow("available, on") << TypingAvailability::available << true
                                   << QStringLiteral("Share and see typing while both people have the conversation open and this setting on.")
                                   << true;
    QTest::newRow("available, off") << TypingAvailability::available << false
                                    << QStringLiteral("Off. Your typing stays private on this device.") << true;
    QTest::newRow("checking, on") << TypingAvailability::checking << true << checking << true;
    QTest::newRow("checking, off") << TypingAvailability::checking << false << checking << false;
    QTest::newRow("unavailable, on") << TypingAvailability::unavailable << true << unavailable << true;
    QTest::newRow("unavailable, off") << TypingAvailability::unavailable << false << unavailable << false;
}

void TestSettingSwitchTiles::typingSubtitleAndEnablement()
{
    QFETCH(TypingAvailability, availability);
    QFETCH(bool, on);
    QFETCH(QString, subtitle);
    QFETCH(bool, enabled);
    TypingParts parts;
    TypingIndicatorsStore &store = parts.store;
    TypingIndicatorService &service = parts.service;
    // The tile's first refresh finds a known answer and keeps it; while
    // checking, the probe has not answered yet.
    service.availability().setValue(availability);
    QObject never;
    // Nothing ever renames this object, so the probe stays suspended and cannot replace the
    // availability under test.
    service.setProbeForTests([&never]() -> QCoro::Task<bool> {
        co_await qCoro(&never, &QObject::objectNameChanged);
        co_return true;
    });
    // Sets the published value directly, without going through a save.
    store.enabledNotifier().setValue(on);
    UiTest::Frame frame(QSize(600, 400));
    auto *tile = new TypingIndicatorPrivacyTile(store, service, frame.page());
    tile->show();
    settle();
    QCOMPARE(tile->subtitle(), subtitle);
    QCOMPARE(tile->switchEnabled(), enabled);
    QCOMPARE(tile->toggle()->isEnabled(), enabled);
    QCOMPARE(tile->toggle()->isChecked(), on);
    QVERIFY(!tile->findChildren<QLabel *>().isEmpty());
    // The getter alone would not prove that the text is on screen, so the labels are searched for
    // the same string.
    bool shown = false;
    for (QLabel *label : tile->findChildren<QLabel *>())
        shown = shown || label->text() == subtitle;
    QVERIFY(shown);
}

void TestSettingSwitchTiles::typingTileAsksOnceWithoutForcing()
{
    TypingParts parts;
    TypingIndicatorsStore &store = parts.store;
    TypingIndicatorService &service = parts.service;
    FakeProbe probe;
    probe.available = true;
    // The probe has to be in place before the tile is built, because the tile asks for the
    // availability by itself.
    service.setProbeForTests(probe.probe());
    UiTest::Frame frame(QSize(600, 400));
    auto *tile = new TypingIndicatorPrivacyTile(store, service, frame.page());
    tile->show();
    QTRY_COMPARE(service.availability().value(), TypingAvailability::available);
    // Showing the tile cost one probe, and finding the service available did not turn the setting
    // on.
    QCOMPARE(probe.probes, 1);
    QCOMPARE(tile->subtitle(), QStringLiteral("Off. Your typing stays private on this device."));
    QVERIFY(tile->toggle()->isEnabled());
    // A second tile reuses the known answer.
    auto *again = new TypingIndicatorPrivacyTile(store, service, frame.page());
    // Gives the second tile time to ask; the count staying at 1 shows that it did not.
    settle();
    QCOMPARE(probe.probes, 1);
    delete again;
}

void TestSettingSwitchTiles::typingTurnsOnOnlyWhenProbeAgrees()
{
    TypingParts parts;
    TypingIndicatorsStore &store = parts.store;
    TypingIndicatorService &service = parts.service;
    FakeProbe probe;
    probe.available = true;
    service.setProbeForTests(probe.probe());
    UiTest::Frame frame(QSize(600, 400));
    auto *tile = new TypingIndicatorPrivacyTile(store, service, frame.page());
    tile->show();
    QTRY_COMPARE(service.availability().value(), TypingAvailability::available);

    // The forced probe now says unavailable: the setting stays off.
    probe.available = false;
    // The known answer is still "available", but turning on asks again: one probe from opening the
    // tile and one from this click make 2.
    QTest::mouseClick(tile->toggle(), Qt::LeftButton);
    QTRY_VERIFY(!tile->isSaving());
    QCOMPARE(probe.probes, 2);
    // The fresh answer wins over the earlier one, so nothing is saved and the switch falls back to
    // off.
    QVERIFY(!store.enabledNotifier().value());
    QVERIFY(!tile->toggle()->isChecked());
    QCOMPARE(frame.layer->snackBarText(), QStringLiteral("Typing indicators are not available from the service yet. Try again later."));
    QCOMPARE(tile->subtitle(), QStringLiteral("Currently unavailable. Tap to check again."));
    // Off and unavailable together disable the switch, so the next attempt cannot go through it.
    QVERIFY(!tile->toggle()->isEnabled());

    // Available again: the row tap probes (forced) and turns it on.
    probe.available = true;
    // Called directly, since a disabled switch would ignore a click. This is the third probe, and
    // now the setting is saved.
    tile->set(true);
    QTRY_VERIFY(!tile->isSaving());
    QCOMPARE(probe.probes, 3);
    QVERIFY(store.enabledNotifier().value());
    QVERIFY(tile->toggle()->isChecked());
}

void TestSettingSwitchTiles::typingTurnsOffWithoutProbe()
{
    TypingParts parts;
    TypingIndicatorsStore &store = parts.store;
    TypingIndicatorService &service = parts.service;
    FakeProbe probe;
    // The fake says unavailable unless told otherwise, so the first probe settles on that.
    service.setProbeForTests(probe.probe());
    // On before the tile is built, which is what keeps the switch usable although the service is
    // unavailable.
    store.enabledNotifier().setValue(true);
    UiTest::Frame frame(QSize(600, 400));
    auto *tile = new TypingIndicatorPrivacyTile(store, service, frame.page());
    tile->show();
    QTRY_COMPARE(service.availability().value(), TypingAvailability::unavailable);
    QCOMPARE(probe.probes, 1);
    // Unavailable and on: the switch still turns it off, without a probe.
    QVERIFY(tile->toggle()->isEnabled());
    QTest::mouseClick(tile->toggle(), Qt::LeftButton);
    QTRY_VERIFY(!tile->isSaving());
    // Still the single probe from opening the tile: turning off does not depend on the service.
    QCOMPARE(probe.probes, 1);
    QVERIFY(!store.enabledNotifier().value());
    QVERIFY(frame.layer->snackBarText().isEmpty());
}

void TestSettingSwitchTiles::typingTapOnRowChecksAgain()
{
    TypingParts parts;
    TypingIndicatorsStore &store = parts.store;
    TypingIndicatorService &service = parts.service;
    FakeProbe probe;
    service.setProbeForTests(probe.probe());
    UiTest::Frame frame(QSize(600, 400));
    auto *tile = new TypingIndicatorPrivacyTile(store, service, frame.page());
    // Gives the tile a definite size before the click, since the click position below is taken
    // from the row's height.
    tile->resize(560, 90);
    tile->show();
    QTRY_COMPARE(service.availability().value(), TypingAvailability::unavailable);
    QVERIFY(!tile->toggle()->isEnabled());
    // The service would now agree, but the tile does not know it until something makes it ask
    // again.
    probe.available = true;
    auto *row = tile->findChild<QWidget *>(QStringLiteral("typing-indicators-tile"));
    QVERIFY(row);
    // Clicks 30 pixels from the left edge at half height, on the row itself, while the switch is
    // disabled.
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(30, row->height() / 2));
    // One tap does both steps: it probes again and, as the answer is now yes, also turns the
    // setting on.
    QTRY_VERIFY(store.enabledNotifier().value());
    QCOMPARE(probe.probes, 2);
    // The store publishes the new value before the tile has necessarily finished, so the end of
    // saving is waited for separately.
    QTRY_VERIFY(!tile->isSaving());
    QCOMPARE(tile->subtitle(), QStringLiteral("Share and see typing while both people have the conversation open and this setting on."));
}

void TestSettingSwitchTiles::typingFailedSaves()
{
    TypingParts parts;
    TypingIndicatorsStore &store = parts.store;
    TypingIndicatorService &service = parts.service;
    FakeProbe probe;
    probe.available = true;
    service.setProbeForTests(probe.probe());
    UiTest::Frame frame(QSize(600, 400));
    auto *tile = new TypingIndicatorPrivacyTile(store, service, frame.page());
    tile->show();
    QTRY_COMPARE(service.availability().value(), TypingAvailability::available);
    // Writes fail only from here on, after the service is known to be available, so the failure
    // below comes from the save and not from the probe.
    parts.backing->failWrites = true;

    // Turning on: the save fails and the switch keeps showing off.
    QTest::mouseClick(tile->toggle(), Qt::LeftButton);
    QTRY_VERIFY(!tile->isSaving());
    QVERIFY(!tile->toggle()->isChecked());
    QCOMPARE(frame.layer->snackBarText(), QStringLiteral("Could not save this preference. Please try again."));

    // Turning off takes effect at once, even when its save fails.
    parts.backing->failWrites = false;
    tile->set(true);
    QTRY_VERIFY(store.enabledNotifier().value());
    QTRY_VERIFY(!tile->isSaving());
    parts.backing->failWrites = true;
    // The opposite order to turning on: the store goes to false first and the save follows, so a
    // failed write leaves the setting off for now and typing is not shared against the user's
    // wish.
    tile->set(false);
    QTRY_VERIFY(!tile->isSaving());
    QVERIFY(!store.enabledNotifier().value());
    QVERIFY(!tile->toggle()->isChecked());
    QCOMPARE(frame.layer->snackBarText(), QStringLiteral("Could not save this preference. Please try again."));
}

QTEST_MAIN(TestSettingSwitchTiles)
#include "tst_setting_switch_tiles.moc"
