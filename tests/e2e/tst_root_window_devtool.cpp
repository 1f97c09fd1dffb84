/*
 * Runs whole views through the devtool's `ui` command and checks the JSON it answers with. A test
 * makes a fresh home, seeds it when the view needs a profile, writes its steps to a script file
 * and checks the exit code before it reads the answer. Trees taken by `dump` steps are read by
 * name from `dumps`, the state after the last step from `final`, and what the view reported from
 * `callbacks`. The helpers find a widget in such a tree by its key, so the keys and the seeded
 * texts tie the expectations to the profile below.
 */
#include "support/test_support.h"

using TestSupport::DevtoolHome;
using TestSupport::keyedText;

namespace {

// A locked profile with a PIN, a display name, two active chats (one with
// two unread messages and a draft) and one archived chat.
Json lockedProfile()
{
    // The tests quote these ids and texts. g-2 is the only archived chat, so the archive entry and
    // the Archived heading in driverSteps() depend on it, and the PIN's four digits are what the
    // scripts type.
    return Json{{"identity", {{"displayName", "Mira"}, {"usernameCustom", true}}},
                {"security", {{"pin", "1234"}, {"appLock", true}}},
                {"contacts", Json::array({Json{{"id", "u-bob"}, {"displayName", "Bob"}}})},
                {"chats", Json::array({Json{{"id", "direct:u-bob"}, {"title", "Bob"}, {"contactId", "u-bob"}},
                                       Json{{"id", "g-1"}, {"title", "Team"}, {"category", "Work"}},
                                       Json{{"id", "g-2"}, {"title", "Old"}, {"archived", true}}})},
                {"chatCategories", Json::array({"Work"})},
                {"unread", {{"g-1", 2}}},
                {"drafts", {{"g-1", "draft text"}}}};
}

// Call this before the first `ui` run on the home: the views read the profile that this command
// stores.
void seed(const DevtoolHome &home)
{
    auto [code, out] = home.run({QStringLiteral("seed")}, JsonCodec::encode(lockedProfile()));
    QCOMPARE(code, 0);
}

// Returns the last widget in the tree's order with this key, since a later match replaces an
// earlier one, or null when there is none. The pointer leads into `tree`, so that tree must stay
// alive and unchanged while it is used.
const Json *widget(const Json &tree, const QString &key)
{
    const Json *found = nullptr;
    for (const Json &w : tree.at("widgets")) {
        // The type is tested before the conversion because a widget's key need not be text. The
        // member itself must be present, as at() throws when it is missing.
        if (w.at("key").is_string() && JsonCodec::toQString(w.at("key")) == key)
            found = &w;
    }
    return found;
}

QString a11yName(const Json &tree, const QString &key)
{
    const Json *w = widget(tree, key);
    return w && w->at("a11yName").is_string() ? JsonCodec::toQString(w->at("a11yName")) : QStringLiteral("<none>");
}

// Works as a11yName() does, for the value: the PIN dots keep a fixed name while their value
// changes with the typing.
QString a11yValue(const Json &tree, const QString &key)
{
    const Json *w = widget(tree, key);
    return w && w->at("a11yValue").is_string() ? JsonCodec::toQString(w->at("a11yValue")) : QStringLiteral("<none>");
}

} // namespace

// The real root window through `ui`: unlocked from the keyboard, its
// controls named for assistive technology in the tree, and the driver's
// steps that once failed on it (a menu button, a drag on the list, a line
// break typed).
class TstRootWindowDevtool : public QObject
{
    Q_OBJECT

private slots:
    // One run is looked at in four states: locked, two digits in, unlocked, and with the drawer
    // open. The fourth digit completes the PIN without a confirming step, and the wait for the
    // search field holds the script until the chat list is there to be dumped.
    void namesInTheTree()
    {
        DevtoolHome home;
        seed(home);
        QTemporaryDir dir;
        // A null target names no widget, so the digits are plain keyboard input to the window.
        // They must still reach the PIN entry, which the `typing` dump shows.
        const Json steps = Json::array({Json{{"dump", "locked"}},
                                        Json{{"key", Json::array({nullptr, "1"})}},
                                        Json{{"key", Json::array({nullptr, "2"})}},
                                        Json{{"dump", "typing"}},
                                        Json{{"key", Json::array({nullptr, "3"})}},
                                        Json{{"key", Json::array({nullptr, "4"})}},
                                        Json{{"waitFor", Json::array({"chat-list-search", 3000})}},
                                        Json{{"dump", "chats"}},
                                        Json{{"click", "Settings & more"}},
                                        Json{{"dump", "drawer"}}});
        // The time is passed in, so the run does not depend on the day it is made.
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("ArdentorsMarskApp"), QStringLiteral("--reduced-motion"),
                                     QStringLiteral("--now"), QStringLiteral("2026-03-01T12:00:00.000Z"), QStringLiteral("--script"),
                                     TestSupport::writeUiScript(dir, steps)});
        QCOMPARE(code, 0);
        const Json &dumps = out.at("dumps");
        // The dots carry the typed count as their value, not as a description.
        QCOMPARE(a11yName(dumps.at("locked"), QStringLiteral("pin-dots")), QStringLiteral("PIN entry"));
        QCOMPARE(a11yValue(dumps.at("locked"), QStringLiteral("pin-dots")), QStringLiteral("0 of 4 digits entered"));
        // This dump stands between the second and the third digit, hence 2 of 4.
        QCOMPARE(a11yValue(dumps.at("typing"), QStringLiteral("pin-dots")), QStringLiteral("2 of 4 digits entered"));

        const Json &chats = dumps.at("chats");
        QCOMPARE(a11yName(chats, QStringLiteral("chat-list-options")), QStringLiteral("Chat options"));
        QCOMPARE(a11yName(chats, QStringLiteral("chat-list-compose")), QStringLiteral("Start a conversation"));
        QCOMPARE(a11yName(chats, QStringLiteral("chat-list-search")), QStringLiteral("Search conversations"));
        // Only the beginning is compared, because the name goes on after the last comma with a
        // part this test leaves open. The order is title, unread count, draft.
        QVERIFY2(a11yName(chats, QStringLiteral("desktop-chat-g-1")).startsWith(QStringLiteral("Team, 2 unread messages, Draft: draft text, ")),
                 qPrintable(a11yName(chats, QStringLiteral("desktop-chat-g-1"))));
        // This chat has neither unread messages nor a draft, so `Conversation` follows the title
        // directly.
        QVERIFY2(a11yName(chats, QStringLiteral("desktop-chat-direct:u-bob")).startsWith(QStringLiteral("Bob, Conversation, ")),
                 qPrintable(a11yName(chats, QStringLiteral("desktop-chat-direct:u-bob"))));
        // g-1 is the only chat seeded under Work, so the filter's count equals that chat's 2
        // unread messages.
        QCOMPARE(a11yName(chats, QStringLiteral("chat-category-filter-Work")), QStringLiteral("Work, 2 unread messages"));

        const Json &drawer = dumps.at("drawer");
        QCOMPARE(a11yName(drawer, QStringLiteral("drawer-header")), QStringLiteral("Mira"));
        for (const char *entry : {"Chats", "Contacts", "New Group", "Join Group", "Privacy & Security", "Notifications", "Themes",
                                  "Data & Storage", "Help", "Wipe All Data"})
            QCOMPARE(a11yName(drawer, QStringLiteral("drawer-item-") + QString::fromUtf8(entry)), QString::fromUtf8(entry));
    }

    // Runs the lock screen's view by itself. Three digits are typed on purpose: a fourth would
    // complete the PIN, and the dots are to be read from the final tree.
    void homeScreenShowsTheDotsValue()
    {
        DevtoolHome home;
        seed(home);
        QTemporaryDir dir;
        const Json steps = Json::array({Json{{"type", Json::array({"pin-dots", "123"})}}});
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("HomeScreen"), QStringLiteral("--reduced-motion"),
                                     QStringLiteral("--script"), TestSupport::writeUiScript(dir, steps)});
        QCOMPARE(code, 0);
        QCOMPARE(a11yValue(out.at("final"), QStringLiteral("pin-dots")), QStringLiteral("3 of 4 digits entered"));
    }

    // The chat list's menu button opens its menu without holding the run;
    // a drag on the list's area reaches the list (the archive shows); a
    // line break is typed as Return.
    void driverSteps()
    {
        DevtoolHome home;
        seed(home);
        QTemporaryDir dir;
        // The order matters: the list can be dragged only after the PIN has unlocked the window,
        // and `Archived chats` can be clicked only while the menu opened by the step before it is
        // showing.
        const Json steps = Json::array({Json{{"type", Json::array({"pin-dots", "1234"})}},
                                        Json{{"waitFor", Json::array({"chat-list-search", 3000})}},
                                        Json{{"drag", Json::array({"chat-list-scroll", 0, 140})}},
                                        Json{{"dump", "pulled"}},
                                        Json{{"type", Json::array({"chat-list-search", "te\nam"})}},
                                        Json{{"dump", "typed"}},
                                        Json{{"click", "chat-list-options"}},
                                        Json{{"dump", "menu"}},
                                        Json{{"click", "Archived chats"}}});
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("ArdentorsMarskApp"), QStringLiteral("--reduced-motion"),
                                     QStringLiteral("--script"), TestSupport::writeUiScript(dir, steps)});
        QCOMPARE(code, 0);
        const Json &dumps = out.at("dumps");
        QVERIFY(widget(dumps.at("pulled"), QStringLiteral("chat-archive-entry")));
        // The break in `te\nam` leaves no character behind and the letters after it still arrive,
        // so the field reads `team`.
        QCOMPARE(keyedText(dumps.at("typed"), "chat-list-search"), std::optional<QString>(QStringLiteral("team")));
        // The last step clicks this entry by its text, not by its key, so the text checked here is
        // also what that step relies on.
        const Json *entry = widget(dumps.at("menu"), QStringLiteral("chat-list-options-toggle"));
        QVERIFY(entry);
        QCOMPARE(entry->at("text"), Json("Archived chats"));
        // The heading shows that the click on the menu entry took effect, which the exit code
        // alone would not tell.
        QCOMPARE(keyedText(out.at("final"), "chat-list-heading"), std::optional<QString>(QStringLiteral("Archived")));
    }

    // A drag is a fixed path on the screen: a row that follows the pointer
    // gets no more than the distance asked for (40 px stays under the
    // reply threshold).
    void dragFollowsTheScreen()
    {
        DevtoolHome home;
        QTemporaryDir dir;
        const Json steps = Json::array({Json{{"drag", Json::array({"sample-message-row", 40, 0})}}});
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("SwipeToReply"), QStringLiteral("--input"),
                                     QStringLiteral("{\"isOwn\": false}"), QStringLiteral("--script"), TestSupport::writeUiScript(dir, steps)});
        QCOMPARE(code, 0);
        QCOMPARE(out.at("callbacks"), Json::array());
    }

    // The status passed in must come back unchanged when the button is clicked. The whole callback
    // list is compared, so a second call or an extra member would fail the test too.
    void updateNoticeRecordsItsStatus()
    {
        DevtoolHome home;
        QTemporaryDir dir;
        const Json input{{"statuses", Json::array({Json{{"state", "updateAvailable"}, {"latestVersionLabel", "2.1.0"}}})}};
        // The button is clicked only after the notice has appeared, as it need not be there when
        // the view opens.
        const Json steps = Json::array({Json{{"waitFor", Json::array({"windows-update-notice", 2000})}},
                                        Json{{"click", "Update now"}}});
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("WindowsUpdateNotice"), QStringLiteral("--input"),
                                     QString::fromUtf8(JsonCodec::encode(input)), QStringLiteral("--script"),
                                     TestSupport::writeUiScript(dir, steps)});
        QCOMPARE(code, 0);
        QCOMPARE(out.at("callbacks"),
                 Json::array({Json::array({"onOpenUpdate", Json{{"state", "updateAvailable"}, {"latestVersionLabel", "2.1.0"}}})}));
    }
};

// The include of the .moc file has to follow the class, because a Q_OBJECT class defined in a
// source file needs its generated code compiled into that same file.
QTEST_MAIN(TstRootWindowDevtool)
#include "tst_root_window_devtool.moc"
