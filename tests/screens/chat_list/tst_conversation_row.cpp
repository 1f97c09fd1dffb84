/*
 * Checks, with Qt Test, the texts a chat list row is built from and then the row as the list view
 * draws it. The first half fills the context's stores and asks DateTimeFormatStore and
 * ChatListSummaries for time labels, titles and previews. The second half goes round the stores:
 * it puts hand-made row inputs into a plain item model through ChatListModel::roleData, shows them
 * in a real ChatListView, and reads the drawn parts back by key through ItemEntries. The tests
 * share the context and a fixture clock, both set up again before each run, and time passes for
 * the long press and the animation by advancing that clock.
 */
#include "widgets/kit/motion.h"
#include "main/screen_factory.h"
#include "screens/chat_list/chat_list_services.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "screens/chat_list/chat_list_summaries.h"
#include "state/chat_draft_store.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/contact_photo_store.h"
#include "state/contacts_store.h"
#include "state/date_time_format_store.h"
#include "state/message_store.h"
#include "support/message_store_fixture.h"
#include "core/ui/item_entries.h"
#include "screens/chat_list/chat_list_delegate.h"
#include "screens/chat_list/chat_list_model.h"
#include "screens/chat_list/chat_list_view.h"

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QStandardItemModel>
#include <QPointer>
#include <QTest>

using TestSupport::await;

namespace {

// Fetched anew at each use, so no test holds a reference across the resetContext() calls in init()
// and cleanup().
AppContext &context()
{
    return TestSupport::context();
}

// Builds the instant from local calendar fields, so the expected labels hold in whatever time zone
// the tests run. Month and day count from 1.
Timestamp local(int year, int month, int day, int hour, int minute)
{
    return Timestamp::fromMillis(QDateTime(QDate(year, month, day), QTime(hour, minute), Qt::LocalTime).toMSecsSinceEpoch());
}

// Now: 15 June 2026, 12:00 local time.
Timestamp now()
{
    return local(2026, 6, 15, 12, 0);
}

// The user's own id, for telling own messages from others'. Read it only after init() has awaited
// the identity store.
QString own()
{
    return context().identityStore().publicId();
}

// Reads the chat's current draft generation and hands it straight to the save. A QVERIFY that
// fails here returns from this helper only: the test is marked as failed, but its caller runs on.
void saveDraft(const QString &chatId, const QString &text)
{
    QVERIFY(await(context().chatDraftStore().save(NormalizedId(chatId), text, context().chatDraftStore().generationFor(NormalizedId(chatId)))));
}

// A pinned direct chat with Ana, as both row tests start from it.
ChatListSummaries::ConversationRowInputs directRow(qint64 unread)
{
    // Holds finished texts, so the row tests depend on no store for their content. The group and
    // selected flags keep their defaults.
    ChatListSummaries::ConversationRowInputs inputs;
    inputs.chatId = QStringLiteral("c1");
    // Lower case on purpose for the avatar check, which expects the letter "A".
    inputs.title = QStringLiteral("ana");
    inputs.preview = QStringLiteral("hi");
    inputs.timeLabel = QStringLiteral("9:05 AM");
    inputs.unreadCount = unread;
    inputs.pinned = true;
    inputs.contactId = QStringLiteral("ana");
    return inputs;
}

// Rows as ChatListModel holds them, in a chat list view 340 px wide.
struct Rows
{
    // Fills the model before the view is shown. The view takes the photo store from the context,
    // so init() must have run first.
    explicit Rows(const QList<ChatListSummaries::ConversationRowInputs> &rows)
        : view(&model, context().contactPhotoStore(), OskelThemePalette::obsidianRose().colors())
    {
        for (const ChatListSummaries::ConversationRowInputs &inputs : rows) {
            // An empty item has to exist first, because set() writes to the index of a row already
            // there. The model owns the item.
            model.appendRow(new QStandardItem);
            set(model.rowCount() - 1, inputs);
        }
        // The fixed size lets tests press at fixed points: (120, 30) lies in the first row, (120,
        // 200) below it when there is only one.
        view.resize(340, 300);
        view.show();
    }
    // The row takes these inputs, role by role.
    void set(int row, const ChatListSummaries::ConversationRowInputs &inputs)
    {
        // Used both to fill a new row and to change a shown one, so a test can follow the same row
        // from old inputs to new.
        QMap<int, QVariant> roles;
        for (int role : {int(Qt::DisplayRole), int(Qt::AccessibleTextRole), int(ItemEntries::KeyRole)})
            roles.insert(role, ChatListModel::roleData(inputs, role));
        // Walks the role enum by number, both ends included. This relies on the chat roles being
        // consecutive, with ChatIdRole first and AccessibleNameRole last; a role placed outside
        // that range would not reach the row.
        for (int role = ChatListModel::ChatIdRole; role <= ChatListModel::AccessibleNameRole; ++role)
            roles.insert(role, ChatListModel::roleData(inputs, role));
        model.setItemData(model.index(row, 0), roles);
    }
    // Asks the view for its entries on each call, so the answer reflects the inputs the row has
    // now. Returns a copy of the first entry with that key, or nothing when the row shows no such
    // part.
    std::optional<ItemEntries::Entry> entry(const QString &key) const
    {
        for (const ItemEntries::Entry &e : ItemEntries::of(&view)) {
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

    // Must stay declared before the view: members are built in this order and destroyed in
    // reverse, so the model outlives the view that points to it.
    QStandardItemModel model;
    ChatListView view;
};

} // namespace

// Qt Test runs init() and cleanup() round each data row, not just each test, so a row never sees
// the chats or contacts of the one before. A slot ending in _data supplies the rows for the slot
// of the same name.
class TstConversationRow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The fixture comes first, so it is in place when the context is reset, and the clock is set
    // before any store starts, so whatever they stamp begins at now(). The stores are then awaited
    // one by one.
    void init()
    {
        m_fixture.emplace();
        TestSupport::resetContext();
        m_fixture->clock.setNow(now());
        await(context().identityStore().init());
        await(context().contactsStore().init());
        await(context().chatStore().init());
        await(context().messageStore().init());
        await(context().chatUnreadStore().init());
    }
    // Undoes init() in reverse: the context is reset while the fixture still exists, and only then
    // does the fixture go.
    void cleanup()
    {
        TestSupport::resetContext();
        m_fixture.reset();
    }

    // All times are judged against now(), noon on 15 June 2026. The formats travel as int and are
    // cast back to their enums in timeLabel().
    void timeLabel_data()
    {
        QTest::addColumn<int>("timeFormat");
        QTest::addColumn<int>("dateFormat");
        QTest::addColumn<Timestamp>("time");
        QTest::addColumn<QString>("expected");
        const int h12 = int(OskelTimeFormat::twelveHour);
        const int h24 = int(OskelTimeFormat::twentyFourHour);
        const int mdy = int(OskelDateFormat::monthDayYear);
        const int dmy = int(OskelDateFormat::dayMonthYear);
        const int ymd = int(OskelDateFormat::yearMonthDay);
        QTest::newRow("today 12 h") << h12 << mdy << local(2026, 6, 15, 9, 5) << "9:05 AM";
        QTest::newRow("today 24 h") << h24 << mdy << local(2026, 6, 15, 9, 5) << "09:05";
        // Hour 0 must read as 12 AM and hour 12, in the next row, as 12 PM.
        QTest::newRow("midnight 12 h") << h12 << mdy << local(2026, 6, 15, 0, 0) << "12:00 AM";
        QTest::newRow("noon 12 h") << h12 << mdy << now() << "12:00 PM";
        // Still ahead of noon, yet it gets a clock time: the same calendar day is what counts, not
        // whether the time has passed.
        QTest::newRow("later today") << h24 << mdy << local(2026, 6, 15, 21, 17) << "21:17";
        // This row is 12 h 1 min before now, the next one 35 h 59 min. Both must say "Yesterday",
        // so the calendar day decides and not a span of 24 hours.
        QTest::newRow("yesterday late") << h12 << mdy << local(2026, 6, 14, 23, 59) << "Yesterday";
        QTest::newRow("yesterday early") << h12 << mdy << local(2026, 6, 14, 0, 1) << "Yesterday";
        // Within the current year the year is left out. The slash formats carry no leading zeros,
        // while year-month-day keeps them: 3 March is "3/3" or "03-03".
        QTest::newRow("this year m/d") << h12 << mdy << local(2026, 3, 3, 8, 0) << "3/3";
        QTest::newRow("this year d/m") << h12 << dmy << local(2026, 1, 5, 8, 0) << "5/1";
        QTest::newRow("this year y-m-d") << h12 << ymd << local(2026, 3, 3, 8, 0) << "03-03";
        // Another year, past or future, brings the year back, even though this date is less than
        // six months away.
        QTest::newRow("last year") << h12 << mdy << local(2025, 12, 31, 8, 0) << "12/31/2025";
        QTest::newRow("last year y-m-d") << h12 << ymd << local(2025, 4, 8, 8, 0) << "2025-04-08";
        QTest::newRow("next year") << h24 << dmy << local(2027, 1, 5, 7, 3) << "5/1/2027";
        // Days ahead get no word of their own: 16 June is a plain date, although it is as near as
        // "Yesterday".
        QTest::newRow("tomorrow") << h12 << mdy << local(2026, 6, 16, 7, 3) << "6/16";
    }
    void timeLabel()
    {
        QFETCH(int, timeFormat);
        QFETCH(int, dateFormat);
        QFETCH(Timestamp, time);
        QFETCH(QString, expected);
        DateTimeFormatStore &formats = context().dateTimeFormatStore();
        formats.formatNotifier().setValue({OskelTimeFormat(timeFormat), OskelDateFormat(dateFormat)});
        // The process clock is the injected one.
        QCOMPARE(formats.formatListTimestamp(time), expected);
        // The reference time passed here equals the clock's, so both forms of the call must give
        // the same label.
        QCOMPARE(formats.formatListTimestamp(time, now()), expected);
    }

    // The rows go down the order of choice: the alias, then the contact's name, then the chat's
    // trimmed title, then "Unknown". As long as the contact exists, the title "Chat" must not
    // show.
    void displayTitle_data()
    {
        QTest::addColumn<QString>("contactName");
        QTest::addColumn<QString>("alias");
        QTest::addColumn<bool>("removeContact");
        QTest::addColumn<QString>("chatTitle");
        QTest::addColumn<QString>("expected");
        QTest::newRow("contact name") << "Ana" << "" << false << "Chat" << "Ana";
        QTest::newRow("alias wins") << "Ana" << "Sis" << false << "Chat" << "Sis";
        QTest::newRow("contact gone") << "Ana" << "" << true << "  Stored  " << "Stored";
        QTest::newRow("contact gone, blank title") << "Ana" << "" << true << "  " << "Unknown";
    }
    void displayTitle()
    {
        QFETCH(QString, contactName);
        QFETCH(QString, alias);
        QFETCH(bool, removeContact);
        QFETCH(QString, chatTitle);
        QFETCH(QString, expected);
        ContactsStore &contacts = context().contactsStore();
        await(contacts.addContact(NormalizedId(QStringLiteral("ana")), contactName));
        if (!alias.isEmpty())
            QVERIFY(await(contacts.setLocalDisplayName(NormalizedId(QStringLiteral("ana")), alias)));
        const ChatThreadPtr chat = await(context().chatStore().createChatForContact(NormalizedId(QStringLiteral("ana")), QStringLiteral("x")));
        QVERIFY(chat);
        // A rename may be refused when the title is blank, so failure is accepted in that case
        // only.
        QVERIFY(await(context().chatStore().renameChat(NormalizedId(chat->id()), chatTitle)) || chatTitle.trimmed().isEmpty());
        // Removed only after the chat has been created for it, which leaves a direct chat whose
        // contact is gone.
        if (removeContact)
            await(contacts.removeContact(NormalizedId(QStringLiteral("ana"))));
        const ChatThreadPtr stored = context().chatStore().getChat(NormalizedId(chat->id()));
        // Sets the title on a copy of the fields, so the blank and the padded title reach
        // displayTitle() exactly as the data row gives them, whatever the rename stored.
        ChatThread::Fields fields = stored->fields();
        fields.title = chatTitle;
        QCOMPARE(ChatListSummaries::displayTitle(contacts, ChatThread(fields)), expected);
    }

    // With no contact id, a blank title falls back to "Group", where a direct chat whose contact
    // is gone says "Unknown". A contact id made of blanks must still lead to the trimmed title.
    void groupTitle()
    {
        ChatThread::Fields fields;
        fields.id = QStringLiteral("g");
        fields.title = QStringLiteral("   ");
        QCOMPARE(ChatListSummaries::displayTitle(context().contactsStore(), ChatThread(fields)), QStringLiteral("Group"));
        fields.title = QStringLiteral(" Book club ");
        fields.contactId = QStringLiteral("  ");
        QCOMPARE(ChatListSummaries::displayTitle(context().contactsStore(), ChatThread(fields)), QStringLiteral("Book club"));
    }

    // The scenario texts are also switches: preview() picks what to build from their prefixes,
    // suffixes and parts, such as "own", "text", "blank" and "file". Renaming one can change the
    // message it creates.
    void preview_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("expected");
        QTest::newRow("draft wins over newer message") << "draft" << "Draft: hello world";
        QTest::newRow("blank draft ignored") << "blank draft" << "hi";
        QTest::newRow("direct without messages") << "empty direct" << "Conversation";
        QTest::newRow("group without messages") << "empty group" << "Group conversation";
        QTest::newRow("own text") << "own text" << "You: hi there";
        QTest::newRow("blank text") << "blank text" << "New message";
        QTest::newRow("own blank text") << "own blank text" << "You: New message";
        QTest::newRow("photo") << "photo" << "Photo";
        QTest::newRow("own video") << "own video" << "You: Video";
        QTest::newRow("file") << "file" << "report.pdf";
        QTest::newRow("file without name") << "nameless file" << "Attachment";
        QTest::newRow("attachment without file") << "fileless attachment" << "caption";
        QTest::newRow("sticker") << "sticker" << "Sticker";
        QTest::newRow("voice note") << "voice" << "Voice note";
    }
    // Builds the chat and the one message or draft the scenario asks for, then compares the
    // preview line. The "empty" scenarios add nothing, so the chat's kind alone decides the text.
    void preview()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, expected);
        MessageStore &messages = context().messageStore();
        const bool group = scenario == QLatin1String("empty group");
        ChatThreadPtr chat;
        if (group) {
            chat = await(context().chatStore().createChat(QStringLiteral("Club")));
        } else {
            await(context().contactsStore().addContact(NormalizedId(QStringLiteral("bob")), QStringLiteral("Bob")));
            chat = await(context().chatStore().createChatForContact(NormalizedId(QStringLiteral("bob")), QStringLiteral("Bob")));
        }
        QVERIFY(chat);
        const QString id = chat->id();
        const QString bob = QStringLiteral("bob-user");
        MessageDraft draft;
        QString sender = bob;
        QString body;
        if (scenario == QLatin1String("draft")) {
            QVERIFY(await(messages.addMessage(id, bob, QStringLiteral("newer"))));
            // Expected as "Draft: hello world": the ends are trimmed and each run of blanks, tabs
            // and line breaks becomes one space.
            saveDraft(id, QStringLiteral("  hello \n\t world "));
        } else if (scenario == QLatin1String("blank draft")) {
            QVERIFY(await(messages.addMessage(id, bob, QStringLiteral("hi"))));
            // Only white space, so it must not count as a draft and the message "hi" shows
            // instead.
            saveDraft(id, QStringLiteral(" \n "));
        } else if (scenario.startsWith(QLatin1String("empty"))) {
        } else {
            // The own id is padded with blanks, and the "You: " prefix must appear all the same.
            if (scenario.startsWith(QLatin1String("own")))
                sender = QStringLiteral(" ") + own() + QStringLiteral(" ");
            // For "own text" the body holds a line break and two blanks, which the preview shows
            // as one space: "You: hi there".
            if (scenario.endsWith(QLatin1String("text")))
                body = scenario.contains(QLatin1String("blank")) ? QStringLiteral(" \n ") : QStringLiteral("hi\n  there");
            if (scenario == QLatin1String("photo") || scenario == QLatin1String("own video") || scenario.contains(QLatin1String("file"))
                || scenario.contains(QLatin1String("attachment"))) {
                draft.type = QStringLiteral("attachment");
                draft.attachmentId = QStringLiteral("a1");
                draft.attachmentPath = QStringLiteral("/media/a1");
                // The blank and the capitals in " IMAGE/jpeg" must not keep it from being taken
                // for a photo.
                draft.attachmentMime = scenario == QLatin1String("photo") ? QStringLiteral(" IMAGE/jpeg")
                    : scenario == QLatin1String("own video")               ? QStringLiteral("video/mp4")
                                                                           : QStringLiteral("application/pdf");
                // An exact match, so "nameless file" gets no name and falls back to "Attachment".
                // The padded name must come out trimmed.
                if (scenario == QLatin1String("file"))
                    draft.attachmentName = QStringLiteral(" report.pdf ");
                // Each attachment has a caption, but it shows only when the file path is missing;
                // otherwise the kind or the file name wins.
                body = QStringLiteral("caption");
            } else if (scenario == QLatin1String("sticker")) {
                body = QStringLiteral("sticker");
                draft.type = QStringLiteral("sticker");
                draft.stickerPackId = QStringLiteral("pack");
                draft.stickerId = QStringLiteral("s1");
            } else if (scenario == QLatin1String("voice")) {
                // The body stays empty here, so "Voice note" can come only from the message type
                // and its path.
                draft.type = QStringLiteral("voice");
                draft.voicePath = QStringLiteral("/voice/v1");
            }
            // The store takes no blank text nor a file-less attachment; such
            // records still come back from older stored lists.
            const bool blankBody = scenario.contains(QLatin1String("blank"));
            ChatMessagePtr added = await(messages.addMessage(id, sender, blankBody ? QStringLiteral("x") : body, draft));
            QVERIFY(added);
            if (blankBody || scenario == QLatin1String("fileless attachment")) {
                // Only the field set here changes; copyWith() carries the rest over from the
                // stored message. Setting the path to an empty QString is itself a change, unlike
                // leaving it unset.
                ChatMessage::Changes changes;
                if (blankBody)
                    changes.body = QStringLiteral(" \n ");
                else
                    changes.attachmentPath = QString();
                QVERIFY(await(messages.replaceMessage(std::make_shared<const ChatMessage>(added->copyWith(changes)))));
            }
        }
        // Read again from the store, since the pointer from creation was taken before the message
        // or draft was added.
        const ChatThreadPtr stored = context().chatStore().getChat(NormalizedId(id));
        QCOMPARE(ChatListSummaries::previewForChat(context().chatDraftStore(), messages, own(), *stored), expected);
    }

    // Follows one chat over two days, moving the clock before each step because creation and
    // messages take their time from it.
    void rowInputsAndLatestActivity()
    {
        const ChatThreadPtr chat = await(context().chatStore().createChat(QStringLiteral("Club")));
        QVERIFY(chat);
        // Without messages the chat's creation time decides.
        ChatListSummaries::ConversationRowInputs row = ChatListSummaries::rowInputs(ScreenFactory(context()).chatListServices(), *chat, QString(), now());
        // The chat was created at now(), which is noon, and nothing has been written in it yet.
        QCOMPARE(row.timeLabel, QStringLiteral("12:00 PM"));
        QVERIFY(row.group);
        QVERIFY(!row.selected);
        QCOMPARE(row.title, QStringLiteral("Club"));

        m_fixture->clock.setNow(local(2026, 6, 15, 12, 30));
        QVERIFY(await(context().messageStore().addMessage(chat->id(), QStringLiteral("x"), QStringLiteral("later"))));
        const Timestamp tomorrow = local(2026, 6, 16, 9, 0);
        // At 9:00 the next day the 12:30 message is 20.5 hours old, and the label must already say
        // "Yesterday".
        m_fixture->clock.setNow(tomorrow);
        row = ChatListSummaries::rowInputs(ScreenFactory(context()).chatListServices(), *chat, chat->id(), tomorrow);
        QCOMPARE(row.timeLabel, QStringLiteral("Yesterday"));
        QCOMPARE(row.preview, QStringLiteral("later"));
        // Selected, because the id passed as the open chat is this chat's own; the empty id in the
        // first call matched nothing.
        QVERIFY(row.selected);
        // The message's time wins over the earlier creation time. The chat object dates from
        // before the message, so the later time has to come from the message store.
        QCOMPARE(ChatListSummaries::latestActivityForChat(context().messageStore(), *chat), local(2026, 6, 15, 12, 30));
    }

    // The badge counts up to 99 and then stays at "99+". The title turns bold from the first
    // unread message.
    void rowShowsCountsPinAndWeight_data()
    {
        QTest::addColumn<qint64>("unread");
        QTest::addColumn<QString>("badge");
        QTest::addColumn<bool>("bold");
        QTest::newRow("none") << qint64(0) << "" << false;
        QTest::newRow("one") << qint64(1) << "1" << true;
        QTest::newRow("99") << qint64(99) << "99" << true;
        QTest::newRow("100") << qint64(100) << "99+" << true;
    }
    // Checks one pinned row in three stages: the texts and marks, their places, and then what
    // clicks, a context menu and a long press ask for. The two counters run on through the last
    // stage, so each check also shows that the other signal stayed quiet.
    void rowShowsCountsPinAndWeight()
    {
        QFETCH(qint64, unread);
        QFETCH(QString, badge);
        QFETCH(bool, bold);
        Rows rows({directRow(unread)});
        ChatListView &view = rows.view;
        int taps = 0;
        int actions = 0;
        connect(&view, &ChatListView::tapped, this, [&taps](const QString &id) { taps += id == QStringLiteral("c1"); });
        connect(&view, &ChatListView::actionsRequested, this, [&actions](const QString &id) { actions += id == QStringLiteral("c1"); });

        QVERIFY(rows.entry(QStringLiteral("desktop-chat-c1")));
        QCOMPARE(rows.text(QStringLiteral("desktop-chat-title-c1")), QStringLiteral("ana"));
        QCOMPARE(rows.text(QStringLiteral("desktop-chat-time-c1")), QStringLiteral("9:05 AM"));
        QCOMPARE(rows.text(QStringLiteral("desktop-chat-preview-c1")), QStringLiteral("hi"));
        // With nothing unread there must be no badge at all, not one with empty text.
        QCOMPARE(rows.entry(QStringLiteral("desktop-chat-unread-c1")).has_value(), !badge.isEmpty());
        if (!badge.isEmpty())
            QCOMPARE(rows.text(QStringLiteral("desktop-chat-unread-c1")), badge);
        QCOMPARE(ChatListDelegate::titleFont(view.font(), unread >= 1).weight() >= QFont::DemiBold, bold);
        QVERIFY(rows.entry(QStringLiteral("desktop-chat-pinned-c1")));
        QCOMPARE(rows.entry(QStringLiteral("desktop-chat-pinned-c1"))->a11yName, QStringLiteral("Pinned chat"));
        // The direct chat without a photo shows its lettered circle.
        QCOMPARE(rows.text(QStringLiteral("desktop-chat-avatar-c1")), QStringLiteral("A"));
        // Title, time, pin, preview and badge stay apart, inside the row.
        const QRect row = rows.entry(QStringLiteral("desktop-chat-c1"))->rect;
        // The badge is not in this list, because the row with no unread messages has none to look
        // up.
        for (const char *part : {"avatar", "title", "pinned", "time", "preview", "options"})
            QVERIFY2(row.contains(rows.entry(QStringLiteral("desktop-chat-%1-c1").arg(QLatin1String(part)))->rect), part);
        // QRect::right() is the last column inside the rectangle, so the strict comparison lets
        // parts touch but not share a column: a title ending at 99 and a pin starting at 100 pass.
        QVERIFY(rows.entry(QStringLiteral("desktop-chat-title-c1"))->rect.right()
                < rows.entry(QStringLiteral("desktop-chat-pinned-c1"))->rect.left());
        QVERIFY(rows.entry(QStringLiteral("desktop-chat-pinned-c1"))->rect.right()
                < rows.entry(QStringLiteral("desktop-chat-time-c1"))->rect.left());

        // An item view receives its mouse events on the viewport, so they are sent there and in
        // its coordinates.
        QWidget *viewport = view.viewport();
        QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(120, 30));
        QCOMPARE(taps, 1);
        QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(120, 30), viewport->mapToGlobal(QPoint(120, 30)));
        QApplication::sendEvent(viewport, &menu);
        QCOMPARE(actions, 1);
        QTest::mousePress(viewport, Qt::LeftButton, {}, QPoint(120, 30));
        // Brings the press to the long-press limit without waiting; processing events then lets
        // the view act on it. The release that follows must not count as a tap as well, so taps
        // stays at 1.
        m_fixture->clock.advance(ChatListView::kLongPressMs);
        QCoreApplication::processEvents();
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(120, 30));
        QCOMPARE(actions, 2);
        QCOMPARE(taps, 1);
        // The options button asks for the actions, and opens nothing.
        QTest::mouseClick(viewport, Qt::LeftButton, {}, rows.entry(QStringLiteral("desktop-chat-options-c1"))->rect.center());
        QCOMPARE(actions, 3);
        QCOMPARE(taps, 1);
        // A press that leaves the row before it is let go opens nothing.
        QTest::mousePress(viewport, Qt::LeftButton, {}, QPoint(120, 30));
        // Let go at y = 200, below the only row, so the press and the release do not fall on the
        // same row.
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(120, 200));
        QCOMPARE(taps, 1);
    }

    // The list from the keyboard: one row current, the arrows, Home and End
    // move it, Enter and Space open, the menu key and Shift+F10 ask for the
    // actions.
    void keyboard()
    {
        QList<ChatListSummaries::ConversationRowInputs> list;
        for (const char *id : {"a", "b", "c"}) {
            ChatListSummaries::ConversationRowInputs inputs;
            inputs.chatId = QString::fromLatin1(id);
            inputs.title = QString::fromLatin1(id).toUpper();
            list << inputs;
        }
        Rows rows(list);
        ChatListView &view = rows.view;
        // One log for both signals, so a single comparison at the end checks the kind, the row and
        // the order.
        QStringList said;
        connect(&view, &ChatListView::tapped, this, [&said](const QString &id) { said << QStringLiteral("tap ") + id; });
        connect(&view, &ChatListView::actionsRequested, this, [&said](const QString &id) { said << QStringLiteral("actions ") + id; });
        view.activateWindow();
        // The keys and the focus need an active window; without this wait the checks below would
        // depend on timing.
        QVERIFY(QTest::qWaitForWindowActive(&view));
        // Focus that comes with the window shows no ring; Tab does.
        view.clearFocus();
        // The view may already have focus from its window, so it was cleared first: only a real
        // change of focus carries the Tab reason that brings up the ring.
        view.setFocus(Qt::TabFocusReason);
        QCOMPARE(view.chatIdAt(view.currentIndex()), QStringLiteral("a"));
        QVERIFY(view.delegate()->ringShown());
        // Up on the first row stays there and does not wrap round to the last.
        QTest::keyClick(&view, Qt::Key_Up);
        QCOMPARE(view.chatIdAt(view.currentIndex()), QStringLiteral("a"));
        // Down goes to b and Return opens it. End goes to c, the second Down has nowhere to go,
        // and Space opens c. Home returns to a, where the menu key and Shift+F10 each ask for the
        // actions.
        QTest::keyClick(&view, Qt::Key_Down);
        QTest::keyClick(&view, Qt::Key_Return);
        QTest::keyClick(&view, Qt::Key_End);
        QTest::keyClick(&view, Qt::Key_Down);
        QTest::keyClick(&view, Qt::Key_Space);
        QTest::keyClick(&view, Qt::Key_Home);
        QTest::keyClick(&view, Qt::Key_Menu);
        QTest::keyClick(&view, Qt::Key_F10, Qt::ShiftModifier);
        // The extra parentheses keep the commas in the braces from splitting the macro's
        // arguments.
        QCOMPARE(said, (QStringList{QStringLiteral("tap b"), QStringLiteral("tap c"), QStringLiteral("actions a"),
                                    QStringLiteral("actions a")}));
        // A click makes its row current, without the ring.
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, rows.entry(QStringLiteral("desktop-chat-b"))->rect.center());
        QCOMPARE(view.chatIdAt(view.currentIndex()), QStringLiteral("b"));
        QVERIFY(!view.delegate()->ringShown());
    }

    // Selects a shown row and follows the underlay's opacity from 0 to 0.1, on the fixture clock
    // instead of in real time.
    void selectionUnderlayAnimates()
    {
        ChatListSummaries::ConversationRowInputs inputs;
        inputs.chatId = QStringLiteral("g1");
        inputs.title = QStringLiteral("Club");
        inputs.group = true;
        Rows rows({inputs});
        const QModelIndex index = rows.model.index(0, 0);
        QCOMPARE(rows.view.underlayOpacity(index), 0.0);
        inputs.selected = true;
        rows.set(0, inputs);
        // Moves the clock in steps of 8 ms and processes events after each, so the animation
        // passes through its middle values. It rounds up to whole steps: runFor(100) makes 13
        // steps, 104 ms, and runFor(150) makes 19, 152 ms.
        auto runFor = [this](int ms) {
            for (int t = 0; t < ms; t += 8) {
                m_fixture->clock.advance(8);
                QCoreApplication::processEvents();
            }
        };
        runFor(100);
        // With animations turned off the final opacity must be there at once; otherwise it must be
        // strictly between the two ends after 104 ms.
        if (Motion::animationsDisabled())
            QCOMPARE(rows.view.underlayOpacity(index), 0.1);
        else
            QVERIFY(rows.view.underlayOpacity(index) > 0 && rows.view.underlayOpacity(index) < 0.1);
        runFor(150);
        // After 256 ms in all the animation must have ended, exactly at its final value.
        QCOMPARE(rows.view.underlayOpacity(index), 0.1);
        // A group shows the group circle: no letter.
        QCOMPARE(rows.text(QStringLiteral("desktop-chat-avatar-g1")), QString());
    }

    // A row whose inputs change shows what a row made with them shows,
    // painted the same, with pin, badge and avatar following.
    void newInputsShowInPlace_data()
    {
        QTest::addColumn<bool>("toGroup");
        QTest::addColumn<qint64>("toUnread");
        QTest::addColumn<bool>("toPinned");
        // What assistive technology reads: title, unread count, preview, time.
        QTest::addColumn<QString>("name");
        const QString tail = QStringLiteral("You: a much longer preview line than before, Yesterday");
        QTest::newRow("marks off") << false << qint64(0) << false << QStringLiteral("Bea Long Name, ") + tail;
        // The spoken name gives the full count, 150, where the badge stops at "99+".
        QTest::newRow("count changes") << false << qint64(150) << true
                                       << QStringLiteral("Bea Long Name, 150 unread messages, ") + tail;
        QTest::newRow("becomes a group") << true << qint64(2) << false << QStringLiteral("Bea Long Name, 2 unread messages, ") + tail;
        // One message takes the singular, "1 unread message".
        QTest::newRow("one unread") << false << qint64(1) << false << QStringLiteral("Bea Long Name, 1 unread message, ") + tail;
    }
    // Compares a view whose row is changed after it was shown with a second view made from the new
    // inputs at once. Anything left over from the old inputs shows up as a difference.
    void newInputsShowInPlace()
    {
        QFETCH(bool, toGroup);
        QFETCH(qint64, toUnread);
        QFETCH(bool, toPinned);
        QFETCH(QString, name);
        // Starts pinned with three unread, so each data row has marks to remove or a count to
        // change.
        const ChatListSummaries::ConversationRowInputs before = directRow(3);
        ChatListSummaries::ConversationRowInputs after = before;
        after.title = QStringLiteral("Bea Long Name");
        after.preview = QStringLiteral("You: a much longer preview line than before");
        after.timeLabel = QStringLiteral("Yesterday");
        after.unreadCount = toUnread;
        after.pinned = toPinned;
        after.group = toGroup;
        // A group has no contact, so the id must go along with the flag.
        if (toGroup)
            after.contactId.reset();

        Rows kept({before});
        // The row must be on screen with its old inputs before they change, or there would be
        // nothing old to leave behind.
        QVERIFY(QTest::qWaitForWindowExposed(&kept.view));
        kept.set(0, after);
        QCOMPARE(ChatListModel::accessibleName(after), name);
        // The list tells assistive technology each row by that name.
        QAccessibleInterface *list = QAccessible::queryAccessibleInterface(&kept.view);
        // Checks the pointer before the child count, so a missing interface fails the test here
        // and does not crash it.
        QVERIFY(list && list->childCount() >= 1);
        QCOMPARE(list->child(0)->text(QAccessible::Name), name);

        Rows fresh({after});
        QVERIFY(QTest::qWaitForWindowExposed(&fresh.view));
        // The parts carry their own dash, so the empty one gives "desktop-chat-c1", the key of the
        // row itself.
        for (const char *part : {"", "avatar-", "title-", "pinned-", "time-", "preview-", "unread-", "options-"}) {
            const QString key = QStringLiteral("desktop-chat-%1c1").arg(QLatin1String(part));
            // Presence is compared first, so when the part exists in one view it can be read from
            // both.
            QCOMPARE(kept.entry(key).has_value(), fresh.entry(key).has_value());
            if (kept.entry(key)) {
                QCOMPARE(kept.entry(key)->text, fresh.entry(key)->text);
                QCOMPARE(kept.entry(key)->rect, fresh.entry(key)->rect);
            }
        }
        // Checked against the data row too, because the comparison alone would pass if both views
        // were wrong in the same way.
        QCOMPARE(kept.entry(QStringLiteral("desktop-chat-pinned-c1")).has_value(), toPinned);
        // Catches what the entries do not tell, such as colours and font weight. It works only
        // because both views have the same size.
        QCOMPARE(kept.view.grab().toImage(), fresh.view.grab().toImage());
    }

private:
    // Optional, so that init() can build a new fixture for each run and cleanup() can destroy it
    // at a chosen moment, after the context has been reset.
    std::optional<MessageStoreFixture> m_fixture;
};

// Supplies main() with the application object the widgets need. The include after it is required
// because a class with Q_OBJECT in a .cpp file needs its generated code compiled into the same
// file.
QTEST_MAIN(TstConversationRow)
#include "tst_conversation_row.moc"
