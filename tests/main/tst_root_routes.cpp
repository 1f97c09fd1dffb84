/*
 * Checks the rules that turn a route name into a screen: cleaning up the name, recognizing contact
 * invites, keeping a join link for prefilling, looking up the screen, and the gate that puts the
 * app lock and the missing display name in front of that lookup. Most tests come in pairs, where
 * the method ending in _data fills the rows and its partner runs once for each. The one state they
 * share is the store of parked links, which the gate writes while locked. The last pair runs the
 * same rules through the devtool's route command and compares its JSON output.
 */
#include "main/app_context.h"
#include "main/root_routes.h"
#include "state/pending_deep_link_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

using namespace RootRoutes;

namespace {

// Fetched from the context on each call and not kept, because init() resets the context between
// rows.
PendingDeepLinkStore &parkedLinks()
{
    return TestSupport::context().pendingDeepLinkStore();
}

using OptText = std::optional<QString>;
// Has the column's type. Streaming std::nullopt itself into a row would carry that type instead
// and not fit an OptText column.
const OptText none = std::nullopt;
} // namespace

// Both types are used as data columns. The macro has to stand at global scope, outside the unnamed
// namespace.
Q_DECLARE_METATYPE(OptText)
Q_DECLARE_METATYPE(RootRoutes::Screen)

class TstRootRoutes : public QObject
{
    Q_OBJECT

private slots:
    // Runs before every data row too, so a link parked by one row of gate() cannot show up in the
    // next, which may expect none.
    void init() { TestSupport::resetContext(); }

    void normalizedName_data()
    {
        QTest::addColumn<OptText>("name");
        QTest::addColumn<QString>("normalized");
        QTest::newRow("absent") << none << "/";
        QTest::newRow("blank") << OptText(QStringLiteral("   ")) << "/";
        QTest::newRow("plain path trimmed") << OptText(QStringLiteral("  /chats ")) << "/chats";
        QTest::newRow("query dropped") << OptText(QStringLiteral("/join?chatId=a")) << "/join";
        QTest::newRow("full link path") << OptText(QStringLiteral("https://www.oskel.test/c/TOKEN")) << "/c/TOKEN";
        QTest::newRow("scheme, host only") << OptText(QStringLiteral("oskel://contact")) << "/contact";
        QTest::newRow("scheme, host and query") << OptText(QStringLiteral("oskel://contact?id=1")) << "/contact";
        QTest::newRow("query only") << OptText(QStringLiteral("?id=1")) << "/";
        // The bracket opens a host that is never closed, so this is no valid URL. The text is then
        // only cut at the question mark, and no slash is put in front.
        QTest::newRow("unparsable, cut at ?") << OptText(QStringLiteral("http://[bad/x?y=1")) << "http://[bad/x";
        // What precedes the question mark ends in a blank, which is trimmed after the cut.
        QTest::newRow("unparsable, nothing before ?") << OptText(QStringLiteral("http://[ ?y")) << "http://[";
    }
    void normalizedName()
    {
        QFETCH(OptText, name);
        QFETCH(QString, normalized);
        QCOMPARE(normalizedRouteName(name), normalized);
    }

    // The prefix must be a whole path segment in lower case with its leading slash: /c and /c/ABC
    // match, but /ca, /C/ABC and c/ABC do not.
    void contactInviteRoutes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("invite");
        for (const char *yes : {"/contact", "/c", "/c/", "/c/ABC", "/i", "/i/XYZ"})
            QTest::newRow(yes) << QString::fromLatin1(yes) << true;
        for (const char *no : {"/", "/C/ABC", "/contacts", "/ca", "/index", "/chats", "c/ABC"})
            QTest::newRow(no) << QString::fromLatin1(no) << false;
    }
    void contactInviteRoutes()
    {
        QFETCH(QString, name);
        QFETCH(bool, invite);
        QCOMPARE(isContactInviteRoute(name), invite);
        QCOMPARE(isRestorableDeepLinkRoute(name), invite);
        // Blocked is the opposite of invite except for "/", which is neither: /chats is blocked,
        // /c/ABC and "/" are not.
        QCOMPARE(isBlockedRoute(name), !invite && name != QStringLiteral("/"));
    }

    // Unlike the normalized name, the result keeps scheme, host and query, and loses only the
    // blanks around it. A link counts only if its query has a parameter known to belong to an
    // invite: id alone is enough, x=1 is treated like no query.
    void initialInvite_data()
    {
        QTest::addColumn<OptText>("name");
        QTest::addColumn<OptText>("invite");
        QTest::newRow("full link keeps everything")
            << OptText(QStringLiteral("https://www.oskel.test/join?chatId=g1&sharedSecret=s"))
            << OptText(QStringLiteral("https://www.oskel.test/join?chatId=g1&sharedSecret=s"));
        QTest::newRow("relative, trimmed") << OptText(QStringLiteral(" /join?key=k ")) << OptText(QStringLiteral("/join?key=k"));
        QTest::newRow("id alone") << OptText(QStringLiteral("/join?id=1")) << OptText(QStringLiteral("/join?id=1"));
        QTest::newRow("no invite parameter") << OptText(QStringLiteral("/join?x=1")) << none;
        QTest::newRow("no query") << OptText(QStringLiteral("/join")) << none;
        QTest::newRow("blank") << OptText(QStringLiteral(" ")) << none;
        QTest::newRow("absent") << none << none;
    }
    void initialInvite()
    {
        QFETCH(OptText, name);
        QFETCH(OptText, invite);
        QCOMPARE(initialInviteForRoute(name), invite);
    }

    // The route name is set only where the page is recorded under a fixed name, as when
    // /profile-qr opens the profile as /profile. The argument is the text handed to the screen.
    void table_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<Screen>("screen");
        QTest::addColumn<OptText>("routeName");
        QTest::addColumn<OptText>("argument");
        QTest::newRow("start") << "/start" << Screen::StartChat << none << none;
        QTest::newRow("join, empty") << "/join" << Screen::JoinChat << none << none;
        QTest::newRow("join, prefilled")
            << "https://www.oskel.test/join?chatId=g&sharedSecret=s" << Screen::JoinChat << none
            << OptText(QStringLiteral("https://www.oskel.test/join?chatId=g&sharedSecret=s"));
        // The lookup uses the normalized /contact, but the screen receives the name untouched,
        // including the leading blank and the query.
        QTest::newRow("contact gets the name as asked") << " /contact?x=1" << Screen::ContactLink << none
                                                        << OptText(QStringLiteral(" /contact?x=1"));
        QTest::newRow("contact by host") << "oskel://contact" << Screen::ContactLink << none
                                         << OptText(QStringLiteral("oskel://contact"));
        QTest::newRow("chats") << "/chats" << Screen::MyChats << none << none;
        QTest::newRow("notifications") << "/notifications" << Screen::Notifications << OptText(QStringLiteral("/notifications")) << none;
        QTest::newRow("notification privacy") << "/notification-privacy" << Screen::Notifications
                                              << OptText(QStringLiteral("/notifications")) << none;
        QTest::newRow("profile") << "/profile" << Screen::Profile << none << none;
        QTest::newRow("profile qr") << "/profile-qr" << Screen::Profile << OptText(QStringLiteral("/profile")) << none;
        QTest::newRow("profile scan") << "/profile/scan" << Screen::ProfileQrScan << none << none;
        QTest::newRow("profile qr scan") << "/profile-qr/scan" << Screen::ProfileQrScan << none << none;
        QTest::newRow("contact token link") << "https://www.oskel.test/c/TOKEN" << Screen::ContactLink << none
                                            << OptText(QStringLiteral("https://www.oskel.test/c/TOKEN"));
        QTest::newRow("invite route") << "/i/XYZ" << Screen::ContactLink << none << OptText(QStringLiteral("/i/XYZ"));
        QTest::newRow("home") << "/" << Screen::Home << none << none;
        // An unknown name is no error; it opens the home screen.
        QTest::newRow("unknown") << "/nowhere" << Screen::Home << none << none;
        QTest::newRow("case matters") << "/Chats" << Screen::Home << none << none;
    }
    void table()
    {
        QFETCH(QString, name);
        QFETCH(Screen, screen);
        QFETCH(OptText, routeName);
        QFETCH(OptText, argument);
        // Knows nothing of the lock or the display name; those are covered by gate().
        const RouteTarget target = routeFor(name);
        QCOMPARE(screenClassName(target.screen), screenClassName(screen));
        QCOMPARE(target.routeName, routeName);
        QCOMPARE(target.argument, argument);
    }

    // The lock is considered first: everything opens the home screen, and invites are parked.
    // Unlocked but without a chosen name, only invite routes pass. Otherwise the plain table
    // applies, so /profile gives Home with custom false and Profile with custom true.
    void gate_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<bool>("custom");
        QTest::addColumn<Screen>("screen");
        QTest::addColumn<OptText>("parked");
        QTest::newRow("locked, invite parked") << "/c/ABC" << true << true << Screen::Home << OptText(QStringLiteral("/c/ABC"));
        // Recognized as an invite by its path /i/XYZ, yet parked as the full link.
        QTest::newRow("locked, full invite link parked")
            << "https://www.oskel.test/i/XYZ" << true << true << Screen::Home << OptText(QStringLiteral("https://www.oskel.test/i/XYZ"));
        QTest::newRow("locked, other route not parked") << "/chats" << true << true << Screen::Home << none;
        QTest::newRow("locked, home") << "/" << true << false << Screen::Home << none;
        QTest::newRow("locked, home with blanks") << " / " << true << false << Screen::Home << none;
        QTest::newRow("no name yet, profile") << "/profile" << false << false << Screen::Home << none;
        QTest::newRow("no name yet, contact") << "/contact" << false << false << Screen::ContactLink << none;
        QTest::newRow("no name yet, invite") << "/c/ABC" << false << false << Screen::ContactLink << none;
        QTest::newRow("named, profile") << "/profile" << false << true << Screen::Profile << none;
        QTest::newRow("named, start") << "/start" << false << true << Screen::StartChat << none;
    }
    void gate()
    {
        QFETCH(QString, name);
        QFETCH(bool, locked);
        QFETCH(bool, custom);
        QFETCH(Screen, screen);
        QFETCH(OptText, parked);
        // The qualified name is needed because this test method is itself called gate and hides
        // the function. The call comes before the check of the store, as parking is its side
        // effect.
        QCOMPARE(screenClassName(RootRoutes::gate(name, locked, custom, parkedLinks()).screen), screenClassName(screen));
        QCOMPARE(parkedLinks().peek(), parked);
    }

    // The store holds one link. A blocked route in between leaves it alone, a later invite
    // overwrites it, and take() hands it out and empties the store.
    void laterInviteReplacesParkedOne()
    {
        RootRoutes::gate(QStringLiteral("/c/ABC"), true, true, parkedLinks());
        RootRoutes::gate(QStringLiteral("/chats"), true, true, parkedLinks());
        QCOMPARE(parkedLinks().peek(), OptText(QStringLiteral("/c/ABC")));
        RootRoutes::gate(QStringLiteral("/i/XYZ"), true, true, parkedLinks());
        QCOMPARE(parkedLinks().take(), OptText(QStringLiteral("/i/XYZ")));
        QCOMPARE(parkedLinks().peek(), none);
        // Neither a blank text nor an absent one is kept as a link.
        parkedLinks().set(QStringLiteral("  "));
        parkedLinks().set(std::nullopt);
        QCOMPARE(parkedLinks().peek(), none);
    }

    // The flags stand for the gate's two conditions and may come before or after the route name.
    // Fields without a value are written as null, not left out.
    void devtoolRoute_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("locked invite") << QStringList{QStringLiteral("/c/ABC"), QStringLiteral("--locked")}
                                       << QByteArray("{\"screen\":\"HomeScreen\",\"routeName\":null,\"parked\":\"/c/ABC\",\"prefill\":null}");
        QTest::newRow("profile qr") << QStringList{QStringLiteral("/profile-qr"), QStringLiteral("--custom-name")}
                                    << QByteArray("{\"screen\":\"ProfileScreen\",\"routeName\":\"/profile\",\"parked\":null,\"prefill\":null}");
        QTest::newRow("join link") << QStringList{QStringLiteral("--custom-name"), QStringLiteral("https://w.test/join?chatId=a")}
                                   << QByteArray("{\"screen\":\"JoinChatScreen\",\"routeName\":null,\"parked\":null,\"prefill\":\"https://w.test/join?chatId=a\"}");
    }
    void devtoolRoute()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, expected);
        const auto result = TestSupport::runDevtool(QStringList{QStringLiteral("route")} + args);
        QCOMPARE(result.exitCode, 0);
        // Only the whitespace at the ends is ignored. The comparison is by bytes, so the order of
        // the JSON keys and the lack of spaces between them matter.
        QCOMPARE(result.out.trimmed(), expected);
    }
};

// Screens appear here only as enum values and names, so no widgets and no display are needed.
QTEST_GUILESS_MAIN(TstRootRoutes)
#include "tst_root_routes.moc"
