/*
 * Drives the home screen and its PIN, recovery and error views by pressing the widgets a user
 * would press, then compares views, texts and stored values. Most tests prepare the stores first,
 * build a Frame, and wait for a view before each step, because the screens change through queued
 * events and store reads. Holding or failing those reads brings out the busy, loading and error
 * states on demand. The stores and the scripted device authentication are set up anew for each
 * test and reached through one shared context. The last test checks the rules for a new PIN as a
 * plain function, without a window.
 */
#include "core/async/clock.h"
#include "main/screen_factory.h"
#include "core/navigation/navigator.h"
#include "core/security/app_lock_credentials.h"
#include "widgets/kit/modal_layer.h"
#include "features/identity/identity_store.h"
#include "support/lock_test_support.h"
#include "main/app_context.h"
#include "platform/scripted_device_authentication.h"
#include "screens/home/home_screen.h"
#include "screens/lock/pin_entry_screen.h"
#include "screens/lock/pin_recovery_dialogs.h"
#include "support/secure_store_fixture.h"
#include "state/pending_deep_link_store.h"
#include "state/security_store.h"
#include "support/fake_clock.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

using TestSupport::await;
using TestSupport::drainEvents;

namespace {

// Asked for on each use, because the context is reset before and after each test.
AppContext &context()
{
    return TestSupport::context();
}

SecurityStore &security()
{
    return context().securityStore();
}

// A window like the root's: a navigator whose "/" is the home screen (other
// names open an empty page), and the layer for cards, sheets and dialogs.
struct Frame
{
    QWidget window;
    // The navigator and the layer are children of the window and are deleted with it, so these
    // pointers own nothing.
    Navigator *navigator = nullptr;
    ModalLayer *layer = nullptr;

    Frame()
    {
        window.resize(900, 760);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        navigator = new Navigator(
            [](const QString &name) {
                // The name is captured by value, because the page may be built after this function
                // has returned.
                return Route{name, [name]() -> QWidget * {
                                 if (name == QStringLiteral("/"))
                                     return new HomeScreen(ScreenFactory(context()).homeServices());
                                 auto *page = new QWidget;
                                 page->setObjectName(name);
                                 return page;
                             }};
            },
            &window);
        layout->addWidget(navigator);
        // Qt stacks a later child above its earlier siblings, so the layer has to be made after
        // the navigator to lie over it.
        layer = new ModalLayer(&window);
        // Started and not awaited, so the home screen need not exist yet when the constructor
        // returns. Tests wait for it before they use it.
        Async::startLogged(TestSupport::discard(navigator->pushNamed(QStringLiteral("/"))), QStringLiteral("Test"),
                           QStringLiteral("push"));
        window.show();
    }
    // Looked up on each call and null until the page has been built, which is why the first wait
    // of a test checks it before asking for the view.
    HomeScreen *home() const { return window.findChild<HomeScreen *>(); }
};

// What assistive technology reads as the widget's value.
QString a11yValue(QWidget *widget)
{
    // A missing widget or interface gives an empty string, so the comparison in the test fails
    // instead of the run crashing.
    QAccessibleInterface *iface = widget ? QAccessible::queryAccessibleInterface(widget) : nullptr;
    return iface ? iface->text(QAccessible::Value) : QString();
}

} // namespace

// The home and lock screens as widgets over the real stores: set-up, unlock,
// the storage error, recovery with its dialogs, and the parked route. With
// OSKEL_RENDER_DIR set, each state is also written there as a PNG.
class TstLockScreens : public QObject
{
    Q_OBJECT

    std::unique_ptr<SecureStoreFixture> m_secure;
    // Stands between the context and the store of m_secure, so that a test can hold back the reads
    // of the PIN or make them fail while a screen is open.
    std::shared_ptr<HeldSecureStore> m_held;
    std::shared_ptr<MemoryPreferencesStore> m_prefs;
    // Kept after it is given to the context, so that a test can change the device's abilities and
    // answers and count the requests.
    std::shared_ptr<ScriptedDeviceAuthentication> m_auth;

    // Runs a fixed number of rounds and checks nothing. It suits showing that something does not
    // happen; waitFor() is for things that should.
    static void settle(int rounds = 30)
    {
        for (int i = 0; i < rounds; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
            // Closed layers and replaced views go now, as they would in the
            // running event loop.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    // Does nothing at all without the variable, not even the settle(). A test must therefore never
    // count on render() to move the screens on.
    static void render(QWidget &widget, const QString &name)
    {
        const QString dir = qEnvironmentVariable("OSKEL_RENDER_DIR");
        if (dir.isEmpty())
            return;
        settle();
        QVERIFY(widget.grab().save(QDir(dir).filePath(name + QStringLiteral(".png"))));
    }
    // A hidden widget counts as absent, so tests read null as "not shown". Visibility is judged
    // relative to root, and only the first widget of that name is looked at.
    template<typename T = QPushButton>
    static T *find(QWidget &root, const QString &name)
    {
        T *widget = root.findChild<T *>(name);
        if (!widget || !widget->isVisibleTo(&root))
            return nullptr;
        return widget;
    }
    // QPushButton::click() does nothing on a disabled button, so the check before it is what
    // reports the wrong state. A failed check leaves only this helper; the test is marked as
    // failed but runs on.
    static void click(QWidget &root, const QString &name)
    {
        QPushButton *button = find(root, name);
        QVERIFY2(button, qPrintable(name));
        QVERIFY2(button->isEnabled(), qPrintable(name));
        button->click();
        settle(5);
    }
    // Presses one key per digit, so "13" clicks pin-key-1 and then pin-key-3. The screen acts by
    // itself on the last digit it expects, so there is no button to confirm.
    static void type(QWidget &root, const QString &digits)
    {
        for (const QChar c : digits)
            click(root, QStringLiteral("pin-key-") + c);
    }
    // A label that is missing or hidden gives the same empty string as one without text, which
    // lets a test wait for an error to appear.
    static QString text(QWidget &root, const QString &name)
    {
        QLabel *label = find<QLabel>(root, name);
        return label ? label->text() : QString();
    }
    // Returns the state of the condition at the end, so a QVERIFY around the call fails at the
    // right place. The condition runs many times and should change nothing.
    static bool waitFor(const std::function<bool()> &condition)
    {
        for (int i = 0; i < 400 && !condition(); ++i)
            settle(1);
        return condition();
    }

private slots:
    void init()
    {
        m_secure = std::make_unique<SecureStoreFixture>();
        m_held = std::make_shared<HeldSecureStore>(m_secure->store);
        TestSupport::installSecureStore(m_held);
        m_prefs = MemoryPreferencesStore::install();
        TestSupport::resetContext();
        // By default the device offers no authentication, so no request gets in the way of the PIN
        // tests; biometricOnNextLock() switches it on.
        m_auth = std::make_shared<ScriptedDeviceAuthentication>();
        m_auth->supported = false;
        m_auth->biometrics = false;
        // Has to come after resetContext(), because it is set on the context that the test goes on
        // to use.
        context().setDeviceAuthentication(m_auth);
        await(context().identityStore().init());
        await(security().init(true));
    }
    // Each Frame is local to its test, so the windows are gone by now. Waiting reads are released
    // before the context and the store under them are taken away.
    void cleanup()
    {
        m_held->releaseAll();
        drainEvents();
        TestSupport::resetContext();
        TestSupport::uninstallPreferences();
        m_secure.reset();
    }

    void setupThenWelcome()
    {
        Frame frame;
        QVERIFY(waitFor([&] { return frame.home() && frame.home()->view() == HomeScreen::View::PinEntry; }));
        QWidget &w = frame.window;
        QCOMPARE(text(w, "pin-title"), QStringLiteral("Create PIN"));
        QCOMPARE(text(w, "pin-subtitle"), QStringLiteral("This PIN protects your data"));
        QVERIFY(!find(w, "pin-forgot-button"));
        // There is nothing to start over until a digit has been typed; two digits later the button
        // is enabled.
        QVERIFY(!find(w, "pin-start-over")->isEnabled());
        QCOMPARE(a11yValue(find<QWidget>(w, "pin-dots")), QStringLiteral("0 of 6 digits entered"));
        QVERIFY(find<QWidget>(w, "pin-dots")->accessibleDescription().isEmpty());
        render(w, QStringLiteral("setup"));
        type(w, QStringLiteral("13"));
        QVERIFY(find(w, "pin-start-over")->isEnabled());
        QCOMPARE(a11yValue(find<QWidget>(w, "pin-dots")), QStringLiteral("2 of 6 digits entered"));
        render(w, QStringLiteral("setup-typing"));
        // Together with the earlier 13 this makes 135790, and the sixth digit alone moves the
        // screen on to the confirmation.
        type(w, QStringLiteral("5790"));
        QCOMPARE(text(w, "pin-title"), QStringLiteral("Confirm PIN"));
        type(w, QStringLiteral("111111"));
        QCOMPARE(text(w, "pin-error"), QStringLiteral("PINs do not match. Try again or start over."));
        render(w, QStringLiteral("setup-mismatch"));
        // The mismatch did not discard the first entry, so typing 135790 once more is enough to
        // confirm it.
        type(w, QStringLiteral("135790"));
        QVERIFY(waitFor([&] { return frame.home()->view() == HomeScreen::View::Welcome; }));
        QVERIFY(!security().lockedNotifier().value());
        QCOMPARE(await(security().getPin()), QStringLiteral("135790"));
        QVERIFY(find<QLabel>(w, "home-welcome-title"));
        render(w, QStringLiteral("welcome"));
        // The welcome page's buttons open their cards.
        click(w, QStringLiteral("home-set-up-profile"));
        QCOMPARE(frame.layer->layerCount(), 1);
        QVERIFY(frame.layer->findChild<QWidget *>(QStringLiteral("ProfileScreen")));
        frame.layer->close();
        // Once a display name is chosen, the chat list.
        await(context().identityStore().setDisplayName(QStringLiteral("Mira")));
        QVERIFY(waitFor([&] { return frame.home()->view() == HomeScreen::View::Chats; }));
        QVERIFY(frame.home()->currentView()->findChild<QWidget *>(QStringLiteral("MyChatsScreen")));
    }

    void unlockOpensParkedRouteOnce()
    {
        // Stored before the Frame is built, so that the first read finds a PIN and the unlock
        // screen appears instead of the set-up.
        await(security().setPin(QStringLiteral("2468")));
        context().pendingDeepLinkStore().set(QStringLiteral("/c/ABC"));
        Frame frame;
        QVERIFY(waitFor([&] { return frame.home() && frame.home()->view() == HomeScreen::View::PinEntry; }));
        QWidget &w = frame.window;
        QCOMPARE(text(w, "pin-title"), QStringLiteral("Welcome Back"));
        QCOMPARE(text(w, "pin-subtitle"), QStringLiteral("Enter your PIN to unlock"));
        // The number of dots follows the stored PIN, here 4 digits, and not the 6 of the set-up.
        QCOMPARE(a11yValue(find<QWidget>(w, "pin-dots")), QStringLiteral("0 of 4 digits entered"));
        QVERIFY(find(w, "pin-forgot-button"));
        QVERIFY(!find(w, "pin-biometric-button"));
        render(w, QStringLiteral("unlock"));
        type(w, QStringLiteral("1111"));
        QVERIFY(waitFor([&] { return !text(w, "pin-error").isEmpty(); }));
        QCOMPARE(text(w, "pin-error"), QStringLiteral("Wrong PIN"));
        render(w, QStringLiteral("unlock-wrong"));
        // Holds the read that checking the PIN needs, so the busy state lasts until releaseAll().
        m_held->holdReads = true;
        type(w, QStringLiteral("2468"));
        QVERIFY(find<QWidget>(w, "pin-progress"));
        // While the PIN is being checked, the keypad and the recovery button are hidden, so no
        // second entry can begin.
        QVERIFY(!find<QWidget>(w, "pin-keypad"));
        QVERIFY(!find(w, "pin-forgot-button"));
        render(w, QStringLiteral("unlock-busy"));
        m_held->releaseAll();
        QVERIFY(waitFor([&] { return frame.home()->view() == HomeScreen::View::Welcome; }));
        QCOMPARE(frame.navigator->routeNames(), QStringList({"/", "/c/ABC"}));
        QCOMPARE(context().pendingDeepLinkStore().peek(), std::nullopt);

        // Each lock shows a new PIN screen; the next unlock opens nothing more.
        frame.navigator->pop();
        await(security().lock());
        QVERIFY(waitFor([&] { return frame.home()->view() == HomeScreen::View::PinEntry; }));
        type(w, QStringLiteral("2468"));
        QVERIFY(waitFor([&] { return frame.home()->view() == HomeScreen::View::Welcome; }));
        // The route was taken out of the store by the first unlock, so the second one leaves only
        // the home page.
        QCOMPARE(frame.navigator->routeNames(), QStringList{"/"});
    }

    void biometricOnNextLock()
    {
        await(security().setPin(QStringLiteral("2468")));
        m_auth->supported = true;
        // A refusal keeps the PIN screen up, so its button for another attempt can be checked
        // afterwards.
        m_auth->answer = ScriptedDeviceAuthentication::Answer::Declined;
        Frame frame;
        QVERIFY(waitFor([&] { return frame.home() && frame.home()->view() == HomeScreen::View::PinEntry; }));
        settle();
        // A device that supports authentication is not asked as long as the setting is off.
        QCOMPARE(m_auth->verificationCount(), 0);
        // Switched on in the settings; in force from the next lock.
        await(context().preferences().setBool(SecurityStore::biometricEnabledKey(), true));
        type(frame.window, QStringLiteral("2468"));
        QVERIFY(waitFor([&] { return frame.home()->view() == HomeScreen::View::Welcome; }));
        await(security().lock());
        // Nothing is clicked here: the new PIN screen asks by itself, once.
        QVERIFY(waitFor([&] { return m_auth->verificationCount() == 1; }));
        QVERIFY(waitFor([&] { return find(frame.window, "pin-biometric-button") != nullptr; }));
        render(frame.window, QStringLiteral("unlock-biometric"));
        // Leaves time for a second request, which must not come by itself after the refusal.
        settle();
        QCOMPARE(m_auth->verificationCount(), 1);
        // The request has to name the PIN screen as the window it belongs to.
        QCOMPARE(m_auth->lastWindow(), frame.home()->pinEntryScreen());
    }

    void storageErrorAndTryAgain()
    {
        await(security().setPin(QStringLiteral("2468")));
        // Switched on after the PIN is stored and before the Frame is built, so that it hits the
        // first read of the home screen.
        m_held->failReads = true;
        Frame frame;
        QVERIFY(waitFor([&] { return frame.home() && frame.home()->view() == HomeScreen::View::StorageError; }));
        QWidget &w = frame.window;
        QCOMPARE(text(w, "home-storage-error"), QStringLiteral("Your PIN storage could not be read."));
        render(w, QStringLiteral("storage-error"));
        m_held->failReads = false;
        // Without the hold the retry could be over before the loading view is seen.
        m_held->holdReads = true;
        click(w, QStringLiteral("home-try-again"));
        QVERIFY(waitFor([&] { return frame.home()->view() == HomeScreen::View::Loading; }));
        render(w, QStringLiteral("loading"));
        m_held->releaseAll();
        QVERIFY(waitFor([&] { return frame.home()->view() == HomeScreen::View::PinEntry; }));
    }

    void recoveryWithPhrase()
    {
        await(security().setPin(QStringLiteral("2468")));
        const QString phrase = await(security().getOrCreateRecoveryPhrase());
        context().pendingDeepLinkStore().set(QStringLiteral("/i/INVITE"));
        Frame frame;
        QVERIFY(waitFor([&] { return frame.home() && frame.home()->view() == HomeScreen::View::PinEntry; }));
        QWidget &w = frame.window;
        click(w, QStringLiteral("pin-forgot-button"));
        QVERIFY(waitFor([&] { return frame.layer->findChild<RecoveryOptionsSheet *>() != nullptr; }));
        render(w, QStringLiteral("recovery-sheet"));
        click(w, QStringLiteral("recovery-use-phrase"));
        QVERIFY(waitFor([&] { return find<LockDialog>(w, "recovery-phrase-dialog") != nullptr; }));
        auto *dialog = find<LockDialog>(w, "recovery-phrase-dialog");
        auto *field = dialog->findChild<QPlainTextEdit *>(QStringLiteral("recovery-phrase-field"));
        QCOMPARE(field->placeholderText(), QStringLiteral("Recovery phrase"));
        field->setPlainText(QStringLiteral("not the phrase"));
        dialog->actionButton()->click();
        QVERIFY(waitFor([&] { return !dialog->errorText().isEmpty(); }));
        QCOMPARE(dialog->errorText(), QStringLiteral("Recovery phrase does not match"));
        render(w, QStringLiteral("recovery-phrase-wrong"));
        // Capitals, extra blanks and line breaks between the words.
        QString typed = QStringLiteral("  ") + phrase.toUpper();
        // Each blank becomes two blanks, a line break and one more blank. The phrase must still
        // match, so the comparison has to ignore case and the amount and kind of white space.
        typed.replace(u' ', QStringLiteral("  \n "));
        field->setPlainText(typed);
        dialog->actionButton()->click();
        QVERIFY(waitFor([&] { return find<LockDialog>(w, "new-pin-dialog") != nullptr; }));
        auto *newPin = find<LockDialog>(w, "new-pin-dialog");
        auto *pin = newPin->findChild<QLineEdit *>(QStringLiteral("new-pin-field"));
        auto *again = newPin->findChild<QLineEdit *>(QStringLiteral("confirm-pin-field"));
        QCOMPARE(pin->echoMode(), QLineEdit::Password);
        QCOMPARE(pin->maxLength(), 6);
        pin->setText(QStringLiteral("12"));
        again->setText(QStringLiteral("12"));
        newPin->actionButton()->click();
        QVERIFY(waitFor([&] { return !newPin->errorText().isEmpty(); }));
        QCOMPARE(newPin->errorText(), QStringLiteral("PIN must be at least 4 digits"));
        render(w, QStringLiteral("recovery-new-pin-short"));
        // Both entries have five digits, so the length rule is met and the comparison of the two
        // is reached.
        pin->setText(QStringLiteral("13579"));
        again->setText(QStringLiteral("13578"));
        newPin->actionButton()->click();
        // Waits for the exact text, because the message about the length is still there and a
        // check for any text would pass at once.
        QVERIFY(waitFor([&] { return newPin->errorText() == QStringLiteral("PINs do not match"); }));
        again->setText(QStringLiteral("13579"));
        newPin->actionButton()->click();
        QVERIFY(waitFor([&] { return frame.home()->view() == HomeScreen::View::Welcome; }));
        QVERIFY(await(security().verifyPin(QStringLiteral("13579"))));
        // A recovery opens no parked route; the next PIN unlock does.
        QCOMPARE(frame.navigator->routeNames(), QStringList{"/"});
        QCOMPARE(context().pendingDeepLinkStore().peek(), QStringLiteral("/i/INVITE"));
        await(security().lock());
        QVERIFY(waitFor([&] { return frame.home()->view() == HomeScreen::View::PinEntry; }));
        // The PIN screen can appear before the new length has been read. If it still expected 4
        // digits, the attempt would end at 1357, so the count is awaited before typing.
        QVERIFY(waitFor([&] { return a11yValue(find<QWidget>(w, "pin-dots")) == QStringLiteral("0 of 5 digits entered"); }));
        type(w, QStringLiteral("13579"));
        // Two pages: the home page and the parked route above it.
        QVERIFY(waitFor([&] { return frame.navigator->depth() == 2; }));
        QCOMPARE(frame.navigator->routeNames().last(), QStringLiteral("/i/INVITE"));
    }

    void recoveryWithAuthenticator()
    {
        // The codes depend on the time. With the real clock the 30-second step could change
        // between making a code and checking it.
        FakeClock clock;
        await(security().setPin(QStringLiteral("2468")));
        Frame frame;
        QVERIFY(waitFor([&] { return frame.home() && frame.home()->view() == HomeScreen::View::PinEntry; }));
        QWidget &w = frame.window;
        // Not bound: only the message.
        click(w, QStringLiteral("pin-forgot-button"));
        QVERIFY(waitFor([&] { return find(w, "recovery-use-authenticator") != nullptr; }));
        click(w, QStringLiteral("recovery-use-authenticator"));
        QVERIFY(waitFor([&] { return frame.layer->snackBarText() == QStringLiteral("Authenticator seal not bound"); }));
        settle();
        // The options sheet must be closed as well, with no dialog in its place.
        QCOMPARE(frame.layer->layerCount(), 0);

        const QString secret = await(security().getOrCreateAuthSecret());
        await(context().preferences().setBool(SecurityStore::authSealEnabledKey(), true));
        // The home screen reads the switch again at the next change of the lock.
        await(security().unlock());
        await(security().lock());
        // Waits for both the setting and the button, since the view and the read of the settings
        // need not be ready together.
        QVERIFY(waitFor([&] { return frame.home()->controller()->authSealEnabled() && find(w, "pin-forgot-button"); }));
        // The number of whole 30-second steps: 95000 ms are 95 s, which gives step 3. The previous
        // code is then that of step 2 and the old one that of step 1.
        const quint64 step = quint64(Clock::instance().now().millis() / 1000 / 30);
        const QString code = AppLockCredentials::generateTotpCode(secret, step);
        const QString previous = AppLockCredentials::generateTotpCode(secret, step - 1);
        const QString old = AppLockCredentials::generateTotpCode(secret, step - 2);

        click(w, QStringLiteral("pin-forgot-button"));
        QVERIFY(waitFor([&] { return find(w, "recovery-use-authenticator") != nullptr; }));
        click(w, QStringLiteral("recovery-use-authenticator"));
        QVERIFY(waitFor([&] { return find<LockDialog>(w, "authenticator-dialog") != nullptr; }));
        auto *dialog = find<LockDialog>(w, "authenticator-dialog");
        auto *field = dialog->findChild<QLineEdit *>(QStringLiteral("authenticator-field"));
        QCOMPARE(field->placeholderText(), QStringLiteral("6-digit code"));
        // Two groups of three do not fit: the field keeps six characters.
        QTest::keyClicks(field, code.left(3) + QStringLiteral(" ") + code.mid(3));
        // For a code such as 123456 the field gets "123 456" and keeps "123 45". That is only five
        // digits, so the code is refused below.
        QCOMPARE(field->text(), code.left(3) + QStringLiteral(" ") + code.mid(3, 2));
        QCOMPARE(find<QLabel>(w, "authenticator-field-counter")->text(), QStringLiteral("6/6"));
        dialog->actionButton()->click();
        QVERIFY(waitFor([&] { return dialog->errorText() == QStringLiteral("Invalid code"); }));
        render(w, QStringLiteral("recovery-code-invalid"));
        field->setText(old);
        dialog->actionButton()->click();
        // The message from the attempt before is still shown, so there is no change to wait for.
        // The sign of a refusal is that the dialog is still open after some time.
        settle();
        QVERIFY(find<LockDialog>(w, "authenticator-dialog"));
        // The code of one step earlier is accepted, while the one of two steps earlier was not.
        field->setText(previous);
        dialog->actionButton()->click();
        QVERIFY(waitFor([&] { return find<LockDialog>(w, "new-pin-dialog") != nullptr; }));
        // Cancelling keeps the old PIN and the lock.
        find<LockDialog>(w, "new-pin-dialog")->cancelButton()->click();
        settle();
        // Proving the code does not unlock by itself; only a new PIN would, and none was chosen.
        QVERIFY(security().lockedNotifier().value());
        QVERIFY(await(security().verifyPin(QStringLiteral("2468"))));
        QCOMPARE(frame.layer->layerCount(), 0);
    }

    // An empty error means that the pair is accepted. A letter or a sign gives the same message as
    // a short PIN, although "12a4" and "-123" have four characters.
    void newPinRules_data()
    {
        QTest::addColumn<QString>("pin");
        QTest::addColumn<QString>("again");
        QTest::addColumn<QString>("error");
        QTest::newRow("two digits") << "12" << "12" << "PIN must be at least 4 digits";
        QTest::newRow("letter") << "12a4" << "12a4" << "PIN must be at least 4 digits";
        QTest::newRow("sign") << "-123" << "-123" << "PIN must be at least 4 digits";
        // Blanks are trimmed before counting: the five characters leave 123, which is one digit
        // short.
        QTest::newRow("blank padded short") << " 123 " << "123" << "PIN must be at least 4 digits";
        QTest::newRow("different") << "1234" << "4321" << "PINs do not match";
        QTest::newRow("five") << "13579" << "13579" << QString();
        // Trimming also comes before the comparison, so " 1357 " and "1357" are the same PIN.
        QTest::newRow("trimmed") << " 1357 " << "1357" << QString();
    }
    void newPinRules()
    {
        QFETCH(QString, pin);
        QFETCH(QString, again);
        QFETCH(QString, error);
        // No error is returned as an empty optional, which value_or() turns into the empty string
        // of the table.
        QCOMPARE(newPinError(pin, again).value_or(QString()), error);
    }
};

// With Qt Widgets in the build this macro sets up the QApplication that the windows and their
// accessibility interfaces need.
QTEST_MAIN(TstLockScreens)
#include "tst_lock_screens.moc"
