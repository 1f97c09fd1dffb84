/*
 * Tests the panel that turns scanned codes into contacts, by feeding captures to handleDetect()
 * and reading back its state and child widgets. panel() builds it on the chat fixture's services
 * but replaces link resolving and invite approval with local coroutines steered by the m_ fields,
 * so a test chooses the answer, the delay or the failure beforehand. Effects are checked in the
 * fixture's contact and peer stores, in the frame's snack bar and in the payloads handed back.
 * Much of the work is asynchronous, so events are drained between an action and the check of its
 * outcome.
 */
#include "support/chat_list_fixture.h"
#include "support/ui_frame_fixture.h"

#include "core/async/completer.h"
#include "core/errors.h"
#include "core/oskel/oskel_peer_store.h"
#include "main/screen_factory.h"
#include "oskel_config.h"
#include "screens/contacts/profile_qr_scan_screen.h"
#include "state/contacts_store.h"
#include "widgets/kit/modal_layer.h"

#include <QLabel>
#include <QPushButton>
#include <QtTest>

using TestSupport::drainEvents;

namespace {

const QString kSite = QStringLiteral("https://") + QStringLiteral(OSKEL_WEB_HOST);
// Carries a code but no contact data, unlike the links of profileLink(), so the panel has to ask
// resolveLink what is behind it.
const QString kSeal = kSite + QStringLiteral("/c/osk_abcdefgh1234");

// The query goes in as given, without escaping, so callers pass text already valid in a URL:
// "id=amy&displayName=Amy" gives kSite followed by "/contact?id=amy&displayName=Amy".
QString profileLink(const QString &query)
{
    return kSite + QStringLiteral("/contact?") + query;
}

} // namespace

class TstProfileQrScannerPanel : public QObject
{
    Q_OBJECT

    std::optional<ChatListFixture> m_fixture;
    std::optional<UiTest::Frame> m_frame;
    QStringList m_resolved;
    int m_accepts = 0;
    bool m_acceptFails = false;
    // While empty, a lookup finishes without waiting; once set, lookups started after that stay
    // pending until the test completes it.
    std::optional<Completer<void>> m_resolveGate;
    std::optional<ContactInviteResolution> m_answer;
    QList<ProfileQrPayload> m_handed;

    ProfileQrScannerPanel *panel(bool forAddContact)
    {
        ProfileQrScanServices services = ScreenFactory(ChatListFixture::context()).profileQrScanServices();
        // The lambda is no coroutine itself: it passes the current field values to answer(), whose
        // frame keeps its own copies. A coroutine lambda would instead reach its captures through
        // the closure object, which may be gone by the time it resumes.
        services.resolveLink = [this](QString link) -> QCoro::Task<std::optional<ContactInviteResolution>> {
            m_resolved.append(link);
            return answer(m_resolveGate ? std::optional<SharedFuture<void>>(m_resolveGate->future()) : std::nullopt, m_answer);
        };
        services.acceptInvite = [this](ParsedContactLink) -> QCoro::Task<void> {
            // Counted before the outcome is decided, so a refused approval counts as well.
            ++m_accepts;
            return accept(m_acceptFails);
        };
        ProfileQrScannerPanel::Options options;
        options.forAddContact = forAddContact;
        options.onPayload = [this](const ProfileQrPayload &payload) { m_handed.append(payload); };
        auto *p = new ProfileQrScannerPanel(services, options, m_frame->page());
        p->resize(520, 700);
        p->show();
        drainEvents();
        return p;
    }

    // Both parameters are taken by value, so a lookup waiting at the gate is unaffected by later
    // changes to m_resolveGate or m_answer.
    static QCoro::Task<std::optional<ContactInviteResolution>> answer(std::optional<SharedFuture<void>> gate,
                                                                      std::optional<ContactInviteResolution> value)
    {
        if (gate)
            co_await *gate;
        co_return value;
    }

    // As this is a coroutine, the exception is kept in the returned task and surfaces where the
    // task is awaited, not at the call.
    static QCoro::Task<void> accept(bool fail)
    {
        if (fail)
            throw StateError(QStringLiteral("commitment mismatch"));
        co_return;
    }

    // A missing label gives an empty string, so a comparison with the expected text fails instead
    // of dereferencing null.
    static QString textOf(QWidget *root, const QString &key)
    {
        auto *label = root->findChild<QLabel *>(key);
        return label ? label->text() : QString();
    }

private slots:
    // QtTest runs this before each test function and again for each data row, so no counter, gate
    // or answer carries over from one to the next.
    void init()
    {
        m_fixture.emplace();
        m_frame.emplace(QSize(900, 800));
        m_resolved.clear();
        m_accepts = 0;
        m_acceptFails = false;
        m_resolveGate.reset();
        m_answer.reset();
        m_handed.clear();
    }

    // Tears down in the reverse order of init(): the widgets go first, and events still queued are
    // delivered while the fixture's stores exist.
    void cleanup()
    {
        m_frame.reset();
        drainEvents();
        m_fixture.reset();
    }

    // One detection at a time: blank codes are ignored and the camera keeps
    // going; the first usable one locks the panel until "Scan Again".
    void oneDetectionLocks()
    {
        ProfileQrScannerPanel *p = panel(false);
        p->handleDetect(QrCapture{});
        p->handleDetect(QrCapture{{QStringLiteral("   ")}});
        QVERIFY(!p->isLocked());
        // The two detections follow each other with no event processing between them, so the first
        // call itself has to take the lock. The result stays "amy" and "ben" is dropped.
        p->handleDetect(QrCapture{{profileLink(QStringLiteral("id=amy&displayName=Amy"))}});
        p->handleDetect(QrCapture{{profileLink(QStringLiteral("id=ben&displayName=Ben"))}});
        drainEvents();
        QVERIFY(p->isLocked());
        QVERIFY(p->result() && p->result()->payload);
        QCOMPARE(p->result()->payload->contactId(), QStringLiteral("amy"));
        QCOMPARE(textOf(p, QStringLiteral("profile-qr-result-title")), QStringLiteral("Found Oskel profile"));

        QTest::mouseClick(p->findChild<QPushButton *>(QStringLiteral("profile-qr-scan-again")), Qt::LeftButton);
        drainEvents();
        QVERIFY(!p->isLocked());
        QVERIFY(!p->result());
        // Text that is not blank but no profile link either is not skipped like the blank codes
        // above: it produces the invalid card.
        p->handleDetect(QrCapture{{QStringLiteral("not a code of ours")}});
        drainEvents();
        QVERIFY(p->findChild<QWidget *>(QStringLiteral("profile-qr-invalid")));
    }

    // A short seal shows the resolving card until the relay answers; no
    // answer is the invalid card.
    void shortSealResolves_data()
    {
        QTest::addColumn<bool>("answers");
        QTest::newRow("resolved") << true;
        QTest::newRow("not resolved") << false;
    }

    void shortSealResolves()
    {
        QFETCH(bool, answers);
        // The answer has to be in place before the detection, because resolveLink copies m_answer
        // when it is called.
        if (answers) {
            ParsedContactLink link;
            link.contactId = QStringLiteral("cat");
            link.displayName = QStringLiteral("Cat");
            link.relayResolved = true;
            m_answer = ContactInviteResolution{QStringLiteral("fp"), ProfileQrPayload(link), Timestamp::now()};
        }
        // Set before the code is detected; without the gate the lookup could finish before the
        // resolving card is checked.
        m_resolveGate.emplace();
        ProfileQrScannerPanel *p = panel(false);
        p->handleDetect(QrCapture{{kSeal}});
        drainEvents();
        QVERIFY(p->isResolving());
        QVERIFY(p->findChild<QWidget *>(QStringLiteral("profile-qr-resolving")));
        m_resolveGate->complete();
        drainEvents();
        QVERIFY(!p->isResolving());
        // The resolver was asked exactly once, with the scanned link unchanged.
        QCOMPARE(m_resolved, QStringList{kSeal});
        // In the "not resolved" row m_answer stays empty, and the panel reports that as an expired
        // payload.
        if (answers)
            QCOMPARE(textOf(p, QStringLiteral("profile-qr-result-name")), QStringLiteral("Cat"));
        else
            QCOMPARE(p->result()->status, ProfileQrPayloadStatus::expired);
    }

    // Saving: approval, contact, address; a link without a name is stored
    // as "Oskel Contact"; a refused approval stores nothing and keeps the
    // result for another try.
    void savesContact()
    {
        ProfileQrScannerPanel *p = panel(false);
        p->handleDetect(QrCapture{{profileLink(QStringLiteral("id=dan&userId=dan&deviceId=2"))}});
        drainEvents();
        // The flag is read through this when the approval is requested, so it can still be changed
        // after the panel was built.
        m_acceptFails = true;
        auto *save = p->findChild<QPushButton *>(QStringLiteral("profile-qr-save"));
        QCOMPARE(save->text(), QStringLiteral("Add Contact"));
        QTest::mouseClick(save, Qt::LeftButton);
        drainEvents();
        QCOMPARE(m_accepts, 1);
        QVERIFY(!p->isSaving());
        QVERIFY(p->result());
        // Approval comes before storing, so a refusal leaves the contact store empty.
        QVERIFY(ChatListFixture::context().contactsStore().contacts().isEmpty());
        QCOMPARE(m_frame->layer->snackBarText(),
                 QStringLiteral("Could not confirm this device. Check your connection or ask for its current Oskel link."));

        m_acceptFails = false;
        // Finds the button again instead of reusing the earlier pointer, so the test also holds if
        // the card was rebuilt after the refusal.
        QTest::mouseClick(p->findChild<QPushButton *>(QStringLiteral("profile-qr-save")), Qt::LeftButton);
        drainEvents();
        QVERIFY(p->isSaved());
        const ContactPtr stored = ChatListFixture::context().contactsStore().getById(NormalizedId(QStringLiteral("dan")));
        QVERIFY(stored);
        QCOMPARE(stored->displayName(), QStringLiteral("Oskel Contact"));
        // The address comes from the link too: deviceId=2 ends up as device 2 in the peer store
        // under the contact "dan".
        QCOMPARE(TestSupport::await(ChatListFixture::context().oskelPeerStore().getForContact(QStringLiteral("dan")))->deviceId,
                 qint64(2));
        save = p->findChild<QPushButton *>(QStringLiteral("profile-qr-save"));
        QCOMPARE(save->text(), QStringLiteral("Added"));
        QVERIFY(!save->isEnabled());
        QCOMPARE(textOf(p, QStringLiteral("profile-qr-result-title")), QStringLiteral("Oskel profile saved"));
    }

    // A failed save step after the approval clears "Adding..." and keeps
    // the result.
    void failedSaveStepCanBeRetried()
    {
        ProfileQrScannerPanel *p = panel(false);
        // The link's device belongs to another user: caching it is refused.
        p->handleDetect(QrCapture{{profileLink(QStringLiteral("id=eve&userId=zed&deviceId=2&displayName=Eve"))}});
        drainEvents();
        // m_acceptFails is still false, so the approval passes and the failure has to come from a
        // later step: the link names contact "eve" but user "zed".
        QTest::mouseClick(p->findChild<QPushButton *>(QStringLiteral("profile-qr-save")), Qt::LeftButton);
        drainEvents();
        QVERIFY(!p->isSaving());
        QVERIFY(!p->isSaved());
        QVERIFY(p->result());
        QCOMPARE(p->findChild<QPushButton *>(QStringLiteral("profile-qr-save"))->text(), QStringLiteral("Add Contact"));
        // This text differs from the one for a refused approval in savesContact(), which tells the
        // two failures apart.
        QCOMPARE(m_frame->layer->snackBarText(), QStringLiteral("Could not save this contact. Try again."));
    }

    // Add-contact mode hands the payload on and stores nothing.
    void addContactModeHandsPayload()
    {
        ProfileQrScannerPanel *p = panel(true);
        p->handleDetect(QrCapture{{profileLink(QStringLiteral("id=fay&displayName=Fay"))}});
        drainEvents();
        auto *use = p->findChild<QPushButton *>(QStringLiteral("profile-qr-save"));
        QCOMPARE(use->text(), QStringLiteral("Use in Add Contact"));
        QTest::mouseClick(use, Qt::LeftButton);
        drainEvents();
        QCOMPARE(m_handed.size(), 1);
        QCOMPARE(m_handed.first().contactId(), QStringLiteral("fay"));
        // Handing the payload on asks for no approval; that would show up in the counter.
        QCOMPARE(m_accepts, 0);
        QVERIFY(ChatListFixture::context().contactsStore().contacts().isEmpty());
    }

    // Inactive: the camera area says so and detections are ignored.
    void inactivePanelIgnoresDetections()
    {
        ProfileQrScannerPanel *p = panel(false);
        p->setActive(false);
        // isVisibleTo() asks whether the label would show if the panel did, so the check does not
        // depend on the state of the windows above it.
        QVERIFY(p->findChild<QLabel *>(QStringLiteral("profile-qr-paused"))->isVisibleTo(p));
        p->handleDetect(QrCapture{{profileLink(QStringLiteral("id=gil"))}});
        drainEvents();
        QVERIFY(!p->isLocked());
        p->setActive(true);
        QVERIFY(!p->findChild<QLabel *>(QStringLiteral("profile-qr-paused"))->isVisibleTo(p));
    }

    // The scan screen without a camera, and with a result.
    void render()
    {
        // Created without a parent and deleted at the end of the test, before cleanup() drops the
        // fixture its services come from.
        auto *screen = new ProfileQrScanScreen(ScreenFactory(ChatListFixture::context()).profileQrScanServices(), false);
        screen->resize(560, 900);
        screen->show();
        drainEvents();
        QVERIFY(!screen->panel()->scanner()->hasCamera());
        QCOMPARE(screen->panel()->scanner()->errorText(), QStringLiteral("Camera permission is needed to scan Oskel codes."));
        // With the variable unset no pictures are written, but the checks and the detection still
        // run.
        const QString out = qEnvironmentVariable("OSKEL_RENDER_DIR");
        if (!out.isEmpty())
            QVERIFY(screen->grab().save(out + QStringLiteral("/profile-qr-scan.png")));
        screen->panel()->handleDetect(QrCapture{{profileLink(QStringLiteral("id=hal-9000-abcdef-12345&displayName=Hal"))}});
        drainEvents();
        if (!out.isEmpty())
            QVERIFY(screen->grab().save(out + QStringLiteral("/profile-qr-result.png")));
        delete screen;
    }
};

// Supplies main() with the application object that widgets need. The .moc include after it is
// required because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(TstProfileQrScannerPanel)
#include "tst_profile_qr_scanner_panel.moc"
