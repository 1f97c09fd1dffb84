// The message request views: the chat list's tile, the request list's
// accept and decline over fake operations and the real security and
// contact stores, and the contact request banner.
#include "support/chat_list_fixture.h"
#include "core/async/completer.h"
#include "core/errors.h"
#include "state/security_store.h"
#include "support/ui_frame_fixture.h"
#include "widgets/contact_request_banner.h"
#include "widgets/message_requests_tile.h"
#include "widgets/request_list.h"
#include "support/widget_test_support.h"

#include <QLabel>
#include <QPushButton>
#include <QtTest>

using TestSupport::await;
using WidgetTest::find;

namespace {

using F = ChatListFixture;

// The device id defaults to 1, so a test that names no device sees "lookup p/1" in the log, while
// peer("p", 2) gives "lookup p/2".
OskelAddress peer(const QString &userId, qint64 deviceId = 1)
{
    return OskelAddress{userId, deviceId};
}

// The operations a request list works with, recorded; a lookup waits for
// its gate when one is set; `failing` fails every operation.
struct FakeRequests
{
    // The list and the tile get a pointer to this notifier, so setValue on it is how a test makes
    // requests arrive or vanish.
    ValueNotifier<QList<OskelMessageRequest>> requests;
    // One line is added when an operation starts, so comparing the list checks the order of the
    // calls as well as their arguments.
    QStringList calls;
    QString mailboxId = QStringLiteral("mailbox-1");
    // An empty optional stands for a device with no address of its own; a press must then do
    // nothing.
    std::optional<OskelAddress> local = peer(QStringLiteral("me"));
    // Must be set before the lookup starts, because the lookup tests it once on entry. Completing
    // it resumes the suspended lookup, which gives a test time to change the state halfway through
    // an accept.
    std::optional<Completer<void>> lookupGate;
    bool failing = false;

    // The lambdas capture this and read the fields when called, so a later change to mailboxId or
    // local is seen by a list already built. For the same reason the fake must stay in place and
    // outlive any widget that holds these services.
    MessageRequestServices services()
    {
        MessageRequestServices s;
        s.requests = &requests;
        s.security = &F::context().securityStore();
        s.contacts = &F::context().contactsStore();
        s.localAddress = [this] { return local; };
        s.deviceMailboxId = [this] { return mailboxId; };
        s.lookup = [this](OskelAddress sender) -> QCoro::Task<OskelDeviceIdentity> {
            // Logged ahead of the gate, so a test can see that the lookup began while it is still
            // being held.
            calls.append(QStringLiteral("lookup %1/%2").arg(sender.userId).arg(sender.deviceId));
            if (lookupGate)
                co_await lookupGate->future();
            // Thrown after the gate, so a failing lookup can also be held open and then let go to
            // fail.
            if (failing)
                throw StateError(QStringLiteral("The contact directory is unavailable."));
            co_return OskelDeviceIdentity{sender, 7, QStringLiteral("key")};
        };
        s.approve = [this](OskelDeviceIdentity identity, OskelAddress localAddress) -> QCoro::Task<void> {
            calls.append(QStringLiteral("approve %1 by %2").arg(identity.address.userId, localAddress.userId));
            co_return;
        };
        s.decline = [this](OskelAddress localAddress, QString mailbox, OskelAddress sender) -> QCoro::Task<void> {
            calls.append(QStringLiteral("decline %1 by %2 in %3").arg(sender.userId, localAddress.userId, mailbox));
            if (failing)
                throw StateError(QStringLiteral("Request could not be saved."));
            co_return;
        };
        s.refreshForUser = [this]() -> QCoro::Task<void> {
            calls.append(QStringLiteral("refresh"));
            co_return;
        };
        return s;
    }
};

} // namespace

// Qt Test runs init and cleanup around each test function and each data row, so no lock state,
// contact or request carries over from one run to the next.
class TstMessageRequests : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // The context must exist first: the next statement already reaches for its security store
        // through F::context().
        m_fixture.emplace();
        // Unlocked, as after a start with the lock off.
        F::context().securityStore().lockedNotifier().setValue(false);
        m_frame.emplace(QSize(1280, 800));
    }
    void cleanup()
    {
        // Taken down in the reverse of the order of use. The frame may still own a list page that
        // points at the fake's notifier, and the fake's services point at stores of the fixture's
        // context.
        m_frame.reset();
        m_fake.reset();
        m_fixture.reset();
    }

    void tileCountsRequestsAndOpensTheList()
    {
        // Outlives the frame: the list page may go with the frame.
        FakeRequests &fake = m_fake.emplace();
        // Deleted before the fake goes.
        std::unique_ptr<MessageRequestsTile> tile(new MessageRequestsTile(fake.services(), m_frame->page()));
        tile->resize(400, 60);
        tile->show();
        QVERIFY(!tile->isShowingTile());
        // Three entries whose second numbers add up to 4. The title must say 3, so it counts the
        // entries and not the sum.
        fake.requests.setValue({{peer(QStringLiteral("a")), 1}, {peer(QStringLiteral("b")), 2}, {peer(QStringLiteral("c"), 3), 1}});
        QVERIFY(tile->isShowingTile());
        QCOMPARE(tile->titleText(), QStringLiteral("Message requests (3)"));
        TestSupport::drainEvents();
        QTest::mouseClick(find(tile.get(), QStringLiteral("message-requests-tile")), Qt::LeftButton);
        TestSupport::drainEvents();
        QWidget *page = m_frame->navigator->currentPage();
        // The current page may be the list itself or a page wrapped around it; both are accepted.
        QVERIFY(qobject_cast<RequestList *>(page) || page->findChild<RequestList *>());
        QCOMPARE(m_frame->navigator->routeNames().size(), 2);
        // Emptying the notifier must hide the tile straight away, without draining events first.
        fake.requests.setValue({});
        QVERIFY(!tile->isShowingTile());
    }

    // Two cases are kept apart: a saved contact with a blank name reads "Unknown", while an id
    // with no saved contact reads "Unknown sender".
    void senderNames()
    {
        ContactsStore &contacts = F::context().contactsStore();
        await(contacts.addContact(NormalizedId(QStringLiteral("ann")), QStringLiteral("Ann")));
        await(contacts.addContact(NormalizedId(QStringLiteral("blank")), QStringLiteral("  ")));
        QCOMPARE(RequestList::senderName(contacts, QStringLiteral("ann")), QStringLiteral("Ann"));
        QCOMPARE(RequestList::senderName(contacts, QStringLiteral("blank")), QStringLiteral("Unknown"));
        QCOMPARE(RequestList::senderName(contacts, QStringLiteral("stranger")), QStringLiteral("Unknown sender"));

        FakeRequests fake;
        fake.requests.setValue({{peer(QStringLiteral("stranger"), 4), 2}});
        RequestList list(fake.services());
        list.resize(600, 700);
        list.show();
        TestSupport::drainEvents();
        QStringList texts;
        for (QLabel *label : list.findChildren<QLabel *>())
            texts.append(label->text());
        QVERIFY(texts.contains(QStringLiteral("Unknown sender")));
        // The sender's id and device number stand beside the name, so two strangers can be told
        // apart.
        QVERIFY(texts.contains(QStringLiteral("Oskel ID: stranger \u00b7 Device 4")));
        QVERIFY(!find(&list, QStringLiteral("message-request-empty")));
        // The empty notice is looked for right after the change, so the list has to rebuild while
        // the notifier is being set.
        fake.requests.setValue({});
        QVERIFY(find(&list, QStringLiteral("message-request-empty")));
    }

    void acceptApprovesThenRefreshes()
    {
        FakeRequests fake;
        RequestList list(fake.services());
        await(list.accept(peer(QStringLiteral("p"), 2)));
        // The identity that the lookup returns is what gets approved, and the refresh comes after
        // the approval. The exact comparison also rules out a repeated step.
        QCOMPARE(fake.calls, (QStringList{QStringLiteral("lookup p/2"), QStringLiteral("approve p by me"), QStringLiteral("refresh")}));
        QCOMPARE(list.notice(), RequestList::acceptedNotice());
        QVERIFY(!list.isActing());

        // Declining on the same list must replace the accepted notice. The decline is the last
        // call in the log, so no refresh follows it.
        await(list.decline(peer(QStringLiteral("q"))));
        QCOMPARE(fake.calls.last(), QStringLiteral("decline q by me in mailbox-1"));
        QCOMPARE(list.notice(), RequestList::declinedNotice());
    }

    void nothingIsApprovedOnceLockedOrReRegistered_data()
    {
        // Both rows change the state while the lookup is suspended: one locks the app, the other
        // swaps the mailbox id that was in force when accept began.
        QTest::addColumn<bool>("lock");
        QTest::newRow("locked during the lookup") << true;
        QTest::newRow("mailbox changed during the lookup") << false;
    }
    void nothingIsApprovedOnceLockedOrReRegistered()
    {
        QFETCH(bool, lock);
        FakeRequests fake;
        fake.lookupGate.emplace();
        RequestList list(fake.services());
        list.show();
        fake.requests.setValue({{peer(QStringLiteral("p")), 1}});
        // Kept in a variable and not awaited yet, so the test can go on while the accept is
        // suspended at the gate.
        auto accepting = list.accept(peer(QStringLiteral("p")));
        TestSupport::drainEvents();
        QVERIFY(list.isActing());
        // One operation at a time: a second press does nothing.
        await(list.decline(peer(QStringLiteral("p"))));
        QCOMPARE(fake.calls, QStringList{QStringLiteral("lookup p/1")});
        for (QPushButton *button : list.findChildren<QPushButton *>())
            QVERIFY(!button->isEnabled());
        if (lock)
            F::context().securityStore().lockedNotifier().setValue(true);
        else
            fake.mailboxId = QStringLiteral("mailbox-2");
        fake.lookupGate->complete();
        await(std::move(accepting));
        // No approve and no refresh after the lookup: accept has to check the lock and the mailbox
        // again once it resumes. It gives up quietly, with an empty notice, and still clears its
        // acting state.
        QCOMPARE(fake.calls, QStringList{QStringLiteral("lookup p/1")});
        QCOMPARE(list.notice(), QString());
        QVERIFY(!list.isActing());
    }

    void pressingWhileLockedOrUnregisteredDoesNothing()
    {
        FakeRequests fake;
        RequestList list(fake.services());
        F::context().securityStore().lockedNotifier().setValue(true);
        await(list.accept(peer(QStringLiteral("p"))));
        await(list.decline(peer(QStringLiteral("p"))));
        F::context().securityStore().lockedNotifier().setValue(false);
        // Unlocked again, so the missing local address is the sole reason left for the accept to
        // stop.
        fake.local.reset();
        await(list.accept(peer(QStringLiteral("p"))));
        // The address is put back before the mailbox id is cleared, so the decline is stopped by
        // the empty mailbox alone.
        fake.local = peer(QStringLiteral("me"));
        fake.mailboxId.clear();
        await(list.decline(peer(QStringLiteral("p"))));
        QVERIFY(fake.calls.isEmpty());
        QCOMPARE(list.notice(), QString());
    }

    void failuresShowTheOneNotice()
    {
        FakeRequests fake;
        fake.failing = true;
        fake.requests.setValue({{peer(QStringLiteral("p")), 1}});
        RequestList list(fake.services());
        await(list.accept(peer(QStringLiteral("p"))));
        QCOMPARE(list.notice(), RequestList::failureNotice());
        // The lookup's exception ends the accept, so the approval is not reached.
        QCOMPARE(fake.calls, QStringList{QStringLiteral("lookup p/1")});
        // The next operation clears the notice when it starts.
        fake.lookupGate.emplace();
        // The fake still fails, but the gate holds it back, which leaves a moment to see the old
        // notice gone before the new failure sets it again.
        auto accepting = list.accept(peer(QStringLiteral("p")));
        TestSupport::drainEvents();
        QCOMPARE(list.notice(), QString());
        fake.lookupGate->complete();
        await(std::move(accepting));
        await(list.decline(peer(QStringLiteral("p"))));
        QCOMPARE(list.notice(), RequestList::failureNotice());
        // A failed accept or decline leaves the request in the list, so the user can try again.
        QCOMPARE(fake.requests.value().size(), 1);
    }

    void contactRequestBanner()
    {
        ContactsStore &contacts = F::context().contactsStore();
        QStringList opened;
        // The id is passed with blanks around it; the link below must carry it trimmed.
        auto *banner = new ContactRequestBanner(
            contacts, QStringLiteral(" ann "), QStringLiteral("Ann Lee"), [&opened](QWidget *, QString link) { opened.append(link); },
            m_frame->page());
        banner->show();
        QVERIFY(banner->isShowingBanner());
        QVERIFY(WidgetTest::tap(banner, QStringLiteral("contact-request-review")));
        QCOMPARE(opened.size(), 1);
        QVERIFY(opened.first().startsWith(QStringLiteral("https://")));
        // The id appears twice, as id and userId, and the space in "Ann Lee" is encoded as a plus
        // sign.
        QVERIFY(opened.first().endsWith(QStringLiteral("/contact?id=ann&userId=ann&displayName=Ann+Lee")));
        // Saving the contact makes it vanish without a rebuild.
        await(contacts.addContact(NormalizedId(QStringLiteral("ann")), QStringLiteral("Ann")));
        QVERIFY(!banner->isShowingBanner());
        // An id of blanks names nobody, so the banner stays hidden whatever display name comes
        // with it.
        ContactRequestBanner blank(contacts, QStringLiteral("  "), QStringLiteral("X"));
        QVERIFY(!blank.isShowingBanner());
    }

    void reviewTwiceOpensOneCard()
    {
        ContactsStore &contacts = F::context().contactsStore();
        // With no open callback given, review opens the contact card on the frame's layer instead.
        auto *banner = new ContactRequestBanner(contacts, QStringLiteral("bob"), QString(), {}, m_frame->page());
        banner->show();
        banner->review();
        // Drained between the two calls, so the second review meets a card that is already open;
        // it must not stack another.
        TestSupport::drainEvents();
        banner->review();
        TestSupport::drainEvents();
        QCOMPARE(m_frame->layer->layerNames(), QStringList{QStringLiteral("/contact")});
    }

private:
    // Optionals, so init can build fresh objects and cleanup can choose the order in which they
    // go.
    std::optional<ChatListFixture> m_fixture;
    std::optional<FakeRequests> m_fake;
    std::optional<UiTest::Frame> m_frame;
};

// Builds a QApplication before the tests run, which widgets need.
QTEST_MAIN(TstMessageRequests)
#include "tst_message_requests.moc"
