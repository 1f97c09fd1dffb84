/*
 * Drives the per-chat action sheet with simulated taps inside a test frame and checks both the
 * texts it shows and what each choice writes to the stores. A test starts the sheet as a coroutine
 * task, lets the event loop build it, taps a widget found by its key, answers a follow-up dialog
 * if there is one, and awaits the task before it reads the stores. The stores are reached through
 * the fixture's static context, so a fixture must exist before a helper is called. The selected
 * chat is kept in the test class and is seen by the actions through two callbacks.
 */
#include "support/chat_list_fixture.h"
#include "core/chat/chat_deletion_coordinator.h"
#include "core/errors.h"
#include "screens/chat_list/chat_actions.h"
#include "state/stand_ins/push_store.h"
#include "support/ui_frame_fixture.h"
#include "support/widget_test_support.h"

#include <QLabel>
#include <QLineEdit>
#include <QtTest>

using TestSupport::await;
using WidgetTest::find;
using WidgetTest::tap;

namespace {

using F = ChatListFixture;

// Reads the context again on each call, so actions built after init are wired to the stores of the
// fixture that is current then.
ChatActions::Stores stores()
{
    AppContext &c = F::context();
    // The braces fill Stores by position, so the order here has to follow its declaration.
    return {c.chatStore(), c.chatUnreadStore(), c.contactsStore(), c.chatCategoryStore(), c.pushStore(), c.chatDeletionCoordinator()};
}

// Looks the chat up again each time instead of keeping a pointer, so a check sees the state after
// the last write. The result is null once the chat is deleted, which the delete test relies on.
ChatThreadPtr chat(const QString &id)
{
    return F::context().chatStore().getChat(NormalizedId(id));
}

QString labelText(QWidget *root, const QString &key)
{
    auto *label = qobject_cast<QLabel *>(find(root, key));
    return label ? label->text() : QStringLiteral("<none>");
}

QString tileTitle(QWidget *root, const QString &key)
{
    QWidget *tile = find(root, key);
    if (!tile)
        return QStringLiteral("<none>");
    const auto labels = tile->findChildren<QLabel *>();
    return labels.isEmpty() ? QString() : labels.first()->text();
}

} // namespace

// Qt Test calls init and cleanup around each test slot on one and the same object, so anything a
// test leaves in a member has to be reset there. Each test starts with the group "g1" (Team,
// category Work) and the direct chat "direct:ann" (Ann, no category).
class TstChatActions : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // The fixture comes first: stores() and the two chats made below all go through its
        // context.
        m_fixture.emplace();
        m_frame.emplace(QSize(900, 760));
        m_selected.reset();
        // The actions get no copy of the selection. They read m_selected through the first
        // callback and clear it through the second, so the tests can set it at any time before an
        // action.
        m_actions.emplace(stores(), ChatActions::Selection{[this] { return m_selected; }, [this] { m_selected.reset(); }});
        F::group(QStringLiteral("g1"), QStringLiteral("Team"), QStringLiteral("Work"));
        F::direct(QStringLiteral("ann"), QStringLiteral("Ann"));
    }
    void cleanup()
    {
        // Taken down in the reverse of the order in init: the actions were built from the
        // fixture's stores, so they go before it.
        m_actions.reset();
        m_frame.reset();
        m_fixture.reset();
    }

    void sheetTexts()
    {
        // Unread, muted and pinned are all set beforehand, so each tile has to offer the opposite:
        // "Mark read", "Unmute" and "Unpin". The second half checks the other wording on a chat
        // with none of them.
        F::unread(QStringLiteral("g1"), 1);
        await(F::context().pushStore().setMuted(QStringLiteral("g1"), true));
        await(F::context().chatStore().setPinned(NormalizedId(QStringLiteral("g1")), true));
        auto task = m_actions->showChatActions(m_frame->page(), chat(QStringLiteral("g1")));
        // The task runs only as far as the open sheet; the event loop has to turn before its
        // widgets can be looked up.
        TestSupport::drainEvents();
        QCOMPARE(labelText(&*m_frame, QStringLiteral("chat-actions-title")), QStringLiteral("Team"));
        QCOMPARE(labelText(&*m_frame, QStringLiteral("chat-actions-state")), QStringLiteral("Active chat - Work"));
        QCOMPARE(tileTitle(&*m_frame, QStringLiteral("chat-action-archive")), QStringLiteral("Archive chat"));
        QCOMPARE(tileTitle(&*m_frame, QStringLiteral("chat-action-pin")), QStringLiteral("Unpin chat"));
        QCOMPARE(tileTitle(&*m_frame, QStringLiteral("chat-action-mute")), QStringLiteral("Unmute push notifications"));
        QCOMPARE(tileTitle(&*m_frame, QStringLiteral("chat-action-read-state")), QStringLiteral("Mark read"));
        QVERIFY(tap(&*m_frame, QStringLiteral("chat-action-cancel")));
        await(std::move(task));

        // An archived chat gets its tile under another key, "chat-action-unarchive", not just
        // another title. Ann has no category, so the state line is the archive part alone.
        await(F::context().chatStore().archiveChat(NormalizedId(QStringLiteral("direct:ann"))));
        task = m_actions->showChatActions(m_frame->page(), chat(QStringLiteral("direct:ann")));
        TestSupport::drainEvents();
        QCOMPARE(labelText(&*m_frame, QStringLiteral("chat-actions-state")), QStringLiteral("Archived chat"));
        QCOMPARE(tileTitle(&*m_frame, QStringLiteral("chat-action-unarchive")), QStringLiteral("Unarchive chat"));
        QCOMPARE(tileTitle(&*m_frame, QStringLiteral("chat-action-pin")), QStringLiteral("Pin chat"));
        QCOMPARE(tileTitle(&*m_frame, QStringLiteral("chat-action-mute")), QStringLiteral("Mute push notifications"));
        QCOMPARE(tileTitle(&*m_frame, QStringLiteral("chat-action-read-state")), QStringLiteral("Mark unread"));
        // Closing the layer without a choice has to end the task just as "Cancel" does, or the
        // await below would not return.
        m_frame->layer->close();
        await(std::move(task));
    }

    // The pin is set first so that the undo can be shown to reverse the archiving alone.
    void pinAndArchiveWithUndo()
    {
        await(open(QStringLiteral("g1"), QStringLiteral("chat-action-pin")));
        QVERIFY(chat(QStringLiteral("g1"))->pinned());
        await(open(QStringLiteral("g1"), QStringLiteral("chat-action-archive")));
        QVERIFY(chat(QStringLiteral("g1"))->archived());
        QCOMPARE(m_frame->layer->snackBarText(), QStringLiteral("Chat archived"));
        // The action's task was already awaited when the snack bar is tapped. The undo is separate
        // work with no task to await here, so the event loop is drained instead.
        QVERIFY(tap(&*m_frame, QStringLiteral("snack-bar-action")));
        TestSupport::drainEvents();
        QVERIFY(!chat(QStringLiteral("g1"))->archived());
        QVERIFY(chat(QStringLiteral("g1"))->pinned());
        // Archived through the store this time, so that the sheet opens with the unarchive entry.
        await(F::context().chatStore().archiveChat(NormalizedId(QStringLiteral("g1"))));
        await(open(QStringLiteral("g1"), QStringLiteral("chat-action-unarchive")));
        QVERIFY(!chat(QStringLiteral("g1"))->archived());
    }

    // Selects the chat beforehand, so that the test can tell a refused deletion, which keeps the
    // selection, from a confirmed one, which clears it.
    void deleteCancelledAndConfirmed()
    {
        m_selected = QStringLiteral("g1");
        auto task = open(QStringLiteral("g1"), QStringLiteral("chat-action-delete"));
        // open() returns with the confirmation dialog showing and the task waiting for its answer.
        // The text names the chat by its title, "Team".
        QCOMPARE(labelText(&*m_frame, QStringLiteral("chat-delete-text")),
                 QStringLiteral("This removes Team from this device. This cannot be undone."));
        QVERIFY(tap(&*m_frame, QStringLiteral("chat-delete-cancel")));
        await(std::move(task));
        QVERIFY(chat(QStringLiteral("g1")));
        task = open(QStringLiteral("g1"), QStringLiteral("chat-action-delete"));
        m_frame->layer->close(); // dismissed
        await(std::move(task));
        QVERIFY(chat(QStringLiteral("g1")));
        QCOMPARE(m_selected, std::optional<QString>(QStringLiteral("g1")));

        // Gives the chat a message, so the empty message list checked after the deletion proves
        // that messages go along with their chat.
        F::message(QStringLiteral("g1"), QStringLiteral("peer"), QStringLiteral("hello"));
        task = open(QStringLiteral("g1"), QStringLiteral("chat-action-delete"));
        QVERIFY(tap(&*m_frame, QStringLiteral("chat-delete-confirm")));
        await(std::move(task));
        QVERIFY(!chat(QStringLiteral("g1")));
        QVERIFY(F::context().messageStore().getMessagesForChat(QStringLiteral("g1")).isEmpty());
        // Cleared by the actions through the second Selection callback, not by the test.
        QCOMPARE(m_selected, std::nullopt);
    }

    void aliasSetAndCleared()
    {
        // A direct chat without an alias: no "Clear Alias"; the field starts
        // with the title.
        auto task = open(QStringLiteral("direct:ann"), QStringLiteral("chat-action-edit-name"));
        // The clear button depends on an alias being set, so it is missing here and is tapped in
        // the second round below.
        QVERIFY(!find(&*m_frame, QStringLiteral("chat-name-clear-alias")));
        QCOMPARE(labelText(&*m_frame, QStringLiteral("chat-name-original")), QStringLiteral("Original: Ann"));
        auto *edit = qobject_cast<QLineEdit *>(find(&*m_frame, QStringLiteral("chat-name-field")));
        QCOMPARE(edit->text(), QStringLiteral("Ann"));
        // Spaces around the name are trimmed before it is saved: "  Annie " is stored as "Annie".
        edit->setText(QStringLiteral("  Annie "));
        QVERIFY(tap(&*m_frame, QStringLiteral("chat-name-save")));
        await(std::move(task));
        // The alias is written to the contact "ann", not to the chat "direct:ann"; displayTitle
        // then prefers it to the contact's own name.
        QCOMPARE(F::context().contactsStore().getById(NormalizedId(QStringLiteral("ann")))->localDisplayName(), std::optional<QString>(QStringLiteral("Annie")));
        QCOMPARE(m_actions->displayTitle(*chat(QStringLiteral("direct:ann"))), QStringLiteral("Annie"));

        task = open(QStringLiteral("direct:ann"), QStringLiteral("chat-action-edit-name"));
        QCOMPARE(qobject_cast<QLineEdit *>(find(&*m_frame, QStringLiteral("chat-name-field")))->text(), QStringLiteral("Annie"));
        QVERIFY(tap(&*m_frame, QStringLiteral("chat-name-clear-alias")));
        await(std::move(task));
        QCOMPARE(F::context().contactsStore().getById(NormalizedId(QStringLiteral("ann")))->localDisplayName(), std::nullopt);

        // An empty name removes the alias too.
        await(F::context().contactsStore().setLocalDisplayName(NormalizedId(QStringLiteral("ann")), QStringLiteral("Boss")));
        task = open(QStringLiteral("direct:ann"), QStringLiteral("chat-action-edit-name"));
        // Two spaces trim to an empty name, which removes "Boss", so the title is "Ann" again.
        qobject_cast<QLineEdit *>(find(&*m_frame, QStringLiteral("chat-name-field")))->setText(QStringLiteral("  "));
        QVERIFY(tap(&*m_frame, QStringLiteral("chat-name-save")));
        await(std::move(task));
        QCOMPARE(m_actions->displayTitle(*chat(QStringLiteral("direct:ann"))), QStringLiteral("Ann"));

        // A group: renamed; a blank name gives the standard group name;
        // "Cancel" writes nothing.
        task = open(QStringLiteral("g1"), QStringLiteral("chat-action-edit-name"));
        // The "Original:" line belongs to contacts with an alias of their own; a group is renamed
        // directly and has no second name to show.
        QVERIFY(!find(&*m_frame, QStringLiteral("chat-name-original")));
        qobject_cast<QLineEdit *>(find(&*m_frame, QStringLiteral("chat-name-field")))->setText(QStringLiteral("Crew"));
        QVERIFY(tap(&*m_frame, QStringLiteral("chat-name-cancel")));
        await(std::move(task));
        QCOMPARE(chat(QStringLiteral("g1"))->title(), QStringLiteral("Team"));
        task = open(QStringLiteral("g1"), QStringLiteral("chat-action-edit-name"));
        qobject_cast<QLineEdit *>(find(&*m_frame, QStringLiteral("chat-name-field")))->setText(QString());
        QVERIFY(tap(&*m_frame, QStringLiteral("chat-name-save")));
        await(std::move(task));
        QCOMPARE(chat(QStringLiteral("g1"))->title(), QStringLiteral("Radivaz Uzerovo"));
    }

    void categories()
    {
        await(F::context().chatCategoryStore().setCategories({QStringLiteral("Work"), QStringLiteral("Family")}));
        // Options: no "All"; the current one checked.
        auto task = open(QStringLiteral("g1"), QStringLiteral("chat-action-change-category"));
        QVERIFY(!find(&*m_frame, QStringLiteral("chat-category-option:All")));
        // "g1" was created in "Work", so that is the option expected to be checked.
        QVERIFY(find(&*m_frame, QStringLiteral("chat-category-option:Work"))->property("checked").toBool());
        // "Uncategorized" is only an option's label; what gets stored is an empty category.
        QVERIFY(tap(&*m_frame, QStringLiteral("chat-category-option:Uncategorized")));
        await(std::move(task));
        QCOMPARE(chat(QStringLiteral("g1"))->category(), QString());

        // "Create Category", then a blank name or "Cancel": nothing changes.
        task = open(QStringLiteral("g1"), QStringLiteral("chat-action-change-category"));
        QVERIFY(tap(&*m_frame, QStringLiteral("chat-category-create")));
        // The name field was left untouched, so this saves a blank name. The task still has to
        // end, with no category made and none assigned.
        QVERIFY(tap(&*m_frame, QStringLiteral("category-name-save")));
        await(std::move(task));
        task = open(QStringLiteral("g1"), QStringLiteral("chat-action-change-category"));
        QVERIFY(tap(&*m_frame, QStringLiteral("chat-category-create")));
        QVERIFY(tap(&*m_frame, QStringLiteral("category-name-cancel")));
        await(std::move(task));
        QCOMPARE(chat(QStringLiteral("g1"))->category(), QString());
        // Compared as a whole list, so an added blank entry or a changed order would also fail.
        QCOMPARE(F::context().chatCategoryStore().categories(), (QStringList{QStringLiteral("Work"), QStringLiteral("Family")}));

        // A click anywhere in an option's row chooses it, far from its text.
        task = open(QStringLiteral("g1"), QStringLiteral("chat-action-change-category"));
        QWidget *family = find(&*m_frame, QStringLiteral("chat-category-option:Family"));
        // The click lands 6 pixels from the right edge at half height. The width check makes sure
        // that this point is well away from the text at the other end of the row.
        QVERIFY(family && family->width() > 200);
        QTest::mouseClick(family, Qt::LeftButton, {}, QPoint(family->width() - 6, family->height() / 2));
        await(std::move(task));
        QCOMPARE(chat(QStringLiteral("g1"))->category(), QStringLiteral("Family"));

        // A new name for a group: a chat category, assigned.
        task = open(QStringLiteral("g1"), QStringLiteral("chat-action-change-category"));
        QVERIFY(tap(&*m_frame, QStringLiteral("chat-category-create")));
        // Trimmed like the chat names: " Hobby " becomes "Hobby", and the new category goes to the
        // end of the list.
        qobject_cast<QLineEdit *>(find(&*m_frame, QStringLiteral("category-name-field")))->setText(QStringLiteral(" Hobby "));
        QVERIFY(tap(&*m_frame, QStringLiteral("category-name-save")));
        await(std::move(task));
        QCOMPARE(chat(QStringLiteral("g1"))->category(), QStringLiteral("Hobby"));
        QCOMPARE(F::context().chatCategoryStore().categories().last(), QStringLiteral("Hobby"));

        // For a direct chat: a contact category, on the contact.
        task = open(QStringLiteral("direct:ann"), QStringLiteral("chat-action-change-category"));
        QVERIFY(tap(&*m_frame, QStringLiteral("chat-category-create")));
        qobject_cast<QLineEdit *>(find(&*m_frame, QStringLiteral("category-name-field")))->setText(QStringLiteral("Clients"));
        QVERIFY(tap(&*m_frame, QStringLiteral("category-name-save")));
        await(std::move(task));
        QCOMPARE(F::context().contactsStore().getById(NormalizedId(QStringLiteral("ann")))->category(), QStringLiteral("Clients"));
        QVERIFY(F::context().contactsStore().categories().contains(QStringLiteral("Clients")));
        // The chat's own category and the chat category store both stay untouched, so the two
        // kinds of category do not mix.
        QCOMPARE(chat(QStringLiteral("direct:ann"))->category(), QString());
        QVERIFY(!F::context().chatCategoryStore().categories().contains(QStringLiteral("Clients")));
    }

    // One entry does both directions: with nothing unread it marks the chat unread, which counts
    // as 1, and with that 1 it marks it read again, back to 0.
    void readState()
    {
        await(open(QStringLiteral("g1"), QStringLiteral("chat-action-read-state")));
        QCOMPARE(F::context().chatUnreadStore().unreadForChat(NormalizedId(QStringLiteral("g1"))), 1);
        await(open(QStringLiteral("g1"), QStringLiteral("chat-action-read-state")));
        QCOMPARE(F::context().chatUnreadStore().unreadForChat(NormalizedId(QStringLiteral("g1"))), 0);
    }

    void muteOpensTheMuteSheet()
    {
        // The mute entry does not mute by itself. It opens a second sheet, and the task waits
        // until a duration is picked there.
        auto task = open(QStringLiteral("g1"), QStringLiteral("chat-action-mute"));
        QVERIFY(tap(&*m_frame, QStringLiteral("chat-mute-forever")));
        await(std::move(task));
        QVERIFY(F::context().pushStore().isMuted(QStringLiteral("g1")));
    }

    // The actions go (their list closed) while a sheet or dialog is open:
    // answering it later ends the work without its action; "Undo" of an
    // archive, a write the user asks for, still works.
    void answersAfterTheActionsAreGone()
    {
        auto task = m_actions->showChatActions(m_frame->page(), chat(QStringLiteral("g1")));
        TestSupport::drainEvents();
        // The coroutine is suspended at the open sheet when its owner goes. The sheet belongs to
        // the frame and can still be tapped, but the resumed task has to throw CancelledError
        // before it touches a store.
        m_actions.reset();
        QVERIFY(tap(&*m_frame, QStringLiteral("chat-action-pin")));
        QVERIFY_THROWS_EXCEPTION(CancelledError, await(std::move(task)));
        QVERIFY(!chat(QStringLiteral("g1"))->pinned());

        // Built without a Selection, which can be left out; nothing below depends on the selected
        // chat.
        m_actions.emplace(stores());
        task = open(QStringLiteral("g1"), QStringLiteral("chat-action-delete"));
        m_actions.reset();
        QVERIFY(tap(&*m_frame, QStringLiteral("chat-delete-confirm")));
        QVERIFY_THROWS_EXCEPTION(CancelledError, await(std::move(task)));
        QVERIFY(chat(QStringLiteral("g1")));

        m_actions.emplace(stores());
        await(open(QStringLiteral("g1"), QStringLiteral("chat-action-archive")));
        QVERIFY(chat(QStringLiteral("g1"))->archived());
        // Here the archiving is finished and only the snack bar remains, so its undo must not
        // depend on the actions object still existing.
        m_actions.reset();
        QVERIFY(tap(&*m_frame, QStringLiteral("snack-bar-action")));
        TestSupport::drainEvents();
        QVERIFY(!chat(QStringLiteral("g1"))->archived());
    }

private:
    // Opens the sheet for `id`, taps `entry`, and leaves the action running.
    QCoro::Task<void> open(const QString &id, const QString &entry)
    {
        auto task = m_actions->showChatActions(m_frame->page(), chat(id));
        TestSupport::drainEvents();
        // A missing entry only warns, because QVERIFY returns without a value and cannot be used
        // in a function that returns a task. The check that follows in the test is then the one
        // that fails.
        if (!tap(&*m_frame, entry))
            qWarning("no entry %s", qPrintable(entry));
        return task;
    }

    // Declared in the order init fills them, so that members destroyed in reverse would follow the
    // same order as cleanup.
    std::optional<ChatListFixture> m_fixture;
    std::optional<UiTest::Frame> m_frame;
    std::optional<ChatActions> m_actions;
    // The chat selected in the list, empty when there is none.
    std::optional<QString> m_selected;
};

// The generated main creates the QApplication that the widgets need. The moc file is included
// after it because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TstChatActions)
#include "tst_chat_actions.moc"
