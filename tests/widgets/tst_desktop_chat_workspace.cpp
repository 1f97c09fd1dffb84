/*
 * Pins the chat workspace's layout to its window widths and checks that its buttons run the right
 * actions. From 960 the list stands beside the thread or the welcome panel, and from 1180 the rail
 * is wide and labelled; below 960 one view fills the content and an open thread brings a back
 * button. The tests hand the workspace plain widgets for its list and thread and callbacks that
 * bump counters, then read geometry, visibility and counts after a resize or click.
 */
#include "widgets/kit/oskel_avatar.h"
#include "widgets/desktop_chat_workspace.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace {

// The callbacks keep a reference to this, so it must be declared before the workspace and outlive
// it.
struct Counts
{
    int conversations = 0;
    int contacts = 0;
    int profile = 0;
    int newGroup = 0;
    int joinGroup = 0;
    int settings = 0;
};

// Positions matter: the callbacks all have the same shape, so a swapped pair would compile and
// show only in the counts.
DesktopChatWorkspace::Actions actions(Counts &c)
{
    return {[&c] { ++c.conversations; }, [&c] { ++c.contacts; }, [&c] { ++c.profile; },
            [&c] { ++c.newGroup; },      [&c] { ++c.joinGroup; }, [&c] { ++c.settings; }};
}

} // namespace

class TstDesktopChatWorkspace : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The widths sit on both sides of each step: 959 and 960 switch from one pane to two, 1179 and
    // 1180 widen the rail from 72 to 208 and the list from 304 to 344.
    void layoutByWidth_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("selected");
        QTest::addColumn<int>("railWidth");
        QTest::addColumn<int>("listWidth"); // 0: hidden; -1: fills the content
        QTest::addColumn<bool>("welcome");
        QTest::addColumn<bool>("back");
        QTest::newRow("959 none") << 959 << false << 72 << -1 << false << false;
        QTest::newRow("959 selected") << 959 << true << 72 << 0 << false << true;
        QTest::newRow("960 none") << 960 << false << 72 << 304 << true << false;
        QTest::newRow("960 selected") << 960 << true << 72 << 304 << false << false;
        QTest::newRow("1179") << 1179 << false << 72 << 304 << true << false;
        QTest::newRow("1180") << 1180 << true << 208 << 344 << false << false;
    }
    void layoutByWidth()
    {
        QFETCH(int, width);
        QFETCH(bool, selected);
        QFETCH(int, railWidth);
        QFETCH(int, listWidth);
        QFETCH(bool, welcome);
        QFETCH(bool, back);
        Counts counts;
        auto *list = new QWidget;
        auto *thread = selected ? new QWidget : nullptr;
        DesktopChatWorkspace workspace(OskelThemePalette::obsidianRose(), QStringLiteral("Ana"), std::nullopt, list, thread,
                                       actions(counts));
        workspace.resize(width, 700);
        workspace.show();
        // The margin is 12 at top and bottom, so a window 700 high leaves 700 - 12 - 12 = 676.
        QCOMPARE(workspace.rail()->geometry(), QRect(12, 12, railWidth, 676));
        QCOMPARE(workspace.rail()->objectName(), QStringLiteral("desktop-navigation"));
        const int contentX = 12 + railWidth + 12;
        const int contentWidth = width - contentX - 12;
        if (listWidth == 0) {
            QVERIFY(!list->isVisible());
        } else {
            QVERIFY(list->isVisible());
            QCOMPARE(list->geometry(), QRect(contentX, 12, listWidth < 0 ? contentWidth : listWidth, 676));
        }
        QCOMPARE(workspace.welcome()->isVisible(), welcome);
        QCOMPARE(workspace.backButton()->isVisible(), back);
        QCOMPARE(workspace.backButton()->objectName(), QStringLiteral("desktop-back-to-chats"));
        if (thread) {
            QVERIFY(thread->isVisible());
            if (back) {
                QCOMPARE(thread->geometry().left(), contentX);
                // bottom() is the last row inside the button's rectangle, so a greater top means
                // that the two do not overlap.
                QVERIFY(thread->geometry().top() > workspace.backButton()->geometry().bottom());
            } else {
                // With a gap of 16 beside the list, 960 gives a left edge of 96 + 304 + 16 = 416
                // and a width of 852 - 304 - 16 = 532, which ends at 948, 12 short of the window.
                QCOMPARE(thread->geometry(), QRect(contentX + listWidth + 16, 12, contentWidth - listWidth - 16, 676));
            }
        }
        if (welcome)
            QCOMPARE(workspace.welcome()->geometry(), QRect(contentX + listWidth + 16, 12, contentWidth - listWidth - 16, 676));

        const bool labelled = width >= 1180;
        QCOMPARE(workspace.groupsCaption()->isVisible(), labelled);
        QCOMPARE(workspace.brandText()->isVisible(), labelled);
        QCOMPARE(workspace.profileLines()->isVisible(), labelled);
        const QStringList labels{QStringLiteral("Conversations"), QStringLiteral("Contacts"), QStringLiteral("New group"),
                                 QStringLiteral("Join group"), QStringLiteral("Settings & more")};
        // A wrong count ends the test here, before at(i) could run past the end of the list.
        QCOMPARE(workspace.navigationItems().size(), labels.size());
        for (int i = 0; i < labels.size(); ++i) {
            QAbstractButton *item = workspace.navigationItems().at(i);
            QCOMPARE(item->text(), labels.at(i));
            // The text stays set on the button at each width; the tool tip repeats it only in the
            // narrow rail.
            QCOMPARE(item->toolTip(), labelled ? QString() : labels.at(i));
            QCOMPARE(item->height(), 44);
        }
    }

    void resizeKeepsTheViews()
    {
        Counts counts;
        // Line edits, because their text shows that the views survive as they are.
        auto *list = new QLineEdit;
        auto *thread = new QLineEdit;
        DesktopChatWorkspace workspace(OskelThemePalette::obsidianRose(), QStringLiteral("Ana"), std::nullopt, list, thread,
                                       actions(counts));
        workspace.resize(1280, 700);
        workspace.show();
        list->setText(QStringLiteral("typed"));
        thread->setText(QStringLiteral("draft"));
        // Starting from 1280, these widths cross both steps twice downwards and twice upwards.
        for (int width : {900, 1000, 1280, 959, 1180}) {
            workspace.resize(width, 700);
            QCOMPARE(workspace.chatList(), list);
            QCOMPARE(workspace.selectedThread(), thread);
        }
        QCOMPARE(list->text(), QStringLiteral("typed"));
        QCOMPARE(thread->text(), QStringLiteral("draft"));
        workspace.resize(900, 700);
        QTest::mouseClick(workspace.backButton(), Qt::LeftButton);
        QCOMPARE(counts.conversations, 1);
        // With the thread taken away at width 900 the list has to return, as in the 959 row
        // without a selection.
        workspace.setSelectedThread(nullptr);
        QVERIFY(list->isVisible());
        QVERIFY(!workspace.backButton()->isVisible());
    }

    void actionsRun()
    {
        Counts counts;
        DesktopChatWorkspace workspace(OskelThemePalette::obsidianRose(), QStringLiteral("Ana"), std::nullopt, new QWidget,
                                       nullptr, actions(counts));
        // Wide and without a thread, so the welcome panel and its buttons are on show.
        workspace.resize(1280, 760);
        workspace.show();
        for (QAbstractButton *item : workspace.navigationItems())
            QTest::mouseClick(item, Qt::LeftButton);
        QCOMPARE(counts.conversations, 1);
        QCOMPARE(counts.contacts, 1);
        QCOMPARE(counts.newGroup, 1);
        QCOMPARE(counts.joinGroup, 1);
        QCOMPARE(counts.settings, 1);
        // The welcome buttons share the contacts and new group callbacks with the rail, so those
        // counts go from 1 to 2.
        QTest::mouseClick(workspace.findChild<QPushButton *>(QStringLiteral("desktop-welcome-start")), Qt::LeftButton);
        QTest::mouseClick(workspace.findChild<QPushButton *>(QStringLiteral("desktop-welcome-group")), Qt::LeftButton);
        QCOMPARE(counts.contacts, 2);
        QCOMPARE(counts.newGroup, 2);
        // The count of 1 below also shows that the loop over the navigation items did not reach
        // this button.
        auto *profile = workspace.findChild<QPushButton *>(QStringLiteral("desktop-profile"));
        QCOMPARE(profile->toolTip(), QStringLiteral("Your profile"));
        QTest::mouseClick(profile, Qt::LeftButton);
        QCOMPARE(counts.profile, 1);
    }

    void profileInitial_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("letter");
        QTest::newRow("blank") << QStringLiteral("   ") << QStringLiteral("O");
        QTest::newRow("padded") << QStringLiteral(" ana ") << QStringLiteral("A");
        const QString flag = QString::fromUtf8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA");
        // The flag is longer than one QChar and must come back whole; cutting the name after its
        // first QChar would fail this row.
        QTest::newRow("emoji") << flag + QStringLiteral("Ben") << flag;
    }
    void profileInitial()
    {
        QFETCH(QString, name);
        QFETCH(QString, letter);
        Counts counts;
        DesktopChatWorkspace workspace(OskelThemePalette::obsidianRose(), name, std::nullopt, new QWidget, nullptr,
                                       actions(counts));
        QCOMPARE(workspace.profileAvatar()->initial(), letter);
        QCOMPARE(workspace.profileAvatar()->radius(), 20.0);
        QCOMPARE(workspace.profileAvatar()->borderWidth(), 0.0);
    }
};

QTEST_MAIN(TstDesktopChatWorkspace)
#include "tst_desktop_chat_workspace.moc"
