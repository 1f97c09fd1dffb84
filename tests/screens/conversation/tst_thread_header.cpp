// The conversation header over the application's call policy and photos:
// what the title row shows for direct and group chats, the options menu,
// the call button following the policy as it changes, the actions' order
// and signals, the back control, and peers' text shown as written.
#include "main/app_context.h"
#include "main/screen_factory.h"
#include "screens/conversation/thread_header.h"
#include "screens/conversation/thread_screen_services.h"
#include "state/stand_ins/call_policy_store.h"
#include "state/stand_ins/stand_in_calls.h"
#include "support/message_store_fixture.h"
#include "support/ui_frame_fixture.h"
#include "support/widget_test_support.h"
#include "widgets/contact_avatar.h"
#include "widgets/elided_label.h"
#include "widgets/kit/oskel_avatar.h"

#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QToolButton>
#include <QtTest>

namespace {

// Each call makes a throwaway ScreenFactory over the shared test context and returns its services
// by value. Headers built from separate calls therefore still follow the same store that policy()
// hands out, which is how a test can change the policy under a live header.
ThreadScreenServices services()
{
    return ScreenFactory(TestSupport::context()).threadScreenServices();
}

CallPolicyStore &policy()
{
    return TestSupport::context().callPolicyStore();
}

// Sets only the title, the direct flag and the contact id; the category and the unread anchor keep
// their defaults, so a test that needs them sets them afterwards. The default id "ana" does not
// depend on the title.
ThreadHeaderInputs direct(const QString &title, const QString &contactId = QStringLiteral("ana"))
{
    ThreadHeaderInputs in;
    in.displayTitle = title;
    in.direct = true;
    in.contactId = contactId;
    return in;
}

// Searches the whole subtree by object name and returns null when no widget has both that name and
// type T. Some tests check for that null; those that dereference the result directly rely on the
// widget being there.
template<typename T = QWidget>
T *child(QWidget &root, const char *key)
{
    return root.findChild<T *>(QString::fromLatin1(key));
}

// isVisibleTo() asks whether the widget would be seen if root were shown, so this works on headers
// that are never put on screen, where isVisible() would be false. A missing widget and a hidden
// one both count as not shown.
bool shown(QWidget &root, const char *key)
{
    QWidget *widget = child(root, key);
    return widget && widget->isVisibleTo(&root);
}

} // namespace

class TstThreadHeader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this before every test function and before each data row, so no row sees
    // messages or settings left by the one before.
    void init() { m_fixture.emplace(); }
    // Runs after the test function has returned, even when a failed check returned early, so
    // headers on its stack are destroyed before the fixture goes.
    void cleanup() { m_fixture.reset(); }

    void titleRow_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("isDirect");
        QTest::addColumn<QVariant>("category");
        QTest::addColumn<QString>("initial"); // empty: no avatar
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("pill"); // empty: no pill

        // An invalid variant means no category is set at all, which is a different case from the
        // blank string in the last row.
        const QVariant none;
        QTest::newRow("direct, named") << "ana lopez" << true << QVariant(QStringLiteral("Friends")) << "A" << "Direct chat"
                                       << "Friends";
        QTest::newRow("direct, empty title") << "" << true << none << "?" << "Direct chat" << "";
        // The letter e and the combining accent U+0301 are two code units but one visible
        // character. The initial has to take and upper-case both; taking just the first unit would
        // give a bare "E" and fail the row.
        QTest::newRow("direct, accented first cluster") << QStringLiteral("e\u0301mile") << true << none << QStringLiteral("E\u0301")
                                                        << "Direct chat" << "";
        QTest::newRow("group with category") << "Team" << false << QVariant(QStringLiteral("Work")) << "" << "Secure group chat"
                                             << "Work";
        QTest::newRow("group without category") << "Team" << false << none << "" << "Secure group chat" << "";
        // Two spaces are a category that is set but has nothing to show, so the pill must stay
        // away just as it does with no category.
        QTest::newRow("blank category") << "Team" << false << QVariant(QStringLiteral("  ")) << "" << "Secure group chat" << "";
    }
    void titleRow()
    {
        QFETCH(QString, title);
        QFETCH(bool, isDirect);
        QFETCH(QVariant, category);
        QFETCH(QString, initial);
        QFETCH(QString, kind);
        QFETCH(QString, pill);

        ThreadHeader header(services(), true);
        header.resize(640, 64);
        // The group inputs are filled by position, so reordering the members of ThreadHeaderInputs
        // would change what these values mean.
        ThreadHeaderInputs in = isDirect ? direct(title) : ThreadHeaderInputs{title, {}, false, QString(), false};
        if (category.isValid())
            in.categoryLabel = category.toString();
        header.setInputs(in);

        QCOMPARE(child<ElidedLabel>(header, "thread-title")->text(), title);
        QCOMPARE(child<QLabel>(header, "thread-kind")->text(), kind);
        auto *avatar = child<ContactAvatar>(header, "thread-avatar");
        // Comparing presence with expectation fails both ways: on a missing avatar in a direct
        // chat and on a stray one in a group.
        QCOMPARE(avatar != nullptr, !initial.isEmpty());
        if (avatar)
            QCOMPARE(avatar->avatar()->initial(), initial);
        QCOMPARE(shown(header, "thread-category"), !pill.isEmpty());
        if (!pill.isEmpty())
            QCOMPARE(child<ThreadCategoryPill>(header, "thread-category")->label(), pill);
        // The call button belongs to direct chats only.
        QCOMPARE(shown(header, "thread-call"), isDirect);
    }

    // A header re-used for another chat drops what the last one showed.
    void inputsReplaceTheLastChat()
    {
        ThreadHeader header(services(), true);
        ThreadHeaderInputs first = direct(QStringLiteral("Ana"));
        first.categoryLabel = QStringLiteral("Friends");
        header.setInputs(first);
        QVERIFY(child(header, "thread-avatar"));

        header.setInputs(direct(QStringLiteral("Bo"), QStringLiteral("bo")));
        // Counts avatars in the whole subtree, because looking up one by name would not reveal a
        // leftover. No events run between the two setInputs() calls, so an old avatar still
        // parented to the header and merely waiting for deleteLater() would be counted too.
        QCOMPARE(header.findChildren<ContactAvatar *>().size(), 1);
        QCOMPARE(child<ContactAvatar>(header, "thread-avatar")->avatar()->initial(), QStringLiteral("B"));
        QVERIFY(!shown(header, "thread-category"));

        header.setInputs(ThreadHeaderInputs{QStringLiteral("Team"), {}, false, QString(), false});
        // The avatar must be gone from the tree for a group, not just hidden, whereas the call
        // button may stay as a hidden child.
        QVERIFY(!child(header, "thread-avatar"));
        QVERIFY(!shown(header, "thread-call"));
        QCOMPARE(child<QLabel>(header, "thread-kind")->text(), QStringLiteral("Secure group chat"));
    }

    // A peer's name with markup is shown as written, never rendered.
    void peerTextIsPlain()
    {
        const QString hostile = QStringLiteral("<img src=\"file:///etc/passwd\"><b>Bo</b>");
        ThreadHeader header(services(), false);
        // The header is wide so that the long title fits; shownText() is compared with the full
        // string below, and an elided title would differ.
        header.resize(900, 64);
        ThreadHeaderInputs in = direct(hostile);
        in.categoryLabel = QStringLiteral("<i>x</i>");
        header.setInputs(in);
        header.show();
        QVERIFY(QTest::qWaitForWindowExposed(&header));

        auto *title = child<ElidedLabel>(header, "thread-title");
        QCOMPARE(title->shownText(), hostile);
        QCOMPARE(child<ThreadCategoryPill>(header, "thread-category")->label(), QStringLiteral("<i>x</i>"));
        // A QLabel defaults to Qt::AutoText, which renders text that looks like markup, so each
        // label in the header needs the plain format set explicitly. The object name in the
        // message tells which label failed.
        for (QLabel *label : header.findChildren<QLabel *>())
            QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(label->objectName()));
        QCOMPARE(child<ContactAvatar>(header, "thread-avatar")->avatar()->initial(), QStringLiteral("<"));
    }

    // Goes from no anchor to anchor and back on one header, so the entry must be removed again as
    // well as added, and must sit between "media" and "mute" each time it appears.
    void unreadEntryOnlyWithAnAnchor()
    {
        ThreadHeader header(services(), true);
        const QStringList without{QStringLiteral("saved"), QStringLiteral("media"), QStringLiteral("mute")};
        const QStringList with{QStringLiteral("saved"), QStringLiteral("media"), QStringLiteral("unread"), QStringLiteral("mute")};
        ThreadHeaderInputs in = direct(QStringLiteral("Ana"));
        header.setInputs(in);
        QCOMPARE(header.menuValues(), without);
        in.hasUnreadAnchor = true;
        header.setInputs(in);
        QCOMPARE(header.menuValues(), with);
        in.hasUnreadAnchor = false;
        header.setInputs(in);
        QCOMPARE(header.menuValues(), without);

        // The anchor was just cleared, so three labels are expected. QMenu lists separators among
        // its actions, so adding one would put an extra text in this list and fail the comparison.
        auto *menu = child<QMenu>(header, "thread-more-options-menu");
        QStringList labels;
        for (QAction *action : menu->actions())
            labels.append(action->text());
        QCOMPARE(labels, (QStringList{QStringLiteral("Starred messages"), QStringLiteral("Shared media, files and links"),
                                      QStringLiteral("Mute notifications")}));
    }

    void menuEntriesReachTheScreen()
    {
        ThreadHeader header(services(), true);
        ThreadHeaderInputs in = direct(QStringLiteral("Ana"));
        in.hasUnreadAnchor = true;
        header.setInputs(in);
        QSignalSpy chosen(&header, &ThreadHeader::menuChosen);
        auto *menu = child<QMenu>(header, "thread-more-options-menu");
        // trigger() fires each action without opening the menu, so the emitted values come out in
        // menu order.
        for (QAction *action : menu->actions())
            action->trigger();
        QStringList values;
        for (const QList<QVariant> &signal : chosen)
            values.append(signal.at(0).toString());
        QCOMPARE(values, (QStringList{QStringLiteral("saved"), QStringLiteral("media"), QStringLiteral("unread"), QStringLiteral("mute")}));
    }

    // Every action is there with its tooltip, in order, and tells the screen.
    void actionsInOrder()
    {
        ThreadHeader header(services(), false);
        header.resize(900, 64);
        header.setInputs(direct(QStringLiteral("Ana")));
        header.show();
        QVERIFY(QTest::qWaitForWindowExposed(&header));

        const QList<std::pair<const char *, QString>> actions{
            {"thread-display-name-edit-button", QStringLiteral("Edit Display Name")},
            {"thread-more-options", QStringLiteral("More chat options")},
            {"thread-search", QStringLiteral("Search messages")},
            {"thread-call", QStringLiteral("Call")},
            {"thread-settings", QStringLiteral("Settings")},
        };
        // Starts from the title's right edge; after that each button's left edge must lie strictly
        // right of the previous one's, so two buttons at the same position fail.
        int lastX = child(header, "thread-title")->geometry().right();
        for (const auto &[key, tooltip] : actions) {
            QWidget *button = child(header, key);
            QVERIFY2(button && button->isVisible(), key);
            QCOMPARE(button->toolTip(), tooltip);
            // mapTo() gives the position in the header's own coordinates, so buttons can be
            // compared even if they sit in different containers.
            const int x = button->mapTo(&header, QPoint(0, 0)).x();
            QVERIFY2(x > lastX, key);
            lastX = x;
        }

        QSignalSpy search(&header, &ThreadHeader::searchRequested);
        QSignalSpy settings(&header, &ThreadHeader::settingsRequested);
        QSignalSpy edit(&header, &ThreadHeader::editDisplayNameRequested);
        child<QToolButton>(header, "thread-search")->click();
        child<QToolButton>(header, "thread-settings")->click();
        child<QToolButton>(header, "thread-display-name-edit-button")->click();
        QCOMPARE(search.size(), 1);
        QCOMPARE(settings.size(), 1);
        QCOMPARE(edit.size(), 1);
    }

    // The call button follows the who-can-call mode and the never-allow
    // list as they change, with the contact id trimmed.
    void callButtonFollowsThePolicy()
    {
        ThreadHeader header(services(), true);
        header.setInputs(direct(QStringLiteral("Ana Lopez"), QStringLiteral("  ana ")));
        auto *call = child<QToolButton>(header, "thread-call");
        QSignalSpy calls(&TestSupport::context().standInCalls(), &StandInCalls::called);
        // A failed check inside the lambda returns from the lambda alone; the test is marked
        // failed but the steps after it still run. The visibility check holds in both states: a
        // forbidden call disables the button and never hides it.
        const auto check = [&](bool enabled) {
            QCOMPARE(call->isEnabled(), enabled);
            QCOMPARE(call->toolTip(), enabled ? QStringLiteral("Call") : QStringLiteral("Calls disabled"));
            QVERIFY(call->isVisibleTo(&header));
        };

        check(true);
        policy().modeNotifier().setValue(WhoCanCallMode::noPhoneCalls);
        check(false);
        // click() on a disabled button does nothing, so no call may be recorded.
        call->click();
        QVERIFY(calls.isEmpty());
        // The mode goes back to everyone first, so that the next disabling can come only from the
        // never-allow list.
        policy().modeNotifier().setValue(WhoCanCallMode::everyone);
        check(true);
        policy().neverAllowNotifier().setValue({QStringLiteral("ana")});
        check(false);
        // The new value replaces the whole list, so "ana" is no longer on it and a block on
        // another contact leaves this button enabled.
        policy().neverAllowNotifier().setValue({QStringLiteral("bo")});
        check(true);

        call->click();
        QCOMPARE(calls.size(), 1);
        // The header was given "  ana " with spaces, so the recorded call shows that the trimmed
        // id is what gets dialled, not just what is matched against the list.
        QCOMPARE(calls.at(0).at(0).toString(), QStringLiteral("CallService.startOutgoingCall ana"));
    }

    // As a page the back control closes the page; embedded there is none.
    void backControl()
    {
        ThreadHeader embedded(services(), true);
        QVERIFY(!child(embedded, "thread-back"));

        UiTest::Frame frame(QSize(600, 500));
        // The page is built inside the route's builder, so this pointer is how the test reaches
        // it; a QPointer turns null by itself if the page is deleted.
        QPointer<ThreadHeader> header;
        frame.navigator->push(Route{QStringLiteral("/thread/c1"), [&header] {
                                        header = new ThreadHeader(services(), false);
                                        return header.data();
                                    }});
        TestSupport::drainEvents();
        // Depth 2 is the frame's first page plus the pushed thread, so closing the thread must
        // bring it to 1.
        QCOMPARE(frame.navigator->depth(), 2);
        QVERIFY(header);
        QSignalSpy back(header.data(), &ThreadHeader::backRequested);
        QVERIFY(WidgetTest::tap(&frame, QStringLiteral("thread-back")));
        QCOMPARE(frame.navigator->depth(), 1);
        // The header closed the page itself, so the signal stays silent; a screen that also
        // reacted to it would handle one tap twice.
        QCOMPARE(back.size(), 0);

        // With nothing to close, the screen is told.
        ThreadHeader alone(services(), false);
        QSignalSpy told(&alone, &ThreadHeader::backRequested);
        child<QToolButton>(alone, "thread-back")->click();
        QCOMPARE(told.size(), 1);
    }

private:
    // Optional so that the fixture is built and torn down around each test rather than living as
    // long as the test object.
    std::optional<MessageStoreFixture> m_fixture;
};

QTEST_MAIN(TstThreadHeader)
#include "tst_thread_header.moc"
