/*
 * Runs the message history view over a real model and the fixture's stores, and checks what the
 * reader would see and touch. The helpers write messages of the chat "c1" into the store; History
 * opens that chat in a model and shows a view on it. The tests then read back the view's item
 * entries, the delegate's layouts and the emitted signals. Input is synthetic: mouse, keys, wheel
 * and accessibility actions. Animations and long presses run on the fixture's clock, which stands
 * still until runFor() moves it. The fixture has to exist before a helper touches the store, and
 * each History is a local that goes before cleanup() drops the fixture.
 */
#include "core/chat/thread_titles.h"
#include "core/ui/item_entries.h"
#include "main/screen_factory.h"
#include "screens/conversation/message_history_delegate.h"
#include "screens/conversation/message_history_model.h"
#include "screens/conversation/message_history_view.h"
#include "screens/conversation/thread_screen_services.h"
#include "state/date_time_format_store.h"
#include "state/stand_ins/oskel_theme_store.h"
#include "support/chat_list_fixture.h"

#include <QAccessible>
#include <QDir>
#include <QLinearGradient>
#include <QPainter>
#include <QApplication>
#include <QLabel>
#include <QContextMenuEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QWheelEvent>
#include <QtTest>

using TestSupport::await;

namespace {

using F = ChatListFixture;

MessageStore &store()
{
    // Looked up at each call and not kept, because init() replaces the fixture between tests.
    return F::context().messageStore();
}

Timestamp at(int minute)
{
    // Minutes may run past the hour and the day: at(30) is half past nine, at(1000) is 01:40 on
    // the next day. Only the order and the shown time matter to the tests.
    return Timestamp::fromMillis(QDateTime(QDate(2025, 3, 7), QTime(9, 0)).addSecs(60 * minute).toMSecsSinceEpoch());
}

ChatMessagePtr incoming(const QString &id, int minute, const QString &body = QStringLiteral("hello"), MessageDraft draft = {})
{
    // await() runs the store's task to its end, so the message is stored when the helper returns
    // and a test can open the chat at once. Chat and sender are fixed; only incoming messages come
    // from here, own ones go through addMessage().
    return await(store().addIncomingMessage(QStringLiteral("c1"), QStringLiteral("peer"), body, at(minute), id, QString(),
                                            std::move(draft)));
}

// This user's sender id, as the model compares reactions with it.
QString ownId()
{
    return ThreadTitles::currentSenderId(F::context().identityStore().publicId());
}

void react(const QString &messageId, const QString &emoji, const QString &sender)
{
    // Reactions added here share one time, at(30), so their order within a test is the order of
    // the calls. Taking one back needs its own call with a later time, as the tray test does with
    // at(31). QVERIFY returns from this helper only: on failure the test is marked failed, but its
    // caller runs on.
    QVERIFY(await(store().applyReaction(QStringLiteral("add"), QStringLiteral("c1"), emoji, messageId, at(30), sender)));
}

// An own message with the given send marks changed on it.
ChatMessagePtr own(const QString &body, const std::function<void(ChatMessage::Fields &)> &mark, MessageDraft draft = {})
{
    // The message is stored unmarked first, because the store gives it its id; the marked copy
    // then replaces it under that same id.
    const ChatMessagePtr stored = await(store().addMessage(QStringLiteral("c1"), QStringLiteral("local"), body, std::move(draft)));
    ChatMessage::Fields f = stored->fields();
    // Stored messages are shared and const, so the marks go on a copy of the fields and a new
    // message is built from them.
    mark(f);
    const auto changed = std::make_shared<const ChatMessage>(std::move(f));
    // Null tells the caller that the store did not take the marked message; a test that goes on to
    // use the id should check the pointer first.
    if (!await(store().replaceMessage(changed)))
        return nullptr;
    // The marked message is returned, not the one addMessage() gave, so its fields match what the
    // view shows.
    return changed;
}

const QString kThumbs = QString::fromUtf8("\xF0\x9F\x91\x8D");
const QString kFire = QString::fromUtf8("\xF0\x9F\x94\xA5");

// A model and its view over the fixture's stores, shown at `size`.
struct History
{
    explicit History(QSize size = QSize(420, 600))
        : model(ScreenFactory(F::context()).threadScreenServices())
        , view(model)
    {
        // The second argument is the readability setting, off here. Tests that want the boxed line
        // set the colours again with true.
        view.setColors(ConversationColors::from(F::context().oskelThemeStore().activePalette().colors(), false));
        view.resize(size);
        // The view is really shown, since the tests need a laid out viewport, painted rows and
        // children that count as visible.
        view.show();
    }

    void open(const std::optional<QString> &centreOn = std::nullopt)
    {
        // The first turn of the loop lets work posted by the change of chat run before the jump,
        // and the second settles what the jump caused. Because of the jump the view stands at the
        // newest message afterwards, even when `centreOn` names an older one; that argument then
        // only decides which rows are loaded.
        model.setChat(QStringLiteral("c1"), centreOn);
        QCoreApplication::processEvents();
        view.jumpToEnd();
        QCoreApplication::processEvents();
    }

    // Collected anew at each call, so a rect or text read after a scroll or a store change is the
    // current one. An entry kept from before is a snapshot and does not move with its row.
    QList<ItemEntries::Entry> entries() const { return ItemEntries::of(&view); }
    std::optional<ItemEntries::Entry> entry(const QString &key) const
    {
        // Returned by value, so the entry outlives the temporary list. A test that goes straight
        // through the optional with -> must name a part that is there.
        for (const ItemEntries::Entry &e : entries()) {
            if (e.key == key)
                return e;
        }
        return std::nullopt;
    }
    QString text(const QString &key) const
    {
        const std::optional<ItemEntries::Entry> e = entry(key);
        return e ? e->text : QStringLiteral("<none>");
    }
    // In viewport coordinates, so the rect changes with scrolling; compare two of them only when
    // that is the point of the test.
    QRect rowRect(const QString &id) const { return view.visualRect(model.index(model.loadedRowOf(id))); }
    MessageHistoryDelegate::Layout layout(const QString &id) const
    {
        // Asks the delegate for the layout with an option like the one the view would hand it.
        // initFrom() fills the rect with the whole viewport, so it has to be replaced by the row's
        // rect afterwards; otherwise the bubble and the lines would be placed against the viewport
        // and not against the row.
        QStyleOptionViewItem option;
        option.initFrom(view.viewport());
        option.font = view.font();
        option.rect = rowRect(id);
        return view.delegate()->layout(option, model.index(model.loadedRowOf(id)));
    }

    // Declared before the view, which is built on it: members are built in this order and
    // destroyed in reverse, so the model is there for the view's whole life.
    MessageHistoryModel model;
    MessageHistoryView view;
};

} // namespace

// Qt Test runs the private slots as tests, with init() and cleanup() around each one and around
// each data row of the tests that have a _data slot. No test therefore sees the messages of
// another, and each one may use the same ids.
class TestMessageHistoryView : public QObject
{
    Q_OBJECT

private:
    // Owns the stores and the clock the tests work on. It must outlive any model or view built
    // over them, which holds because the tests keep their History on the stack.
    std::unique_ptr<F> m_fixture;

    // Moves the clock in small steps (animation frames wait for a loop turn
    // between them, so an animation needs somewhat more than its duration).
    void runFor(int ms)
    {
        // Time passes in whole steps, rounded up: runFor(90) makes 12 steps and moves the clock by
        // 96 ms, runFor(100) makes 13 and moves it by 104. Limits in the tests have to leave room
        // for that.
        for (int t = 0; t < ms; t += 8) {
            m_fixture->clock.advance(8);
            QCoreApplication::processEvents();
        }
    }

private slots:
    // The fades and scrolls below run in steps.
    void initTestCase() { QApplication::setEffectEnabled(Qt::UI_General, true); }
    // The previous fixture is already gone through cleanup() by then. Without that, the new one
    // would be built while the old one still lived, since the assignment drops the old one last.
    void init() { m_fixture = std::make_unique<F>(); }
    void cleanup() { m_fixture.reset(); }

    // Each row is an entry "message-row-<id>", each text it paints an entry
    // of its own inside it; peer text is told (and painted) as it came.
    void rowsAndTheirParts()
    {
        {
            // In a scope of its own, so that this view and its model are gone before the first
            // message is stored.
            History empty;
            empty.open();
            QCOMPARE(empty.view.emptyText(), QStringLiteral("No messages yet"));
        }
        incoming(QStringLiteral("a"), 1, QStringLiteral("<b>bold</b> <img src=x>"));
        MessageDraft reply;
        // The last field, the quoted text, is empty here, which is why the quote is expected to
        // read "Message" further down.
        reply.replyTo = MessageReplyPreview(QStringLiteral("a"), QStringLiteral("peer"), QStringLiteral("text"), QString());
        incoming(QStringLiteral("b"), 2, QStringLiteral("answer"), reply);
        MessageDraft sticker;
        sticker.type = QStringLiteral("sticker");
        sticker.stickerPackId = QStringLiteral("pack");
        sticker.stickerId = QStringLiteral("s1");
        incoming(QStringLiteral("s"), 3, QStringLiteral("Sticker"), sticker);
        MessageDraft file;
        file.type = QStringLiteral("attachment");
        file.attachmentId = QStringLiteral("att");
        file.attachmentPath = QStringLiteral("/tmp/f.pdf");
        file.attachmentName = QStringLiteral("report.pdf");
        incoming(QStringLiteral("f"), 4, QStringLiteral("Attachment"), file);
        ChatMessage::Fields removed = store().getMessage(QStringLiteral("c1"), QStringLiteral("f"))->fields();
        // Only the mark changes while the attachment path stays, so the row has to go by the mark.
        // It then shows the removal note and still keeps the file's name.
        removed.localMediaRemoved = true;
        QVERIFY(await(store().replaceMessage(std::make_shared<const ChatMessage>(std::move(removed)))));
        const ChatMessagePtr own = await(store().addMessage(QStringLiteral("c1"), QStringLiteral("local"), QStringLiteral("mine")));

        History h;
        // Label and anchor are given before the chat is opened, so the checks on the quote's
        // sender and the divider also show that both survive setChat().
        h.model.setSenderLabel([](const QString &) { return QStringLiteral("Ana"); });
        h.model.setUnreadAnchor(QStringLiteral("b"));
        h.open();
        QCOMPARE(h.text(QStringLiteral("message-body-a")), QStringLiteral("<b>bold</b> <img src=x>"));
        QCOMPARE(h.text(QStringLiteral("message-divider-b")), QStringLiteral("New messages"));
        QCOMPARE(h.text(QStringLiteral("message-divider-a")), QStringLiteral("<none>"));
        QCOMPARE(h.text(QStringLiteral("message-quote-sender-b")), QStringLiteral("Ana"));
        QCOMPARE(h.text(QStringLiteral("message-quote-text-b")), QStringLiteral("Message"));
        QCOMPARE(h.entry(QStringLiteral("message-quote-text-b"))->a11yName, QStringLiteral("Go to original message"));
        QCOMPARE(h.text(QStringLiteral("message-sticker-s")), QStringLiteral("Sticker unavailable"));
        QCOMPARE(h.text(QStringLiteral("message-removed-f")), QStringLiteral("Removed from this device"));
        QCOMPARE(h.text(QStringLiteral("message-placeholder-f")), QStringLiteral("report.pdf"));
        QCOMPARE(h.text(QStringLiteral("message-time-a")), F::context().dateTimeFormatStore().formatMessageTimestamp(at(1)));
        QVERIFY(!h.text(QStringLiteral("message-status-") + own->id()).isEmpty());
        QCOMPARE(h.text(QStringLiteral("message-status-a")), QStringLiteral("<none>"));

        // Every part lies inside its row, and apart from the next one.
        for (const QString &id : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("s"), QStringLiteral("f"), own->id()}) {
            // Part keys end in "-" and the message id, which is how the parts of a row are found
            // in the flat list of entries. Keys of reaction pills carry the emoji after the id and
            // would not match; no row here has one.
            const QRect row = h.entry(QStringLiteral("message-row-") + id)->rect;
            for (const ItemEntries::Entry &e : h.entries()) {
                if (e.kind == QLatin1String("itemPart") && e.key.endsWith(QLatin1Char('-') + id))
                    QVERIFY2(row.contains(e.rect), qPrintable(e.key));
            }
        }
        // Own bubbles on the right, the others' on the left, none wider
        // than 72 % of the list; the sticker has none.
        const int width = h.view.viewport()->width();
        // Both sides keep a margin of 12 px. QRect::right() is the last column inside the rect,
        // hence the further -1: in a viewport 420 wide the own bubble ends at column 407, which
        // leaves columns 408 to 419 free.
        QCOMPARE(h.layout(QStringLiteral("a")).bubble.left(), 12);
        QCOMPARE(h.layout(own->id()).bubble.right(), width - 12 - 1);
        QVERIFY(h.layout(QStringLiteral("s")).bubble.isNull());
        QCOMPARE(h.layout(QStringLiteral("a")).radius, MessageHistoryDelegate::kTextRadius);
        QCOMPARE(h.layout(QStringLiteral("f")).radius, MessageHistoryDelegate::kMediaRadius);
        QVERIFY(h.layout(QStringLiteral("a")).reactions.height() == 0);
    }

    void longTextKeepsToTheBubbleWidth_data()
    {
        QTest::addColumn<int>("width");
        QTest::newRow("narrow") << 360;
        QTest::newRow("wide") << 900;
    }
    void longTextKeepsToTheBubbleWidth()
    {
        QFETCH(int, width);
        // 400 characters with a space after each word, so the text needs several lines at either
        // width but can break almost anywhere.
        incoming(QStringLiteral("a"), 1, QStringLiteral("word ").repeated(80));
        History h(QSize(width, 600));
        h.open();
        const MessageHistoryDelegate::Layout l = h.layout(QStringLiteral("a"));
        const int shown = h.view.viewport()->width();
        // Measured against the viewport and not the window, as a scroll bar may take some of the
        // width. With a share of 0.72, a viewport of 360 allows 259 px, and the next check wants
        // at least 219: lines break between words, so they may fall short of the limit, but not by
        // much.
        QVERIFY(l.bubble.width() <= int(shown * MessageHistoryDelegate::kBubbleShare));
        QVERIFY(l.bubble.width() >= int(shown * MessageHistoryDelegate::kBubbleShare) - 40);
        // More than three lines of height shows that the text is wrapped and not cut to a line.
        QVERIFY(l.body.height() > 3 * QFontMetrics(h.view.font()).height());
        QVERIFY(l.bubble.contains(l.body));
    }

    // A tap on a quote asks for its message; a secondary click, a long
    // press and the menu key ask for the actions; a tap elsewhere, nothing.
    void tapsAndPresses()
    {
        incoming(QStringLiteral("a"), 1, QStringLiteral("first"));
        MessageDraft reply;
        reply.replyTo = MessageReplyPreview(QStringLiteral("a"), QStringLiteral("peer"), QStringLiteral("text"), QStringLiteral("first"));
        incoming(QStringLiteral("b"), 2, QStringLiteral("answer"), reply);
        History h;
        h.open();
        QStringList said;
        connect(&h.view, &MessageHistoryView::quoteTapped, this, [&said](const QString &id) { said << QStringLiteral("quote ") + id; });
        connect(&h.view, &MessageHistoryView::actionsRequested, this,
                [&said](const QString &id) { said << QStringLiteral("actions ") + id; });
        connect(&h.view, &MessageHistoryView::replyRequested, this, [&said](const QString &id) { said << QStringLiteral("reply ") + id; });
        QWidget *viewport = h.view.viewport();
        // Of these two clicks only the one on the quote may be heard, and it reports "a", the
        // message quoted, not "b", the row that was clicked.
        QTest::mouseClick(viewport, Qt::LeftButton, {}, h.entry(QStringLiteral("message-quote-text-b"))->rect.center());
        QTest::mouseClick(viewport, Qt::LeftButton, {}, h.entry(QStringLiteral("message-body-b"))->rect.center());
        const QPoint body = h.entry(QStringLiteral("message-body-a"))->rect.center();
        // The event is built by hand and sent to the viewport, with the same point given in
        // viewport and in global coordinates.
        QContextMenuEvent menu(QContextMenuEvent::Mouse, body, viewport->mapToGlobal(body));
        QApplication::sendEvent(viewport, &menu);
        QTest::mousePress(viewport, Qt::LeftButton, {}, body);
        // Two clock steps beyond the limit, with the button still down: the request has to come
        // from the time held. The release after it must add nothing, or the list below would be
        // longer.
        runFor(MessageHistoryView::kLongPressMs + 16);
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, body);
        // The press made "a" the current row.
        QTest::keyClick(&h.view, Qt::Key_Menu);
        // A press let go before the long press is no long press.
        QTest::mousePress(viewport, Qt::LeftButton, {}, body);
        runFor(100);
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, body);
        // The full time of a long press passes after the release, so a timer left running would
        // show up as one more "actions a".
        runFor(MessageHistoryView::kLongPressMs);
        // One quote, then three requests for the actions: context menu event, long press and menu
        // key. The click on the body of "b" and the short press leave no trace.
        QCOMPARE(said, (QStringList{QStringLiteral("quote a"), QStringLiteral("actions a"), QStringLiteral("actions a"),
                                    QStringLiteral("actions a")}));

        // Assistive technology sees the rows as list items offering "Reply"
        // and the actions.
        said.clear();
        QAccessibleInterface *list = QAccessible::queryAccessibleInterface(&h.view);
        QCOMPARE(list->childCount(), 2);
        QAccessibleInterface *row = list->child(1);
        QCOMPARE(row->role(), QAccessible::ListItem);
        QCOMPARE(row->text(QAccessible::Name), QStringLiteral("answer"));
        QCOMPARE(list->indexOfChild(row), 1);
        // The second query must give the very same interface, so a row's interface has to be kept
        // by the list and not made anew per call.
        QCOMPARE(list->child(1), row);
        QAccessibleActionInterface *actions = row->actionInterface();
        QVERIFY(actions->actionNames().contains(QStringLiteral("Reply")));
        actions->doAction(QStringLiteral("Reply"));
        // The menu goes by Qt's standard action name, while "Reply" is a name of the view's own.
        // Both have to reach the same signals as the mouse does.
        actions->doAction(QAccessibleActionInterface::showMenuAction());
        QCOMPARE(said, (QStringList{QStringLiteral("reply b"), QStringLiteral("actions b")}));
    }

    // Under a bubble: one pill per emoji with its count (the user's own
    // marked), then the line with the time and, for own messages, the
    // status. A pill and a status that a tap retries are tappable parts;
    // a tap on them says which, a tap on a status that cannot be retried
    // says nothing.
    void reactionTrayAndStatusLine()
    {
        incoming(QStringLiteral("a"), 1, QStringLiteral("hello"));
        incoming(QStringLiteral("plain"), 2, QStringLiteral("no reactions"));
        react(QStringLiteral("a"), kThumbs, QStringLiteral("peer"));
        react(QStringLiteral("a"), kFire, QStringLiteral("carol"));
        // The blanks around the id must not matter: this reaction still has to count as the user's
        // own and join the peer's, giving a count of 2 marked as yours.
        react(QStringLiteral("a"), kThumbs, QStringLiteral(" ") + ownId() + QStringLiteral(" "));
        const ChatMessagePtr failed = own(QStringLiteral("did not go"), [](ChatMessage::Fields &f) {
            f.failedAt = at(5);
            // The error text does not reach the status here; the line is expected to read "Failed
            // · Tap to retry" all the same.
            f.lastSendError = QStringLiteral("network down");
        });
        const ChatMessagePtr read = own(QStringLiteral("seen"), [](ChatMessage::Fields &f) {
            f.submittedAt = at(6);
            f.readAt = at(7);
        });
        MessageDraft file;
        file.type = QStringLiteral("attachment");
        file.attachmentId = QStringLiteral("att");
        file.attachmentPath = QStringLiteral("/tmp/f.pdf");
        file.attachmentName = QStringLiteral("f.pdf");
        const ChatMessagePtr gone = own(
            QStringLiteral("Attachment"),
            [](ChatMessage::Fields &f) {
                // Failed like the first message, but with its local media gone there is nothing
                // left to send again. The status must then read plain "Failed" and not be
                // tappable.
                f.failedAt = at(8);
                f.localMediaRemoved = true;
                f.attachmentPath = QString();
            },
            file);
        QVERIFY(failed && read && gone);

        // The clicks below go to points in the viewport, so the rows they aim at have to be on
        // screen together; hence more height than the default.
        History h(QSize(420, 900));
        h.open();
        const QString thumbs = QStringLiteral("message-reaction-a-") + kThumbs;
        const QString fire = QStringLiteral("message-reaction-a-") + kFire;
        QCOMPARE(h.text(thumbs), kThumbs + QStringLiteral(" 2"));
        QCOMPARE(h.text(fire), kFire + QStringLiteral(" 1"));
        QVERIFY(h.entry(thumbs)->interactive);
        // The user's own reaction is told in the accessible name only; the painted text stays
        // emoji and count. The pill without one has the same name as its text.
        QVERIFY(h.entry(thumbs)->a11yName.endsWith(QStringLiteral(", yours")));
        QCOMPARE(h.entry(fire)->a11yName, kFire + QStringLiteral(" 1"));
        QCOMPARE(h.text(QStringLiteral("message-status-") + failed->id()), QStringLiteral("Failed · Tap to retry"));
        QVERIFY(h.entry(QStringLiteral("message-status-") + failed->id())->interactive);
        QCOMPARE(h.text(QStringLiteral("message-status-") + read->id()), QStringLiteral("Read"));
        QVERIFY(!h.entry(QStringLiteral("message-status-") + read->id())->interactive);
        QCOMPARE(h.text(QStringLiteral("message-status-") + gone->id()), QStringLiteral("Failed"));
        QVERIFY(!h.entry(QStringLiteral("message-status-") + gone->id())->interactive);

        // The tray sits between the bubble and the time, in the order the
        // emoji first came, and makes its row taller.
        const MessageHistoryDelegate::Layout a = h.layout(QStringLiteral("a"));
        // Thumbs comes first because its first reaction was stored first, although its latest one
        // came after the fire.
        QCOMPARE(a.pills.size(), 2);
        QVERIFY(a.pills.at(0).right() < a.pills.at(1).left());
        QVERIFY(a.reactions.top() > a.bubble.bottom());
        QVERIFY(a.time.top() > a.reactions.bottom());
        QVERIFY(h.rowRect(QStringLiteral("a")).contains(a.reactions));
        const MessageHistoryDelegate::Layout plain = h.layout(QStringLiteral("plain"));
        QVERIFY(plain.pills.isEmpty());
        // Both rows hold one short line, so the tray accounts for the difference. It is a lower
        // bound, which leaves the gap around the tray free to change.
        QVERIFY(h.rowRect(QStringLiteral("a")).height() >= h.rowRect(QStringLiteral("plain")).height() + a.reactions.height());
        // Own lines are flush with the bubble's end: icon, then label.
        const MessageHistoryDelegate::Layout f = h.layout(failed->id());
        QVERIFY(f.time.right() < f.statusIcon.left() && f.statusIcon.right() < f.status.left());
        QCOMPARE(f.meta.right(), f.bubble.right());

        QStringList said;
        connect(&h.view, &MessageHistoryView::reactionTapped, this,
                [&said](const QString &id, const QString &emoji) { said << id + QLatin1Char(' ') + emoji; });
        connect(&h.view, &MessageHistoryView::statusTapped, this, [&said](const QString &id) { said << QStringLiteral("retry ") + id; });
        connect(&h.view, &MessageHistoryView::quoteTapped, this, [&said](const QString &id) { said << QStringLiteral("quote ") + id; });
        QWidget *viewport = h.view.viewport();
        QTest::mouseClick(viewport, Qt::LeftButton, {}, h.entry(fire)->rect.center());
        QTest::mouseClick(viewport, Qt::LeftButton, {}, h.entry(thumbs)->rect.center());
        // Between the pills, on a status that cannot be retried, on the time:
        // nothing.
        QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(a.pills.at(0).right() + 2, a.pills.at(0).center().y()));
        QTest::mouseClick(viewport, Qt::LeftButton, {}, h.entry(QStringLiteral("message-status-") + read->id())->rect.center());
        QTest::mouseClick(viewport, Qt::LeftButton, {}, h.entry(QStringLiteral("message-status-") + gone->id())->rect.center());
        QTest::mouseClick(viewport, Qt::LeftButton, {}, h.entry(QStringLiteral("message-time-") + failed->id())->rect.center());
        QTest::mouseClick(viewport, Qt::LeftButton, {}, h.entry(QStringLiteral("message-status-") + failed->id())->rect.center());
        // Seven clicks, three reports. The signal for quotes is connected as well, so a click that
        // fell through to another part of the row would show here.
        QCOMPARE(said, (QStringList{QStringLiteral("a ") + kFire, QStringLiteral("a ") + kThumbs, QStringLiteral("retry ") + failed->id()}));

        // Assistive technology offers the same: each pill and the retry.
        said.clear();
        QAccessibleInterface *list = QAccessible::queryAccessibleInterface(&h.view);
        QAccessibleActionInterface *row = list->child(h.model.loadedRowOf(QStringLiteral("a")))->actionInterface();
        QVERIFY(row->actionNames().contains(kFire + QStringLiteral(" 1")));
        // The action is named by the pill's visible text, count included, and not by its
        // accessible name with ", yours". The name therefore changes as soon as the count does.
        row->doAction(kThumbs + QStringLiteral(" 2"));
        QAccessibleActionInterface *failedRow = list->child(h.model.loadedRowOf(failed->id()))->actionInterface();
        failedRow->doAction(QStringLiteral("Failed · Tap to retry"));
        QAccessibleActionInterface *goneRow = list->child(h.model.loadedRowOf(gone->id()))->actionInterface();
        QVERIFY(!goneRow->actionNames().contains(QStringLiteral("Failed")));
        QCOMPARE(said, (QStringList{QStringLiteral("a ") + kThumbs, QStringLiteral("retry ") + failed->id()}));

        // A reaction taken back shrinks the row again.
        QVERIFY(await(store().applyReaction(QStringLiteral("remove"), QStringLiteral("c1"), kFire, QStringLiteral("a"), at(31),
                                            QStringLiteral("carol"))));
        // Lets the view take in the new height before it is measured. Carol's was the only fire,
        // so its pill has to go altogether and not stay with a count of 0.
        QCoreApplication::processEvents();
        QCOMPARE(h.layout(QStringLiteral("a")).pills.size(), 1);
        QCOMPARE(h.text(fire), QStringLiteral("<none>"));

        // However long the text a peer reacts with, its pill stays in view.
        react(failed->id(), QStringLiteral("long ").repeated(80), QStringLiteral("peer"));
        QCoreApplication::processEvents();
        // The text is 400 characters long. The tray is held to the same share of the width as a
        // bubble, so one pill can neither leave the viewport nor widen the row.
        const MessageHistoryDelegate::Layout wide = h.layout(failed->id());
        QCOMPARE(wide.pills.size(), 1);
        QVERIFY(h.view.viewport()->rect().contains(wide.reactions));
        QVERIFY(wide.reactions.width() <= int(h.view.viewport()->width() * MessageHistoryDelegate::kBubbleShare));
    }

    // With readability on, the line sits in a box of the metadata surface:
    // the rows grow to hold it as soon as the setting changes, and shrink
    // back when it is off.
    void readabilityBoxesTheLine()
    {
        incoming(QStringLiteral("a"), 1, QStringLiteral("hello"));
        History h;
        h.open();
        const QRect bare = h.layout(QStringLiteral("a")).meta;
        const int height = h.rowRect(QStringLiteral("a")).height();
        // An incoming message has no status, so without the box the line is exactly the time.
        QCOMPARE(bare, h.layout(QStringLiteral("a")).time);
        const OskelThemeColors palette = F::context().oskelThemeStore().activePalette().colors();
        h.view.setColors(ConversationColors::from(palette, true));
        // Read straight after the colours are set, with no turn of the loop between: heights
        // worked out for the old setting must already be dropped by then.
        const MessageHistoryDelegate::Layout boxed = h.layout(QStringLiteral("a"));
        QVERIFY(boxed.meta.contains(boxed.time) && boxed.meta.width() > boxed.time.width() && boxed.meta.height() > boxed.time.height());
        // The row grows by what the box adds and nothing more. If the line were 14 px high and its
        // box 20, a row of 60 px would become 66.
        QCOMPARE(h.rowRect(QStringLiteral("a")).height(), height + boxed.meta.height() - bare.height());
        // The point lies two pixels inside the box's left edge at half its height, where the
        // surface has to show without any text over it.
        QCOMPARE(h.view.grab().toImage().pixelColor(boxed.meta.left() + 2, boxed.meta.center().y()),
                 ConversationColors::from(palette, true).metadataSurface);
        h.view.setColors(ConversationColors::from(palette, false));
        QCOMPARE(h.rowRect(QStringLiteral("a")).height(), height);
    }

    // Rows with reactions and every kind of line, plain and readable over a
    // bright wallpaper, written to PNG (OSKEL_RENDER_DIR, else the working
    // directory's "message_history_render") to be looked at.
    void renders_data()
    {
        QTest::addColumn<bool>("readable");
        QTest::newRow("plain") << false;
        QTest::newRow("readable") << true;
    }
    void renders()
    {
        QFETCH(bool, readable);
        // The messages are chosen for their lines: edited, read, edit pending, failed with and
        // without an error text, queued and retrying. This first one also carries three pills, of
        // which the thumbs counts 3 and the fire is the user's own.
        const ChatMessagePtr edited = incoming(QStringLiteral("a"), 1, QStringLiteral("Lunch at noon? I changed the place."));
        ChatMessage::Fields f = edited->fields();
        f.editedAt = at(3);
        QVERIFY(await(store().replaceMessage(std::make_shared<const ChatMessage>(std::move(f)))));
        for (const char *who : {"peer", "carol", "dan"})
            react(QStringLiteral("a"), kThumbs, QString::fromLatin1(who));
        react(QStringLiteral("a"), kFire, ownId());
        react(QStringLiteral("a"), QString::fromUtf8("\xF0\x9F\x98\x82"), QStringLiteral("carol"));
        const ChatMessagePtr read = own(QStringLiteral("Sounds good, see you there"), [](ChatMessage::Fields &m) {
            m.submittedAt = at(4);
            m.readAt = at(5);
        });
        react(read->id(), QString::fromUtf8("\xE2\x9D\xA4\xEF\xB8\x8F"), QStringLiteral("peer"));
        own(QStringLiteral("Fixed the typo"), [](ChatMessage::Fields &m) {
            m.submittedAt = at(6);
            m.editedAt = at(7);
            m.editPending = true;
        });
        own(QStringLiteral("This one did not go out"), [](ChatMessage::Fields &m) { m.failedAt = at(8); });
        own(QStringLiteral("Nor this one"), [](ChatMessage::Fields &m) {
            m.failedAt = at(9);
            m.lastSendError = QStringLiteral("Confirm the device safety number");
        });
        own(QStringLiteral("Waiting in the outbox"), [](ChatMessage::Fields &m) { m.queuedAt = at(10); });
        own(QStringLiteral("Trying again"), [](ChatMessage::Fields &m) {
            m.retryingAt = at(11);
            m.retryCount = 2;
        });

        History h(QSize(460, 760));
        const OskelThemeColors palette = F::context().oskelThemeStore().activePalette().colors();
        h.view.setColors(ConversationColors::from(palette, readable));
        h.open();
        // A new QImage has undefined pixels, so one of the two branches below has to fill it
        // before the view is drawn over it.
        QImage image(h.view.size(), QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&image);
        if (readable) {
            QLinearGradient gradient(0, 0, image.width(), image.height());
            gradient.setColorAt(0, QColor(0xf2, 0xe6, 0x9a));
            gradient.setColorAt(1, QColor(0x9a, 0xd0, 0xf5));
            painter.fillRect(image.rect(), gradient);
        } else {
            painter.fillRect(image.rect(), palette.background);
        }
        h.view.render(&painter);
        // The painter must let go of the image before it is saved.
        painter.end();
        const QString dir = qEnvironmentVariable("OSKEL_RENDER_DIR", QDir::current().filePath(QStringLiteral("message_history_render")));
        QVERIFY(QDir().mkpath(dir));
        // The data row's name becomes the file name, so the two runs write plain.png and
        // readable.png and do not overwrite each other. Only the writing is checked; the look of
        // the rows is left to the eye.
        QVERIFY(image.save(QDir(dir).filePath(QString::fromLatin1(QTest::currentDataTag()) + QStringLiteral(".png"))));
    }

    // A sideways drag moves the row towards the middle, at most 80 px; let
    // go at 56 px or more, it asks to reply.
    void swipeToReply_data()
    {
        QTest::addColumn<bool>("own");
        QTest::addColumn<int>("dx");
        QTest::addColumn<double>("shown");
        QTest::addColumn<bool>("replies");
        // `shown` is the signed shift of the row: positive to the right for the others' messages,
        // negative to the left for own ones. 60 passes the 56 needed and replies, 40 does not; 120
        // is held at 80 and still replies; -70 pulls an incoming row the wrong way and leaves it
        // at 0, while the same drag moves an own row by its full -70.
        QTest::newRow("theirs, far enough") << false << 60 << 60.0 << true;
        QTest::newRow("theirs, short") << false << 40 << 40.0 << false;
        QTest::newRow("theirs, clamped") << false << 120 << 80.0 << true;
        QTest::newRow("theirs, wrong way") << false << -70 << 0.0 << false;
        QTest::newRow("own, far enough") << true << -70 << -70.0 << true;
    }
    void swipeToReply()
    {
        QFETCH(bool, own);
        QFETCH(int, dx);
        QFETCH(double, shown);
        QFETCH(bool, replies);
        const QString id = own ? await(store().addMessage(QStringLiteral("c1"), QStringLiteral("local"), QStringLiteral("mine")))->id()
                               : incoming(QStringLiteral("a"), 1)->id();
        History h;
        h.open();
        QSignalSpy reply(&h.view, &MessageHistoryView::replyRequested);
        QSignalSpy actions(&h.view, &MessageHistoryView::actionsRequested);
        QWidget *viewport = h.view.viewport();
        const QPoint from = h.entry(QStringLiteral("message-row-") + id)->rect.center();
        QTest::mousePress(viewport, Qt::LeftButton, {}, from);
        // The drag comes as ten moves, as a hand would make it. Multiplying before dividing keeps
        // them exact: for 60 they fall at 6, 12 and so on to 60, the point of the release.
        for (int step = 1; step <= 10; ++step)
            QTest::mouseMove(viewport, from + QPoint(dx * step / 10, 0));
        const QModelIndex index = h.model.index(h.model.loadedRowOf(id));
        QCOMPARE(h.view.swipeShift(index), shown);
        // A swipe is no long press.
        runFor(MessageHistoryView::kLongPressMs + 16);
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, from + QPoint(dx, 0));
        QCOMPARE(reply.size(), replies ? 1 : 0);
        if (replies)
            QCOMPARE(reply.first().first().toString(), id);
        // No request for the actions, although the button was held for longer than a long press.
        QCOMPARE(actions.size(), 0);
        // The row springs back.
        runFor(2 * MessageHistoryView::kSwipeReturnMs);
        QCOMPARE(h.view.swipeShift(index), 0.0);
    }

    // Scrolled near the top, older rows page in and the rows on screen stay
    // where they were; a message can be placed at a share of the height, and
    // the share of each row in view is measured.
    void olderRowsKeepTheViewInPlace()
    {
        for (int i = 0; i < 300; ++i)
            incoming(QStringLiteral("m%1").arg(i), i, QStringLiteral("message %1").arg(i));
        History h(QSize(420, 500));
        h.open();
        // Exactly 0 means the newest row ends at the bottom edge. The optional has a value because
        // the chat has messages; for an empty one it has none.
        QCOMPARE(*h.view.distanceToEnd(), 0.0);
        QVERIFY(h.view.visibleIds().contains(QStringLiteral("m299")));
        QCOMPARE(h.view.visibleShare(QStringLiteral("m299")), 1.0);
        const int rows = h.model.rowCount();

        QSignalSpy scrolled(&h.view, &MessageHistoryView::scrolled);
        // Near the top of the loaded rows, not of the chat: older messages are still to come in
        // above.
        h.view.verticalScrollBar()->setValue(10);
        QVERIFY(scrolled.size() >= 1);
        const QString top = h.view.visibleIds().first();
        // Taken before the loop runs, to be compared after older rows have come in. For the row to
        // stay put, the scroll value has to grow by the height added above it: with 30 rows of 50
        // px, from 10 to 1510.
        const int topY = h.rowRect(top).top();
        QCoreApplication::processEvents();
        QVERIFY(h.model.rowCount() > rows);
        QCOMPARE(h.rowRect(top).top(), topY);

        // The top of a message at 12 % of the height.
        h.view.placeAt(QStringLiteral("m5"), 0.12);
        // The share is rounded to a whole pixel: a viewport 500 high puts the row at 60.
        QCOMPARE(h.rowRect(QStringLiteral("m5")).top(), int(std::lround(0.12 * h.view.viewportHeight())));
        QCOMPARE(h.view.visibleShare(QStringLiteral("m5")), 1.0);
        QCOMPARE(h.view.visibleShare(QStringLiteral("m299")), 0.0);
        // Rows are laid out for the width they are shown at, scroll bar and all.
        QVERIFY(h.view.verticalScrollBar()->isVisible());
        QCOMPARE(h.rowRect(QStringLiteral("m5")).width(), h.view.viewport()->width());
        QCOMPARE(h.layout(QStringLiteral("m5")).row.height(), h.rowRect(QStringLiteral("m5")).height());
        // A row cut by the bottom edge shows a part of itself.
        const QString last = h.view.visibleIds().last();
        const QRect cut = h.rowRect(last);
        // The part of the row inside the viewport over its whole height: a row 50 px high with 20
        // of them in view gives 0.4.
        const qreal expected = qreal(cut.intersected(h.view.viewport()->rect()).height()) / cut.height();
        QCOMPARE(h.view.visibleShare(last), expected);

        // A new message below leaves the rows on screen alone.
        const int m5 = h.rowRect(QStringLiteral("m5")).top();
        // Its time is later than that of the 300 others, so it goes in at the end and only the
        // distance to the end may change.
        incoming(QStringLiteral("new"), 1000);
        QCoreApplication::processEvents();
        QCOMPARE(h.rowRect(QStringLiteral("m5")).top(), m5);
        QVERIFY(*h.view.distanceToEnd() > 0);
    }

    // The view animates to the end on the process clock, however far the
    // end moves meanwhile, and the task ends with it.
    void animatesToTheEnd()
    {
        for (int i = 0; i < 80; ++i)
            incoming(QStringLiteral("m%1").arg(i), i);
        History h;
        h.open();
        h.view.verticalScrollBar()->setValue(h.view.verticalScrollBar()->maximum() - 500);
        bool done = false;
        // The lambda captures nothing and takes the view and the flag as parameters. It is a
        // temporary that is gone after this statement, while the coroutine is still waiting, so
        // captures would be gone with it; the parameters live in the coroutine's own frame and
        // refer to objects that outlast it.
        auto task = [](MessageHistoryView &view, bool &done) -> QCoro::Task<void> {
            co_await view.animateToEnd(220);
            done = true;
        }(h.view, done);
        // 104 ms on the clock, about half of the 220: the view must be on its way, neither at the
        // start nor at the end.
        runFor(100);
        QVERIFY(!done);
        QVERIFY(*h.view.distanceToEnd() > 0 && *h.view.distanceToEnd() < 500);
        runFor(400);
        QVERIFY(done);
        QCOMPARE(*h.view.distanceToEnd(), 0.0);

        // The reader's wheel ends it where it is, and so does the task.
        h.view.verticalScrollBar()->setValue(h.view.verticalScrollBar()->maximum() - 500);
        bool ended = false;
        auto second = [](MessageHistoryView &view, bool &ended) -> QCoro::Task<void> {
            co_await view.animateToEnd(220);
            ended = true;
        }(h.view, ended);
        runFor(48);
        const QPoint middle = h.view.viewport()->rect().center();
        // One notch of a wheel, 120 in angle units, turned away from the end. The pixel delta is
        // left empty, as with a plain mouse wheel.
        QWheelEvent wheel(middle, h.view.viewport()->mapToGlobal(middle), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(h.view.viewport(), &wheel);
        // Two steps are enough for the task to notice that its animation was ended.
        runFor(16);
        QVERIFY(ended);
        const qreal left = *h.view.distanceToEnd();
        // Longer than the whole animation would take, so one still running would have reached the
        // end and changed the distance.
        runFor(300);
        QCOMPARE(*h.view.distanceToEnd(), left);
        QVERIFY(left > 0);
    }

    // A sticker scales in from 0.95 the first time it is painted, once.
    void stickerScalesInOnce()
    {
        MessageDraft sticker;
        sticker.type = QStringLiteral("sticker");
        sticker.stickerPackId = QStringLiteral("pack");
        sticker.stickerId = QStringLiteral("s1");
        incoming(QStringLiteral("s"), 1, QStringLiteral("Sticker"), sticker);
        History h;
        h.open();
        const QModelIndex index = h.model.index(0);
        // Painting the row is what starts the scaling, so the picture itself is not needed.
        h.view.grab();
        // A little above the starting 0.95, so the check does not hang on the exact first value.
        QVERIFY(h.view.stickerScale(index) < 0.96);
        runFor(2 * MessageHistoryView::kStickerScaleMs);
        QCOMPARE(h.view.stickerScale(index), 1.0);
        // A further paint must not start it again; if it did, the scale would drop below 0.96 as
        // it did above.
        h.view.grab();
        QCOMPARE(h.view.stickerScale(index), 1.0);
    }

    // The highlight fades in and out over 180 ms.
    void highlightFades()
    {
        incoming(QStringLiteral("a"), 1);
        History h;
        h.open();
        const QModelIndex index = h.model.index(0);
        QCOMPARE(h.view.highlightShare(index), 0.0);
        h.model.setHighlighted(QStringLiteral("a"));
        // 96 ms on the clock, a little over half of the fade, so the share has to lie strictly
        // between its ends.
        runFor(90);
        QVERIFY(h.view.highlightShare(index) > 0 && h.view.highlightShare(index) < 1);
        runFor(2 * MessageHistoryView::kHighlightFadeMs);
        QCOMPARE(h.view.highlightShare(index), 1.0);
        // Clearing the highlight must fade the row out as well: the view still has to know the row
        // after the model has stopped marking it.
        h.model.setHighlighted(std::nullopt);
        runFor(2 * MessageHistoryView::kHighlightFadeMs);
        QCOMPARE(h.view.highlightShare(index), 0.0);
    }

    // Layouts are kept for a bounded number of rows, heights for the rows
    // the view holds; a removed message's are dropped; an empty chat says so.
    void cachesStayBounded()
    {
        for (int i = 0; i < 420; ++i)
            incoming(QStringLiteral("m%1").arg(i), i, QStringLiteral("message %1").arg(i));
        History h;
        h.open();
        // Asking for the oldest message brings in the rows before the loaded ones, so the whole
        // chat is in the model and "m0" is row 0.
        QCOMPARE(h.model.rowOf(QStringLiteral("m0")), 0);
        QCoreApplication::processEvents();
        // Lays out the rows now, so that heights are worked out for the full 420 and not just for
        // those on screen.
        h.view.doItemsLayout();
        QCOMPARE(h.model.rowCount(), 420);
        // Heights are kept one per row, since the view needs them to place the rows. Layouts cost
        // more and are held to a cap.
        QVERIFY(h.view.delegate()->cachedLayouts() <= MessageHistoryDelegate::kLayoutCacheRows);
        QCOMPARE(h.view.delegate()->cachedHeights(), 420);
        await(store().removeChatMessages(QStringLiteral("c1")));
        QCoreApplication::processEvents();
        // A height left behind would belong to a message that is no longer there.
        QCOMPARE(h.view.delegate()->cachedHeights(), 0);
        QCOMPARE(h.view.emptyText(), QStringLiteral("No messages yet"));
        // isVisible() also needs the view itself to be shown, which History sees to.
        QVERIFY(h.view.findChild<QLabel *>(QStringLiteral("message-history-empty"))->isVisible());
        // An empty chat has no end to be away from, so the result is no value and not 0. Callers
        // have to check before they read it.
        QVERIFY(!h.view.distanceToEnd());
    }
};

// The main function made here sets up the application object, which widgets need. The include
// after it brings in the moc output, required because the class with Q_OBJECT is declared in a
// source file and not in a header.
QTEST_MAIN(TestMessageHistoryView)
#include "tst_message_history_view.moc"
