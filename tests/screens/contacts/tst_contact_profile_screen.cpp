/*
 * Runs the contact profile screen against the fixture's stores, with the device directory, the
 * safety number engine and the local address answered by one FakeDevices. A test fills the fake
 * and the stores, calls open(), which puts the screen on a navigator and waits for its device
 * section to become idle, and then taps widgets found by key. Dialogs are looked up on the frame's
 * top layer, short messages in its snack bar, and results in the stores themselves. The zone is
 * fixed in main() because verification times are compared as local text.
 */
#include "core/async/async.h"
#include "core/async/completer.h"
#include "core/oskel/oskel_bridge_error.h"
#include "core/oskel/oskel_group_trust_store.h"
#include "core/oskel/oskel_verification_store.h"
#include "main/app_context.h"
#include "main/screen_factory.h"
#include "screens/contacts/contact_device_card.h"
#include "screens/contacts/contact_device_section.h"
#include "screens/contacts/contact_profile_screen.h"
#include "state/stand_ins/call_policy_store.h"
#include "support/chat_list_fixture.h"
#include "support/ui_frame_fixture.h"
#include "support/widget_test_support.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/oskel_switch.h"
#include "widgets/settings_sections.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <ctime>

using TestSupport::await;
using TestSupport::drainEvents;
using WidgetTest::find;
using WidgetTest::tap;
using F = ChatListFixture;

namespace {

const QString kContact = QStringLiteral("u-bob0002");
const QString kSixty = QStringLiteral("123456789012345678901234567890123456789012345678901234567890");
// kSixty as the screen shows it: 60 digits in twelve groups of five. Stores keep the plain digits,
// while labels, dialog and clipboard use this form.
const QString kGrouped = QStringLiteral("12345 67890 12345 67890 12345 67890 12345 67890 12345 67890 12345 67890");

// What the device sources answer: the directory reply, this device's
// address, and per device a safety number or a failure.
struct FakeDevices
{
    // Empty stands for a directory that failed, which differs from a reply with an empty device
    // list.
    std::optional<OskelDevicesResponse> reply;
    // Empty means that this device is not registered. The user "u-me" is also the one
    // GroupTrustCheck asks for.
    std::optional<OskelAddress> local = OskelAddress{QStringLiteral("u-me"), 1};
    // Each device gets the same digits, but the scannable part is derived from its key, so a test
    // can work out beforehand what will be stored. Replace it with a function that throws to let
    // the engine fail.
    std::function<OskelFingerprint(const OskelDeviceIdentity &)> fingerprint = [](const OskelDeviceIdentity &identity) {
        return OskelFingerprint{kSixty, QStringLiteral("scan-") + identity.identityPublicKeyB64};
    };
    // Counts directory requests when they start, so one still waiting at the gate is already
    // included.
    int fetches = 0;
    // When set, a directory answer waits for it.
    std::optional<Completer<void>> gate;
};

// A free coroutine with the fake as a parameter: the pointer lives in the coroutine's own frame,
// whatever happens to the lambda that called it. The fake has to outlive the wait, which it does
// as a member of the test object.
QCoro::Task<std::optional<OskelDevicesResponse>> answerDirectory(FakeDevices *fake)
{
    ++fake->fetches;
    if (fake->gate)
        co_await fake->gate->future();
    // A copy: the reply stays for the next load.
    co_return std::optional<OskelDevicesResponse>(fake->reply);
}

// Because this is a coroutine, an exception from the fake function ends up in the task and is
// thrown where the screen awaits it, not out of the call that started it.
QCoro::Task<OskelFingerprint> answerFingerprint(FakeDevices *fake, OskelDeviceIdentity remote)
{
    co_return fake->fingerprint(remote);
}

// The registration number follows from the id, so device 1 has 4001. The default key has 44
// characters, which the card shortens to the first and last twelve; pass another key for a device
// that renewed its identity.
OskelDeviceIdentity device(qint64 id, const QString &key = QStringLiteral("BXq5T0u2sE2yH0Tq4y0dB9mS6K3p1a8W0cZr7nJ4vL2="))
{
    return OskelDeviceIdentity{OskelAddress{kContact, id}, 4000 + id, key};
}

// A successful reply for kContact. The changed flag is independent of the devices, so a reply can
// carry both.
OskelDevicesResponse directory(QList<OskelDeviceIdentity> devices, bool identityChanged = false)
{
    OskelDevicesResponse reply;
    reply.ok = true;
    reply.userId = kContact;
    reply.devices = std::move(devices);
    reply.identityChanged = identityChanged;
    return reply;
}

// A missing label gives an empty string, the same as a label without text. Comparing with
// QString() therefore checks that nothing is shown, not that the label is gone.
QString labelText(QWidget *root, const QString &key)
{
    auto *label = qobject_cast<QLabel *>(find(root, key));
    return label ? label->text() : QString();
}

// Whether this device lets the contact into a group now.
struct GroupTrustCheck
{
    // Looks the group up again at each call, so a group that was removed and made again is judged
    // as it is now. A group that does not exist counts as not allowed.
    AppContext &context;
    bool allows(const QString &groupId)
    {
        const ChatThreadPtr chat = context.chatStore().getChat(NormalizedId(groupId));
        return chat && await(context.oskelGroupTrustStore().allows(QStringLiteral("u-me"), chat, kContact));
    }
};

} // namespace

// The contact profile over the test's stores with the device directory and
// the engine faked (the end-to-end test takes both from the stand-ins).
class TstContactProfileScreen : public QObject
{
    Q_OBJECT

    std::optional<ChatListFixture> m_fixture;
    // Made by open() and not by init(), because the size is chosen per screen and one test needs
    // no frame.
    std::optional<UiTest::Frame> m_frame;
    FakeDevices m_fake;
    // Takes the screenshots when no directory is given in the environment, and is removed together
    // with the test object.
    QTemporaryDir m_tmp;

    // Opens the profile as a route and returns once its devices are loaded. Fill m_fake before the
    // call, since loading starts here; a closed gate would make settle() time out.
    ContactProfileScreen *open(const QString &contactId = kContact, QSize size = QSize(900, 1400))
    {
        m_frame.emplace(size);
        // Only the three device sources are replaced below. Names, categories, call settings and
        // approvals keep using the fixture's stores.
        ContactProfileServices services = ScreenFactory(F::context()).contactProfileServices();
        FakeDevices *fake = &m_fake;
        services.devices.fetchDevices = [fake](QString) { return answerDirectory(fake); };
        services.devices.generateFingerprint = [fake](OskelAddress, OskelDeviceIdentity remote) { return answerFingerprint(fake, remote); };
        services.devices.localAddress = [fake] { return fake->local; };
        // The screen is made here and not inside the route, so the test keeps a typed pointer to
        // it. The route's builder just hands over this same object.
        auto *screen = new ContactProfileScreen(std::move(services), contactId);
        Navigator *navigator = m_frame->navigator;
        // The push is started but its result is not awaited here. The small coroutine turns a task
        // with a value into one without; it captures nothing and takes the task by value, so the
        // task stays alive after the temporary lambda is gone.
        Async::startLogged([](QCoro::Task<QVariant> t) -> QCoro::Task<void> { co_await std::move(t); }(
                               navigator->push(Route{QStringLiteral("/contacts/") + contactId, [screen] { return screen; }})),
                           QStringLiteral("test"), QStringLiteral("push"));
        drainEvents();
        settle(screen);
        return screen;
    }
    // For a load that is still waiting. The screen stands alone without frame or navigator, so the
    // test owns it and has to delete it.
    ContactProfileScreen *openWithoutSettling()
    {
        ContactProfileServices services = ScreenFactory(F::context()).contactProfileServices();
        FakeDevices *fake = &m_fake;
        services.devices.fetchDevices = [fake](QString) { return answerDirectory(fake); };
        services.devices.generateFingerprint = [fake](OskelAddress, OskelDeviceIdentity remote) { return answerFingerprint(fake, remote); };
        services.devices.localAddress = [fake] { return fake->local; };
        auto *screen = new ContactProfileScreen(std::move(services), kContact);
        screen->resize(900, 1400);
        screen->show();
        drainEvents();
        return screen;
    }
    // Idle means that the section has neither a load nor a change under way. The extra drain lets
    // redraws that were queued meanwhile run before the labels are read. A timeout is recorded as
    // a failure but does not stop the calling test.
    static void settle(ContactProfileScreen *screen)
    {
        QTRY_VERIFY(screen->deviceSection()->idle());
        drainEvents();
    }
    QWidget *topLayer() { return m_frame->layer->topLayer(); }
    // Empty when no message is showing, which groupAccess() uses to see that nothing was reported.
    QString snack() { return m_frame->layer->snackBarText(); }
    OskelVerificationStore &verification() { return F::context().oskelVerificationStore(); }
    CallPolicyStore &calls() { return F::context().callPolicyStore(); }
    // A picture that cannot be saved fails the test, although QVERIFY leaves only this helper and
    // the caller goes on.
    void shot(QWidget *view, const QString &name)
    {
        const QString dir = qEnvironmentVariable("OSKEL_SCREENSHOT_DIR", m_tmp.path());
        QVERIFY(view->grab().save(dir + QLatin1Char('/') + name));
    }
    // The status line, the buttons and whether a QR code shows on a card.
    QString status(ContactProfileScreen *screen, qint64 id) { return labelText(screen, QStringLiteral("contact-device-%1-status").arg(id)); }
    // Lists the buttons in the fixed order copy, mark, clear, so the expected lists must be
    // written in that order too.
    QStringList buttons(ContactProfileScreen *screen, qint64 id)
    {
        QStringList shown;
        for (const char *suffix : {"copy", "mark", "clear"}) {
            if (find(screen, QStringLiteral("contact-device-%1-%2").arg(id).arg(QLatin1String(suffix))))
                shown << QLatin1String(suffix);
        }
        return shown;
    }

private slots:
    // A new fake also drops a changed engine, a missing address or a gate left by the row before.
    // Bob has to be there before open(), or the screen would show the missing contact.
    void init()
    {
        m_fixture.emplace();
        m_fake = FakeDevices();
        F::direct(kContact, QStringLiteral("Bob"));
    }
    // The screen goes first, since it still refers to the stores of the fixture.
    void cleanup()
    {
        m_frame.reset();
        m_fixture.reset();
    }

    // An id that is no contact: "Contact" as title, "Contact not found." in
    // the body and as the device section's error, no rename or group
    // access, and call switches that cannot be moved.
    void missingContact()
    {
        // Stored under the plain id, while the screen is opened with spaces around it. The switch
        // can only show this entry if the screen trims the id.
        await(calls().setNeverAllow(QStringLiteral("u-nobody"), true));
        ContactProfileScreen *screen = open(QStringLiteral("  u-nobody "));
        QCOMPARE(labelText(screen, QStringLiteral("contact-profile-title")), QStringLiteral("Contact"));
        QCOMPARE(labelText(screen, QStringLiteral("contact-not-found")), QStringLiteral("Contact not found."));
        QCOMPARE(labelText(screen, QStringLiteral("contact-devices-error")), QStringLiteral("Contact not found."));
        // The directory is not asked at all for an id that is no contact; the error comes from the
        // missing contact.
        QCOMPARE(m_fake.fetches, 0);
        QVERIFY(!find(screen, QStringLiteral("contact-profile-rename-action")));
        QVERIFY(!find(screen, QStringLiteral("contact-detail-category-tile")));
        QVERIFY(!find(screen, QStringLiteral("contact-group-access")));
        // "Privacy" opens its card.
        QVERIFY(tap(screen, QStringLiteral("contact-profile-privacy-action")));
        QCOMPARE(m_frame->layer->cardRouteName(), std::optional<QString>(QStringLiteral("/privacy")));
        // The card has to go before the switches are read, so that the profile is the top layer
        // again.
        m_frame->layer->close();
        drainEvents();
        // The set is read with the trimmed id, and the switch stays put.
        QVERIFY(screen->blockedSwitch()->isChecked());
        // Disabled is not the same as off: the blocked switch still shows the stored state but
        // cannot change it.
        for (OskelSwitch *toggle : {screen->callsEnabledSwitch(), screen->blockedSwitch(), screen->alwaysAllowSwitch()})
            QVERIFY(!toggle->isEnabled());
        shot(screen, QStringLiteral("contact-profile-missing.png"));
    }

    // What the section shows when it has no safety numbers to show.
    void deviceFailures_data()
    {
        // The situation picks the setup in deviceFailures(). "error" belongs to the whole section,
        // "note" to the card of device 1, and "notices" holds the keys of the labels that may
        // show; the others must be empty.
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("note");
        QTest::addColumn<QStringList>("notices");
        const QString unregistered = QStringLiteral("contact-devices-unregistered");
        QTest::newRow("directory failed") << "no reply" << "Could not load Oskel devices from the relay." << QString() << QStringList();
        QTest::newRow("not registered") << "no local" << QString() << "This device has not finished Oskel registration yet."
                                        << QStringList{unregistered};
        QTest::newRow("no engine") << "UNIMPLEMENTED" << QString() << "Oskel verification is not available on this platform yet."
                                   << QStringList();
        QTest::newRow("engine message") << "engine message" << QString() << "Identity key mismatch" << QStringList();
        // A bridge error without a message gets the same general text as an exception of another
        // type, while one with a message shows that message.
        QTest::newRow("engine without message") << "engine blank" << QString() << "Could not calculate this safety number."
                                                << QStringList();
        QTest::newRow("other error") << "other" << QString() << "Could not calculate this safety number." << QStringList();
        // A changed identity is a warning only: the card below it still has its number, QR code
        // and buttons.
        QTest::newRow("identity changed") << "changed" << QString() << QString()
                                          << QStringList{QStringLiteral("contact-devices-identity-changed")};
        QTest::newRow("no devices") << "empty" << QString() << QString() << QStringList{QStringLiteral("contact-devices-empty")};
    }
    void deviceFailures()
    {
        QFETCH(QString, situation);
        QFETCH(QString, error);
        QFETCH(QString, note);
        QFETCH(QStringList, notices);
        // The usual reply with one device; the situations below take away or replace just the part
        // they are about.
        m_fake.reply = directory({device(1)}, situation == QLatin1String("changed"));
        if (situation == QLatin1String("no reply"))
            m_fake.reply.reset();
        if (situation == QLatin1String("empty"))
            m_fake.reply = directory({});
        // The engine is left working here, so the note on the card can only come from the missing
        // address.
        if (situation == QLatin1String("no local"))
            m_fake.local.reset();
        // Turns a function that throws into one with the signature of an engine. The empty return
        // is there for the return type and is not reached with the throwers used below.
        const auto fail = [](std::function<void()> thrower) {
            return [thrower](const OskelDeviceIdentity &) -> OskelFingerprint {
                thrower();
                return {};
            };
        };
        if (situation == QLatin1String("UNIMPLEMENTED"))
            m_fake.fingerprint = fail([] { throw OskelBridgeError(QStringLiteral("UNIMPLEMENTED"), QStringLiteral("not here")); });
        if (situation == QLatin1String("engine message"))
            m_fake.fingerprint = fail([] { throw OskelBridgeError(QStringLiteral("oskel_identity"), QStringLiteral("Identity key mismatch")); });
        if (situation == QLatin1String("engine blank"))
            m_fake.fingerprint = fail([] { throw OskelBridgeError(QStringLiteral("oskel_bridge_error")); });
        if (situation == QLatin1String("other"))
            m_fake.fingerprint = fail([] { throw std::runtime_error("broken"); });

        ContactProfileScreen *screen = open();
        QCOMPARE(labelText(screen, QStringLiteral("contact-devices-error")), error);
        QCOMPARE(labelText(screen, QStringLiteral("contact-device-1-note")), note);
        // Going through all three texts in each row also catches a notice that shows when it
        // should not, not just one that is missing.
        const QMap<QString, QString> texts{
            {QStringLiteral("contact-devices-unregistered"),
             QStringLiteral("This device is not registered for Oskel yet, so safety numbers cannot be calculated here.")},
            {QStringLiteral("contact-devices-identity-changed"),
             QStringLiteral("The relay reported that this contact changed identities. Re-verify before trusting new messages.")},
            {QStringLiteral("contact-devices-empty"), QStringLiteral("No Oskel-registered devices found for this contact yet.")},
        };
        for (auto it = texts.begin(); it != texts.end(); ++it)
            QCOMPARE(labelText(screen, it.key()), notices.contains(it.key()) ? it.value() : QString());
        // A failed directory leaves no cards, so the card checks below do not apply.
        if (!error.isEmpty()) {
            QVERIFY(!find(screen, QStringLiteral("contact-device-1")));
            return;
        }
        if (situation == QLatin1String("empty"))
            return;
        // A card without a safety number: no number, no QR code, no copy or mark.
        QVERIFY(find(screen, QStringLiteral("contact-device-1")));
        QCOMPARE(labelText(screen, QStringLiteral("contact-device-1-title")), QStringLiteral("Device 1"));
        QCOMPARE(labelText(screen, QStringLiteral("contact-device-1-registration")), QStringLiteral("Registration 4001"));
        QCOMPARE(labelText(screen, QStringLiteral("contact-device-1-key")), QStringLiteral("Identity key: BXq5T0u2sE2y\u20260cZr7nJ4vL2="));
        QCOMPARE(status(screen, 1), QStringLiteral("Not verified yet"));
        // Of the rows that get this far, only "identity changed" has no note. It is the one card
        // expected to have a number, a QR code, copy and mark.
        const bool numbered = note.isEmpty();
        QCOMPARE(bool(find(screen, QStringLiteral("contact-device-1-fingerprint"))), numbered);
        QCOMPARE(bool(find(screen, QStringLiteral("contact-device-1-qr"))), numbered);
        QCOMPARE(buttons(screen, 1), numbered ? QStringList({"copy", "mark"}) : QStringList());
    }

    // While the directory answers, the loading bar shows and refresh is
    // off; an answer that comes after the screen went is dropped.
    void loadOutlivedByTheScreen()
    {
        m_fake.reply = directory({device(5)});
        // The gate must be closed before the screen is made, since the load starts with it.
        m_fake.gate.emplace();
        // A QPointer becomes null when its object is destroyed, so it can still be checked after
        // the delete.
        QPointer<ContactProfileScreen> screen = openWithoutSettling();
        QVERIFY(find(screen, QStringLiteral("contact-devices-loading")));
        QVERIFY(!screen->deviceSection()->refreshButton()->isEnabled());
        QVERIFY(!screen->deviceSection()->idle());
        // Deletes the screen while its request hangs. Completing the gate then brings the answer
        // to a load whose screen is gone, and this must neither crash nor start another load.
        delete screen.data();
        m_fake.gate->complete();
        drainEvents();
        QVERIFY(!screen);
        QCOMPARE(m_fake.fetches, 1);
    }

    // Without an engine a device approval whose key still matches shows
    // "Verified" with "Clear"; one stored for an older key does not.
    void verificationWithoutEngine()
    {
        const OskelDeviceIdentity current = device(1);
        // The same device id 2 as in the approval stored below, but with another key. The approval
        // for the old key must not carry over to it.
        const OskelDeviceIdentity renewed = device(2, QStringLiteral("BNEWKEYNEWKEYNEWKEYNEWKEYNEWKEYNEWKEYNEWKEY0="));
        await(verification().markVerified(current, OskelFingerprint{kSixty, QStringLiteral("scan")}));
        await(verification().markVerified(device(2), OskelFingerprint{kSixty, QStringLiteral("scan")}));
        m_fake.reply = directory({current, renewed});
        // With no engine there is no current number to compare, so the key alone decides whether
        // an approval still holds.
        m_fake.fingerprint = [](const OskelDeviceIdentity &) -> OskelFingerprint { throw OskelBridgeError(QStringLiteral("UNIMPLEMENTED")); };
        ContactProfileScreen *screen = open();
        // The fixture's clock supplies the moment. In the fixed zone, 5:30 ahead of UTC, 22:13 UTC
        // on November 14 reads 3:43 AM on the 15th.
        QCOMPARE(status(screen, 1), QStringLiteral("Verified 11/15/2023 3:43 AM"));
        // Without a number there is nothing to copy or to compare, but an approval can still be
        // taken back.
        QCOMPARE(buttons(screen, 1), QStringList{QStringLiteral("clear")});
        QCOMPARE(status(screen, 2), QStringLiteral("Not verified yet"));
        QCOMPARE(buttons(screen, 2), QStringList());
    }

    // A seal's direct grant reads as ready to message and offers "Mark
    // verified"; marking stores a full approval; "Clear" takes the approval
    // and the grant both, without asking. "Copy" puts the grouped number on
    // the clipboard.
    void markCopyAndClear()
    {
        const OskelDeviceIdentity bob = device(3);
        // Built just as the fake engine builds it, so the stored number and the calculated one
        // agree.
        const OskelFingerprint fingerprint{kSixty, QStringLiteral("scan-") + bob.identityPublicKeyB64};
        // The last argument makes this a direct grant and not a full approval. getVerifiedDevice()
        // leaves grants out unless it is also called with true.
        await(verification().markVerified(bob, fingerprint, true));
        m_fake.reply = directory({bob});
        ContactProfileScreen *screen = open();
        QCOMPARE(status(screen, 3), QStringLiteral("Ready to message \u00B7 Safety number comparison is optional"));
        QCOMPARE(labelText(screen, QStringLiteral("contact-device-3-fingerprint")), kGrouped);
        QCOMPARE(buttons(screen, 3), QStringList({"copy", "mark"}));
        shot(screen, QStringLiteral("contact-profile-ready.png"));

        // The clipboard gets the grouped form, the same text as on the card, not the 60 digits in
        // a row.
        QVERIFY(tap(screen, QStringLiteral("contact-device-3-copy")));
        QCOMPARE(QGuiApplication::clipboard()->text(), kGrouped);
        QCOMPARE(snack(), QStringLiteral("Safety number copied."));

        // "Cancel" changes nothing.
        QVERIFY(tap(screen, QStringLiteral("contact-device-3-mark")));
        QCOMPARE(labelText(topLayer(), QStringLiteral("contact-device-confirm-dialog-title")), QStringLiteral("Confirm this device"));
        QCOMPARE(labelText(topLayer(), QStringLiteral("contact-device-confirm-text")),
                 QStringLiteral("Compare this safety number with your contact in person or over another trusted channel.\n\n") + kGrouped);
        QVERIFY(tap(topLayer(), QStringLiteral("contact-device-confirm-cancel")));
        settle(screen);
        // The grant from the setup is still stored at this point. The lookup without the flag does
        // not count it, so an empty result shows that no full approval was written.
        QVERIFY(!await(verification().getVerifiedDevice(kContact, 3)));

        QVERIFY(tap(screen, QStringLiteral("contact-device-3-mark")));
        QVERIFY(tap(topLayer(), QStringLiteral("contact-device-confirm-match")));
        settle(screen);
        const std::optional<OskelVerifiedDevice> approval = await(verification().getVerifiedDevice(kContact, 3));
        QVERIFY(approval);
        // The approval keeps the digits without spaces, although the dialog showed them in groups.
        QCOMPARE(approval->displayableFingerprint, kSixty);
        QCOMPARE(approval->scannableFingerprintB64, fingerprint.scannableFingerprintB64);
        QCOMPARE(status(screen, 3), QStringLiteral("Verified 11/15/2023 3:43 AM"));
        QCOMPARE(buttons(screen, 3), QStringList({"copy", "clear"}));
        QCOMPARE(snack(), QStringLiteral("Oskel device marked as verified."));
        QVERIFY(!find(screen, QStringLiteral("contact-devices-loading")));

        QVERIFY(tap(screen, QStringLiteral("contact-device-3-clear")));
        settle(screen);
        // Had the grant survived, the card would fall back to "Ready to message". The two lookups
        // below check both kinds in the store.
        QCOMPARE(status(screen, 3), QStringLiteral("Not verified yet"));
        QCOMPARE(buttons(screen, 3), QStringList({"copy", "mark"}));
        QCOMPARE(snack(), QStringLiteral("Oskel verification cleared."));
        QVERIFY(!await(verification().getVerifiedDevice(kContact, 3)));
        QVERIFY(!await(verification().getVerifiedDevice(kContact, 3, true)));

        // Refresh loads again with the loading bar.
        const int before = m_fake.fetches;
        QVERIFY(tap(screen, QStringLiteral("contact-devices-refresh")));
        settle(screen);
        // Compared with the count just before the tap, so the test does not depend on how often
        // marking and clearing loaded the directory.
        QCOMPARE(m_fake.fetches, before + 1);
    }

    // A device approval stored for the same key but another safety number
    // (the engine's changed) is not "Verified".
    void staleSafetyNumberIsNotVerified()
    {
        const OskelDeviceIdentity bob = device(4);
        // The key matches, but the stored "999" is not the number the engine now gives. With a
        // working engine both must agree, unlike in verificationWithoutEngine().
        await(verification().markVerified(bob, OskelFingerprint{QStringLiteral("999"), QStringLiteral("old")}));
        m_fake.reply = directory({bob});
        ContactProfileScreen *screen = open();
        QCOMPARE(status(screen, 4), QStringLiteral("Not verified yet"));
        QCOMPARE(buttons(screen, 4), QStringList({"copy", "mark"}));
    }

    // Each switch writes the trimmed id into or out of its own set; the
    // sets are independent ("Blocked" and "Always allow" both on).
    void callSwitches()
    {
        ContactProfileScreen *screen = open(QStringLiteral(" ") + kContact + QStringLiteral(" "));
        // A function and not a stored list, since the labels have to be read again after each
        // change.
        const auto subtitles = [screen] {
            return QStringList{labelText(screen, QStringLiteral("contact-calls-blocked-subtitle")),
                               labelText(screen, QStringLiteral("contact-calls-always-subtitle"))};
        };
        QCOMPARE(labelText(screen, QStringLiteral("contact-calls-enabled-subtitle")),
                 QStringLiteral("Controls whether this contact can call you when \u201COnly allow enabled contacts\u201D is selected."));
        QCOMPARE(subtitles(), QStringList({"No", "No"}));
        // Each click is followed by a drain so that its write and the redraw are done before the
        // next switch is used.
        screen->blockedSwitch()->click();
        drainEvents();
        screen->alwaysAllowSwitch()->click();
        drainEvents();
        screen->callsEnabledSwitch()->click();
        drainEvents();
        // Compares whole sets: an id stored with its spaces, or an entry too many, would fail
        // here.
        QCOMPARE(calls().neverAllow(), QSet<QString>{kContact});
        QCOMPARE(calls().alwaysAllowNotifier().value(), QSet<QString>{kContact});
        QCOMPARE(calls().enabledContactsNotifier().value(), QSet<QString>{kContact});
        QVERIFY(screen->blockedSwitch()->isChecked() && screen->alwaysAllowSwitch()->isChecked());
        QCOMPARE(subtitles(), QStringList({"Yes (Never allow)", "Yes"}));
        screen->blockedSwitch()->click();
        drainEvents();
        QCOMPARE(calls().neverAllow(), QSet<QString>());
        QCOMPARE(calls().alwaysAllowNotifier().value(), QSet<QString>{kContact});
        QCOMPARE(subtitles(), QStringList({"No", "Yes"}));
        // A change from elsewhere redraws the row.
        await(calls().setAlwaysAllow(kContact, false));
        // The change went to the store and not through a switch, so only the store's notification
        // can have moved the switch.
        drainEvents();
        QVERIFY(!screen->alwaysAllowSwitch()->isChecked());
    }

    // The group access dialog: one group per opening, re-checked after the
    // dialog against the store and the local registration.
    void groupAccess()
    {
        ContactProfileScreen *screen = open();
        QVERIFY(tap(screen, QStringLiteral("contact-group-access")));
        QCOMPARE(labelText(topLayer(), QStringLiteral("contact-profile-groups-dialog-title")), QStringLiteral("Group access on this device"));
        QCOMPARE(labelText(topLayer(), QStringLiteral("contact-profile-groups-none")), QStringLiteral("Create or join a group first."));
        m_frame->layer->close();
        drainEvents();

        // The groups are made while the profile is open. The dialog must list them the next time
        // it opens, without a new screen.
        F::group(QStringLiteral("g-family"), QStringLiteral("Family"));
        F::group(QStringLiteral("g-work"), QStringLiteral("Work"));
        GroupTrustCheck check{F::context()};
        QVERIFY(tap(screen, QStringLiteral("contact-group-access")));
        auto *entry = qobject_cast<QPushButton *>(find(topLayer(), QStringLiteral("contact-profile-group-g-work")));
        QVERIFY(entry);
        // The text carries the group id beside the name, which keeps groups of the same name
        // apart.
        QCOMPARE(entry->text(), QStringLiteral("Allow in Work \u00B7 g-work"));
        QVERIFY(tap(topLayer(), QStringLiteral("contact-profile-group-g-work")));
        drainEvents();
        QCOMPARE(snack(), QStringLiteral("Group access allowed on this device."));
        QVERIFY(check.allows(QStringLiteral("g-work")));
        QVERIFY(!check.allows(QStringLiteral("g-family")));

        // The same entry now offers the opposite action, since access was granted in the step
        // before.
        QVERIFY(tap(screen, QStringLiteral("contact-group-access")));
        entry = qobject_cast<QPushButton *>(find(topLayer(), QStringLiteral("contact-profile-group-g-work")));
        QCOMPARE(entry->text(), QStringLiteral("Remove from Work \u00B7 g-work"));
        QVERIFY(tap(topLayer(), QStringLiteral("contact-profile-group-g-work")));
        drainEvents();
        QCOMPARE(snack(), QStringLiteral("Group access removed on this device."));
        QVERIFY(!check.allows(QStringLiteral("g-work")));

        // Re-made under the same id while the dialog was open: not changed.
        m_frame->layer->hideSnackBar();
        QVERIFY(tap(screen, QStringLiteral("contact-group-access")));
        // The dialog still offers the old group while it is removed and made again below, so the
        // tap acts on an outdated choice.
        QVERIFY(await(F::context().chatStore().removeChatRecordForDeletion(NormalizedId(QStringLiteral("g-family")))));
        // Moves the clock on, so the new group is not made at the same moment as the one it
        // replaces.
        m_fixture->clock.advance(1000);
        F::group(QStringLiteral("g-family"), QStringLiteral("Family"));
        QVERIFY(tap(topLayer(), QStringLiteral("contact-profile-group-g-family")));
        drainEvents();
        // The earlier message was hidden before the dialog opened, so an empty snack bar means
        // that the tap reported nothing.
        QCOMPARE(snack(), QString());
        QVERIFY(!check.allows(QStringLiteral("g-family")));

        // The device's registration changed while it was open: not changed.
        QVERIFY(tap(screen, QStringLiteral("contact-group-access")));
        // Another user and device take over between opening the dialog and tapping, so the choice
        // no longer belongs to the current registration.
        m_fake.local = OskelAddress{QStringLiteral("u-other"), 2};
        QVERIFY(tap(topLayer(), QStringLiteral("contact-profile-group-g-work")));
        drainEvents();
        QCOMPARE(snack(), QString());
        m_fake.local = OskelAddress{QStringLiteral("u-me"), 1};
        // Access to this group was removed earlier, so a tap that took effect would have allowed
        // it again.
        QVERIFY(!check.allows(QStringLiteral("g-work")));

        // Without a registered device the row cannot be tapped.
        m_fake.local.reset();
        // The fake address does not announce its changes, so the screen has to be told to read it
        // again.
        screen->redraw();
        QVERIFY(!screen->groupAccessRow()->isEnabled());
        // The tap counts as done because the row is found. That it had no effect shows in the
        // layer count staying at zero.
        QVERIFY(tap(screen, QStringLiteral("contact-group-access")));
        QCOMPARE(m_frame->layer->layerCount(), 0);
    }

    // Rename and category through their dialogs.
    void namesAndCategory()
    {
        ContactsStore &contacts = F::context().contactsStore();
        // The category must exist before the contact is put into it. The dialog later has to show
        // it as the checked choice.
        await(contacts.createCategory(QStringLiteral("Work")));
        await(contacts.setContactCategory(NormalizedId(kContact), QStringLiteral("Work")));
        ContactProfileScreen *screen = open();
        QCOMPARE(labelText(screen, QStringLiteral("contact-profile-original")), QString());
        QVERIFY(tap(screen, QStringLiteral("contact-profile-rename-action")));
        auto *field = qobject_cast<QLineEdit *>(find(topLayer(), QStringLiteral("contact-profile-name-field")));
        QVERIFY(field);
        QCOMPARE(field->text(), QStringLiteral("Bob"));
        // There is nothing to clear until the contact has a name of the user's own; the second
        // opening below finds the button.
        QVERIFY(!find(topLayer(), QStringLiteral("contact-profile-name-clear")));
        field->setText(QStringLiteral("  Bobby "));
        QVERIFY(tap(topLayer(), QStringLiteral("contact-profile-name-save")));
        drainEvents();
        QCOMPARE(labelText(screen, QStringLiteral("contact-profile-title")), QStringLiteral("Bobby"));
        // The new name is kept beside the original one and does not overwrite it, which is why
        // clearing it can bring "Bob" back.
        QCOMPARE(labelText(screen, QStringLiteral("contact-profile-original")), QStringLiteral("Original: Bob"));

        QVERIFY(tap(screen, QStringLiteral("contact-profile-rename-action")));
        QVERIFY(tap(topLayer(), QStringLiteral("contact-profile-name-clear")));
        drainEvents();
        QCOMPARE(labelText(screen, QStringLiteral("contact-profile-title")), QStringLiteral("Bob"));
        QCOMPARE(labelText(screen, QStringLiteral("contact-profile-original")), QString());

        // "Uncategorized" clears the category.
        QVERIFY(tap(screen, QStringLiteral("contact-detail-category-tile")));
        QCOMPARE(labelText(topLayer(), QStringLiteral("contact-profile-category-dialog-title")), QStringLiteral("Contact Category"));
        auto *work = qobject_cast<QRadioButton *>(find(topLayer(), QStringLiteral("contact-profile-category-Work")));
        QVERIFY(work && work->isChecked());
        QVERIFY(tap(topLayer(), QStringLiteral("contact-profile-category-Uncategorized")));
        drainEvents();
        // No category is stored as an empty string, not under the word "Uncategorized".
        QCOMPARE(contacts.getById(NormalizedId(kContact))->category(), QString());

        // A new category is created and chosen; a blank one creates nothing.
        QVERIFY(tap(screen, QStringLiteral("contact-detail-category-tile")));
        QVERIFY(tap(topLayer(), QStringLiteral("contact-profile-category-create")));
        drainEvents();
        auto *name = qobject_cast<QLineEdit *>(find(topLayer(), QStringLiteral("contact-profile-new-category-field")));
        QVERIFY(name);
        name->setText(QStringLiteral("Family"));
        // Enter must leave the dialog open. The field is looked up again afterwards, and only the
        // save button closes it.
        QTest::keyClick(name, Qt::Key_Return);
        drainEvents();
        QVERIFY2(find(topLayer(), QStringLiteral("contact-profile-new-category-field")), "Enter does not submit");
        QVERIFY(tap(topLayer(), QStringLiteral("contact-profile-new-category-save")));
        drainEvents();
        QCOMPARE(contacts.getById(NormalizedId(kContact))->category(), QStringLiteral("Family"));
        // "Work" was created first, yet "Family" comes before it, so the list does not follow the
        // order of creation.
        QCOMPARE(contacts.categories(), QStringList({"Family", "Work"}));

        QVERIFY(tap(screen, QStringLiteral("contact-detail-category-tile")));
        QVERIFY(tap(topLayer(), QStringLiteral("contact-profile-category-create")));
        drainEvents();
        qobject_cast<QLineEdit *>(find(topLayer(), QStringLiteral("contact-profile-new-category-field")))->setText(QStringLiteral("   "));
        QVERIFY(tap(topLayer(), QStringLiteral("contact-profile-new-category-save")));
        drainEvents();
        // The contact was in "Family" before. Saving a blank name leaves it without a category,
        // while the list of categories stays as it was.
        QCOMPARE(contacts.getById(NormalizedId(kContact))->category(), QString());
        QCOMPARE(contacts.categories(), QStringList({"Family", "Work"}));
        shot(screen, QStringLiteral("contact-profile-names.png"));
    }
};

// The zone must be set before the first local time is worked out, and the platform before
// QApplication is built, since it reads the variable then. In this notation the minus sign means
// ahead of UTC, so "-5:30" is UTC plus five and a half hours.
int main(int argc, char **argv)
{
    qputenv("TZ", "XST-5:30");
    tzset();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TstContactProfileScreen test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_contact_profile_screen.moc"
