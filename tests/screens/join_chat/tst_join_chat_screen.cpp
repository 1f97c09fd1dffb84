// The join chat screen over the real stores with a fake relay join: the
// invitation forms it reads, its messages, one join at a time, the stored
// chat, and the invite scan on narrow and wide windows.
#include "support/chat_list_fixture.h"
#include "main/screen_factory.h"
#include "core/async/completer.h"
#include "core/oskel/oskel_relay_client.h"
#include "features/invites/oskel_chat_invite.h"
#include "screens/join_chat/chat_invite_scan_screen.h"
#include "screens/join_chat/join_chat_screen.h"
#include "support/ui_frame_fixture.h"
#include "support/widget_test_support.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

#include "oskel_config.h"

using TestSupport::await;
using WidgetTest::find;

namespace {

using F = ChatListFixture;

// 43 characters long: 26 small letters, 10 capitals and 7 digits. The row "token of 42" cuts off
// one of them to get a link that is refused.
const QString kToken = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456");

// Built from the configured host, so the rows for accepted links hold for whichever host the build
// is set to.
QString site()
{
    return QStringLiteral("https://") + QStringLiteral(OSKEL_WEB_HOST);
}

// The relay's join, recorded; answers as told, after its gate when set.
struct FakeRelay
{
    // Group returns a joined group, Fresh throws the error that asks for a fresh invitation,
    // Nothing returns no group, and Fails throws a StateError.
    enum class Answer { Group, Fresh, Nothing, Fails };
    Answer answer = Answer::Group;
    // The title the relay reports. It is empty unless a test sets it, and then the title from the
    // invitation should stand.
    QString title;
    QStringList calls;
    // While this is set and not completed, a join waits after it has been recorded, so a test can
    // look at the screen in the middle of a join.
    std::optional<Completer<void>> gate;

    // The relay is captured by address, so it has to outlive the joins it answers. The arguments
    // are taken by value and therefore stay valid across the wait at the gate.
    JoinChatScreen::GroupJoin join()
    {
        return [this](QString groupId, std::optional<QString> token, std::optional<QString> title,
                      QString userId) -> QCoro::Task<std::optional<OskelGroupResponse>> {
            // Recorded before the gate, so a call counts even while it is unanswered. A missing
            // token or title is written as "-", and of the user id only its presence is kept, as
            // "me" or "?".
            calls.append(QStringLiteral("%1|%2|%3|%4").arg(groupId, token.value_or(QStringLiteral("-")),
                                                            title.value_or(QStringLiteral("-")), userId.isEmpty() ? QStringLiteral("?") : QStringLiteral("me")));
            if (gate)
                co_await gate->future();
            if (answer == Answer::Fresh)
                throw OskelFreshGroupInviteRequired();
            if (answer == Answer::Fails)
                throw StateError(QStringLiteral("relay down"));
            if (answer == Answer::Nothing)
                co_return std::nullopt;
            OskelGroupResponse group;
            group.ok = true;
            group.groupId = groupId;
            // The parameter named title hides the member, hence this->title. Returning the
            // parameter would hand back the invitation's title, and the tests could not tell the
            // two apart.
            group.title = this->title;
            co_return group;
        };
    }
};

} // namespace

class TstJoinChatScreen : public QObject
{
    Q_OBJECT

private slots:
    // The join page stays open only for a user with a chosen name, as identityGate() shows, so the
    // other tests need one set here. The frame is left to each test because the window size
    // decides between pages and cards.
    void init()
    {
        m_fixture.emplace();
        await(F::context().identityStore().updateUsernameCustom(QStringLiteral("Mira")));
    }
    // The screens in the frame work on the stores of the fixture, so the window has to go first.
    void cleanup()
    {
        m_frame.reset();
        m_fixture.reset();
    }

    // An empty chatId means that the text must be refused as a whole; the other expected values of
    // such a row are not looked at.
    void inviteForms_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("chatId"); // empty: no invitation
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("secret");
        const QString s = site();
        // The token follows "#og1." in the fragment, and the plus sign in the query is read as a
        // blank, so "Team+A" gives "Team A".
        QTest::newRow("site link with token") << s + "/join?chatId=g1&title=Team+A#og1." + kToken << "g1" << kToken << "Team A" << "";
        // A token of the wrong length spoils the whole link; the chat id is not accepted without
        // it.
        QTest::newRow("token of 42") << s + "/join?chatId=g1#og1." + kToken.left(42) << "" << "" << "" << "";
        // With a token the rules are stricter: the path must be /join without a closing slash, and
        // the chat must be named by chatId. Without a token, id is accepted too, as in the row "id
        // and key".
        QTest::newRow("token, path /join/") << s + "/join/?chatId=g1#og1." + kToken << "" << "" << "" << "";
        QTest::newRow("token, no chatId") << s + "/join?id=g1#og1." + kToken << "" << "" << "" << "";
        QTest::newRow("other host") << "https://example.org/join?chatId=g1" << "" << "" << "" << "";
        QTest::newRow("port 8443") << QString(s + ":8443/join?chatId=g1") << "" << "" << "" << "";
        // 443 is the default port of https, so naming it changes nothing, while 8443 in the row
        // before is a different site.
        QTest::newRow("port 443") << QString(s + ":443/join?chatId=g1") << "g1" << "" << "" << "";
        QTest::newRow("http") << QString(s).replace("https", "http") + "/join?chatId=g1" << "" << "" << "" << "";
        QTest::newRow("user info") << QString(s).replace("https://", "https://u@") + "/join?chatId=g1" << "" << "" << "" << "";
        // A repeated title, or chatId together with id, leaves open which value counts, so the
        // link is refused instead of one being picked.
        QTest::newRow("repeated title") << s + "/join?chatId=g1&title=a&title=b" << "" << "" << "" << "";
        QTest::newRow("chatId and id") << s + "/join?chatId=g1&id=g2" << "" << "" << "" << "";
        QTest::newRow("id and key") << s + "/join?id=g1&key=s3" << "g1" << "" << "" << "s3";
        QTest::newRow("path chat id") << s + "/groups/g1" << "g1" << "" << "" << "";
        // The last part of a path can serve as the chat id, as in /groups/g1, but not when it
        // reads as the join page itself, here in capitals and with an ending.
        QTest::newRow("path ends in join") << s + "/groups/JOIN.html" << "" << "" << "" << "";
        QTest::newRow("relative link") << "/join?chatId=g7" << "g7" << "" << "" << "";
        // A numeric title is turned into text, 5 into "5". A numeric chat id is refused, as the
        // row "json numeric id" shows.
        QTest::newRow("json") << R"({"type":"am-chat","chat_id":"g1","title":5,"key":"k"})" << "g1" << "" << "5" << "k";
        // Two names for the id are refused even though both carry the same value.
        QTest::newRow("json two ids") << R"({"id":"g1","chatId":"g1"})" << "" << "" << "" << "";
        QTest::newRow("json numeric id") << R"({"chatId":5})" << "" << "" << "" << "";
        QTest::newRow("json other type") << R"({"type":"x","chatId":"g1"})" << "" << "" << "" << "";
        QTest::newRow("json array") << "[1]" << "" << "" << "" << "";
        QTest::newRow("bare id") << "  g1.team  " << "g1.team" << "" << "" << "";
        // Text in the form of a token names no chat, so it must not be taken for a bare chat id.
        QTest::newRow("bare token-like") << kToken << "" << "" << "" << "";
        QTest::newRow("bare leading dash") << "-g1" << "" << "" << "" << "";
        // The colon rules out a bare id. Within JSON such an id does get through the parser, which
        // the row "store refuses" of joinMessages() builds on.
        QTest::newRow("scheme-like bare") << "chat:7" << "" << "" << "" << "";
        // Plain letters that would suit a bare id, so it is the length that gets the text refused.
        QTest::newRow("too long") << QString(8193, QLatin1Char('a')) << "" << "" << "" << "";
        QTest::newRow("blank") << "   " << "" << "" << "" << "";
    }
    void inviteForms()
    {
        QFETCH(QString, text);
        QFETCH(QString, chatId);
        QFETCH(QString, token);
        QFETCH(QString, title);
        QFETCH(QString, secret);
        const std::optional<OskelChatInvite> invite = OskelChatInvite::parse(text);
        QCOMPARE(invite.has_value(), !chatId.isEmpty());
        if (!invite)
            return;
        QCOMPARE(invite->chatId, chatId);
        // value_or() makes a missing value and an empty one look alike, so the table needs no
        // third state.
        QCOMPARE(invite->token.value_or(QString()), token);
        QCOMPARE(invite->title.value_or(QString()), title);
        QCOMPARE(invite->sharedSecret.value_or(QString()), secret);
    }

    // The first two rows end before the relay is asked, so their answer plays no part and the
    // expected number of calls is 0.
    void joinMessages_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("relayCalls");
        QTest::newRow("empty") << "  " << int(FakeRelay::Answer::Group) << JoinChatScreen::emptyMessage() << 0;
        QTest::newRow("not an invite") << "hello there" << int(FakeRelay::Answer::Group) << JoinChatScreen::invalidMessage() << 0;
        QTest::newRow("fresh invite") << "g1" << int(FakeRelay::Answer::Fresh) << JoinChatScreen::freshInviteMessage() << 1;
        QTest::newRow("no group") << "g1" << int(FakeRelay::Answer::Nothing) << JoinChatScreen::failedMessage() << 1;
        QTest::newRow("relay failure") << "g1" << int(FakeRelay::Answer::Fails) << JoinChatScreen::failedMessage() << 1;
        // The relay took the user in but the chat cannot be stored.
        QTest::newRow("store refuses") << R"({"chatId":"direct:x"})" << int(FakeRelay::Answer::Group) << JoinChatScreen::failedMessage() << 1;
    }
    void joinMessages()
    {
        QFETCH(QString, text);
        QFETCH(int, answer);
        QFETCH(QString, message);
        QFETCH(int, relayCalls);
        m_frame.emplace(QSize(1280, 800));
        FakeRelay relay;
        relay.answer = FakeRelay::Answer(answer);
        JoinChatScreen *screen = openPage(relay);
        screen->inviteField()->setPlainText(text);
        // The relay has no gate in this test, so nothing has to be released before the message is
        // checked.
        QVERIFY(WidgetTest::tap(screen, QStringLiteral("join-submit")));
        QCOMPARE(m_frame->layer->snackBarText(), message);
        QCOMPARE(relay.calls.size(), relayCalls);
        // After a failure the text stays for correction and the button is ready again, so the user
        // can retry without typing the invitation anew.
        QCOMPARE(screen->inviteField()->toPlainText(), text);
        QVERIFY(!screen->isJoining());
        auto *button = qobject_cast<QPushButton *>(find(screen, QStringLiteral("join-submit")));
        QVERIFY(button->isEnabled());
        QCOMPARE(button->text(), QStringLiteral("Join"));
        // No row may leave a chat behind, not even the one where the relay did let the user in.
        QVERIFY(F::context().chatStore().chats().isEmpty());
    }

    void oneJoinAtATimeThenTheConversation()
    {
        m_frame.emplace(QSize(600, 800));
        FakeRelay relay;
        // Keeps the relay from answering, so that the checks below see the screen while it is
        // joining.
        relay.gate.emplace();
        JoinChatScreen *screen = openPage(relay);
        screen->inviteField()->setPlainText(site() + "/join?chatId=g1&title=Invite+title#og1." + kToken);
        QVERIFY(WidgetTest::tap(screen, QStringLiteral("join-submit")));
        QVERIFY(screen->isJoining());
        QCOMPARE(qobject_cast<QPushButton *>(find(screen, QStringLiteral("join-submit")))->text(), QStringLiteral("Joining..."));
        // A second join during the first returns without asking the relay. That is also why it can
        // be awaited here although the gate is still closed.
        await(screen->join());
        QCOMPARE(relay.calls, QStringList{QStringLiteral("g1|") + kToken + QStringLiteral("|Invite title|me")});
        // An empty relay title leaves the invitation's.
        relay.gate->complete();
        TestSupport::drainEvents();
        const ChatThreadPtr chat = F::context().chatStore().getChat(NormalizedId(QStringLiteral("g1")));
        QVERIFY(chat);
        QCOMPARE(chat->title(), QStringLiteral("Invite title"));
        // Narrow: the join page is replaced by the conversation.
        QCOMPARE(m_frame->navigator->routeNames(), (QStringList{QStringLiteral("/"), QStringLiteral("/thread/g1")}));
    }

    void knownChatKeepsItsSecretAndRelayTitleWins()
    {
        m_frame.emplace(QSize(1280, 800));
        // Puts the chat into the store before the join, with a secret that differs from the one in
        // the invitation below.
        await(F::context().chatStore().upsertChatFromInvite(NormalizedId(QStringLiteral("g2")), QStringLiteral("Old"), QStringLiteral("secret-1")));
        const ChatThreadPtr before = F::context().chatStore().getChat(NormalizedId(QStringLiteral("g2")));
        FakeRelay relay;
        relay.title = QStringLiteral("Relay title");
        JoinChatScreen *screen = openPage(relay);
        screen->inviteField()->setPlainText(QStringLiteral(R"({"chatId":"g2","sharedSecret":"secret-2"})"));
        await(screen->join());
        TestSupport::drainEvents();
        const ChatThreadPtr after = F::context().chatStore().getChat(NormalizedId(QStringLiteral("g2")));
        QCOMPARE(after->sharedSecret(), before->sharedSecret());
        // Wide: the conversation opens as its card.
        QCOMPARE(m_frame->layer->layerNames(), QStringList{QStringLiteral("/thread/g2")});

        // With the record removed, g2 is a new chat again. The bare id brings no title, so the one
        // checked below has to be the relay's.
        await(F::context().chatStore().removeChatRecordForDeletion(NormalizedId(QStringLiteral("g2"))));
        JoinChatScreen *again = openPage(relay);
        again->inviteField()->setPlainText(QStringLiteral("g2"));
        await(again->join());
        QCOMPARE(F::context().chatStore().getChat(NormalizedId(QStringLiteral("g2")))->title(), QStringLiteral("Relay title"));
    }

    void initialInviteJoinsAtOnce()
    {
        m_frame.emplace(QSize(1280, 800));
        FakeRelay relay;
        // The blanks around the id are trimmed, and the join starts without a tap on the button.
        auto *screen = new JoinChatScreen(ScreenFactory(F::context()).joinChatServices(), QStringLiteral("  g5 "), relay.join());
        m_frame->navigator->push(Route{QStringLiteral("/join"), [screen] { return screen; }});
        TestSupport::drainEvents();
        QCOMPARE(relay.calls.size(), 1);
        QVERIFY(F::context().chatStore().getChat(NormalizedId(QStringLiteral("g5"))));

        // An initial text of blanks counts as no invitation: nothing is joined and nothing is put
        // into the field.
        FakeRelay idle;
        auto *blank = new JoinChatScreen(ScreenFactory(F::context()).joinChatServices(), QStringLiteral("   "), idle.join());
        m_frame->navigator->push(Route{QStringLiteral("/join"), [blank] { return blank; }});
        TestSupport::drainEvents();
        QVERIFY(idle.calls.isEmpty());
        QCOMPARE(blank->inviteField()->toPlainText(), QString());
    }

    void identityGate()
    {
        // init() has already given the user a name, so a new fixture is needed to get back to a
        // user without one.
        m_fixture.reset();
        m_fixture.emplace();
        m_frame.emplace(QSize(1280, 800));
        FakeRelay relay;
        // The page is expected to close itself during the drain, so no pointer to it is kept.
        m_frame->navigator->push(Route{QStringLiteral("/join"), [&relay] { return new JoinChatScreen(ScreenFactory(F::context()).joinChatServices(), std::nullopt, relay.join()); }});
        TestSupport::drainEvents();
        QCOMPARE(m_frame->navigator->routeNames(), QStringList{QStringLiteral("/")});
    }

    // On a wide window the scan page lies over the join card, which stays
    // open, so the scanned text lands in its field.
    void scanOverTheJoinCard()
    {
        m_frame.emplace(QSize(1280, 800));
        FakeRelay relay;
        // Becomes null if the join card is destroyed, which the check after the scan relies on to
        // show that the card stayed alive.
        QPointer<JoinChatScreen> screen;
        auto shown = pushOrPresentDesktopCard(
            m_frame->page(),
            [&] {
                screen = new JoinChatScreen(ScreenFactory(F::context()).joinChatServices(), std::nullopt, relay.join());
                return screen.data();
            },
            760, RouteSettings{QStringLiteral("/join"), {}});
        TestSupport::drainEvents();
        QVERIFY(screen);
        QVERIFY(WidgetTest::tap(screen, QStringLiteral("join-scan")));
        QCOMPARE(m_frame->layer->layerNames(), (QStringList{QStringLiteral("/join"), QStringLiteral("/join/scan")}));
        auto *scan = m_frame->layer->findChild<ChatInviteScanScreen *>();
        QVERIFY(scan);
        // Without a camera the page says so.
        if (!scan->scanner()->hasCamera())
            QVERIFY(!scan->scanner()->errorText().isEmpty());
        // Three captures in a row: the empty one is passed over, the second gives the first of its
        // two texts, trimmed to "g9", and the third comes when the page has its result, so "g11"
        // must not replace it.
        scan->scanner()->handCapture({});
        scan->scanner()->handCapture({{QStringLiteral("  g9  "), QStringLiteral("g10")}});
        scan->scanner()->handCapture({{QStringLiteral("g11")}});
        TestSupport::drainEvents();
        QVERIFY(screen);
        QCOMPARE(screen->inviteField()->toPlainText(), QStringLiteral("g9"));
        QCOMPARE(m_frame->layer->layerNames(), QStringList{QStringLiteral("/join")});
        // A scan does not join by itself.
        QVERIFY(relay.calls.isEmpty());
    }

    void scanPageOnANarrowWindow()
    {
        m_frame.emplace(QSize(600, 800));
        FakeRelay relay;
        JoinChatScreen *screen = openPage(relay);
        screen->inviteField()->setPlainText(QStringLiteral("kept"));
        QVERIFY(WidgetTest::tap(screen, QStringLiteral("join-scan")));
        QCOMPARE(m_frame->navigator->routeNames().last(), QStringLiteral("/join/scan"));
        auto *scan = qobject_cast<ChatInviteScanScreen *>(m_frame->navigator->currentPage());
        QVERIFY(scan);
        // Left by its back button: the field keeps its text.
        QVERIFY(WidgetTest::tap(scan, QStringLiteral("join-scan-back")));
        QCOMPARE(screen->inviteField()->toPlainText(), QStringLiteral("kept"));
        QVERIFY(WidgetTest::tap(screen, QStringLiteral("join-scan")));
        // Going back ended the first scan page, so the pointer has to be fetched again for the
        // second one.
        scan = qobject_cast<ChatInviteScanScreen *>(m_frame->navigator->currentPage());
        // A blank code does not count as a result: the page stays open and still accepts the next
        // capture.
        scan->scanner()->handCapture({{QStringLiteral("   ")}});
        QVERIFY(!scan->isHandled());
        scan->scanner()->handCapture({{QStringLiteral("g3")}});
        TestSupport::drainEvents();
        QCOMPARE(screen->inviteField()->toPlainText(), QStringLiteral("g3"));
        QCOMPARE(m_frame->navigator->routeNames().last(), QStringLiteral("/join"));
    }

    // The screen goes (back) while the relay answers: the join runs to its
    // end, so a chat the relay took the user into is stored, but nothing of
    // the screen follows: no page, no card, no message, no crash.
    void screenGoneWhileTheRelayAnswers_data()
    {
        // Only the rows in which the relay lets the user in expect a stored chat; a thrown error
        // must leave none, whether or not the screen is still there.
        QTest::addColumn<QSize>("window");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("stored");
        QTest::newRow("narrow, joined") << QSize(600, 800) << int(FakeRelay::Answer::Group) << true;
        QTest::newRow("wide, joined") << QSize(1280, 800) << int(FakeRelay::Answer::Group) << true;
        QTest::newRow("narrow, fresh invite required") << QSize(600, 800) << int(FakeRelay::Answer::Fresh) << false;
        QTest::newRow("wide, relay failure") << QSize(1280, 800) << int(FakeRelay::Answer::Fails) << false;
    }
    void screenGoneWhileTheRelayAnswers()
    {
        QFETCH(QSize, window);
        QFETCH(int, answer);
        QFETCH(bool, stored);
        m_frame.emplace(window);
        FakeRelay relay;
        relay.answer = FakeRelay::Answer(answer);
        relay.gate.emplace();
        QPointer<JoinChatScreen> screen = openPage(relay);
        screen->inviteField()->setPlainText(QStringLiteral("g1"));
        QVERIFY(WidgetTest::tap(screen, QStringLiteral("join-submit")));
        QVERIFY(screen->isJoining());
        QVERIFY(m_frame->navigator->pop());
        // The popped page is deleted through a deferred event. Sending it now makes sure that the
        // screen is gone before the relay answers.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Without this check the rest could pass with the screen still alive, and the test would
        // prove nothing.
        QVERIFY(!screen);

        // Resumes the join, whose screen no longer exists.
        relay.gate->complete();
        TestSupport::drainEvents();
        QCOMPARE(relay.calls.size(), 1);
        QCOMPARE(bool(F::context().chatStore().getChat(NormalizedId(QStringLiteral("g1")))), stored);
        QCOMPARE(m_frame->navigator->routeNames(), QStringList{QStringLiteral("/")});
        QVERIFY(m_frame->layer->layerNames().isEmpty());
        QCOMPARE(m_frame->layer->snackBarText(), QString());
    }

private:
    // The route's builder hands over the screen made here instead of making a new one, so the
    // returned pointer is the page in the navigator. m_frame must have been set up before the
    // call.
    JoinChatScreen *openPage(FakeRelay &relay)
    {
        auto *screen = new JoinChatScreen(ScreenFactory(F::context()).joinChatServices(), std::nullopt, relay.join());
        m_frame->navigator->push(Route{QStringLiteral("/join"), [screen] { return screen; }});
        TestSupport::drainEvents();
        return screen;
    }

    std::optional<ChatListFixture> m_fixture;
    // Set by each test with its own window size: at 600 wide the screens open as pages in the
    // navigator, at 1280 as cards in the layer.
    std::optional<UiTest::Frame> m_frame;
};

QTEST_MAIN(TstJoinChatScreen)
#include "tst_join_chat_screen.moc"
