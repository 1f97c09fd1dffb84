/*
 * Drives a ContactLinkScreen through the life of one shared contact link: it loads, is reviewed,
 * is accepted or refused, and may be replaced by a newer link. The contact and identity stores are
 * the fixture's, while resolving a short invite, approving its device and opening a chat are
 * answered by the test and recorded in its members. A test sets those members first, builds the
 * screen with screen(), waits with settle(), then presses buttons found by object name.
 * Expectations are read from the screen's texts and from what reached the contacts store.
 */
#include "support/chat_list_fixture.h"
#include "support/ui_frame_fixture.h"

#include "core/async/completer.h"
#include "core/errors.h"
#include "core/oskel/oskel_peer_store.h"
#include "features/identity/identity_store.h"
#include "main/screen_factory.h"
#include "oskel_config.h"
#include "screens/contacts/contact_link_screen.h"
#include "state/chat_store.h"
#include "state/contacts_store.h"

#include <QPushButton>
#include <QtTest>

using TestSupport::drainEvents;

namespace {

// The host comes from the build configuration, so the expected links follow the build instead of
// naming a fixed site.
const QString kSite = QStringLiteral("https://") + QStringLiteral(OSKEL_WEB_HOST);

// The query goes in as it stands, so the caller has to percent-encode it: "Ann%20L" is what the
// screen reads as "Ann L".
QString profileLink(const QString &query)
{
    return kSite + QStringLiteral("/contact?") + query;
}

// Makes the relay's answer to a short invite. The expiry goes into both the link and the
// resolution; without one the link has no expiry and the resolution takes the current time.
ContactInviteResolution resolution(const QString &contactId, const QString &name, std::optional<Timestamp> expiresAt)
{
    ParsedContactLink link;
    link.contactId = contactId;
    link.displayName = name;
    link.expiresAt = expiresAt;
    link.relayResolved = true;
    return ContactInviteResolution{QStringLiteral("fp"), ProfileQrPayload(link), expiresAt.value_or(Timestamp::now())};
}

} // namespace

// The members between the frame and the opened threads are the switches and records of the faked
// services. init() puts them back, so no row sees what an earlier one left.
class TstContactLinkScreen : public QObject
{
    Q_OBJECT

    std::optional<ChatListFixture> m_fixture;
    // Owns the page that the screens are children of, so resetting it destroys them.
    std::optional<UiTest::Frame> m_frame;
    // Links in the form in which the screen passes them to the resolver, which lets a test see how
    // a bare path was completed.
    QStringList m_resolved;
    int m_accepts = 0;
    // Read again at each call, so a test can let the first accept fail and the next one pass on
    // the same screen.
    bool m_acceptFails = false;
    bool m_resolveFails = false;
    // When set, a resolve stays pending until the test completes it. Unset, the answer comes
    // without waiting.
    std::optional<Completer<void>> m_resolveGate;
    // Empty means that the relay does not know the invite, which is a different case from the
    // failure of m_resolveFails.
    std::optional<ContactInviteResolution> m_answer;
    QStringList m_openedThreads;

    // Starts from the factory's real services and replaces three of them. The replacements have to
    // be in place before the constructor runs, because the screen begins to load its link there.
    ContactLinkScreen *screen(std::optional<QString> link)
    {
        ContactLinkServices services = ScreenFactory(ChatListFixture::context()).contactLinkServices();
        // The lambda is no coroutine itself: it notes the link and hands copies to the static
        // answer(). A pending resolve therefore keeps the gate and answer it started with, and
        // does not depend on the lambda staying alive.
        services.resolveLink = [this](QString link) -> QCoro::Task<std::optional<ContactInviteResolution>> {
            m_resolved.append(link);
            return answer(m_resolveGate ? std::optional<SharedFuture<void>>(m_resolveGate->future()) : std::nullopt, m_answer,
                          m_resolveFails);
        };
        services.acceptInvite = [this](ParsedContactLink) -> QCoro::Task<void> {
            ++m_accepts;
            return accept(m_acceptFails);
        };
        services.openThread = [this](QWidget *, QString chatId, QString, QString contactId) {
            m_openedThreads.append(chatId + QStringLiteral("|") + contactId);
        };
        auto *s = new ContactLinkScreen(services, std::move(link), m_frame->page());
        s->resize(560, 760);
        s->show();
        return s;
    }

    // The gate comes before the failure, so a gated call stays pending whatever its outcome. The
    // exception is kept in the task and reaches the screen where it awaits the result.
    static QCoro::Task<std::optional<ContactInviteResolution>> answer(std::optional<SharedFuture<void>> gate,
                                                                      std::optional<ContactInviteResolution> value, bool fail)
    {
        if (gate)
            co_await *gate;
        if (fail)
            throw TimeoutError(QStringLiteral("offline"));
        co_return value;
    }

    static QCoro::Task<void> accept(bool fail)
    {
        if (fail)
            throw StateError(QStringLiteral("commitment mismatch"));
        co_return;
    }

    // Waits out the two busy states and accepts any other. On a timeout QTRY_VERIFY returns from
    // this helper only, so the calling test still runs on to its own comparisons.
    static void settle(ContactLinkScreen *s)
    {
        QTRY_VERIFY(s->status() != ContactLinkScreen::Status::processing && s->status() != ContactLinkScreen::Status::saving);
    }

    // Null when the screen shows no such button. statusTable() relies on that to check that accept
    // is missing outside review.
    static QPushButton *button(QWidget *root, const QString &key)
    {
        return root->findChild<QPushButton *>(key);
    }

    // Null while nothing is stored under the id, which is how the tests see that a link wrote
    // nothing.
    static ContactPtr contact(const QString &id)
    {
        return ChatListFixture::context().contactsStore().getById(NormalizedId(id));
    }

private slots:
    // Runs before each test function and each data row, so every row starts with new stores. The
    // fixture comes first because the screens take their services from its context.
    void init()
    {
        m_fixture.emplace();
        m_frame.emplace(QSize(900, 800));
        m_resolved.clear();
        m_accepts = 0;
        m_acceptFails = false;
        m_resolveFails = false;
        m_resolveGate.reset();
        m_answer.reset();
        m_openedThreads.clear();
    }

    // The frame and its screens go before the stores they use. The events are drained in between,
    // so work still queued runs while the fixture exists.
    void cleanup()
    {
        m_frame.reset();
        drainEvents();
        m_fixture.reset();
    }

    // What the screen shows for a link, before anything is tapped.
    void statusTable_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("existing");
        QTest::addColumn<bool>("resolves");
        QTest::addColumn<bool>("resolveFails");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        const QString invalid = QStringLiteral("That contact seal is invalid");
        const QString invalidText =
            QStringLiteral("The link did not include a usable contact identity. Ask them to share their profile again.");
        QTest::newRow("new contact") << profileLink(QStringLiteral("id=amy&displayName=Amy")) << false << false << false << "review"
                                     << "Review Amy" << "Review this profile before adding it to your contacts.";
        QTest::newRow("existing contact")
            << profileLink(QStringLiteral("id=ann&displayName=Ann%20L")) << true << false << false << "review" << "Review Ann L"
            << "This contact already exists. Review the shared profile before updating it.";
        // Without a name in the link, the title takes the one already stored for the contact,
        // "Ann".
        QTest::newRow("blank name, existing") << profileLink(QStringLiteral("id=ann")) << true << false << false << "review"
                                              << "Review Ann" << "This contact already exists. Review the shared profile before updating it.";
        // A bare "/contact" path is refused, although the bare "/c/" paths below are accepted.
        QTest::newRow("bare path without scheme") << "/contact?id=abc" << false << false << false << "error" << invalid << invalidText;
        // One forbidden parameter rejects the whole link, even though its id alone would be
        // usable.
        QTest::newRow("private-risk key") << profileLink(QStringLiteral("id=amy&secret=x")) << false << false << false << "error" << invalid
                                          << invalidText;
        QTest::newRow("empty") << "" << false << false << false << "error" << invalid << invalidText;
        // No answer is set for this row, so the resolver returns empty and the screen reports the
        // seal as expired.
        QTest::newRow("short invite unknown to the relay")
            << "/c/osk_abcdefgh1234" << false << false << false << "error" << "That contact seal expired"
            << "Ask them to share or refresh their Oskel seal, then try again.";
        QTest::newRow("short invite resolved") << "/c/osk_abcdefgh1234" << false << true << false << "review" << "Review Cat"
                                               << "Review this profile before adding it to your contacts.";
        QTest::newRow("relay unreachable") << kSite + "/i/osk_abcdefgh1234" << false << false << true << "error"
                                           << "Could not load contact" << "Try again when you have a connection. No contact was added.";
    }

    void statusTable()
    {
        QFETCH(QString, link);
        QFETCH(bool, existing);
        QFETCH(bool, resolves);
        QFETCH(bool, resolveFails);
        QFETCH(QString, status);
        QFETCH(QString, title);
        QFETCH(QString, message);
        // The contact has to be stored before the screen loads the link, since the message and the
        // button text depend on finding it.
        if (existing)
            TestSupport::await(ChatListFixture::context().contactsStore().addContact(NormalizedId(QStringLiteral("ann")), QStringLiteral("Ann")));
        if (resolves)
            m_answer = resolution(QStringLiteral("cat"), QStringLiteral("Cat"), Timestamp::now().addMillis(3600 * 1000));
        m_resolveFails = resolveFails;
        ContactLinkScreen *s = screen(link);
        // Checked before the event loop runs again: links that need no relay also start in
        // processing and reach their result later.
        QCOMPARE(s->status(), ContactLinkScreen::Status::processing);
        QCOMPARE(s->title(), QStringLiteral("Loading contact..."));
        settle(s);
        QCOMPARE(ContactLinkScreen::statusWord(s->status()), status);
        QCOMPARE(s->title(), title);
        QCOMPARE(s->message(), message);
        // A bare short-invite path is completed to the site's link first.
        if (link.startsWith(QStringLiteral("/c/")))
            QCOMPARE(m_resolved, QStringList{kSite + link});
        // Nothing is written before the user accepts.
        QCOMPARE(m_accepts, 0);
        // These are the ids offered by the rows for new contacts. "ann" is left out because the
        // test itself may have stored it.
        QCOMPARE(bool(contact(QStringLiteral("amy"))), false);
        QCOMPARE(bool(contact(QStringLiteral("cat"))), false);
        const bool reviewing = status == QStringLiteral("review");
        QCOMPARE(button(s, QStringLiteral("accept-contact-button")) != nullptr, reviewing);
        if (reviewing)
            QCOMPARE(button(s, QStringLiteral("accept-contact-button"))->text(),
                     existing ? QStringLiteral("Update contact") : QStringLiteral("Add contact"));
    }

    // A new contact: the device approval, the contact, then "Open Contact"
    // and "Start Chat" (off while the user keeps the placeholder name).
    void acceptNewContact()
    {
        // The spaces around the name are there on purpose: the title and the stored contact must
        // both show "Cat".
        m_answer = resolution(QStringLiteral("cat"), QStringLiteral(" Cat "), Timestamp::now().addMillis(3600 * 1000));
        ContactLinkScreen *s = screen(QStringLiteral("/i/osk_abcdefgh1234"));
        settle(s);
        QVERIFY(button(s, QStringLiteral("accept-contact-button"))->isEnabled());
        button(s, QStringLiteral("accept-contact-button"))->click();
        // settle() would accept review too, so this works only because the click leaves review
        // before it returns.
        settle(s);
        QCOMPARE(s->status(), ContactLinkScreen::Status::success);
        QCOMPARE(m_accepts, 1);
        QCOMPARE(s->title(), QStringLiteral("Cat is now in your contacts"));
        QCOMPARE(s->message(), QStringLiteral("The short contact invite was accepted and saved locally. You can open the contact card or "
                                              "start a direct chat now."));
        QVERIFY(contact(QStringLiteral("cat")));
        QCOMPARE(contact(QStringLiteral("cat"))->displayName(), QStringLiteral("Cat"));
        QVERIFY(button(s, QStringLiteral("contact-link-open-contact"))->isEnabled());
        QVERIFY(!button(s, QStringLiteral("contact-link-start-chat"))->isEnabled());

        // With a chosen name the direct chat opens for the contact.
        IdentityStore &identity = ChatListFixture::context().identityStore();
        TestSupport::await(identity.updateUsernameCustom(QStringLiteral("Me")));
        QVERIFY(identity.usernameCustom());
        // Processes the same link again on the same screen. It goes back to review, and the
        // contact stored by the first accept turns the next title into "already in your contacts".
        TestSupport::await(s->processLink());
        QCOMPARE(s->status(), ContactLinkScreen::Status::review);
        button(s, QStringLiteral("accept-contact-button"))->click();
        settle(s);
        QCOMPARE(s->title(), QStringLiteral("Cat is already in your contacts"));
        QVERIFY(button(s, QStringLiteral("contact-link-start-chat"))->isEnabled());
        button(s, QStringLiteral("contact-link-start-chat"))->click();
        // The chat is opened asynchronously, so the record may arrive after the click. Only the
        // contact part behind the bar is checked.
        QTRY_COMPARE(m_openedThreads.size(), 1);
        QVERIFY(m_openedThreads.first().endsWith(QStringLiteral("|cat")));
    }

    // Accepting updates only the name of an existing contact.
    void acceptExistingKeepsItsData()
    {
        ContactsStore &contacts = ChatListFixture::context().contactsStore();
        // The order matters: the contact and the category must both exist before one is assigned
        // to the other.
        TestSupport::await(contacts.addContact(NormalizedId(QStringLiteral("ann")), QStringLiteral("Ann")));
        TestSupport::await(contacts.createCategory(QStringLiteral("Work")));
        TestSupport::await(contacts.setContactCategory(NormalizedId(QStringLiteral("ann")), QStringLiteral("Work")));
        ContactLinkScreen *s = screen(profileLink(QStringLiteral("id=ann&displayName=Annie")));
        settle(s);
        button(s, QStringLiteral("accept-contact-button"))->click();
        settle(s);
        QCOMPARE(s->title(), QStringLiteral("Annie is already in your contacts"));
        QCOMPARE(contact(QStringLiteral("ann"))->displayName(), QStringLiteral("Annie"));
        // The category comes only from the setup above, so finding it here shows that the update
        // did not replace the whole record.
        QCOMPARE(contact(QStringLiteral("ann"))->category(), QStringLiteral("Work"));
    }

    // Failures while saving return to review, keep the link for another
    // try, and keep what an earlier step stored.
    void saveFailures_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("approvalFails");
        QTest::newRow("device approval refused") << QStringLiteral("/c/osk_abcdefgh1234") << true;
        // The faked approval succeeds in this row. The save fails because the id says amy while
        // the device address names bob.
        QTest::newRow("address of another user") << profileLink(QStringLiteral("id=amy&userId=bob&deviceId=2&displayName=Amy")) << false;
    }

    void saveFailures()
    {
        QFETCH(QString, link);
        QFETCH(bool, approvalFails);
        m_answer = resolution(QStringLiteral("amy"), QStringLiteral("Amy"), Timestamp::now().addMillis(3600 * 1000));
        m_acceptFails = approvalFails;
        ContactLinkScreen *s = screen(link);
        settle(s);
        QCOMPARE(s->status(), ContactLinkScreen::Status::review);
        button(s, QStringLiteral("accept-contact-button"))->click();
        settle(s);
        QCOMPARE(s->status(), ContactLinkScreen::Status::review);
        QCOMPARE(s->title(), QStringLiteral("Could not finish saving contact"));
        QCOMPARE(s->message(), QStringLiteral("Please try again to finish saving this profile."));
        QVERIFY(s->payload());
        QVERIFY(!contact(QStringLiteral("amy")));
        // Only the refused approval can pass on a second try; in the other row the mismatch is
        // part of the link and would fail again.
        if (approvalFails) {
            m_acceptFails = false;
            button(s, QStringLiteral("accept-contact-button"))->click();
            settle(s);
            QCOMPARE(s->status(), ContactLinkScreen::Status::success);
            QVERIFY(contact(QStringLiteral("amy")));
        }
    }

    // A seal that expired while it was reviewed writes nothing.
    void acceptAfterExpiry()
    {
        // The expiry already lies one second back, so the test need not wait for it to pass.
        m_answer = resolution(QStringLiteral("amy"), QStringLiteral("Amy"), Timestamp::now().addMillis(-1000));
        ContactLinkScreen *s = screen(QStringLiteral("/c/osk_abcdefgh1234"));
        settle(s);
        // Loading does not turn the expired seal away; the expiry takes effect on accept. The zero
        // accepts below show that it is checked before the device approval.
        QCOMPARE(s->status(), ContactLinkScreen::Status::review);
        button(s, QStringLiteral("accept-contact-button"))->click();
        settle(s);
        QCOMPARE(s->status(), ContactLinkScreen::Status::error);
        QCOMPARE(s->title(), QStringLiteral("That contact seal expired"));
        QCOMPARE(s->message(), QStringLiteral("Ask them to share a fresh seal. No changes were saved."));
        QCOMPARE(m_accepts, 0);
        QVERIFY(!contact(QStringLiteral("amy")));
    }

    // A newer link drops the result of the one still resolving.
    void newerLinkWins()
    {
        // Set before the screen exists, because the constructor already starts the resolve that
        // has to hang.
        m_resolveGate.emplace();
        m_answer = resolution(QStringLiteral("cat"), QStringLiteral("Cat"), Timestamp::now().addMillis(3600 * 1000));
        ContactLinkScreen *s = screen(QStringLiteral("/c/osk_abcdefgh1234"));
        // Makes sure that the first link has really reached the resolver; otherwise the second
        // would replace a load that never began.
        QTRY_COMPARE(m_resolved.size(), 1);
        // A profile link carries its own data, so it reaches review while the gate is still
        // closed.
        s->setLink(profileLink(QStringLiteral("id=amy&displayName=Amy")));
        settle(s);
        QCOMPARE(s->title(), QStringLiteral("Review Amy"));
        // Releases the old answer for Cat. Draining the events gives it the chance to overwrite
        // Amy, which the next two checks rule out.
        m_resolveGate->complete();
        drainEvents();
        QCOMPARE(s->title(), QStringLiteral("Review Amy"));
        QCOMPARE(s->payload()->contactId(), QStringLiteral("amy"));
    }
};

// The times here are relative to now and no clock text is compared, so no zone has to be fixed
// before the application starts.
QTEST_MAIN(TstContactLinkScreen)
#include "tst_contact_link_screen.moc"
