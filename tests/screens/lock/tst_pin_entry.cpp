/*
 * Drives a PinEntryController by key taps, button calls and option updates, and checks its state,
 * its messages and the resulting lock state of the security store. Each test starts from a locked
 * store built over fake storage, creates a controller through make(), and reads back what its
 * callbacks counted in m_unlocks and m_forgot. Work that finishes later is driven by hand:
 * secure-store reads and device answers can be held and released, events are pumped with settle()
 * or drainEvents(), and frame callbacks wait in m_frames until drawFrame(). A test therefore has
 * to drain events before it draws a frame if it expects the automatic biometric prompt.
 */
#include "support/lock_test_support.h"
#include "main/app_context.h"
#include "platform/scripted_device_authentication.h"
#include "screens/lock/pin_entry_controller.h"
#include "support/secure_store_fixture.h"
#include "state/security_store.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

using TestSupport::await;
using TestSupport::drainEvents;

namespace {

// These texts are compared exactly with error(), so a change of wording in the controller has to
// be repeated here.
const QString kWrongPin = QStringLiteral("Wrong PIN");
const QString kUnlockFailed = QStringLiteral("Could not unlock Oskel. Enter your PIN again to retry.");
const QString kBiometricFailed = QStringLiteral("Could not unlock with biometrics. You can enter your PIN.");
const QString kMismatch = QStringLiteral("PINs do not match. Try again or start over.");
const QString kSetupFailed = QStringLiteral("Could not finish PIN setup. Enter your PIN again to retry.");

// Looked up on every call rather than kept in a member, because init() and cleanup() reset the
// context around each test.
SecurityStore &security()
{
    return TestSupport::context().securityStore();
}

// Taps one key per character, so "1234" becomes keyTap(1) to keyTap(4). The string must hold
// digits only, as digitValue() gives -1 for anything else.
void type(PinEntryController &pin, const QString &digits)
{
    for (const QChar c : digits)
        pin.keyTap(c.digitValue());
}

// Waits until the controller is no longer busy or has unlocked.
bool settle(PinEntryController &pin, const int &unlocks)
{
    // The counter comes in by reference so the loop sees an unlock that happens inside
    // processEvents(). It has to be 0 on entry: after an earlier unlock the loop would not run at
    // all. The 200 rounds of at most 5 ms each keep a stuck controller from hanging the test.
    for (int i = 0; i < 200 && pin.busy() && unlocks == 0; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Both conditions are needed because a controller that has unlocked stays busy. False means
    // the rounds ran out with neither outcome.
    return !pin.busy() || unlocks > 0;
}

} // namespace

// The PIN screen's logic over the real security store and credentials (a
// secure store of the test's own), with a scripted device authentication.
class TstPinEntry : public QObject
{
    Q_OBJECT

    std::unique_ptr<SecureStoreFixture> m_secure;
    // Wraps the store owned by m_secure and can hold reads back or make them fail, which keeps the
    // controller busy for as long as a test needs.
    std::shared_ptr<HeldSecureStore> m_held;
    std::shared_ptr<MemoryPreferencesStore> m_prefs;
    std::shared_ptr<ScriptedDeviceAuthentication> m_auth;
    int m_unlocks = 0;
    int m_forgot = 0;
    // Callbacks waiting for "the next frame".
    std::vector<std::function<void()>> m_frames;

    // Builds and starts a controller. It is handed *m_auth by reference, so it should not outlive
    // the test that made it.
    std::unique_ptr<PinEntryController> make(bool isSetup, int pinLength = 6, bool biometric = false, bool forgot = true)
    {
        auto pin = std::make_unique<PinEntryController>(security(), *m_auth, options(isSetup, pinLength, biometric, forgot));
        // Installed before start(), so that a frame requested from then on lands in m_frames and
        // runs only when a test calls drawFrame().
        pin->setFrameScheduler([this](std::function<void()> callback) { m_frames.push_back(std::move(callback)); });
        pin->start();
        return pin;
    }
    // The callbacks capture the test object, so all controllers made within one test add to the
    // same two counters. With forgot false, onForgotPin stays empty, which is how the controller
    // learns that there is no such action.
    PinEntryOptions options(bool isSetup, int pinLength, bool biometric, bool forgot)
    {
        PinEntryOptions options;
        options.isSetup = isSetup;
        options.pinLength = pinLength;
        options.biometricEnabled = biometric;
        if (forgot)
            options.onForgotPin = [this] { ++m_forgot; };
        options.onUnlocked = [this] { ++m_unlocks; };
        return options;
    }
    void drawFrame()
    {
        // The list is moved out before anything runs. A callback that asks for another frame then
        // appends to m_frames for the next drawFrame() instead of growing the vector being
        // iterated.
        auto frames = std::move(m_frames);
        m_frames.clear();
        for (auto &frame : frames)
            frame();
    }
    bool lockedNow() const { return security().lockedNotifier().value(); }

private slots:
    void init()
    {
        // The order matters: both stores are installed before the context is reset and before the
        // security store is first asked for and initialised.
        m_secure = std::make_unique<SecureStoreFixture>();
        m_held = std::make_shared<HeldSecureStore>(m_secure->store);
        TestSupport::installSecureStore(m_held);
        m_prefs = MemoryPreferencesStore::install();
        TestSupport::resetContext();
        await(security().init(true));
        // Later checks that the store is unlocked prove something only if it was locked at the
        // start.
        QVERIFY(lockedNow());
        m_auth = std::make_shared<ScriptedDeviceAuthentication>();
        m_unlocks = 0;
        m_forgot = 0;
        // A test may end with frames never drawn; left here, they would run in the next test
        // against a controller that is gone.
        m_frames.clear();
    }
    void cleanup()
    {
        // A failed check returns from the test early and can leave reads held. They are released
        // first and then drained, so they finish before the context and the storage beneath them
        // go away.
        m_held->releaseAll();
        drainEvents();
        TestSupport::resetContext();
        TestSupport::uninstallPreferences();
        m_secure.reset();
    }

    void effectiveLength_data()
    {
        QTest::addColumn<int>("requested");
        QTest::addColumn<int>("effective");
        // The length is clamped to 4 to 8: 3 becomes 4 and 9 becomes 8, while both limits and a
        // value between them pass unchanged.
        QTest::newRow("3") << 3 << 4;
        QTest::newRow("4") << 4 << 4;
        QTest::newRow("6") << 6 << 6;
        QTest::newRow("8") << 8 << 8;
        QTest::newRow("9") << 9 << 8;
    }
    void effectiveLength()
    {
        QFETCH(int, requested);
        QFETCH(int, effective);
        // The stored PIN has the clamped length, not the requested one: for a request of 3 it is
        // "1234".
        await(security().setPin(QStringLiteral("12345678").left(effective)));
        auto pin = make(false, requested);
        QCOMPARE(pin->pinLength(), effective);
        QCOMPARE(pin->accessibleValue(), QStringLiteral("0 of %1 digits entered").arg(effective));
        // The last digit submits at once.
        type(*pin, QStringLiteral("12345678").left(effective - 1));
        // One digit short must not submit: for length 4, "123" leaves the controller idle.
        QVERIFY(!pin->busy());
        QCOMPARE(pin->accessibleValue(), QStringLiteral("%1 of %2 digits entered").arg(effective - 1).arg(effective));
        // In "12345678" the digit at position n is n itself, so the length doubles as the missing
        // last key.
        type(*pin, QString::number(effective));
        QVERIFY(pin->busy());
        QVERIFY(settle(*pin, m_unlocks));
        QCOMPARE(m_unlocks, 1);
        QVERIFY(!lockedNow());
    }

    void keysIgnoredWhileBusy()
    {
        await(security().setPin(QStringLiteral("1234")));
        auto pin = make(false, 4);
        // Switched on only after the PIN is stored, so the read that stays pending is the one
        // started by the fourth digit.
        m_held->holdReads = true;
        type(*pin, QStringLiteral("1234"));
        QVERIFY(pin->busy());
        QVERIFY(!pin->showsKeypad());
        QVERIFY(!pin->showsForgotPin());
        type(*pin, QStringLiteral("99"));
        pin->backspace();
        pin->forgotPin();
        // Still four: the backspace would have made it three. The unlock below also shows that the
        // digits under check were not altered.
        QCOMPARE(pin->enteredCount(), 4);
        QCOMPARE(m_forgot, 0);
        m_held->releaseAll();
        QVERIFY(settle(*pin, m_unlocks));
        QCOMPARE(m_unlocks, 1);
        // The screen stays busy while the home screen swaps it out.
        QVERIFY(pin->busy());
    }

    void unlockFailures_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("unreadable");
        QTest::addColumn<bool>("unsaved");
        QTest::addColumn<QString>("message");
        // Only the first row types a wrong PIN. The other two type the right one and break either
        // the read of the stored PIN or the write of the unlocked state, so they must not be
        // reported as a wrong PIN.
        QTest::newRow("wrong PIN") << "9999" << false << false << kWrongPin;
        QTest::newRow("unreadable PIN") << "1234" << true << false << kUnlockFailed;
        QTest::newRow("unlock not saved") << "1234" << false << true << kUnlockFailed;
    }
    void unlockFailures()
    {
        QFETCH(QString, typed);
        QFETCH(bool, unreadable);
        QFETCH(bool, unsaved);
        QFETCH(QString, message);
        await(security().setPin(QStringLiteral("1234")));
        auto pin = make(false, 4);
        // The faults start after setPin() and make(), so the PIN itself is stored properly and
        // only the attempt fails.
        m_held->failReads = unreadable;
        m_prefs->failWrites = unsaved;
        type(*pin, typed);
        QVERIFY(settle(*pin, m_unlocks));
        QCOMPARE(pin->error(), message);
        QCOMPARE(pin->enteredCount(), 0);
        QVERIFY(!pin->busy());
        QCOMPARE(m_unlocks, 0);
        // Holds for the unsaved row too: a right PIN does not unlock when the new state cannot be
        // written.
        QVERIFY(lockedNow());
        // Any key clears the message; retries are not limited.
        pin->keyTap(1);
        QCOMPARE(pin->error(), QString());
        // The first backspace removes the 1 typed above, the second meets an empty row.
        pin->backspace();
        pin->backspace(); // on an empty row: nothing
        QCOMPARE(pin->enteredCount(), 0);
        m_held->failReads = false;
        m_prefs->failWrites = false;
        // The faults are off by now, so these rounds fail only because of the digits. Each starts
        // from an empty row, and the right PIN is still accepted after them.
        for (int round = 0; round < 3; ++round) {
            type(*pin, QStringLiteral("0000"));
            QVERIFY(settle(*pin, m_unlocks));
            QCOMPARE(pin->error(), kWrongPin);
        }
        type(*pin, QStringLiteral("1234"));
        QVERIFY(settle(*pin, m_unlocks));
        QCOMPARE(m_unlocks, 1);
        QVERIFY(!lockedNow());
    }

    void setupSteps()
    {
        // Biometrics are requested on purpose: setup has to ignore them, as the missing button
        // here and the prompt count at the end show.
        auto pin = make(true, 6, true);
        QCOMPARE(pin->title(), QStringLiteral("Create PIN"));
        QCOMPARE(pin->subtitle(), QStringLiteral("This PIN protects your data"));
        QVERIFY(pin->showsStartOver());
        QVERIFY(!pin->startOverEnabled());
        QVERIFY(!pin->showsForgotPin());
        QVERIFY(!pin->showsBiometricButton());
        pin->keyTap(1);
        QVERIFY(pin->startOverEnabled());
        // Together with the 1 above this makes "123456"; the sixth digit moves on to confirmation
        // without a further key.
        type(*pin, QStringLiteral("23456"));
        QVERIFY(pin->confirming());
        QCOMPARE(pin->title(), QStringLiteral("Confirm PIN"));
        QCOMPARE(pin->subtitle(), QStringLiteral("Enter your PIN again"));
        // currentCount() follows the active step, so it drops to 0 while enteredCount() still
        // reports the six digits of the first entry.
        QCOMPARE(pin->currentCount(), 0);
        QVERIFY(pin->startOverEnabled());
        // Backspace never leaves the confirmation step.
        pin->backspace();
        QVERIFY(pin->confirming());
        QCOMPARE(pin->enteredCount(), 6);
        type(*pin, QStringLiteral("12"));
        pin->backspace();
        QCOMPARE(pin->confirmCount(), 1);
        QCOMPARE(pin->enteredCount(), 6);
        // Removes the last leftover digit. Otherwise the confirmation would be full after "65432"
        // and the final 1 would be one key too many.
        pin->backspace();
        // A different confirmation: the first PIN is kept, nothing stored.
        type(*pin, QStringLiteral("654321"));
        QCOMPARE(pin->error(), kMismatch);
        QVERIFY(pin->confirming());
        QCOMPARE(pin->confirmCount(), 0);
        QCOMPARE(pin->enteredCount(), 6);
        QCOMPARE(await(security().getPin()), std::nullopt);
        // A mismatch is found by comparing the two entries, so the controller is idle again
        // without any event having been processed.
        QVERIFY(!pin->busy());
        // Matching entries store the PIN and unlock directly.
        type(*pin, QStringLiteral("123456"));
        QVERIFY(pin->busy());
        QVERIFY(settle(*pin, m_unlocks));
        QCOMPARE(m_unlocks, 1);
        QVERIFY(!lockedNow());
        QCOMPARE(await(security().getPin()), QStringLiteral("123456"));
        QVERIFY(await(security().verifyPin(QStringLiteral("123456"))));
        QCOMPARE(m_auth->verificationCount(), 0);
    }

    void startOver()
    {
        auto pin = make(true, 4);
        type(*pin, QStringLiteral("1234"));
        // Stops halfway through the confirmation, so starting over has to clear a full first entry
        // and a partial second one.
        type(*pin, QStringLiteral("55"));
        pin->startOver();
        QVERIFY(!pin->confirming());
        QCOMPARE(pin->enteredCount(), 0);
        QCOMPARE(pin->confirmCount(), 0);
        QCOMPARE(pin->title(), QStringLiteral("Create PIN"));
        QVERIFY(!pin->startOverEnabled());
        // After a mismatch too.
        type(*pin, QStringLiteral("1234"));
        type(*pin, QStringLiteral("4321"));
        QCOMPARE(pin->error(), kMismatch);
        pin->startOver();
        QCOMPARE(pin->error(), QString());
        QVERIFY(!pin->confirming());
    }

    void setupSaveFailure()
    {
        auto pin = make(true, 4);
        m_prefs->failWrites = true; // the unlock is not saved
        type(*pin, QStringLiteral("2468"));
        type(*pin, QStringLiteral("2468"));
        QVERIFY(settle(*pin, m_unlocks));
        QCOMPARE(pin->error(), kSetupFailed);
        // The first entry survives the failed save, so only the confirmation has to be typed
        // again.
        QVERIFY(pin->confirming());
        QCOMPARE(pin->confirmCount(), 0);
        QCOMPARE(pin->enteredCount(), 4);
        QVERIFY(lockedNow());
        QCOMPARE(m_unlocks, 0);
        // Typing the confirmation again retries the whole save.
        m_prefs->failWrites = false;
        type(*pin, QStringLiteral("2468"));
        QVERIFY(settle(*pin, m_unlocks));
        QCOMPARE(m_unlocks, 1);
        QVERIFY(!lockedNow());
    }

    void biometricPromptsOnceAfterFirstFrame()
    {
        await(security().setPin(QStringLiteral("1234")));
        // Keeps the prompt open, so the state during it can be examined before release().
        m_auth->holdAnswers = true;
        auto pin = make(false, 4, true);
        drainEvents();
        QVERIFY(pin->biometricAvailable());
        // The flag is set as soon as the prompt is scheduled: one frame is waiting, yet the device
        // has not been asked.
        QVERIFY(pin->autoPrompted());
        QCOMPARE(m_frames.size(), size_t(1));
        QCOMPARE(m_auth->verificationCount(), 0);
        drawFrame();
        QCOMPARE(m_auth->verificationCount(), 1);
        QCOMPARE(m_auth->reasons().first(), PinEntryController::verifyReason());
        QVERIFY(m_auth->lastOptions()->stickyAuth);
        QVERIFY(m_auth->lastOptions()->sensitiveTransaction);
        QVERIFY(m_auth->lastOptions()->useErrorDialogs);
        QVERIFY(!m_auth->lastOptions()->biometricOnly);
        QVERIFY(pin->busy());
        QVERIFY(!pin->showsBiometricButton());
        QVERIFY(!pin->showsForgotPin());
        // The prompt taking the focus does not lock the application.
        QVERIFY(security().autoLockSuppressed());
        m_auth->release();
        QVERIFY(settle(*pin, m_unlocks));
        QCOMPARE(m_unlocks, 1);
        QVERIFY(!lockedNow());
        // Suppression lasts only as long as the prompt; left on, it would keep the automatic lock
        // from working afterwards.
        QVERIFY(!security().autoLockSuppressed());
        drawFrame();
        QCOMPARE(m_auth->verificationCount(), 1);
    }

    void biometricAnswers_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("message");
        // Declining is the user's choice and gives no message; only a failed authentication shows
        // one.
        QTest::newRow("declined") << int(ScriptedDeviceAuthentication::Answer::Declined) << QString();
        QTest::newRow("failed") << int(ScriptedDeviceAuthentication::Answer::Failed) << kBiometricFailed;
    }
    void biometricAnswers()
    {
        QFETCH(int, answer);
        QFETCH(QString, message);
        await(security().setPin(QStringLiteral("1234")));
        m_auth->answer = ScriptedDeviceAuthentication::Answer(answer);
        auto pin = make(false, 4, true);
        drainEvents();
        // A digit typed before the frame is drawn does not cancel the prompt, as the count of 1
        // further down shows.
        pin->keyTap(7);
        drawFrame();
        QVERIFY(settle(*pin, m_unlocks));
        QCOMPARE(pin->error(), message);
        QVERIFY(!pin->busy());
        QVERIFY(lockedNow());
        QVERIFY(!security().autoLockSuppressed());
        QVERIFY(pin->showsBiometricButton());
        QVERIFY(pin->showsForgotPin());
        // The button tries again; the automatic prompt does not come back.
        drawFrame();
        QCOMPARE(m_auth->verificationCount(), 1);
        pin->tryBiometricUnlock();
        QVERIFY(settle(*pin, m_unlocks));
        QCOMPARE(m_auth->verificationCount(), 2);
        // The PIN still works.
        m_auth->answer = ScriptedDeviceAuthentication::Answer::Declined;
        // Clears what is left of the 7 typed earlier. With it in place, "1234" would submit "7123"
        // on its third key.
        while (pin->enteredCount() > 0)
            pin->backspace();
        type(*pin, QStringLiteral("1234"));
        QVERIFY(settle(*pin, m_unlocks));
        QCOMPARE(m_unlocks, 1);
    }

    void biometricAvailability_data()
    {
        QTest::addColumn<bool>("supported");
        QTest::addColumn<bool>("biometrics");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<bool>("available");
        // Either capability alone is enough, while a failing query counts as unavailable even when
        // both are present.
        QTest::newRow("supported") << true << false << false << true;
        QTest::newRow("biometrics only") << false << true << false << true;
        QTest::newRow("neither") << false << false << false << false;
        QTest::newRow("query fails") << true << true << true << false;
    }
    void biometricAvailability()
    {
        QFETCH(bool, supported);
        QFETCH(bool, biometrics);
        QFETCH(bool, fails);
        QFETCH(bool, available);
        m_auth->supported = supported;
        m_auth->biometrics = biometrics;
        m_auth->queriesFail = fails;
        m_auth->answer = ScriptedDeviceAuthentication::Answer::Declined;
        auto pin = make(false, 6, true);
        drainEvents();
        QCOMPARE(pin->biometricAvailable(), available);
        QCOMPARE(pin->showsBiometricButton(), available);
        drawFrame();
        // Lets the declined answer arrive, so the manual attempt below starts from an idle
        // controller.
        drainEvents();
        // When available, the automatic prompt accounts for the first request and the button call
        // below for the second.
        QCOMPARE(m_auth->verificationCount(), available ? 1 : 0);
        // Without a button, tapping it is impossible and the call does nothing.
        pin->tryBiometricUnlock();
        drainEvents();
        QCOMPARE(m_auth->verificationCount(), available ? 2 : 0);
    }

    void rebuildWithBiometricsPromptsOnceMore()
    {
        await(security().setPin(QStringLiteral("1234")));
        m_auth->answer = ScriptedDeviceAuthentication::Answer::Declined;
        auto pin = make(false, 4, false);
        drainEvents();
        drawFrame();
        QCOMPARE(m_auth->verificationCount(), 0);
        QVERIFY(!pin->showsBiometricButton());
        // Switched on since the last build: one more automatic prompt.
        pin->update(options(false, 4, true, true));
        drainEvents();
        drawFrame();
        drainEvents();
        QCOMPARE(m_auth->verificationCount(), 1);
        // Other changes only redraw.
        pin->update(options(false, 5, true, true));
        drainEvents();
        drawFrame();
        QCOMPARE(m_auth->verificationCount(), 1);
        // Off and on again: once more.
        pin->update(options(false, 4, false, true));
        pin->update(options(false, 4, true, true));
        drainEvents();
        drawFrame();
        drainEvents();
        QCOMPARE(m_auth->verificationCount(), 2);
    }

    void setupModeNeverPrompts()
    {
        auto pin = make(true, 6, true);
        drainEvents();
        drawFrame();
        // The scripted device is left at its defaults, with which an unlock screen does report
        // biometrics as available; setup mode alone makes the difference here.
        QVERIFY(!pin->biometricAvailable());
        QCOMPARE(m_auth->verificationCount(), 0);
        pin->tryBiometricUnlock();
        QCOMPARE(m_auth->verificationCount(), 0);
    }

    void goneScreenStopsQuietly()
    {
        await(security().setPin(QStringLiteral("1234")));
        auto pin = make(false, 4);
        m_held->holdReads = true;
        type(*pin, QStringLiteral("1234"));
        // Destroys the controller while its PIN check waits on the held read. The result then
        // arrives with no controller left, and even the correct PIN must neither call onUnlocked
        // nor unlock the store.
        pin.reset();
        m_held->releaseAll();
        drainEvents();
        QCOMPARE(m_unlocks, 0);
        QVERIFY(lockedNow());
    }

    void forgotPinOnlyWhenGiven()
    {
        await(security().setPin(QStringLiteral("1234")));
        auto with = make(false, 4, false, true);
        QVERIFY(with->showsForgotPin());
        with->forgotPin();
        QCOMPARE(m_forgot, 1);
        // Shares m_forgot with the first controller, so the count staying at 1 proves that this
        // call did nothing.
        auto without = make(false, 4, false, false);
        QVERIFY(!without->showsForgotPin());
        without->forgotPin();
        QCOMPARE(m_forgot, 1);
    }
};

// The class is declared in a .cpp file, so its generated moc code has to be included here, after
// the full definition, for the slots to be found and linked.
QTEST_MAIN(TstPinEntry)
#include "tst_pin_entry.moc"
