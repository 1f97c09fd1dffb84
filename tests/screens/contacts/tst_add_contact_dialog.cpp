/*
 * Runs the add-contact dialog as a user would, by typing, clicking and scanning, and then checks
 * what reached the contact store and the device address cache. The dialog gets the application's
 * own services except for two, resolving a link and accepting an invite, which are replaced by
 * fakes that record their calls and answer from the test object's fields. Those fields are
 * therefore set before the dialog calls the fakes. The dialog runs as a task that ends when it
 * closes: tests that expect it to close await that task, and tests that expect it to stay only
 * drain events.
 */
#include "support/chat_list_fixture.h"
#include "support/ui_frame_fixture.h"

#include "core/async/completer.h"
#include "core/errors.h"
#include "core/oskel/oskel_peer_store.h"
#include "core/oskel/profile_qr_payload.h"
#include "main/screen_factory.h"
#include "oskel_config.h"
#include "screens/contacts/add_contact_dialog.h"
#include "screens/contacts/profile_qr_scan_screen.h"
#include "state/contacts_store.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

using TestSupport::drainEvents;

namespace {

// Built from the configured host, so the links below count as links of this site whatever host the
// build uses.
const QString kSite = QStringLiteral("https://") + QStringLiteral(OSKEL_WEB_HOST);
const QString kSeal = kSite + QStringLiteral("/c/osk_abcdefgh1234");

// Appends the query as it stands, without escaping, so callers must pass text that is already fit
// for a URL.
QString profileLink(const QString &query)
{
    return kSite + QStringLiteral("/contact?") + query;
}

// A relay answer for a seal: the contact and device it names, marked as
// resolved by the relay.
ContactInviteResolution resolution(const QString &userId, qint64 deviceId, const QString &name)
{
    // The same id is used for contact and user, so the device belongs to the contact itself. That
    // is the case in which its address may be cached.
    ParsedContactLink link;
    link.contactId = userId;
    link.userId = userId;
    link.deviceId = deviceId;
    link.displayName = name;
    link.relayResolved = true;
    return ContactInviteResolution{QStringLiteral("fp"), ProfileQrPayload(link), Timestamp::now()};
}

} // namespace

// A single object serves all tests and data rows, so what the fakes recorded lives in its fields
// and has to be reset in init().
class TstAddContactDialog : public QObject
{
    Q_OBJECT

    std::optional<ChatListFixture> m_fixture;
    std::optional<UiTest::Frame> m_frame;
    // What the fakes saw and answer.
    QStringList m_resolved;
    // Filled before the outcome is decided, so approvals that go on to fail are counted too.
    QList<ParsedContactLink> m_accepted;
    // Empty means that the relay does not know the seal.
    std::optional<ContactInviteResolution> m_answer;
    // When set, the fake relay holds its answer until the gate completes, which lets a test look
    // at the dialog in the middle of a request. When empty, the answer is not held back.
    std::optional<Completer<void>> m_resolveGate;
    bool m_acceptFails = false;

    AddContactServices services()
    {
        // Starts from the real scanner services and swaps only the two calls below; everything
        // else works on the fixture's context.
        ProfileQrScanServices scan = ScreenFactory(ChatListFixture::context()).profileQrScanServices();
        // The lambda is not a coroutine itself, it only returns the task of one. A coroutine
        // lambda reaches its captures through the closure object, which may be gone by the time it
        // resumes.
        scan.resolveLink = [this](QString link) -> QCoro::Task<std::optional<ContactInviteResolution>> {
            m_resolved.append(link);
            std::optional<SharedFuture<void>> gate;
            if (m_resolveGate)
                gate = m_resolveGate->future();
            // The answer is copied when the call is made, so changing the field while the gate is
            // closed has no effect on a request already under way.
            const std::optional<ContactInviteResolution> answer = m_answer;
            return answerAfter(std::move(gate), answer);
        };
        scan.acceptInvite = [this](ParsedContactLink link) -> QCoro::Task<void> {
            m_accepted.append(link);
            return acceptResult(m_acceptFails);
        };
        return AddContactServices{scan, ScreenFactory(ChatListFixture::context())};
    }

    // Takes its arguments by value, so they live in the coroutine's frame and stay valid across
    // the wait.
    static QCoro::Task<std::optional<ContactInviteResolution>> answerAfter(std::optional<SharedFuture<void>> gate,
                                                                           std::optional<ContactInviteResolution> answer)
    {
        if (gate)
            co_await *gate;
        co_return answer;
    }

    static QCoro::Task<void> acceptResult(bool fail)
    {
        if (fail)
            throw StateError(QStringLiteral("device not listed"));
        // A co_return makes this function a coroutine, so the error above is kept in the task and
        // raised where the task is awaited, as a failing network call would do, and not at the
        // call itself.
        co_return;
    }

    // Opens the dialog; answers it (null once it closed).
    AddContactDialog *open(std::optional<QCoro::Task<void>> &running)
    {
        // The task goes into the caller's optional because it outlives this function: it is
        // finished only when the dialog closes. Opening a second dialog with the same optional
        // replaces the finished task.
        running.emplace(showAddContactDialog(m_frame->page(), services()));
        drainEvents();
        return m_frame->layer->findChild<AddContactDialog *>();
    }

    static void type(QLineEdit *field, const QString &text)
    {
        // Sends key events instead of calling setText(), so the field emits textEdited as well as
        // textChanged, just as it does for a user. An empty text still clears the field, since the
        // old content is deleted first.
        field->setFocus();
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Delete);
        QTest::keyClicks(field, text);
    }

    static ContactPtr contact(const QString &id) { return ChatListFixture::context().contactsStore().getById(NormalizedId(id)); }

    // Answers nothing when no address is cached for the contact, so callers that expect one check
    // its device id directly.
    static std::optional<OskelAddress> cachedAddress(const QString &contactId)
    {
        return TestSupport::await(ChatListFixture::context().oskelPeerStore().getForContact(contactId));
    }

private slots:
    void init()
    {
        // Runs before each data row as well, so a row cannot find contacts or recorded calls left
        // by the row before it.
        m_fixture.emplace();
        m_frame.emplace(QSize(900, 700));
        m_resolved.clear();
        m_accepted.clear();
        m_answer.reset();
        m_resolveGate.reset();
        m_acceptFails = false;
    }

    void cleanup()
    {
        m_frame.reset();
        // Lets whatever the closing window has queued run while the context still exists; only
        // then is the fixture taken down.
        drainEvents();
        m_fixture.reset();
    }

    // Plain ids and profile links: what is stored, and the device address
    // cached only for a device of the contact itself.
    void addsTypedInput_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("contactId");
        QTest::addColumn<QString>("storedName");
        // 0 stands for "no address cached" and is not a device id the test expects to find.
        QTest::addColumn<qint64>("cachedDevice");

        // The spaces around "  bob-1 " are not part of the stored id, and a contact added without
        // a name is stored as "Unknown".
        QTest::newRow("plain id, no name") << QString() << QStringLiteral("  bob-1 ") << QStringLiteral("bob-1")
                                           << QStringLiteral("Unknown") << qint64(0);
        QTest::newRow("plain id, typed name") << QStringLiteral("  Bob B ") << QStringLiteral("bob-2") << QStringLiteral("bob-2")
                                              << QStringLiteral("Bob B") << qint64(0);
        // id and userId are both carol, so device 3 is her own and its address is cached.
        QTest::newRow("profile link with its device")
            << QString() << profileLink(QStringLiteral("id=carol&userId=carol&deviceId=3&displayName=Carol"))
            << QStringLiteral("carol") << QStringLiteral("Carol") << qint64(3);
        // The contact is stored as dave, but device 4 is given for mallory. Caching it would tie
        // dave's contact to another user's device, so the expected value is 0.
        QTest::newRow("profile link naming another user's device")
            << QString() << profileLink(QStringLiteral("id=dave&userId=mallory&deviceId=4&displayName=Dave"))
            << QStringLiteral("dave") << QStringLiteral("Dave") << qint64(0);
    }

    void addsTypedInput()
    {
        QFETCH(QString, name);
        QFETCH(QString, input);
        QFETCH(QString, contactId);
        QFETCH(QString, storedName);
        QFETCH(qint64, cachedDevice);

        std::optional<QCoro::Task<void>> running;
        // A QPointer, because the dialog may be destroyed once it has done its work.
        QPointer<AddContactDialog> dialog = open(running);
        QVERIFY(dialog);
        type(dialog->nameField(), name);
        type(dialog->linkField(), input);
        QTest::mouseClick(dialog->addButton(), Qt::LeftButton);
        // Returns only when the dialog has closed, so this line also proves that the input was
        // accepted.
        TestSupport::await(std::move(*running));
        // Accepts either sign of closing: the dialog object is gone, or it still exists but no
        // layer is shown any more.
        QVERIFY(!m_frame->layer->findChild<AddContactDialog *>() || m_frame->layer->layerCount() == 0);
        const ContactPtr stored = contact(contactId);
        QVERIFY(stored);
        QCOMPARE(stored->displayName(), storedName);
        // Plain ids and full profile links carry what is needed, so the relay must not be asked.
        QVERIFY(m_resolved.isEmpty());
        const std::optional<OskelAddress> address = cachedAddress(contactId);
        // Turns a missing address into 0, to match the column of the data table.
        QCOMPARE(address ? address->deviceId : qint64(0), cachedDevice);
    }

    // Each refusal keeps the dialog open with its text and stores nothing.
    void refusals_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("sealResolves");
        QTest::addColumn<bool>("approvalFails");
        QTest::addColumn<QString>("error");

        // With sealResolves false the fake relay answers nothing, so the refusal comes from the
        // resolving step.
        QTest::newRow("seal not resolved") << kSeal << false << false
                                           << QStringLiteral("That contact seal is invalid or expired. Retry with a fresh seal.");
        QTest::newRow("link of another site") << QStringLiteral("https://elsewhere.example/contact?id=x") << false << false
                                              << QStringLiteral("Use a valid Oskel contact link or a plain Oskel ID.");
        // The link is of this site and names an id, so what is left to refuse is its expiry.
        QTest::newRow("expired profile link") << profileLink(QStringLiteral("id=erin&expires=1000")) << false << false
                                              << QStringLiteral("Use a valid Oskel contact link or a plain Oskel ID.");
        // Spaces alone count as nothing typed and get a message of their own, not the one for a
        // malformed link.
        QTest::newRow("nothing typed") << QStringLiteral("   ") << false << false << QStringLiteral("Enter a valid link or ID");
        // The seal resolves but the approval throws, so this row reaches the second step and fails
        // there.
        QTest::newRow("device not confirmed")
            << kSeal << true << true
            << QStringLiteral("Could not confirm this device. Check your connection or ask for its current Oskel link.");
    }

    void refusals()
    {
        QFETCH(QString, input);
        QFETCH(bool, sealResolves);
        QFETCH(bool, approvalFails);
        QFETCH(QString, error);

        if (sealResolves)
            m_answer = resolution(QStringLiteral("frank"), 2, QStringLiteral("Frank"));
        m_acceptFails = approvalFails;
        std::optional<QCoro::Task<void>> running;
        QPointer<AddContactDialog> dialog = open(running);
        type(dialog->linkField(), input);
        QTest::mouseClick(dialog->addButton(), Qt::LeftButton);
        // Drains instead of awaiting the task: a refused input leaves the dialog open, so the task
        // would not end here.
        drainEvents();
        QVERIFY(dialog);
        QCOMPARE(dialog->errorText(), error);
        // The busy state must be lifted after a failure, or the user could not correct the text
        // and press the button again.
        QVERIFY(!dialog->isBusy());
        QCOMPARE(dialog->addButton()->text(), QStringLiteral("Add"));
        QVERIFY(ChatListFixture::context().contactsStore().contacts().isEmpty());
        // A failed approval drops the resolution: "Add" resolves again.
        if (approvalFails) {
            QVERIFY(!dialog->currentLink());
            QTest::mouseClick(dialog->addButton(), Qt::LeftButton);
            drainEvents();
            // One request for each press, 1 + 1 = 2: the answer from the first try must not be
            // used again after the approval failed.
            QCOMPARE(m_resolved.size(), 2);
        }
        // Closing the dialog is what lets its task end, so the await below can return.
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("add-contact-cancel")), Qt::LeftButton);
        TestSupport::await(std::move(*running));
        QVERIFY(ChatListFixture::context().contactsStore().contacts().isEmpty());
    }

    // A resolved seal: "Resolving..." while the relay answers, then the
    // device approved with the relay's link and the contact stored with
    // its address.
    void sealIsResolvedAndItsDeviceApproved()
    {
        m_answer = resolution(QStringLiteral("grace"), 5, QStringLiteral("Grace"));
        // Keeps the relay's answer back, so that the busy state lasts long enough to be checked.
        m_resolveGate.emplace();
        std::optional<QCoro::Task<void>> running;
        QPointer<AddContactDialog> dialog = open(running);
        type(dialog->linkField(), kSeal);
        QTest::mouseClick(dialog->addButton(), Qt::LeftButton);
        drainEvents();
        QVERIFY(dialog->isBusy());
        QCOMPARE(dialog->addButton()->text(), QStringLiteral("Resolving..."));
        // A disabled button keeps a second press from starting another request while the first one
        // is pending.
        QVERIFY(!dialog->addButton()->isEnabled());
        m_resolveGate->complete();
        TestSupport::await(std::move(*running));
        QCOMPARE(m_resolved, QStringList{kSeal});
        QCOMPARE(m_accepted.size(), 1);
        // The approved link is the relay's own answer, not something parsed from the typed seal.
        QVERIFY(m_accepted.first().relayResolved);
        QCOMPARE(contact(QStringLiteral("grace"))->displayName(), QStringLiteral("Grace"));
        // The resolution names grace as both contact and user, so device 5 is hers and its address
        // is kept.
        QCOMPARE(cachedAddress(QStringLiteral("grace"))->deviceId, qint64(5));
    }

    // "Cancel" while the relay is asked: the late answer changes nothing.
    void cancelWhileResolving()
    {
        m_answer = resolution(QStringLiteral("heidi"), 2, QStringLiteral("Heidi"));
        m_resolveGate.emplace();
        std::optional<QCoro::Task<void>> running;
        QPointer<AddContactDialog> dialog = open(running);
        type(dialog->linkField(), kSeal);
        QTest::mouseClick(dialog->addButton(), Qt::LeftButton);
        drainEvents();
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("add-contact-cancel")), Qt::LeftButton);
        // The gate is still closed, so the task has to end on Cancel alone, without waiting for
        // the relay.
        TestSupport::await(std::move(*running));
        // Only now does the answer arrive, for a dialog that has already been closed. It must lead
        // neither to an approval nor to a stored contact.
        m_resolveGate->complete();
        drainEvents();
        QVERIFY(m_accepted.isEmpty());
        QVERIFY(ChatListFixture::context().contactsStore().contacts().isEmpty());
    }

    // A scanned payload: fills the fields (a typed name stays; none gives
    // "Oskel Contact"), skips resolution, and is dropped by an edit.
    void scannedPayload()
    {
        std::optional<QCoro::Task<void>> running;
        QPointer<AddContactDialog> dialog = open(running);
        // No display name is set, which is what brings up the fallback name "Oskel Contact".
        ParsedContactLink scanned;
        scanned.contactId = QStringLiteral("ivan");
        scanned.userId = QStringLiteral("ivan");
        scanned.deviceId = 7;
        scanned.relayResolved = true;
        dialog->takeScannedPayload(ProfileQrPayload(scanned));
        QCOMPARE(dialog->linkField()->text(), QStringLiteral("ivan"));
        QCOMPARE(dialog->nameField()->text(), QStringLiteral("Oskel Contact"));

        type(dialog->nameField(), QStringLiteral("Ivan Typed"));
        // The same payload again, this time over a name typed by the user, which must not be
        // overwritten.
        dialog->takeScannedPayload(ProfileQrPayload(scanned));
        QCOMPARE(dialog->nameField()->text(), QStringLiteral("Ivan Typed"));
        QTest::mouseClick(dialog->addButton(), Qt::LeftButton);
        TestSupport::await(std::move(*running));
        // The payload is already marked as resolved by the relay, so adding it goes straight to
        // the approval of its device.
        QVERIFY(m_resolved.isEmpty());
        QCOMPARE(m_accepted.size(), 1);
        QCOMPARE(contact(QStringLiteral("ivan"))->displayName(), QStringLiteral("Ivan Typed"));
        QCOMPARE(cachedAddress(QStringLiteral("ivan"))->deviceId, qint64(7));

        // Editing the link after a scan: the text is handled afresh.
        dialog = open(running);
        dialog->takeScannedPayload(ProfileQrPayload(scanned));
        type(dialog->linkField(), QStringLiteral("judy"));
        // The edit must drop the scanned link; otherwise the contact would be added with ivan's
        // device although the field says judy.
        QVERIFY(!dialog->currentLink());
        QTest::mouseClick(dialog->addButton(), Qt::LeftButton);
        TestSupport::await(std::move(*running));
        // Still 1, from ivan above: judy is a plain id and has no device to approve.
        QCOMPARE(m_accepted.size(), 1);
        // The name the scan filled in stays; only the link was dropped.
        QCOMPARE(contact(QStringLiteral("judy"))->displayName(), QStringLiteral("Oskel Contact"));
    }

    // "Scan QR" opens the scanner in add-contact mode over the dialog; its
    // payload comes back into the fields.
    void scanOpensTheScannerOverTheDialog()
    {
        std::optional<QCoro::Task<void>> running;
        QPointer<AddContactDialog> dialog = open(running);
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("add-contact-scan")), Qt::LeftButton);
        drainEvents();
        // The scanner is shown as a card in the same layer, and the dialog stays alive beneath it.
        QCOMPARE(m_frame->layer->cardRouteName(), std::optional<QString>(QStringLiteral("/profile/scan")));
        auto *screen = m_frame->layer->findChild<ProfileQrScanScreen *>();
        QVERIFY(screen);
        // Hands the decoded text straight to the panel, so the test needs no camera and no image.
        screen->panel()->handleDetect(QrCapture{{profileLink(QStringLiteral("id=kim&displayName=Kim"))}});
        drainEvents();
        auto *use = screen->findChild<QPushButton *>(QStringLiteral("profile-qr-save"));
        QVERIFY(use);
        // The label shows the mode: the scanner gives the result back to the dialog and does not
        // save it itself.
        QCOMPARE(use->text(), QStringLiteral("Use in Add Contact"));
        QTest::mouseClick(use, Qt::LeftButton);
        drainEvents();
        QVERIFY(dialog);
        QCOMPARE(dialog->linkField()->text(), QStringLiteral("kim"));
        QCOMPARE(dialog->nameField()->text(), QStringLiteral("Kim"));
        // Taking over a scan only fills the fields. Nothing is stored until "Add" is pressed.
        QVERIFY(ChatListFixture::context().contactsStore().contacts().isEmpty());
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("add-contact-cancel")), Qt::LeftButton);
        TestSupport::await(std::move(*running));
    }

    // The dialog as it looks, with an error.
    void render()
    {
        std::optional<QCoro::Task<void>> running;
        QPointer<AddContactDialog> dialog = open(running);
        type(dialog->nameField(), QStringLiteral("Bob"));
        // A link of another site, so the dialog is drawn with its error text.
        type(dialog->linkField(), QStringLiteral("https://elsewhere.example/x"));
        QTest::mouseClick(dialog->addButton(), Qt::LeftButton);
        drainEvents();
        // The picture is written only when this variable names a directory. Without it the test
        // still takes the dialog through the error state and closes it.
        const QString out = qEnvironmentVariable("OSKEL_RENDER_DIR");
        if (!out.isEmpty())
            QVERIFY(m_frame->grab().save(out + QStringLiteral("/add-contact-dialog.png")));
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("add-contact-cancel")), Qt::LeftButton);
        TestSupport::await(std::move(*running));
    }
};

// Provides main() and the application object; the moc output follows because the test class is
// declared here and not in a header.
QTEST_MAIN(TstAddContactDialog)
#include "tst_add_contact_dialog.moc"
