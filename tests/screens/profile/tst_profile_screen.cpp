/*
 * Runs the profile screen as a real widget in a test frame, over the fixture's app context, and
 * drives it by object name with taps, key presses and a swipe. For each test, init() builds a new
 * fixture, a fake relay and a capture recorder; open() then takes the services of ScreenFactory,
 * swaps the seal, capture, version, file picker and photo copy for fakes, and pushes the screen as
 * a route. The fakes read the relay and the test's fields when they are called, so anything the
 * opening screen depends on has to be set before open(). Results are read back from widgets, the
 * snack bar, preferences, the identity store and the recorder.
 */
#include "core/async/async.h"
#include "core/store/set_aside.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "main/screen_factory.h"
#include "platform/recording_screen_capture_protection.h"
#include "profile_seal_fakes.h"
#include "screens/profile/profile_screen.h"
#include "screens/profile/profile_screen_parts.h"
#include "screens/profile/profile_seal_cache.h"
#include "screens/profile/profile_seal_controller.h"
#include "state/contact_photo_store.h"
#include "state/security_store.h"
#include "support/chat_list_fixture.h"
#include "support/ui_frame_fixture.h"
#include "support/widget_test_support.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/oskel_avatar.h"
#include "widgets/oskel_contact_seal.h"
#include "widgets/oskel_switch.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using ProfileSealFakes::Relay;
using TestSupport::await;
using TestSupport::drainEvents;
using WidgetTest::find;
using WidgetTest::tap;
using F = ChatListFixture;

namespace {

// Looked up on each call instead of being kept, because init() builds a new fixture for each test
// and a stored reference would outlast the old one.
IdentityStore &identity()
{
    return F::context().identityStore();
}

// A missing widget and one that is not a QLabel both give a marker text with the key, such as
// "<missing profile-name>", so a failed comparison names the widget instead of crashing on a null
// pointer.
QString labelText(QWidget *root, const QString &key)
{
    auto *label = qobject_cast<QLabel *>(find(root, key));
    return label ? label->text() : QStringLiteral("<missing %1>").arg(key);
}

// A missing widget gives false, the same as a disabled one. Qt also reports a widget as disabled
// while one of its parents is.
bool enabled(QWidget *root, const QString &key)
{
    QWidget *widget = find(root, key);
    return widget && widget->isEnabled();
}

} // namespace

// Qt Test uses one object of this class for all test functions and runs init() and cleanup()
// around each data row. The helpers are therefore optionals and pointers that can be rebuilt for
// each row and destroyed in a chosen order.
class TstProfileScreen : public QObject
{
    Q_OBJECT

    std::optional<ChatListFixture> m_fixture;
    // In place before open() builds a widget and released after the frame is gone, so it covers
    // the screen's whole life.
    std::optional<UiTest::ReducedMotion> m_motion;
    // Empty until open() is called, so snack() and shot() may be used only after it.
    std::optional<UiTest::Frame> m_frame;
    // The functions from services() hold a pointer to this object, so it has to outlive the screen
    // that calls them.
    std::optional<Relay> m_relay;
    // The screen receives the bare pointer while ownership stays here, which lets a test read the
    // recorded requests after the screen is gone.
    std::shared_ptr<RecordingScreenCaptureProtection> m_protection;
    // Takes the screenshots when no directory is set in the environment; QTemporaryDir deletes it
    // with the test object.
    QTemporaryDir m_tmp;
    // What the picker and the photo copy answer.
    std::optional<QString> m_pick;
    // Without a value the copy answers that the file could not be stored.
    std::optional<QString> m_copied;
    // Wins over m_copied, since the fake throws before it gets to the answer.
    bool m_copyFails = false;
    // Counts cancelled picks too: the fake adds one before it looks at m_pick.
    int m_picks = 0;
    // The source paths handed to the copy, noted before it can fail, so a failing copy leaves its
    // path here as well.
    QStringList m_copies;

    // Needs init() to have run. The screen belongs to the navigator once pushed and is deleted
    // after a pop, so callers must not delete the returned pointer or use it after popping.
    ProfileScreen *open(QSize size = QSize(900, 1300))
    {
        m_frame.emplace(size);
        // Starting from the factory's own set keeps the remaining services tied to the fixture's
        // context, so a change made by the screen can be seen through identity() and the other
        // stores.
        ProfileScreenServices services = ScreenFactory(F::context()).profileScreenServices();
        services.seal = m_relay->services();
        services.captureProtection = m_protection.get();
        services.packageVersion = [] { return QStringLiteral("1.4.2+77"); };
        services.pickFile = [this](QWidget *, FilePickRequest) -> QCoro::Task<std::optional<PickedFile>> {
            ++m_picks;
            // No path stands for a user who closes the picker without choosing a file.
            if (!m_pick)
                co_return std::nullopt;
            co_return PickedFile{QStringLiteral("photo.png"), *m_pick, std::nullopt};
        };
        // Has three outcomes: it throws, it answers nothing, or it gives the stored path.
        // changePhoto() goes through them all.
        services.copyPhotoToAppStorage = [this](QString path) -> QCoro::Task<std::optional<QString>> {
            m_copies << path;
            if (m_copyFails)
                throw StateError(QStringLiteral("Photo could not be processed."));
            co_return m_copied;
        };
        auto *screen = new ProfileScreen(std::move(services));
        Navigator *navigator = m_frame->navigator;
        // The wrapper turns the push task, which yields a QVariant, into the void task that is
        // started here, and open() goes on without waiting for it. The task is passed as a
        // parameter because a coroutine keeps its parameters in its own frame; a lambda capture
        // would be lost with the temporary lambda.
        Async::startLogged([](QCoro::Task<QVariant> t) -> QCoro::Task<void> { co_await std::move(t); }(
                               navigator->push(Route{QStringLiteral("/profile"), [screen] { return screen; }})),
                           QStringLiteral("test"), QStringLiteral("push"));
        // Lets the push and the screen's first work run before the caller looks for widgets. The
        // seal may still be on its way, which is why the tests poll for it.
        drainEvents();
        return screen;
    }
    // An empty text stands for no message, which changePhoto() relies on for its silent cases.
    QString snack() const { return m_frame->layer->snackBarText(); }
    // The picture is saved for a person to look at and is not compared with anything, so only a
    // failed save fails the test.
    void shot(const QString &name)
    {
        const QString dir = qEnvironmentVariable("OSKEL_SCREENSHOT_DIR", m_tmp.path());
        QVERIFY(m_frame->grab().save(dir + QLatin1Char('/') + name));
    }

private slots:
    // The fixture comes first because identity() looks into its context. The picker and copy
    // answers are plain fields of the shared test object, so they are put back here or one row's
    // answers would leak into the next.
    void init()
    {
        m_fixture.emplace();
        m_motion.emplace();
        m_relay.emplace();
        m_protection = std::make_shared<RecordingScreenCaptureProtection>();
        m_pick.reset();
        m_copied.reset();
        m_copyFails = false;
        m_picks = 0;
        m_copies.clear();
        // The name that the seal card, the title field and the relay requests are compared with;
        // it has to be stored before open().
        await(identity().setDisplayName(QStringLiteral("Ada")));
    }
    // The frame goes first, since its screen still holds the bare protection pointer and functions
    // that point to the relay and to this object. The fixture goes last because the screen works
    // on its stores.
    void cleanup()
    {
        m_frame.reset();
        m_protection.reset();
        m_relay.reset();
        m_motion.reset();
        m_fixture.reset();
    }

    // The route opens the screen itself.
    void routeBuildsTheScreen()
    {
        // Built without open(), so with the factory's own services and not the fakes. No navigator
        // takes the widget here, so the unique_ptr deletes it.
        std::unique_ptr<QWidget> built(ScreenFactory(F::context()).build(RootRoutes::Screen::Profile));
        QVERIFY(qobject_cast<ProfileScreen *>(built.get()));
    }

    // Preparing, shown and failed as the user sees them; a failed renewal
    // keeps the seal shown.
    void sealStates()
    {
        // Set before open(), because the screen asks for a seal as it opens. The creation then
        // stops at the relay's gate and the preparing state stays up long enough to be checked.
        m_relay->hold = true;
        ProfileScreen *screen = open();
        QVERIFY(find(screen, QStringLiteral("profile-seal-loading")));
        QVERIFY(find(screen, QStringLiteral("profile-seal-spinner")));
        QCOMPARE(labelText(screen, QStringLiteral("profile-seal-message")), QStringLiteral("Preparing your contact seal..."));
        QVERIFY(!find(screen, QStringLiteral("profile-seal-retry")));
        shot(QStringLiteral("profile_preparing.png"));

        // Also clears hold, so later creations run straight through until a test sets it again.
        m_relay->release();
        QTRY_VERIFY(find(screen, QStringLiteral("profile-contact-seal")));
        auto *card = qobject_cast<OskelContactSeal *>(find(screen, QStringLiteral("profile-contact-seal")));
        // The card must carry the bound link and not the bare one from the relay: for creation 1
        // that is the path "/c/osk_token001abc" followed by "#ok1." and 43 times K.
        QCOMPARE(card->params().payload, m_relay->boundLinkOf(1));
        QCOMPARE(card->shownName(), QStringLiteral("Ada"));
        QCOMPARE(card->params().subtitle, shortOskelContactId(identity().identity().userId));
        QCOMPARE(labelText(screen, QStringLiteral("profile-seal-expiry")),
                 QStringLiteral("Expires in 24 hours. This seal changes when you refresh or share it."));
        QCOMPARE(labelText(screen, QStringLiteral("profile-seal-capture-note")),
                 QStringLiteral("Screenshots are blocked here, but another camera can still capture it."));
        QVERIFY(enabled(screen, QStringLiteral("profile-seal-share")) && enabled(screen, QStringLiteral("profile-seal-new")));
        shot(QStringLiteral("profile_seal.png"));

        // While "New Seal" runs, only "Copy Link" stays enabled.
        m_relay->hold = true;
        QVERIFY(tap(screen, QStringLiteral("profile-seal-new")));
        QVERIFY(screen->seal()->isGenerating());
        QVERIFY(enabled(screen, QStringLiteral("profile-seal-copy")));
        QVERIFY(!enabled(screen, QStringLiteral("profile-seal-share")));
        QVERIFY(!enabled(screen, QStringLiteral("profile-seal-new")));
        // Set while the creation is already waiting. The fake looks at failure after the gate
        // opens, so this running creation is the one that fails.
        m_relay->failure = ContactInviteFailureCategory::timeout;
        m_relay->release();
        QTRY_VERIFY(!screen->seal()->isGenerating());
        QTRY_VERIFY(find(screen, QStringLiteral("profile-contact-seal")));
        // Looked up again, because the card found earlier need not have survived the state change.
        card = qobject_cast<OskelContactSeal *>(find(screen, QStringLiteral("profile-contact-seal")));
        // The relay has counted two creations by now, but the card still shows the link of the
        // first.
        QCOMPARE(card->params().payload, m_relay->boundLinkOf(1));
        QCOMPARE(snack(), QStringLiteral("Could not generate contact seal. The relay did not respond in time. Retry."));
    }

    // With no seal to show, the failure stands in its place with "Try
    // Again", which forces a new generation.
    void failureOffersTryAgain()
    {
        // In place before the first generation, so there is no earlier seal to fall back on.
        m_relay->failure = ContactInviteFailureCategory::backendError;
        ProfileScreen *screen = open();
        QTRY_VERIFY(find(screen, QStringLiteral("profile-seal-retry")));
        QVERIFY(!find(screen, QStringLiteral("profile-seal-spinner")));
        QCOMPARE(labelText(screen, QStringLiteral("profile-seal-message")),
                 QStringLiteral("Could not generate contact seal. The relay could not create a contact seal. Retry later."));
        QCOMPARE(labelText(screen, QStringLiteral("profile-seal-hint")), QStringLiteral("Check connection and try again."));
        shot(QStringLiteral("profile_failed.png"));
        m_relay->failure.reset();
        QVERIFY(tap(screen, QStringLiteral("profile-seal-retry")));
        QTRY_VERIFY(find(screen, QStringLiteral("profile-contact-seal")));
        // The failed creation at opening counts as well, so the retry makes it two.
        QCOMPARE(m_relay->creates, 2);
    }

    // Capture is blocked while the seal shows and whenever the setting
    // forbids screenshots; the Scan page lets it through only when allowed.
    void captureFollowsSealPageAndSetting_data()
    {
        QTest::addColumn<bool>("allowed");
        QTest::newRow("screenshots allowed") << true;
        QTest::newRow("screenshots forbidden") << false;
    }
    // The expected value at each step is "seal showing, or screenshots not allowed". With
    // screenshots allowed that gives false while preparing, true with the seal, false on Scan,
    // true back on the seal page and false after leaving. With them forbidden it stays true
    // throughout.
    void captureFollowsSealPageAndSetting()
    {
        QFETCH(bool, allowed);
        // Set before open() so that the screen's first capture request already follows it.
        F::context().securityStore().screenshotsAllowedNotifier().setValue(allowed);
        m_relay->hold = true;
        ProfileScreen *screen = open();
        // Preparing: nothing secret shows yet.
        QTRY_COMPARE(m_protection->lastExcluded(), std::optional<bool>(!allowed));
        m_relay->release();
        QTRY_COMPARE(m_protection->lastExcluded(), std::optional<bool>(true));
        QVERIFY(tap(screen, QStringLiteral("profile-qr-tab-scan")));
        QCOMPARE(screen->qrPageIndex(), 1);
        QTRY_COMPARE(m_protection->lastExcluded(), std::optional<bool>(!allowed));
        // Calls the page handler directly, so this step checks the capture rule without going
        // through the tabs or the pager.
        screen->handleQrPageChanged(0);
        QTRY_COMPARE(m_protection->lastExcluded(), std::optional<bool>(true));
        QVERIFY(m_protection->requests().last().window == m_frame->window());

        // Leaving restores capture only where the setting allows it.
        const int before = m_protection->requests().size();
        // Turns null when the screen is deleted, which is how the test sees that the pop has taken
        // effect. The plain pointer must not be used from here on.
        QPointer<ProfileScreen> gone(screen);
        m_frame->navigator->pop();
        QTRY_VERIFY(!gone);
        drainEvents();
        // When forbidden, the last value is already true, so a repeated request would not show in
        // it. Comparing the number of requests proves that leaving sent none.
        if (allowed)
            QCOMPARE(m_protection->lastExcluded(), std::optional<bool>(false));
        else
            QCOMPARE(m_protection->requests().size(), before);
    }

    // Renaming to the same name (after trimming) keeps the seal; another
    // name clears the cache and asks for a seal with the new name.
    void renameRefreshesTheSeal()
    {
        ProfileScreen *screen = open();
        QTRY_VERIFY(find(screen, QStringLiteral("profile-contact-seal")));
        QCOMPARE(screen->titleText(), QStringLiteral("Ada"));
        // Trimmed, this equals the stored "Ada", so saving must not count as a rename: still one
        // creation and the same link.
        screen->setTitleText(QStringLiteral("  Ada "));
        await(screen->saveTitle());
        drainEvents();
        QCOMPARE(m_relay->creates, 1);
        QCOMPARE(screen->seal()->safeInviteLink(), m_relay->boundLinkOf(1));

        // Through the dialog, as the user does it.
        QVERIFY(tap(screen, QStringLiteral("profile-change-title")));
        QWidget *dialog = m_frame->layer->topLayer();
        QVERIFY(dialog);
        auto *field = qobject_cast<QLineEdit *>(find(dialog, QStringLiteral("profile-title-field")));
        QVERIFY(field);
        QCOMPARE(field->text(), QStringLiteral("Ada"));
        QCOMPARE(field->placeholderText(), QStringLiteral("Enter your title..."));
        shot(QStringLiteral("profile_title_dialog.png"));
        field->setText(QStringLiteral(" Grace Hopper "));
        QVERIFY(tap(dialog, QStringLiteral("profile-title-save")));
        QTRY_COMPARE(m_frame->layer->layerCount(), 0);
        QTRY_COMPARE(m_relay->creates, 2);
        // The count rises as the creation starts, before the link is bound. The link is empty in
        // between, so the test waits for it before it reads the results.
        QTRY_VERIFY(!screen->seal()->safeInviteLink().isEmpty());
        QCOMPARE(identity().identity().displayName, QStringLiteral("Grace Hopper"));
        QCOMPARE(m_relay->names.last(), QStringLiteral("Grace Hopper"));
        QCOMPARE(labelText(screen, QStringLiteral("profile-name")), QStringLiteral("Grace Hopper"));
        // The cache must carry the new name, as a cached seal is reused only when its name matches
        // the profile's.
        QCOMPARE(F::context().preferences().getString(ProfileSealCache::displayNameKey()), std::optional<QString>(QStringLiteral("Grace Hopper")));
    }

    // A blank name shows, and goes on the seal card, as the placeholder;
    // the placeholder is never offered for editing.
    void placeholderName()
    {
        await(identity().setDisplayName(QStringLiteral("   ")));
        ProfileScreen *screen = open();
        QTRY_VERIFY(find(screen, QStringLiteral("profile-contact-seal")));
        QCOMPARE(screen->titleText(), QString());
        QCOMPARE(labelText(screen, QStringLiteral("profile-name")), QStringLiteral("Ardented"));
        auto *card = qobject_cast<OskelContactSeal *>(find(screen, QStringLiteral("profile-contact-seal")));
        QCOMPARE(card->shownName(), QStringLiteral("Ardented"));
        // The version given to the screen is "1.4.2+77"; the part from the plus sign on is left
        // out of the label.
        QCOMPARE(labelText(screen, QStringLiteral("profile-build")), QStringLiteral("Build 1.4.2"));
    }

    // Changing the photo: the normalised copy becomes the own photo; a file
    // that cannot be stored changes nothing; a cancelled pick or a failing
    // copy says nothing. The edit badge is free again afterwards.
    void changePhoto_data()
    {
        // An empty "copied" means the copy gives no path, and an empty "message" means the snack
        // bar stays empty.
        QTest::addColumn<bool>("picked");
        QTest::addColumn<QString>("copied");
        QTest::addColumn<bool>("copyFails");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("changed");
        QTest::newRow("stored") << true << QStringLiteral("/data/profile/own.jpg") << false << QStringLiteral("Profile photo updated") << true;
        QTest::newRow("not storable") << true << QString() << false << QStringLiteral("Could not save that profile photo.") << false;
        QTest::newRow("cancelled") << false << QString() << false << QString() << false;
        QTest::newRow("copy fails") << true << QString() << true << QString() << false;
    }
    void changePhoto()
    {
        QFETCH(bool, picked);
        QFETCH(QString, copied);
        QFETCH(bool, copyFails);
        QFETCH(QString, message);
        QFETCH(bool, changed);
        if (picked)
            m_pick = QStringLiteral("/home/me/photo.png");
        // An empty column leaves m_copied without a value, as init() set it; an empty string would
        // be a different answer from the fake.
        if (!copied.isEmpty())
            m_copied = copied;
        m_copyFails = copyFails;
        ProfileScreen *screen = open();
        QTRY_VERIFY(find(screen, QStringLiteral("profile-contact-seal")));
        QVERIFY(tap(screen, QStringLiteral("profile-photo-edit")));
        QWidget *sheet = m_frame->layer->topLayer();
        QVERIFY(sheet && find(sheet, QStringLiteral("profile-photo-change")));
        // Reads "Add Photo", with no remove button, because a fresh identity has no photo path
        // yet.
        QCOMPARE(qobject_cast<QPushButton *>(find(sheet, QStringLiteral("profile-photo-change")))->text(), QStringLiteral("Add Photo"));
        QVERIFY(!find(sheet, QStringLiteral("profile-photo-remove")));
        QVERIFY(tap(sheet, QStringLiteral("profile-photo-change")));
        QTRY_VERIFY(!screen->avatarBusy());
        drainEvents();
        QCOMPARE(m_picks, 1);
        // The copy must be given the path of the picked file, not its display name, and a
        // cancelled pick must not reach it at all.
        QCOMPARE(m_copies, picked ? QStringList{QStringLiteral("/home/me/photo.png")} : QStringList{});
        QCOMPARE(snack(), message);
        QCOMPARE(identity().identity().avatarPath, changed ? std::optional<QString>(copied) : std::nullopt);
        QVERIFY(enabled(screen, QStringLiteral("profile-photo-edit")));
        auto *avatar = qobject_cast<OskelAvatar *>(find(screen, QStringLiteral("profile-avatar")));
        // The stored path and the picture on screen are checked separately, since either could be
        // updated without the other.
        QCOMPARE(avatar->imagePath(), changed ? std::optional<QString>(copied) : std::nullopt);
    }

    // With a photo the sheet offers "Change Photo" and "Remove Photo"; its
    // switch is the sharing choice of the photo store.
    void photoSheetWithPhoto()
    {
        // Stored before open(), so the sheet starts out with a photo to change or remove.
        await(identity().setAvatarPath(QStringLiteral("/data/profile/own.jpg")));
        ProfileScreen *screen = open();
        ContactPhotoStore &photos = F::context().contactPhotoStore();
        // Read and later compared with its opposite, so the test holds whichever way sharing is
        // set by default.
        const bool sharing = photos.sharingEnabled().value();
        QVERIFY(tap(screen, QStringLiteral("profile-photo-edit")));
        QWidget *sheet = m_frame->layer->topLayer();
        QCOMPARE(qobject_cast<QPushButton *>(find(sheet, QStringLiteral("profile-photo-change")))->text(), QStringLiteral("Change Photo"));
        auto *toggle = qobject_cast<OskelSwitch *>(find(sheet, QStringLiteral("profile-photo-sharing")));
        QVERIFY(toggle);
        QCOMPARE(toggle->isChecked(), sharing);
        shot(QStringLiteral("profile_photo_sheet.png"));
        toggle->click();
        QTRY_COMPARE(photos.sharingEnabled().value(), !sharing);
        QVERIFY(tap(sheet, QStringLiteral("profile-photo-remove")));
        QTRY_COMPARE(snack(), QStringLiteral("Profile photo removed"));
        QCOMPARE(identity().identity().avatarPath, std::nullopt);
        // Removing a photo must not open the file picker.
        QCOMPARE(m_picks, 0);
    }

    // Keyboard only: Tab reaches the QR tabs and the seal's actions, Space
    // works them.
    void keyboardOnly()
    {
        ProfileScreen *screen = open();
        QTRY_VERIFY(find(screen, QStringLiteral("profile-contact-seal")));
        m_frame->activateWindow();
        // Keyboard focus goes to widgets of the active window, so the frame is made active for Qt
        // too before keys are sent.
        QApplication::setActiveWindow(m_frame->window());
        // Looks at the focus before each press, so a widget that already has it needs none. The
        // loop presses Tab at most 40 times and does not look after the last one, so the target
        // has to be within 39 presses; the limit keeps an unreachable key from looping forever.
        const auto tabTo = [this](const QString &key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
            for (int i = 0; i < 40; ++i) {
                if (QWidget *focused = QApplication::focusWidget(); focused && focused->objectName() == key)
                    return true;
                // Before anything has focus the key goes to the window itself.
                QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : m_frame->window(), Qt::Key_Tab, modifiers);
            }
            return false;
        };
        QVERIFY(tabTo(QStringLiteral("profile-qr-tab-scan")));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        drainEvents();
        QCOMPARE(screen->qrPageIndex(), 1);
        // With Shift, Qt moves the focus backwards, so this also covers the reverse order.
        QVERIFY(tabTo(QStringLiteral("profile-qr-tab-share"), Qt::ShiftModifier));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        drainEvents();
        QCOMPARE(screen->qrPageIndex(), 0);
        QVERIFY(tabTo(QStringLiteral("profile-seal-copy")));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QTRY_COMPARE(snack(), QStringLiteral("Invite link copied."));
        QCOMPARE(QGuiApplication::clipboard()->text(), m_relay->boundLinkOf(1));
    }

    // A damaged seal cache (values of the wrong type) is kept aside; the
    // screen opens, makes a seal and caches it in their place.
    void opensWithDamagedCache()
    {
        Preferences &prefs = F::context().preferences();
        // Both keys are meant to hold text. A bool here and a double below give each a value of
        // the wrong type before the screen reads them.
        QVERIFY(await(prefs.setBool(ProfileSealCache::tokenKey(), true)));
        QVERIFY(await(prefs.setDouble(ProfileSealCache::expiresAtKey(), 1.5)));
        ProfileScreen *screen = open();
        QTRY_VERIFY(find(screen, QStringLiteral("profile-contact-seal")));
        QVERIFY(SetAside::hasPreferenceCopies(prefs, ProfileSealCache::tokenKey()));
        QVERIFY(SetAside::hasPreferenceCopies(prefs, ProfileSealCache::expiresAtKey()));
        // The new token is stored as text under the same key, while the damaged value lives on in
        // the set-aside copy.
        QCOMPARE(prefs.getString(ProfileSealCache::tokenKey()), std::optional<QString>(m_relay->tokenOf(1)));
        QVERIFY(prefs.getString(ProfileSealCache::expiresAtKey()));
    }

    // The tabs slide the pager; the scanner runs only on the Scan page.
    void tabsMoveThePager()
    {
        ProfileScreen *screen = open();
        QTRY_VERIFY(find(screen, QStringLiteral("profile-contact-seal")));
        auto *pager = screen->findChild<ProfileQrPager *>();
        QVERIFY(pager);
        QCOMPARE(pager->page(), 0);
        QVERIFY(tap(screen, QStringLiteral("profile-qr-tab-scan")));
        QCOMPARE(pager->page(), 1);
        QVERIFY(screen->scanner()->isVisible());
        QVERIFY(!find(screen, QStringLiteral("profile-contact-seal")));
        shot(QStringLiteral("profile_scan.png"));
        QVERIFY(tap(screen, QStringLiteral("profile-qr-tab-share")));
        // A second tap on the tab already chosen must leave it checked; a plain checkable button
        // would switch itself off.
        QVERIFY(tap(screen, QStringLiteral("profile-qr-tab-share")));
        QVERIFY(qobject_cast<QPushButton *>(find(screen, QStringLiteral("profile-qr-tab-share")))->isChecked());
        QVERIFY(!qobject_cast<QPushButton *>(find(screen, QStringLiteral("profile-qr-tab-scan")))->isChecked());
        QCOMPARE(pager->page(), 0);
        QCOMPARE(screen->qrPageIndex(), 0);
        QVERIFY(find(screen, QStringLiteral("profile-contact-seal")));

        // A swipe to the left turns to Scan, as a tab would.
        const QPoint from(pager->width() - 20, 10);
        // The press lands 20 pixels inside the right edge and the release 160 pixels further left,
        // so the pointer stays on the pager as long as that is more than 180 pixels wide.
        QTest::mousePress(pager, Qt::LeftButton, {}, from);
        QTest::mouseMove(pager, from - QPoint(120, 0));
        QTest::mouseRelease(pager, Qt::LeftButton, {}, from - QPoint(160, 0));
        drainEvents();
        QCOMPARE(pager->page(), 1);
        QCOMPARE(screen->qrPageIndex(), 1);
        QVERIFY(qobject_cast<QPushButton *>(find(screen, QStringLiteral("profile-qr-tab-scan")))->isChecked());
        // False here shows that a swipe lifts the block as a tab does, with the screenshot setting
        // left at its default.
        QTRY_COMPARE(m_protection->lastExcluded(), std::optional<bool>(false));
    }
};

// Creates the QApplication that widgets need, then runs the tests. The moc file is included below
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TstProfileScreen)
#include "tst_profile_screen.moc"
