/*
 * Builds one chat list widget at a time from JSON input, so the devtool can show it by itself. A
 * builder checks its input, takes stores, palette and text scale from the run's AppContext, and
 * returns the widget, either bare or wrapped by page() in a margin and the themed background.
 * Callbacks given to the widgets record their name, and sometimes an argument, in the UiRun. They
 * hold the run by pointer, so it has to outlive the widgets. The constants at the end register
 * each builder under its view's name with the input members it reads.
 */
#include "ui_run.h"
#include "main/screen_factory.h"
#include "screens/chat_list/chat_list_services.h"

#include "core/async/async.h"
#include "core/errors.h"
#include "widgets/kit/oskel_avatar.h"
#include "main/app_context.h"
#include "screens/chat_list/chat_list_delegate.h"
#include "screens/chat_list/chat_list_model.h"
#include "screens/chat_list/chat_list_view.h"
#include "state/chat_draft_store.h"
#include "state/chat_store.h"
#include "state/contact_photo_store.h"
#include "state/contacts_store.h"
#include "state/stand_ins/oskel_theme_store.h"
#include "state/stand_ins/text_scale_store.h"
#include "widgets/chat_category_tabs.h"
#include "widgets/contact_photo_editor.h"
#include "widgets/desktop_chat_workspace.h"
#include "widgets/pull_to_reveal_archive.h"

#include <QLabel>
#include <QPainter>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSortFilterProxyModel>
#include <QVBoxLayout>

// The chat list's pieces: the workspace, a row, the category tabs, the
// archive reveal, the contact photo editor and the avatar.
namespace {

using DevtoolUi::UiRun;

// Falls back only when the member is absent. A member set to null is present but not a boolean, so
// it throws just as text or a number would.
bool inputBool(const Json &input, const char *member, bool fallback)
{
    if (!input.contains(member))
        return fallback;
    if (!input.at(member).is_boolean())
        throw FormatError(QStringLiteral("input member %1 is not a boolean.").arg(QString::fromLatin1(member)));
    return input.at(member).get<bool>();
}

// Absent and null both become nullopt, which keeps "no value" apart from a given text. Other
// values are read by inputText().
std::optional<QString> inputOptionalText(const Json &input, const char *member)
{
    if (!input.contains(member) || input.at(member).is_null())
        return std::nullopt;
    return DevtoolUi::inputText(input, member, QString());
}

// Returned by value, so a caller holds the colors as they were when its view was built. A later
// theme change does not reach that copy.
OskelThemePalette palette(UiRun &run)
{
    return run.context().oskelThemeStore().activePalette();
}

// A page in the palette's background with the view placed at its top left.
QWidget *page(UiRun &run, QWidget *view, int margin = 24, bool fill = false)
{
    auto *page = new QWidget;
    // A plain child widget shows its parent's background unless it fills its own, so the Window
    // color set below depends on this flag.
    page->setAutoFillBackground(true);
    QPalette p = page->palette();
    p.setColor(QPalette::Window, palette(run).palette.background);
    page->setPalette(p);
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(margin, margin, margin, margin);
    // Adding the view also makes the page its parent and owner. With fill the view has stretch 1
    // and takes the spare height. Otherwise it has 0 and the stretch added below takes that
    // height, which keeps the view at the top.
    column->addWidget(view, fill ? 1 : 0);
    if (!fill)
        column->addStretch(1);
    return page;
}

// Makes a callback without arguments that records the name. The name is copied into a QString,
// while the run is captured by pointer and must still exist when the callback fires.
std::function<void()> recorder(UiRun &run, const char *name)
{
    UiRun *r = &run;
    const QString callback = QString::fromLatin1(name);
    return [r, callback] { r->recordCallback(callback); };
}

// A plain panel standing for a view the workspace is given.
QWidget *samplePanel(const QString &key, const QString &text, const OskelThemeColors &colors)
{
    auto *panel = new QLabel(text);
    panel->setObjectName(key);
    panel->setAlignment(Qt::AlignCenter);
    panel->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border: 1px solid %3; border-radius: 18px; }")
                             .arg(colors.surface.name(), colors.textSoft.name(), colors.border.name()));
    return panel;
}

QWidget *workspace(UiRun &run, const Json &input)
{
    const OskelThemeColors colors = palette(run).palette;
    // Without selected: true the workspace gets a null thread, the case of no open conversation.
    QWidget *thread = inputBool(input, "selected", false)
        ? samplePanel(QStringLiteral("sample-thread"), QStringLiteral("Sample conversation"), colors)
        : nullptr;
    // The six callbacks are matched by position and share one type, so a swapped pair would still
    // compile and then record the wrong name.
    DesktopChatWorkspace::Actions actions{recorder(run, "onConversations"), recorder(run, "onContacts"),
                                          recorder(run, "onProfile"),       recorder(run, "onNewGroup"),
                                          recorder(run, "onJoinGroup"),     recorder(run, "onSettings")};
    return new DesktopChatWorkspace(palette(run), DevtoolUi::inputText(input, "profileName", QStringLiteral("Ana")),
                                    inputOptionalText(input, "avatarPath"),
                                    samplePanel(QStringLiteral("sample-chat-list"), QStringLiteral("Sample chat list"), colors),
                                    thread, std::move(actions));
}

// One chat's row: the chat list's view over its model, narrowed to that chat.
QWidget *conversationRow(UiRun &run, const Json &input)
{
    AppContext &context = run.context();
    const QString chatId = DevtoolUi::inputText(input, "chatId", QString());
    const ChatThreadPtr chat = context.chatStore().getChat(NormalizedId(chatId));
    if (!chat)
        throw ArgumentError(QStringLiteral("No chat has the id \"%1\".").arg(chatId));
    // Blocks until the draft preview of this chat is loaded, so the model below is created after
    // the load has finished.
    Async::waitFor(context.chatDraftStore().loadPreviews({chat->id()}));
    // Parent of the model, the filter and the view, so all three go away with it.
    auto *holder = new QWidget;
    auto *model = new ChatListModel(ScreenFactory(context).chatListServices(), holder);
    // The row is shown whether the chat is archived or not.
    ChatListFilterState state;
    state.showingArchived = chat->archived();
    model->setFilterState(state);
    if (inputBool(input, "selected", false))
        model->setSelectedChatId(chat->id());
    auto *one = new QSortFilterProxyModel(holder);
    one->setFilterRole(ChatListModel::ChatIdRole);
    // Escaped and anchored at both ends so that only the exact id passes. For an id a.b the
    // pattern refuses axb and a.bc, which a bare a.b would let through.
    one->setFilterRegularExpression(QStringLiteral("^%1$").arg(QRegularExpression::escape(chat->id())));
    one->setSourceModel(model);
    auto *view = new ChatListView(one, context.contactPhotoStore(), palette(run).palette, holder);
    UiRun *r = &run;
    // The holder is the context object of both connections, so they end with it.
    QObject::connect(view, &ChatListView::tapped, holder, [r] { r->recordCallback(QStringLiteral("onTap")); });
    QObject::connect(view, &ChatListView::actionsRequested, holder, [r] { r->recordCallback(QStringLiteral("onActions")); });
    auto *column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(view);
    // One row and one gap in the delegate's own measures, so the box follows when those constants
    // change. The page adds a margin of 12 around it.
    holder->setFixedSize(344, ChatListDelegate::kRowHeight + ChatListDelegate::kGap);
    return page(run, holder, 12);
}

// Categories and counts are checked element by element before the widget is made, so bad input
// throws with no tabs half built.
QWidget *categoryTabs(UiRun &run, const Json &input)
{
    QStringList categories;
    if (input.contains("categories")) {
        if (!input.at("categories").is_array())
            throw FormatError(QStringLiteral("input member categories is not a list."));
        for (const Json &c : input.at("categories")) {
            if (!c.is_string())
                throw FormatError(QStringLiteral("input member categories holds a value that is not text."));
            categories << JsonCodec::toQString(c);
        }
    } else {
        // Used only when the member is absent. An empty list that was given stays empty.
        categories = {QStringLiteral("All"), QStringLiteral("Work"), QStringLiteral("Family")};
    }
    // Keyed by category name. The names are not compared with the categories here, and a category
    // without an entry is simply missing from the map.
    QMap<QString, qint64> counts;
    if (input.contains("unreadCounts")) {
        if (!input.at("unreadCounts").is_object())
            throw FormatError(QStringLiteral("input member unreadCounts is not an object."));
        for (auto it = input.at("unreadCounts").begin(); it != input.at("unreadCounts").end(); ++it) {
            // A count written 3.0 is refused too, since JSON keeps it as a floating-point number.
            // A negative integer passes.
            if (!it.value().is_number_integer())
                throw FormatError(QStringLiteral("input member unreadCounts holds a count that is not an integer."));
            counts.insert(QString::fromStdString(it.key()), it.value().get<qint64>());
        }
    }
    UiRun *r = &run;
    // value(0) gives the first category or, for an empty list, an empty string, where plain
    // indexing would be out of range. A selected text from the input is not checked against the
    // list. The text scale is passed as its current value.
    auto *tabs = new ChatCategoryTabs(categories, DevtoolUi::inputText(input, "selected", categories.value(0)),
                                      [r](const QString &c) { r->recordCallback(QStringLiteral("onSelected"), Json::array({c.toStdString()})); },
                                      counts, palette(run).palette, run.context().textScaleStore().scaleNotifier().value());
    return page(run, tabs, 12);
}

QWidget *pullToRevealArchive(UiRun &run, const Json &input)
{
    const OskelThemeColors colors = palette(run).palette;
    // The builder can be copied, so its two pointers live behind shared_ptr and every copy sees
    // the same list. QPointer turns null when the list is deleted, and the check in the builder
    // then makes a new one instead of using a dangling pointer.
    auto list = std::make_shared<QPointer<QScrollArea>>();
    auto column = std::make_shared<QPointer<QVBoxLayout>>();
    // Builds the scroll area on the first call and returns the same one while it exists. A call
    // with a row puts that row above the samples; a call with null changes nothing.
    auto builder = [list, column, colors](QWidget *row) -> QAbstractScrollArea * {
        if (!*list) {
            auto *area = new QScrollArea;
            area->setObjectName(QStringLiteral("chat-list-scroll"));
            area->setWidgetResizable(true);
            area->setFrameShape(QFrame::NoFrame);
            auto *content = new QWidget;
            auto *layout = new QVBoxLayout(content);
            layout->setSpacing(4);
            // The 24 rows of 56 pixels and the 23 gaps of 4 between them make 1344 + 92 = 1436
            // pixels before margins, so there is something to scroll in any shorter window.
            for (int i = 1; i <= 24; ++i) {
                auto *label = new QLabel(QStringLiteral("Sample chat %1").arg(i));
                label->setObjectName(QStringLiteral("sample-row-%1").arg(i));
                label->setFixedHeight(56);
                label->setStyleSheet(QStringLiteral("QLabel { color: %1; padding-left: 12px; }").arg(colors.text.name()));
                layout->addWidget(label);
            }
            // The layout must be on the content before this call, or the content would not be
            // visible. The area takes ownership of the content.
            area->setWidget(content);
            *list = area;
            *column = layout;
        }
        if (row)
            (*column)->insertWidget(0, row);
        return *list;
    };
    auto *view = new PullToRevealArchive(DevtoolUi::inputInt(input, "archivedCount", 3),
                                         DevtoolUi::inputInt(input, "archivedUnreadCount", 0),
                                         inputBool(input, "showingArchived", false), recorder(run, "onToggleArchived"),
                                         builder, colors);
    // No margin and fill on, so the list reaches the page's edges and scrolls within the height it
    // is given.
    return page(run, view, 0, true);
}

QWidget *contactPhotoEditor(UiRun &run, const Json &input)
{
    const std::optional<QString> pickResult = inputOptionalText(input, "pickResult");
    UiRun *r = &run;
    // Answers a photo pick from the input without opening a dialog. Each pick gives the same
    // result, which is nullopt when pickResult is absent or null.
    auto pick = [r, pickResult](QWidget *) -> QCoro::Task<std::optional<QString>> {
        r->recordCallback(QStringLiteral("pickPhoto"));
        co_return pickResult;
    };
    auto *editor = new ContactPhotoEditor(run.context().contactPhotoStore(), run.context().contactsStore(),
                                          DevtoolUi::inputText(input, "contactId", QString()),
                                          DevtoolUi::inputText(input, "displayName", QString()), pick,
                                          palette(run).palette);
    return page(run, editor);
}

QWidget *avatar(UiRun &run, const Json &input)
{
    double radius = 20;
    double border = 0;
    if (input.contains("radius")) {
        if (!input.at("radius").is_number())
            throw FormatError(QStringLiteral("input member radius is not a number."));
        radius = input.at("radius").get<double>();
    }
    if (input.contains("borderWidth")) {
        if (!input.at("borderWidth").is_number())
            throw FormatError(QStringLiteral("input member borderWidth is not a number."));
        border = input.at("borderWidth").get<double>();
    }
    // The radius lies above 0 and goes up to 400, and the border goes from 0 to the radius, both
    // ends included. The defaults take part in the check: with radius 20 left alone, a borderWidth
    // of 20 passes and 21 throws. It runs before the widget is made.
    if (radius <= 0 || radius > 400 || border < 0 || border > radius)
        throw ArgumentError(QStringLiteral("radius or borderWidth out of range."));
    auto *view = new OskelAvatar(DevtoolUi::inputText(input, "initial", QStringLiteral("O")),
                                 inputOptionalText(input, "imagePath"), radius, border);
    view->setObjectName(QStringLiteral("oskel-avatar"));
    return page(run, view);
}

// The fields go by position: name, input members, page builder, then the open and root slots,
// which stay empty because the builder returns a finished widget. The registrations below keep the
// same order.
const DevtoolUi::ViewRegistration workspaceView(DevtoolUi::ViewDescriptor{
    QStringLiteral("DesktopChatWorkspace"),
    {QStringLiteral("profileName"), QStringLiteral("avatarPath"), QStringLiteral("selected")}, workspace, {}, {}});
// Registered under a name of its own, though the row is a ChatListView filtered down to one chat.
const DevtoolUi::ViewRegistration rowView(DevtoolUi::ViewDescriptor{
    QStringLiteral("DesktopConversationRow"), {QStringLiteral("chatId"), QStringLiteral("selected")}, conversationRow, {}, {}});
const DevtoolUi::ViewRegistration tabsView(DevtoolUi::ViewDescriptor{
    QStringLiteral("ChatCategoryTabs"),
    {QStringLiteral("categories"), QStringLiteral("selected"), QStringLiteral("unreadCounts")}, categoryTabs, {}, {}});
const DevtoolUi::ViewRegistration archiveView(DevtoolUi::ViewDescriptor{
    QStringLiteral("PullToRevealArchive"),
    {QStringLiteral("archivedCount"), QStringLiteral("archivedUnreadCount"), QStringLiteral("showingArchived")},
    pullToRevealArchive, {}, {}});
const DevtoolUi::ViewRegistration editorView(DevtoolUi::ViewDescriptor{
    QStringLiteral("ContactPhotoEditor"),
    {QStringLiteral("contactId"), QStringLiteral("displayName"), QStringLiteral("pickResult")}, contactPhotoEditor, {}, {}});
const DevtoolUi::ViewRegistration avatarView(DevtoolUi::ViewDescriptor{
    QStringLiteral("OskelAvatar"),
    {QStringLiteral("initial"), QStringLiteral("imagePath"), QStringLiteral("radius"), QStringLiteral("borderWidth")}, avatar, {},
    {}});

} // namespace
