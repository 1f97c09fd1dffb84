/*
 * Builds the conversation list with its surroundings and keeps it in step with the stores, the
 * filter and the selection. Store changes and user actions end in scheduleDerive(), and derive()
 * then brings header, filter section, list and thread pane up to date in one pass. The rows come
 * from ChatListModel, which has to be handed the filter and selection before its summary is read.
 * Parts are kept between passes and replaced when their remembered inputs or colours differ, so
 * focus and scroll position last. Without a custom username the workspace is torn down and the
 * navigator is sent to "/".
 */
#include "screens/chat_list/my_chats_screen.h"

#include "core/async/clock.h"
#include "core/navigation/navigator.h"
#include "widgets/kit/desktop_overlay_card.h"
#include "widgets/kit/oskel_theme_scope.h"
#include "widgets/kit/view_frame.h"
#include "features/identity/identity_store.h"
#include "screens/conversation/thread_screen_params.h"
#include "screens/chat_list/chat_list_summaries.h"
#include "screens/chat_list/chat_list_view.h"
#include "screens/drawer/oskel_drawer.h"
#include "state/chat_category_store.h"
#include "state/chat_draft_store.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/contacts_store.h"
#include "state/date_time_format_store.h"
#include "state/message_store.h"
#include "state/stand_ins/oskel_theme_store.h"
#include "state/stand_ins/push_store.h"
#include "widgets/backup_reminder.h"
#include "widgets/chat_category_tabs.h"
#include "widgets/conversation_connection_banner.h"
#include "widgets/desktop_chat_workspace.h"
#include "widgets/message_requests_tile.h"
#include "widgets/message_search_filters_bar.h"
#include "widgets/oskel_icon_view.h"
#include "widgets/oskel_icons.h"
#include "widgets/pull_to_reveal_archive.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The button is made without a parent; the layout it is added to gives it one, so a caller that
// does not add it to a layout has to own it.
QToolButton *iconButton(const QString &icon, const QString &tooltip, const QString &key, const QColor &color)
{
    auto *button = new QToolButton;
    button->setObjectName(key);
    button->setIcon(OskelIcons::icon(icon, color));
    button->setIconSize(QSize(22, 22));
    button->setToolTip(tooltip);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QString css(const QColor &c)
{
    // Qt style sheets read eight digits as #AARRGGBB, so the alpha comes first: black at alpha 128
    // gives "#80000000". The plain name() would drop the alpha, and the translucent selection
    // colour of the menu would turn solid.
    return c.name(QColor::HexArgb);
}

} // namespace

ChatArchiveMenuButton::ChatArchiveMenuButton(bool showingArchived, std::function<void()> onToggle, QWidget *parent)
    : QToolButton(parent)
    , m_showingArchived(showingArchived)
{
    const OskelThemeColors colors = OskelThemeScope::colorsFor(parent);
    setObjectName(QStringLiteral("chat-list-options"));
    setIcon(OskelIcons::icon(QStringLiteral("more_vert"), colors.text));
    setIconSize(QSize(22, 22));
    setToolTip(QStringLiteral("Chat options"));
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    // With InstantPopup a press opens the menu at once, so the toggle is reached through the menu
    // entry's triggered signal and not through clicked.
    setPopupMode(QToolButton::InstantPopup);
    setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; outline: none; }"
                                 " QToolButton::menu-indicator { image: none; }"));
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("chat-list-options-menu"));
    // The menu is a window of its own: it takes the theme's colours here.
    menu->setStyleSheet(QStringLiteral("QMenu { background: %1; color: %2; border: 1px solid %3; border-radius: 12px; padding: 6px; }"
                                       "QMenu::item { padding: 8px 18px; border-radius: 8px; background: transparent; }"
                                       "QMenu::item:selected { background: %4; color: %2; }")
                            .arg(css(colors.surface), css(colors.text), css(colors.border), css(withOpacity(colors.accent, 0.18))));
    m_entry = menu->addAction(entryText());
    m_entry->setObjectName(QStringLiteral("chat-list-options-toggle"));
    // The callback is moved into the connection and may be empty, in which case choosing the entry
    // does nothing. The entry's text is not changed here; it follows when the owner calls
    // setShowingArchived().
    connect(m_entry, &QAction::triggered, this, [onToggle = std::move(onToggle)] {
        if (onToggle)
            onToggle();
    });
    setMenu(menu);
    setAccessibleName(toolTip());
}

// Changes the text in place, so the button and its menu stay alive while the view is switched and
// a focused button keeps the focus.
void ChatArchiveMenuButton::setShowingArchived(bool showingArchived)
{
    m_showingArchived = showingArchived;
    m_entry->setText(entryText());
}

QString ChatArchiveMenuButton::entryText() const
{
    // The entry names the view it leads to, not the one shown: while the archive is open it reads
    // "Active chats".
    return m_showingArchived ? QStringLiteral("Active chats") : QStringLiteral("Archived chats");
}

MyChatsScreen::ListFilterSlots MyChatsScreen::standardFilterSlots(const ChatListServices &services)
{
    ListFilterSlots filters;
    // Both factories hold copies of what they need from the services, because they run later, from
    // buildFilterSection(), when the argument of this function may be gone.
    filters.messageRequestsTile = [screens = services.screens](MyChatsScreen &) -> QWidget * {
        return new MessageRequestsTile(screens.messageRequestServices());
    };
    filters.backupReminderBanner = [services](MyChatsScreen &, std::function<void()> onBackUpNow) -> QWidget * {
        return new BackupReminderBanner(services.backupReminderStore(), services.appLifecycle(), services.dateTimeFormatStore(),
                                        std::move(onBackUpNow));
    };
    return filters;
}

MyChatsScreen::MyChatsScreen(ChatListServices services, QWidget *parent)
    : MyChatsScreen(services, standardFilterSlots(services), parent)
{
}

// The stores are taken from the services parameter, while m_services keeps a copy for later
// passes. The two callbacks given to m_actions let it ask for the current selection and drop it
// without knowing this screen.
MyChatsScreen::MyChatsScreen(ChatListServices services, ListFilterSlots filterSlots, QWidget *parent)
    : QWidget(parent)
    , m_services(services)
    , m_slots(std::move(filterSlots))
    , m_chatFilter(services.chatStore(), services.chatCategoryStore(), services.contactsStore(), services.chatUnreadStore(),
                   services.messageStore(), services.identityStore())
    , m_actions({services.chatStore(), services.chatUnreadStore(), services.contactsStore(), services.chatCategoryStore(),
                 services.pushStore(), services.chatDeletionCoordinator()},
                {[this] { return m_selectedChatId; }, [this] { clearSelection(); }})
{
    setObjectName(QStringLiteral("MyChatsScreen"));
    setAutoFillBackground(true);
    // The capture binds to the contacts store itself and not to the services parameter, which ends
    // with the constructor. The store therefore has to outlive m_actions.
    m_actions.setDisplayTitle([&contacts = services.contactsStore()](const ChatThread &chat) {
        return ChatListSummaries::displayTitle(contacts, chat);
    });
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);

    // Listeners queue a pass instead of running one. If five stores notify within the same turn of
    // the event loop, derive() still runs once, and it sees the result of all five changes.
    const auto observe = [this](auto &notifier) { notifier.addListener(this, [this] { scheduleDerive(); }); };
    observe(services.chatStore().chatsNotifier());
    observe(services.chatDraftStore().previewsNotifier());
    observe(services.chatCategoryStore().categoriesNotifier());
    observe(services.contactsStore().contactsNotifier());
    observe(services.chatUnreadStore().unreadNotifier());
    observe(services.messageStore().messagesNotifier());
    observe(services.pushStore().mutedMailboxesNotifier());
    observe(services.dateTimeFormatStore().formatNotifier());
    observe(services.oskelThemeStore().themeNotifier());
    observe(services.identityStore().identityNotifier());

    // The rows follow the stores by themselves; the screen hands the model
    // its filter and selection.
    m_model = new ChatListModel(services, this);
    // Just notes that the ids may have changed; updateList() reads them again in the next pass.
    // Changes to the content of a row need no note, since they leave the ids and their order as
    // they were.
    const auto rowsMoved = [this] { m_rowsMoved = true; };
    connect(m_model, &QAbstractItemModel::rowsInserted, this, rowsMoved);
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, rowsMoved);
    connect(m_model, &QAbstractItemModel::rowsMoved, this, rowsMoved);
    connect(m_model, &QAbstractItemModel::modelReset, this, rowsMoved);

    // This is a second listener on the same notifier as above: the first redraws, this one asks
    // for the draft previews of the chats now in the list. The handles are kept so the destructor
    // can take both draft listeners off again.
    m_draftListener = services.chatStore().chatsNotifier().addListener(this, [this] { loadDraftPreviews(); });
    m_draftRevisionListener = services.chatDraftStore().dataRevision().addListener(this, [this] { loadDraftPreviews(); });
    loadDraftPreviews();
    // Called directly and not queued, so a screen that passes the username check has its widgets
    // as soon as the constructor returns.
    derive();
}

// While the relay is not reached (connecting, retrying, interrupted or
// halted) the list says so, with "Refresh messages"; connected, it takes no
// room.
QWidget *MyChatsScreen::connectionBanner()
{
    // The banner is made as a child of m_listPane, so derive() has to create the pane before it
    // calls this.
    auto *banner = new ConversationConnectionBanner(m_services.conversationConnectionState(),
                                                    m_services.oskelMailboxSyncService(), m_listPane);
    banner->setShowsConnected(false);
    // An empty text is the sign for "nothing to say". Hiding the banner, and not just leaving it
    // blank, is what makes the layout give its room back.
    const auto follow = [banner] { banner->setVisible(!banner->text().isEmpty()); };
    m_services.conversationConnectionState().phase().addListener(banner, follow);
    // Run once by hand so that the banner starts with the right visibility and does not wait for
    // the first change of phase.
    follow();
    return banner;
}

MyChatsScreen::~MyChatsScreen()
{
    m_services.chatStore().chatsNotifier().removeListener(m_draftListener);
    m_services.chatDraftStore().dataRevision().removeListener(m_draftRevisionListener);
}

void MyChatsScreen::loadDraftPreviews()
{
    QStringList ids;
    // Takes in the chats regardless of filter or archive state, so that switching the view or
    // clearing a search needs no further load for chats already known.
    for (const ChatThreadPtr &chat : m_services.chatStore().chatsNotifier().value())
        ids.append(chat->id());
    m_scope.start(m_services.chatDraftStore().loadPreviews(ids), QStringLiteral("draft-previews"));
}

// Merges requests: the first one in a turn sets m_pending and starts a zero timer, and later ones
// return at once. Callers can use it freely after changing the filter or the selection.
void MyChatsScreen::scheduleDerive()
{
    if (m_pending)
        return;
    m_pending = true;
    QTimer::singleShot(0, this, [this] {
        // The flag is checked again because deriveNow() may have run in the meantime. It clears
        // m_pending, and the timer left over then has nothing to do.
        if (m_pending)
            derive();
    });
}

// For callers that need the widgets up to date on return. It also covers any pass already queued,
// so the work is not done twice.
void MyChatsScreen::deriveNow()
{
    derive();
}

// Adds title and preview lookups to the snapshot of m_chatFilter. Both functions refer to the
// stores and are worked out per chat when called, so a snapshot is meant for use on the spot and
// must not outlive the stores.
ChatListFilter::Snapshot MyChatsScreen::snapshot() const
{
    ChatListFilter::Snapshot snap = m_chatFilter.snapshot();
    const ChatListServices &services = m_services;
    const QString localUserId = services.identityStore().publicId();
    snap.displayTitle = [&contacts = services.contactsStore()](const ChatThread &chat) {
        return ChatListSummaries::displayTitle(contacts, chat);
    };
    snap.previewLine = [&drafts = services.chatDraftStore(), &messages = services.messageStore(), localUserId](const ChatThread &chat) {
        return ChatListSummaries::previewForChat(drafts, messages, localUserId, chat);
    };
    return snap;
}

void MyChatsScreen::derive()
{
    // Cleared first, so that a change reported while this pass is running queues a new pass and is
    // not lost.
    m_pending = false;
    ++m_derivations;
    const IdentityStore &identity = m_services.identityStore();
    if (!identity.usernameCustom()) {
        // Nothing is drawn; after this frame the whole stack goes back to "/".
        if (!m_gated) {
            // Set before the timer starts, so that further passes while the username is still
            // missing do not queue the navigation again. It is reset below once a custom username
            // exists, which arms the gate for another time.
            m_gated = true;
            QTimer::singleShot(0, this, [this] {
                // The navigation itself is done at once (it takes this
                // screen away); only the wait for the new route's end is
                // the screen's, dropped when the screen goes.
                if (Navigator *navigator = ViewFrame::nearestNavigator(this))
                    m_scope.start([](QCoro::Task<QVariant> route) -> QCoro::Task<void> { co_await std::move(route); }(
                                      m_scope.interruptible(navigator->pushNamedAndRemoveAll(QStringLiteral("/")))),
                                  QStringLiteral("identity-gate"));
            });
        }
        // Deleting the workspace takes the list pane and its children along. What is remembered
        // about them has to go too: buildHeaderButtons() deletes whatever the two button pointers
        // hold, and a thread key left in place would make updateThreadPane() believe the next
        // workspace already shows that conversation.
        if (m_workspace) {
            delete m_workspace;
            m_workspace = nullptr;
            m_archiveMenu = nullptr;
            m_compose = nullptr;
            m_headerColors.reset();
            m_threadKey.clear();
            m_slotsBuilt = false; // the slot views went with the pane
        }
        return;
    }
    m_gated = false;

    const OskelThemeColors colors = OskelThemeScope::colorsFor(this);
    QPalette pal = palette();
    // The constructor turned on autoFillBackground, so the Window colour of this palette is what
    // paints the screen behind the workspace.
    pal.setColor(QPalette::Window, colors.background);
    setPalette(pal);

    // The model follows the stores by itself: it is handed the filter and the
    // selection, and its summary holds what the pane shows around the rows.
    if (!(m_model->filterState() == m_filter))
        m_model->setFilterState(m_filter);
    // No selection is passed on as a null string. The model therefore hears about a cleared
    // selection in the same way as about a new one.
    m_model->setSelectedChatId(m_selectedChatId.value_or(QString()));
    // Taken after the filter and the selection were handed over, and used by reference down to
    // updateList(). Changing the model's filter between here and there would mix two states in one
    // pass.
    const ChatListModel::Summary &summary = m_model->summary();

    // The frame of the pane is built on the first pass that gets past the username check, and
    // again after the gate has removed it. Other passes keep these widgets and refresh what they
    // show.
    if (!m_workspace) {
        DesktopChatWorkspace::Actions actions;
        actions.onConversations = [this] { clearSelection(); };
        actions.onContacts = [this] { openCard(RootRoutes::Screen::Contacts, 720, QStringLiteral("/contacts")); };
        actions.onProfile = [this] { openCard(RootRoutes::Screen::Profile, 560, QStringLiteral("/profile")); };
        actions.onNewGroup = [this] { openCard(RootRoutes::Screen::StartChat, 700, QStringLiteral("/start")); };
        actions.onJoinGroup = [this] { openCard(RootRoutes::Screen::JoinChat, 760, QStringLiteral("/join")); };
        actions.onSettings = [this] { openDrawer(); };
        m_listPane = new QWidget;
        m_listPane->setObjectName(QStringLiteral("chat-list-pane"));
        m_paneColumn = new QVBoxLayout(m_listPane);
        m_paneColumn->setContentsMargins(12, 12, 12, 0);
        m_paneColumn->setSpacing(8);

        auto *header = new QWidget;
        auto *headerRow = new QHBoxLayout(header);
        headerRow->setContentsMargins(0, 0, 0, 0);
        m_heading = new QLabel;
        m_heading->setObjectName(QStringLiteral("chat-list-heading"));
        headerRow->addWidget(m_heading, 1);
        m_header = header;
        m_paneColumn->addWidget(header);
        m_paneColumn->addWidget(connectionBanner());

        auto *searchRow = new QWidget;
        auto *searchLayout = new QHBoxLayout(searchRow);
        searchLayout->setContentsMargins(0, 0, 0, 0);
        m_search = new QLineEdit;
        m_search->setObjectName(QStringLiteral("chat-list-search"));
        m_search->setPlaceholderText(QStringLiteral("Search conversations"));
        m_search->setAccessibleName(QStringLiteral("Search conversations"));
        {
            // The glyph's own margins left out: it fills the field's small icon.
            QPixmap glyph(40, 40);
            // A new pixmap has undefined content, so it is made transparent before the glyph is
            // drawn.
            glyph.fill(Qt::transparent);
            QPainter painter(&glyph);
            // The target is larger than the 40 pixel pixmap: from -6 to 46, it spills over by 6 on
            // each side. That cuts away the empty edge of the glyph and draws the rest at 52 / 40
            // = 1.3 times the size.
            OskelIcons::paint(painter, QStringLiteral("search"), QRectF(-6, -6, 52, 52), colors.textSoft);
            painter.end();
            // Set after painting, so the coordinates above are plain pixels. With a ratio of 2.0
            // the 40 pixels count as 20 logical ones and stay sharp on dense displays. The painter
            // has to be ended before the pixmap is changed and handed on.
            glyph.setDevicePixelRatio(2.0);
            m_search->addAction(QIcon(glyph), QLineEdit::LeadingPosition);
        }
        m_search->setMinimumHeight(40);
        // Covers typing as well as the clear button. Code that has already reset the filter blocks
        // this signal while it empties the field.
        connect(m_search, &QLineEdit::textChanged, this, [this](const QString &text) {
            if (m_filter.handleSearchChanged(text))
                scheduleDerive();
        });
        // The filter catches focus, Escape and Down before the field handles them; see
        // eventFilter().
        m_search->installEventFilter(this);
        searchLayout->addWidget(m_search, 1);
        auto *clear = iconButton(QStringLiteral("close"), QStringLiteral("Clear search"), QStringLiteral("chat-list-clear-search"),
                                 colors.textSoft);
        // Signals are left on here: the textChanged handler is what takes the query out of
        // m_filter and queues the pass.
        connect(clear, &QToolButton::clicked, this, [this] { m_search->clear(); });
        m_clearSearch = clear;
        searchLayout->addWidget(clear);
        m_paneColumn->addWidget(searchRow);

        const auto identityNow = identity.identity();
        m_workspace = new DesktopChatWorkspace(m_services.oskelThemeStore().activePalette(), identityNow.displayName,
                                               identity.avatarPath(), m_listPane, nullptr, std::move(actions));
        m_column->addWidget(m_workspace);
    } else {
        m_workspace->setProfile(identity.identity().displayName, identity.avatarPath());
    }

    m_heading->setText(m_filter.showingArchived ? QStringLiteral("Archived") : QStringLiteral("Conversations"));
    // The header's buttons and the styles are made once (again only for new
    // colours), so one that has the focus keeps it; the archive entry
    // follows the view.
    if (!m_archiveMenu || !m_headerColors || !(*m_headerColors == colors)) {
        buildHeaderButtons(colors);
        m_heading->setStyleSheet(QStringLiteral("color: %1; font-size: 20px; font-weight: 600;").arg(css(colors.text)));
        m_search->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 12px;"
                                               " padding: 0 12px; font-size: 14px; }")
                                    .arg(css(colors.surfaceAlt), css(colors.text), css(colors.border)));
    }
    m_archiveMenu->setShowingArchived(m_filter.showingArchived);
    m_clearSearch->setVisible(!m_filter.searchQuery.isEmpty());

    // The filter section is rebuilt only when what it shows changed; the
    // slot views built once move over to the new section.
    FilterSectionInputs sectionInputs = filterSectionInputs(summary, colors);
    // Compares everything the section shows with what it was last built from. A pass caused by,
    // say, a new message preview leaves the section alone, along with an open popup or the focus
    // inside it.
    if (!m_filterSection || !m_sectionInputs || !(*m_sectionInputs == sectionInputs)) {
        m_sectionInputs = std::move(sectionInputs);
        for (QWidget *kept : {m_requestsTile.data(), m_backupBanner.data()}) {
            // The slot views are children of the section and would be deleted with it. They are
            // hidden and parked on the screen first; buildFilterSection() puts them into the new
            // section and shows them again.
            if (kept && m_filterSection && kept->parentWidget() == m_filterSection) {
                kept->hide();
                kept->setParent(this);
            }
        }
        if (m_filterSection)
            delete m_filterSection;
        m_filterSection = buildFilterSection(*m_sectionInputs);
        // The field itself is not in this layout, its row is, hence parentWidget(). With the
        // header at 0, the banner at 1 and the search row at 2, the section goes in at 3 and
        // pushes a list already there to 4.
        m_paneColumn->insertWidget(m_paneColumn->indexOf(m_search->parentWidget()) + 1, m_filterSection);
        if (m_list)
            m_filterSection->stackUnder(m_list); // painted before the kept list, as it is laid out
    }

    // The order matters: orderFocus() walks the filter section, the list, its empty state and the
    // thread pane, so these have to be in place before it runs. The signal comes last, when
    // listeners can look at the finished pane.
    updateList(summary, colors);
    updateThreadPane();
    orderFocus();
    emit listRebuilt();
}

void MyChatsScreen::buildHeaderButtons(const OskelThemeColors &colors)
{
    m_headerColors = colors;
    // Read before the buttons are deleted, because the focus is lost with them. If either had it,
    // the new archive button receives it, so a change of theme does not throw keyboard users out
    // of the header.
    const bool hadFocus = (m_archiveMenu && m_archiveMenu->hasFocus()) || (m_compose && m_compose->hasFocus());
    delete m_archiveMenu;
    delete m_compose;
    // The cast relies on derive() having given m_header a QHBoxLayout. The heading in it has
    // stretch 1, so the buttons appended here sit at the right edge, archive menu first.
    auto *headerRow = static_cast<QHBoxLayout *>(m_header->layout());
    m_archiveMenu = new ChatArchiveMenuButton(m_filter.showingArchived, [this] { toggleArchived(); }, m_header);
    headerRow->addWidget(m_archiveMenu);
    m_compose = iconButton(QStringLiteral("add_comment"), QStringLiteral("Start a conversation"),
                           QStringLiteral("chat-list-compose"), colors.text);
    m_compose->setAccessibleName(m_compose->toolTip());
    connect(m_compose, &QToolButton::clicked, this, [this] { openCard(RootRoutes::Screen::Contacts, 720, QStringLiteral("/contacts")); });
    headerRow->addWidget(m_compose);
    if (hadFocus)
        m_archiveMenu->setFocus(Qt::OtherFocusReason);
}

// Hands out the one list view, making it if there is none. An existing view is just given the
// colours, so its connections to openThread() and the chat actions are made once per view.
ChatListView *MyChatsScreen::ensureView(const OskelThemeColors &colors)
{
    if (m_view) {
        m_view->setColors(colors);
        return m_view;
    }
    m_view = new ChatListView(m_model, m_services.contactPhotoStore(), colors);
    connect(m_view, &ChatListView::tapped, this, [this](const QString &id) { openThread(id); });
    connect(m_view, &ChatListView::actionsRequested, this, [this](const QString &id) {
        // The chat is looked up when the actions are asked for, not when the row was made, so they
        // work on its current state. If it has gone by then, nothing opens.
        if (ChatThreadPtr current = m_services.chatStore().getChat(NormalizedId(id)))
            m_scope.start(m_actions.showChatActions(this, current), QStringLiteral("actions"));
    });
    return m_view;
}

// The rows are the model's: it follows the stores chat by chat, and the
// screen has already handed it the filter and the selection. The archive
// reveal keeps its pull state and the empty state is made again only when
// what it says changes; only a change of theme builds the list afresh, in
// the new colours.
void MyChatsScreen::updateList(const ChatListModel::Summary &summary, const OskelThemeColors &colors)
{
    const qint64 archivedCount = summary.archivedChats;
    const qint64 archivedUnread = summary.archivedUnread;
    // Fetching the ids is skipped when no row was added, removed, moved or reset since the last
    // pass.
    if (m_rowsMoved) {
        m_rowsMoved = false;
        m_visibleIds = m_model->chatIds();
    }

    int scrolled = 0;
    // The scroll position has to be read before the delete, as the scroll bar goes with the old
    // list. It is put back at the end of this method.
    if (m_list && !(m_listColors == colors)) {
        if (QAbstractScrollArea *old = m_list->list())
            scrolled = old->verticalScrollBar()->value();
        delete m_list;
    }
    // Stored before the view and the list are made, because listBuilder below takes its colours
    // from this member.
    m_listColors = colors;

    ChatListView *view = ensureView(colors);
    // With rows present the empty state is taken away and its inputs are forgotten, so a list that
    // runs empty later gets a new one.
    if (m_model->rowCount() > 0) {
        view->setEmptyState(nullptr);
        m_emptyInputs.reset();
    } else {
        // The second value tells "nothing here" from "nothing matches". With five active chats and
        // a search that fits none, viewChats is above 0 and the user is offered to clear the
        // filters; with no chats at all it is 0 and contacts are offered.
        const EmptyStateInputs inputs{colors, summary.viewChats > 0, m_filter.showingArchived};
        if (!view->emptyState() || !m_emptyInputs || !(*m_emptyInputs == inputs)) {
            m_emptyInputs = inputs;
            view->setEmptyState(buildEmptyState(inputs));
        }
    }

    // An existing list just gets the new numbers, which leaves its pull state and scroll position
    // alone. The code below runs for the first list and after a change of colours.
    if (m_list) {
        m_list->setInputs(archivedCount, archivedUnread, m_filter.showingArchived);
        return;
    }
    // Captures just this and reads m_listColors, since the colors parameter is a reference that
    // may not last as long as the builder.
    auto listBuilder = [this](QWidget *revealRow) -> QAbstractScrollArea * {
        ChatListView *view = ensureView(m_listColors);
        view->setRevealRow(revealRow);
        return view;
    };
    m_list = new PullToRevealArchive(archivedCount, archivedUnread, m_filter.showingArchived, [this] { toggleArchived(); },
                                     std::move(listBuilder), colors);
    m_list->setObjectName(QStringLiteral("chat-list-archive-reveal"));
    m_paneColumn->addWidget(m_list, 1);
    // A list built afresh keeps the place the old one was scrolled to.
    if (scrolled > 0) {
        QPointer<PullToRevealArchive> list = m_list;
        // A list made in this pass has not been laid out yet, and its scroll bar would clamp the
        // value to a range that is still too small. By the next turn the range can be known. The
        // QPointer covers a list deleted before then.
        QTimer::singleShot(0, this, [list, scrolled] {
            if (list && list->list())
                list->list()->verticalScrollBar()->setValue(scrolled);
        });
    }
}

MyChatsScreen::FilterSectionInputs MyChatsScreen::filterSectionInputs(const ChatListModel::Summary &summary,
                                                                      const OskelThemeColors &colors) const
{
    // This value decides whether the section is rebuilt. Anything new that buildFilterSection()
    // shows has to be added here and to the comparison, or the section will go on showing old
    // content.
    FilterSectionInputs inputs;
    inputs.colors = colors;
    inputs.options = summary.options;
    inputs.effectiveCategory = summary.effectiveCategory;
    inputs.unreadCounts = summary.unreadCounts;
    // The bar stays as long as any search condition is in force, even after the field has lost the
    // focus, so a sender or date filter cannot be active without being shown.
    inputs.searchBar = m_filter.searchActive || m_filter.senderFilter || m_filter.dateRangeFilter || !m_filter.searchQuery.isEmpty();
    if (inputs.searchBar) {
        // Who the sender filter offers is read from the history, only while
        // the search is open.
        for (const auto &[id, name] : ChatListFilter::searchPeople(snapshot()))
            inputs.people.insert(id, name);
        // Copied just for an open bar. When searchBar is false, the condition above means that
        // both filters and the query are empty anyway.
        inputs.senderFilter = m_filter.senderFilter;
        inputs.dateRangeFilter = m_filter.dateRangeFilter;
        // Holds whether there is a query, not its text. Typing on from "a" to "ab" leaves this
        // value the same, so the extra letter alone does not rebuild the section.
        inputs.hasQuery = !m_filter.searchQuery.isEmpty();
    }
    inputs.showingArchived = m_filter.showingArchived;
    return inputs;
}

QWidget *MyChatsScreen::buildFilterSection(const FilterSectionInputs &inputsShown)
{
    const OskelThemeColors &colors = inputsShown.colors;
    auto *section = new QWidget;
    section->setObjectName(QStringLiteral("chat-list-filters"));
    auto *column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    // Shows the effective category from the model's summary, not the selectedCategory that
    // selectCategory() stores. The two are separate values, and the tabs follow the one the list
    // is filtered by.
    column->addWidget(new ChatCategoryTabs(inputsShown.options, inputsShown.effectiveCategory,
                                           [this](const QString &category) { selectCategory(category); },
                                           inputsShown.unreadCounts, colors));
    // The factories run once per workspace, and the flag is set even if one is absent or returns
    // null. Later sections reuse the same views, so the tile and the banner keep their own state.
    if (!m_slotsBuilt) {
        m_slotsBuilt = true;
        if (m_slots.messageRequestsTile)
            m_requestsTile = m_slots.messageRequestsTile(*this);
        if (m_slots.backupReminderBanner) {
            auto onBackUpNow = [this] { openCard(RootRoutes::Screen::DataStorage, 700, QStringLiteral("/backup-reminder")); };
            m_backupBanner = m_slots.backupReminderBanner(*this, onBackUpNow);
        }
    }
    for (QWidget *kept : {m_requestsTile.data(), m_backupBanner.data()}) {
        // A slot view may be missing or may have been deleted since. The show() undoes the hide()
        // from derive(), without which a view moved from the old section would stay invisible.
        if (kept) {
            column->addWidget(kept);
            kept->show();
        }
    }
    if (inputsShown.searchBar) {
        MessageSearchFiltersBar::Inputs inputs;
        inputs.people = inputsShown.people;
        inputs.selectedPersonId = inputsShown.senderFilter;
        if (inputsShown.dateRangeFilter)
            inputs.dateRange = MessageSearchFiltersBar::Range{inputsShown.dateRangeFilter->start, inputsShown.dateRangeFilter->end};
        inputs.hasQuery = inputsShown.hasQuery;
        // The bar's callbacks write to m_filter and queue a pass. They must not call derive()
        // directly: it can delete the section, and with it the bar whose callback is still
        // running.
        inputs.onPerson = [this](std::optional<QString> person) {
            m_filter.senderFilter = std::move(person);
            scheduleDerive();
        };
        inputs.onDateRange = [this](std::optional<MessageSearchFiltersBar::Range> range) {
            // No range means "any date", so the filter is reset and not filled with an empty
            // range.
            if (range)
                m_filter.dateRangeFilter = ChatListFilterState::DateRange{range->start, range->end};
            else
                m_filter.dateRangeFilter.reset();
            scheduleDerive();
        };
        inputs.onClearAll = [this] { clearListFilters(); };
        inputs.onDone = [this] {
            m_filter.done();
            // done() has already brought the filter to its end state. Without the blocker,
            // emptying the field would send the text change through handleSearchChanged() a second
            // time.
            const QSignalBlocker blocker(m_search);
            m_search->clearFocus();
            m_search->clear();
            scheduleDerive();
        };
        column->addWidget(new MessageSearchFiltersBar(std::move(inputs)));
    }
    if (inputsShown.showingArchived) {
        auto *back = new QPushButton(OskelIcons::icon(QStringLiteral("arrow_back"), colors.accent), QStringLiteral("Active chats"));
        back->setObjectName(QStringLiteral("chat-archive-toggle"));
        back->setFlat(true);
        back->setCursor(Qt::PointingHandCursor);
        back->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; text-align: left; padding: 6px 4px; }").arg(css(colors.accent)));
        // The click lands in toggleArchived(), which queues its pass, so this button is not
        // deleted in the middle of its own signal.
        connect(back, &QPushButton::clicked, this, [this] { toggleArchived(); });
        column->addWidget(back, 0, Qt::AlignLeft);
    }
    return section;
}

// Chooses between three messages: chats exist but the filter hides them, the archive is empty, or
// there are no active chats. The first wins in both views; the other two differ in the heading and
// share the text and the button that opens the contacts.
QWidget *MyChatsScreen::buildEmptyState(const EmptyStateInputs &inputsShown)
{
    const OskelThemeColors &colors = inputsShown.colors;
    QString icon = QStringLiteral("chat");
    QString heading;
    QString text = QStringLiteral("Connect with someone from your contacts, or create a group.");
    QString button = QStringLiteral("Open contacts");
    std::function<void()> action = [this] { openCard(RootRoutes::Screen::Contacts, 720, QStringLiteral("/contacts")); };
    if (inputsShown.viewHasChats) {
        icon = QStringLiteral("tune");
        heading = QStringLiteral("No conversations found");
        text = QStringLiteral("Try another name or clear your filters.");
        button = QStringLiteral("Clear filters");
        action = [this] { clearListFilters(); };
    } else if (inputsShown.showingArchived) {
        heading = QStringLiteral("No archived conversations");
    } else {
        heading = QStringLiteral("Your conversations start here");
    }
    auto *box = new QWidget;
    box->setObjectName(QStringLiteral("chat-list-empty"));
    auto *column = new QVBoxLayout(box);
    column->setSpacing(8);
    column->addWidget(new OskelIconView(icon, colors.textSoft, 40), 0, Qt::AlignHCenter);
    auto *title = new QLabel(heading);
    title->setObjectName(QStringLiteral("chat-list-empty-heading"));
    title->setAlignment(Qt::AlignCenter);
    // A narrow pane wraps the heading rather than cutting it off.
    title->setWordWrap(true);
    title->setStyleSheet(QStringLiteral("color: %1; font-size: 17px; font-weight: 600;").arg(css(colors.text)));
    column->addWidget(title);
    auto *body = new QLabel(text);
    body->setObjectName(QStringLiteral("chat-list-empty-text"));
    body->setWordWrap(true);
    body->setAlignment(Qt::AlignCenter);
    body->setStyleSheet(QStringLiteral("color: %1; font-size: 14px;").arg(css(colors.textSoft)));
    column->addWidget(body);
    auto *go = new QPushButton(button);
    go->setObjectName(QStringLiteral("chat-list-empty-action"));
    go->setCursor(Qt::PointingHandCursor);
    go->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 18px; min-height: 20px; padding: 8px 18px; }")
                          .arg(css(colors.accent), css(colors.buttonText)));
    // The connection keeps its own copy of the action, as the local variable ends with this
    // method.
    connect(go, &QPushButton::clicked, this, [action] { action(); });
    column->addWidget(go, 0, Qt::AlignHCenter);
    return box;
}

// Brings the conversation pane in line with the selection and leaves an open conversation alone as
// long as its key is the same.
void MyChatsScreen::updateThreadPane()
{
    ChatThreadPtr selected;
    if (m_selectedChatId) {
        // Looked up in the view, not the visible rows: a filtered-out
        // selection keeps its conversation.
        selected = m_model->chat(*m_selectedChatId);
        // A selection counts just in the view it belongs to. A chat that was archived while open
        // no longer matches showingArchived, so its conversation closes; the id has to match
        // exactly too.
        if (selected && (selected->archived() != m_filter.showingArchived || selected->id() != *m_selectedChatId))
            selected.reset();
    }
    if (!selected) {
        // The key tells whether a conversation is shown. If none is, the workspace is not told
        // again in each pass.
        if (!m_threadKey.isEmpty()) {
            m_threadKey.clear();
            m_workspace->setSelectedThread(nullptr);
        }
        return;
    }
    // The number makes a repeated selection a new one. A chat "c1" opened as generation 3 has the
    // key "c1:3"; opened again with a search it becomes "c1:4" and gets a new conversation, while
    // a store change keeps "c1:3" and the widget already there.
    const QString key = selected->id() + QStringLiteral(":") + QString::number(m_selectionGeneration);
    if (key == m_threadKey)
        return;
    m_threadKey = key;
    ThreadScreenParams params;
    params.chatId = selected->id();
    params.title = ChatListSummaries::displayTitle(m_services.contactsStore(), *selected);
    params.contactId = selected->contactId();
    params.embedded = true;
    // These come from the moment openThread() ran, not from the current m_filter, so changing the
    // search afterwards does not disturb the open conversation.
    params.initialQuery = m_selectedQuery;
    params.initialSenderId = m_selectedSenderId;
    params.initialDateRange = m_selectedDateRange;
    // A fresh conversation per selection (and per search handed along).
    QWidget *thread = m_services.screens.threadScreen(params);
    thread->setObjectName(key);
    m_workspace->setSelectedThread(thread);
}

bool MyChatsScreen::eventFilter(QObject *watched, QEvent *event)
{
    // Entering the field opens the search before a letter is typed, which makes the filter bar
    // appear. The event is passed on, since the field still has to take the focus.
    if (watched == m_search && event->type() == QEvent::FocusIn && !m_filter.searchActive) {
        m_filter.searchActive = true;
        scheduleDerive();
    }
    if (watched == m_search && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // Only a bare Escape leaves the search; combinations with modifiers go on to the field.
        // Returning true keeps the key from being handled further.
        if (key->modifiers() == Qt::NoModifier && key->key() == Qt::Key_Escape) {
            leaveSearch();
            return true;
        }
        // Down is swallowed only when the focus did move into the list. With no rows focusList()
        // returns false and the field gets the key as usual.
        if (key->modifiers() == Qt::NoModifier && key->key() == Qt::Key_Down && focusList())
            return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Escape in the search field: as "Done", the text cleared and the search
// left; the keyboard goes on in the list.
void MyChatsScreen::leaveSearch()
{
    // The filter is finished first and the field emptied with its signals blocked, so the text
    // change cannot alter the filter that done() has just left behind.
    m_filter.done();
    {
        const QSignalBlocker blocker(m_search);
        m_search->clear();
    }
    // Moving the focus into the list already takes it from the field. With no rows to go to, the
    // field has to give it up itself, or the user would still be typing in a search that has
    // ended.
    if (!focusList())
        m_search->clearFocus();
    scheduleDerive();
}

// Returns whether the focus moved, because both callers act on failure: eventFilter() lets the key
// through and leaveSearch() clears the field's focus.
bool MyChatsScreen::focusList()
{
    if (!m_view || m_model->rowCount() == 0)
        return false;
    m_view->setFocus(Qt::OtherFocusReason);
    return true;
}

// Tab follows the reading order: the rail, the list pane's header, the search
// field, the filters, the list (one stop), then the conversation pane. Views
// made by a later derivation would otherwise come last.
void MyChatsScreen::orderFocus()
{
    if (!m_workspace)
        return;
    QList<QWidget *> chain;
    // Views added in this derivation are shown on the next turn of the loop:
    // only a view hidden on purpose is left out.
    const std::function<void(QWidget *)> collect = [&chain, &collect](QWidget *w) {
        if (!w || (w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide)))
            return;
        // The whole TabFocus bit is tested, so a widget that takes focus by click alone is left
        // out. Scroll areas are skipped as stops, but the walk goes on into their children; the
        // chat list is added by hand below.
        if ((w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && w->isEnabled() && !qobject_cast<QAbstractScrollArea *>(w))
            chain.append(w);
        for (QObject *child : w->children()) {
            // Child windows such as menus and popups have a tab order of their own and do not
            // belong in this chain.
            if (auto *cw = qobject_cast<QWidget *>(child); cw && !cw->isWindow())
                collect(cw);
        }
    };
    collect(m_workspace->rail());
    chain << m_archiveMenu << m_compose << m_search;
    // Goes by the query and not by the button's visibility, matching the condition under which
    // derive() shows it.
    if (m_clearSearch && !m_filter.searchQuery.isEmpty())
        chain << m_clearSearch;
    collect(m_filterSection);
    // The list is one stop (its rows are not walked: there may be many).
    if (m_view && m_model->rowCount() > 0)
        chain << m_view.data();
    collect(m_view ? m_view->emptyState() : nullptr);
    collect(m_workspace->backButton());
    collect(m_workspace->selectedThread() ? m_workspace->selectedThread() : m_workspace->welcome());
    // Parts that do not exist at the moment were added as null pointers; they are removed so that
    // the pairs below join real widgets.
    chain.removeAll(nullptr);
    // Links neighbours from front to back: for A, B, C the calls are (A, B) and (B, C). Going
    // forward matters, as each call places the second widget right after the first, whose place is
    // then already settled.
    for (qsizetype i = 1; i < chain.size(); ++i)
        QWidget::setTabOrder(chain.at(i - 1), chain.at(i));
}

// Makes a chat the selection, together with the search it was found by. The conversation itself is
// built by updateThreadPane() in the next pass.
void MyChatsScreen::openThread(const QString &chatId)
{
    const ChatListFilter::Snapshot snap = snapshot();
    ChatThreadPtr chat;
    for (const ChatThreadPtr &candidate : snap.chats) {
        if (candidate->id() == chatId) {
            chat = candidate;
            break;
        }
    }
    // The tapped chat may have left the store since the row was drawn; the present selection is
    // then kept.
    if (!chat)
        return;
    const std::optional<QString> handed = ChatListFilter::messageSearchQueryFor(snap, *chat, m_filter);
    // Tapping the open chat again changes nothing, so its conversation is not rebuilt. If a query,
    // sender or date range comes along, it does count as a new selection, because the conversation
    // has to open with that search.
    if (m_selectedChatId == chatId && !handed && !m_filter.senderFilter && !m_filter.dateRangeFilter)
        return;
    m_selectedChatId = chatId;
    m_selectedQuery = handed;
    m_selectedSenderId = m_filter.senderFilter;
    m_selectedDateRange = m_filter.dateRangeFilter;
    // Changes the thread key even for the same chat id, which is what makes updateThreadPane()
    // build a new conversation.
    ++m_selectionGeneration;
    scheduleDerive();
}

void MyChatsScreen::toggleArchived()
{
    m_filter.showingArchived = !m_filter.showingArchived;
    // A chat is shown in one of the two views, so the selection cannot carry over. The search and
    // the other filters stay as they are.
    m_selectedChatId.reset();
    scheduleDerive();
}

// The open conversation is removed by updateThreadPane() in the queued pass. Opening the same chat
// afterwards raises the generation and so gives a new conversation.
void MyChatsScreen::clearSelection()
{
    m_selectedChatId.reset();
    scheduleDerive();
}

void MyChatsScreen::clearListFilters()
{
    m_filter.clearListFilters();
    // The field does not exist until derive() has built the pane, which it does not do while the
    // username check holds it back. The filter is reset either way.
    if (m_search) {
        const QSignalBlocker blocker(m_search);
        m_search->clearFocus();
        m_search->clear();
    }
    scheduleDerive();
}

void MyChatsScreen::selectCategory(const QString &category)
{
    m_filter.selectedCategory = category;
    scheduleDerive();
}

void MyChatsScreen::openCard(RootRoutes::Screen screen, int maxWidth, const QString &routeName)
{
    // The builder is fetched here, but the widget is made later by the card, so a screen costs
    // nothing until it is presented.
    const std::function<QWidget *()> builder = m_services.screens.builder(screen);
    // The card is shown at once; only the wait for its end is the screen's,
    // dropped when the screen goes.
    m_scope.start([](QWidget *context, TaskScope *scope, std::function<QWidget *()> build, int width,
                     QString route) -> QCoro::Task<void> {
        // The lambda captures nothing and takes what it needs as parameters. A coroutine keeps its
        // parameters in its own frame, while captures would be gone with the temporary lambda once
        // it suspends here.
        co_await scope->interruptible(pushOrPresentDesktopCard(context, std::move(build), width, RouteSettings{route, {}}));
    }(this, &m_scope, builder, maxWidth, routeName),
                  QStringLiteral("card"));
}

OskelDrawer *MyChatsScreen::openDrawer()
{
    // The drawer is told which route is on top, read as the last name in the navigator's list. "/"
    // stands in when there is no navigator above this screen or its list is empty.
    QString route = QStringLiteral("/");
    if (Navigator *navigator = ViewFrame::nearestNavigator(this)) {
        const QStringList names = navigator->routeNames();
        if (!names.isEmpty())
            route = names.last();
    }
    return OskelDrawer::open(m_services.screens.drawerServices(), this, route);
}
