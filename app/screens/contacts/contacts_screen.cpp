/*
 * Shows the contact list under a search field and category chips, and starts what a user can do
 * with a contact: open its chat or profile, rename it, sort it into a category, set its tone or
 * remove it. Search text and chosen category meet in applyFilter, which hands both to the list
 * model; the model's shownChanged signal then leads refreshBody to one of three body pages. The
 * category notifier of the contacts store rebuilds the chips. Longer actions are coroutines run in
 * the screen's task scope: they ask through a dialog, then write to the stores. Several hold a
 * QPointer to the screen and test it after a wait, before touching its members.
 */
#include "screens/contacts/contacts_screen.h"

#include "core/async/async.h"
#include "core/log.h"
#include "core/oskel/oskel_peer_store.h"
#include "models/chat_thread.h"
#include "screens/contacts/add_contact_dialog.h"
#include "screens/contacts/contact_dialogs.h"
#include "screens/contacts/contact_list_model.h"
#include "screens/contacts/contact_list_view.h"
#include "screens/conversation/thread_screen_params.h"
#include "state/chat_store.h"
#include "state/contacts_store.h"
#include "state/security_store.h"
#include "state/stand_ins/contact_appearance_store.h"
#include "state/tone_storage.h"
#include "widgets/kit/desktop_overlay_card.h"
#include "widgets/oskel_icons.h"
#include "widgets/settings_sections.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

const QString kTag = QStringLiteral("Contacts");
constexpr int kMaxListWidth = 760;
constexpr int kMaxEmptyWidth = 460;
// A sheet entry that opens a dialog lets the sheet go first.
constexpr qint64 kSheetToDialogMs = 120;

// The tooltip doubles as the accessible name because the button shows only an icon. The button has
// no parent yet; adding it to a widget's layout gives it one.
QToolButton *iconButton(const QString &icon, const QString &tooltip, const QString &key, const QColor &color)
{
    auto *button = new QToolButton;
    button->setObjectName(key);
    button->setIcon(OskelIcons::icon(icon, color));
    button->setIconSize(QSize(22, 22));
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// `view` only supplies the font and does not become the parent, so the caller has to place the
// label in a layout. QColor::name() yields "#rrggbb", so a colour's alpha is dropped here.
QLabel *text(const QString &value, QWidget *view, double pixels, int weight, const QColor &color, const QString &key = QString())
{
    auto *label = new QLabel(value);
    label->setObjectName(key);
    label->setWordWrap(true);
    label->setFont(settingsFont(view, pixels, weight));
    label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
    return label;
}

// `filled` swaps background and text colour together, accent with buttonText or surfaceAlt with
// text, so that each background keeps its matching text colour. The border is the same in both
// forms.
QPushButton *pillButton(const QString &label, const QString &key, const OskelThemeColors &colors, bool filled)
{
    auto *button = new QPushButton(label);
    button->setObjectName(key);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 16px;"
                                         " padding: 8px 16px; font-weight: 600; }")
                              .arg(filled ? colors.accent.name() : colors.surfaceAlt.name(),
                                   filled ? colors.buttonText.name() : colors.text.name(), colors.border.name()));
    return button;
}

// Meant for the widget that holds the chips, not for each chip: a style sheet applies to
// descendants, so chips made later take it without being styled again. The :checked rule needs
// checkable buttons and uses %4 twice, for background and border.
QString chipStyle(const OskelThemeColors &colors)
{
    return QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 12px; padding: 4px 12px; }"
                          "QPushButton:checked { background: %4; color: %5; border-color: %4; }")
        .arg(colors.surfaceAlt.name(), colors.text.name(), colors.border.name(), colors.accent.name(), colors.buttonText.name());
}

// Turns a card's QVariant task into the void task that the scope is given in openCard; the card's
// result is dropped.
QCoro::Task<void> ignoreResult(QCoro::Task<QVariant> task)
{
    co_await std::move(task);
}

} // namespace

// The order matters: the list view built in build() takes the model, and both refresh methods use
// widgets that build() creates. The signals only report later changes, so the two calls at the end
// give the first chips, filter and body page.
ContactsScreen::ContactsScreen(ContactsScreenServices services, QWidget *parent) : QWidget(parent), m_services(std::move(services))
{
    setObjectName(QStringLiteral("ContactsScreen"));
    m_model = new ContactListModel(*m_services.contacts, this);
    build();
    connect(m_model, &ContactListModel::shownChanged, this, &ContactsScreen::refreshBody);
    m_categoriesListener = m_services.contacts->categoriesNotifier().addListener(this, [this] { refreshCategoryControls(); });
    refreshCategoryControls();
    refreshBody();
}

ContactsScreen::~ContactsScreen()
{
    // Takes off the callback registered in the constructor, by the id kept from addListener, so
    // that the store's notifier no longer calls into this screen.
    m_services.contacts->categoriesNotifier().removeListener(m_categoriesListener);
    if (m_menu)
        m_menu->deleteLater();
}

// Common entry for the screen's own coroutines; `event` is the label handed to the scope with the
// task.
void ContactsScreen::start(QCoro::Task<void> task, const QString &event)
{
    m_scope.start(std::move(task), event);
}

// Builds the fixed parts once: app bar, controls and the stacked body. The text of the no-match
// page and the choice of page are left to refreshBody, the chips to refreshCategoryControls.
void ContactsScreen::build()
{
    const OskelThemeColors colors = settingsTheme(this);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, colors.background);
    setPalette(pal);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // App bar.
    auto *bar = new QWidget;
    bar->setObjectName(QStringLiteral("contacts-app-bar"));
    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(18, 10, 10, 10);
    barRow->addWidget(text(QStringLiteral("Contacts"), this, 20, 700, colors.text, QStringLiteral("contacts-title")), 1);
    QToolButton *scan = iconButton(QStringLiteral("qr_scanner"), QStringLiteral("Scan Oskel QR"), QStringLiteral("contacts-scan-action"),
                                   colors.text);
    connect(scan, &QToolButton::clicked, this, &ContactsScreen::openScan);
    barRow->addWidget(scan);
    QToolButton *add = iconButton(QStringLiteral("add"), QStringLiteral("Add contact"), QStringLiteral("contacts-add-action"), colors.text);
    connect(add, &QToolButton::clicked, this, &ContactsScreen::addContact);
    barRow->addWidget(add);
    column->addWidget(bar);

    // Body: a centred column at most 760 wide.
    auto *centre = new QHBoxLayout;
    centre->setContentsMargins(16, 0, 16, 12);
    auto *inner = new QWidget;
    inner->setMaximumWidth(kMaxListWidth);
    auto *innerColumn = new QVBoxLayout(inner);
    innerColumn->setContentsMargins(0, 0, 0, 0);
    innerColumn->setSpacing(8);
    innerColumn->addWidget(buildControls());

    m_body = new QStackedWidget;
    m_list = new ContactListView(m_model, *m_services.contactPhotos, colors);
    // A tap opens the chat; the profile is reached through the contact's menu.
    connect(m_list, &ContactListView::tapped, this, [this](const QString &id) { start(openThreadForContact(id), QStringLiteral("open chat")); });
    connect(m_list, &ContactListView::menuRequested, this, &ContactsScreen::showContactMenu);
    // The order of the pages counts: list 0, no match 1, empty state 2. refreshBody picks the
    // middle one by its index, so a page inserted before it would shift that choice.
    m_body->addWidget(m_list);

    auto *noMatchPage = new QWidget;
    auto *noMatchColumn = new QVBoxLayout(noMatchPage);
    noMatchColumn->setContentsMargins(0, 42, 0, 0);
    m_noMatch = text(QString(), this, 14, 400, colors.textSoft, QStringLiteral("contacts-no-match"));
    m_noMatch->setAlignment(Qt::AlignHCenter);
    noMatchColumn->addWidget(m_noMatch);
    noMatchColumn->addStretch(1);
    m_body->addWidget(noMatchPage);

    m_empty = buildEmptyState();
    m_body->addWidget(m_empty);
    innerColumn->addWidget(m_body, 1);

    // The spacers have stretch 0 and the column 1, so the column takes spare width first and the
    // spacers share what is left once it is full. In a 1000 pixel wide screen the margins leave
    // 968, the column takes 760 and each side gets 104.
    centre->addStretch(0);
    centre->addWidget(inner, 1);
    centre->addStretch(0);
    column->addLayout(centre, 1);
}

// Builds the search row and the category row. The chip row starts out with nothing but its
// stretch, and refreshCategoryControls fills it.
QWidget *ContactsScreen::buildControls()
{
    const OskelThemeColors colors = settingsTheme(this);
    auto *controls = new QWidget;
    controls->setObjectName(QStringLiteral("contacts-controls"));
    auto *column = new QVBoxLayout(controls);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(8);

    auto *searchRow = new QHBoxLayout;
    m_search = new QLineEdit;
    m_search->setObjectName(QStringLiteral("contacts-search-field"));
    m_search->setPlaceholderText(QStringLiteral("Search contacts"));
    m_search->setAccessibleName(QStringLiteral("Search contacts"));
    m_search->setMinimumHeight(40);
    m_search->addAction(OskelIcons::icon(QStringLiteral("search"), colors.textSoft), QLineEdit::LeadingPosition);
    m_search->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 14px; padding: 4px 10px; }")
                                .arg(colors.surfaceAlt.name(), colors.text.name(), colors.border.name()));
    connect(m_search, &QLineEdit::textChanged, this, &ContactsScreen::handleSearchChanged);
    searchRow->addWidget(m_search, 1);
    m_clearSearch = iconButton(QStringLiteral("close"), QStringLiteral("Clear search"), QStringLiteral("contacts-clear-search"), colors.textSoft);
    m_clearSearch->setVisible(false);
    // Clearing goes through the field itself, so textChanged brings it to handleSearchChanged like
    // typing does, which resets the query, hides this button and filters again.
    connect(m_clearSearch, &QToolButton::clicked, m_search, &QLineEdit::clear);
    searchRow->addWidget(m_clearSearch);
    column->addLayout(searchRow);

    auto *categoryControls = new QWidget;
    categoryControls->setObjectName(QStringLiteral("contact-category-controls"));
    auto *categoryRow = new QHBoxLayout(categoryControls);
    categoryRow->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("contact-category-chips"));
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the chip row widen with the viewport; when the chips need more room than that, the
    // horizontal scroll bar appears, as the row's height is fixed.
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setFixedHeight(44);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    m_chips = new QWidget;
    m_chips->setStyleSheet(chipStyle(colors));
    m_chipRow = new QHBoxLayout(m_chips);
    m_chipRow->setContentsMargins(0, 2, 0, 2);
    m_chipRow->setSpacing(6);
    // This stretch stays the last item of the row: it pushes the chips to the left, and
    // refreshCategoryControls counts on it when it empties and refills the row.
    m_chipRow->addStretch(1);
    scroll->setWidget(m_chips);
    scroll->viewport()->setAutoFillBackground(false);
    m_chips->setAutoFillBackground(false);
    categoryRow->addWidget(scroll, 1);
    QToolButton *manage = iconButton(QStringLiteral("tune"), QStringLiteral("Manage Categories"),
                                     QStringLiteral("contact-category-manage-action"), colors.text);
    connect(manage, &QToolButton::clicked, this, [this] { start(manageCategories(), QStringLiteral("manage categories")); });
    categoryRow->addWidget(manage);
    column->addWidget(categoryControls);
    return controls;
}

// Page for a store without contacts. Its two buttons lead to the same openScan and addContact as
// the app bar's.
QWidget *ContactsScreen::buildEmptyState()
{
    const OskelThemeColors colors = settingsTheme(this);
    auto *page = new QWidget;
    auto *outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 24, 0, 0);
    auto *card = new QWidget;
    card->setObjectName(QStringLiteral("contacts-empty-state"));
    card->setMaximumWidth(kMaxEmptyWidth);
    card->setAttribute(Qt::WA_StyledBackground);
    // The rule is bound to the object name; bare declarations would also reach the labels and
    // buttons inside the card and give each of them a border.
    card->setStyleSheet(QStringLiteral("#contacts-empty-state { background: %1; border: 1px solid %2; border-radius: 20px; }")
                            .arg(colors.surface.name(), colors.border.name()));
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(10);
    auto *icon = new QLabel;
    icon->setPixmap(OskelIcons::icon(QStringLiteral("group"), colors.accent).pixmap(44, 44));
    column->addWidget(icon, 0, Qt::AlignHCenter);
    QLabel *title = text(QStringLiteral("No contacts yet"), this, 18, 700, colors.text, QStringLiteral("contacts-empty-title"));
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    QLabel *body = text(QStringLiteral("Add someone by scanning their Oskel QR, pasting their invite link, or entering their direct ID."),
                        this, 13, 400, colors.textSoft, QStringLiteral("contacts-empty-text"));
    body->setAlignment(Qt::AlignHCenter);
    column->addWidget(body);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    QPushButton *scan = pillButton(QStringLiteral("Scan Oskel QR"), QStringLiteral("contacts-empty-scan"), colors, false);
    connect(scan, &QPushButton::clicked, this, &ContactsScreen::openScan);
    buttons->addWidget(scan);
    QPushButton *add = pillButton(QStringLiteral("Add contact"), QStringLiteral("contacts-empty-add"), colors, true);
    connect(add, &QPushButton::clicked, this, &ContactsScreen::addContact);
    buttons->addWidget(add);
    buttons->addStretch(1);
    column->addLayout(buttons);
    auto *centre = new QHBoxLayout;
    centre->addStretch(1);
    // With stretch 100 against 1 and 1 the card gets nearly the full width until its maximum holds
    // it. In a 760 wide column it stops at 460 with 150 free on each side; in a 306 wide one it
    // gets about 300.
    centre->addWidget(card, 100);
    centre->addStretch(1);
    outer->addLayout(centre);
    outer->addStretch(1);
    return page;
}

// Compares trimmed text, so going from "ann" to "ann " does not filter again, and a field with
// only spaces counts as no search.
void ContactsScreen::handleSearchChanged(const QString &typed)
{
    const QString query = typed.trimmed();
    if (query == m_query)
        return;
    m_query = query;
    m_clearSearch->setVisible(!m_query.isEmpty());
    applyFilter();
}

// Rebuilds the chips and, through them, the filter. Choosing the current category again stops
// here, so nothing is rebuilt for it.
void ContactsScreen::selectCategory(const QString &category)
{
    if (category == m_selected)
        return;
    m_selected = category;
    refreshCategoryControls();
}

// Uses the options fetched by the last refreshCategoryControls. A selected category that is not
// among them filters as "All" while m_selected itself stays unchanged.
void ContactsScreen::applyFilter()
{
    const QString shown = m_options.contains(m_selected) ? m_selected : allCategory();
    m_model->setFilter(m_query, shown);
}

// Reads the options afresh and replaces all chips, then filters again, since a change of options
// can alter which category counts as shown. Runs at construction, on the store's category notice
// and from selectCategory.
void ContactsScreen::refreshCategoryControls()
{
    m_options = m_services.contacts->categoryOptionsForContacts();
    const bool known = m_options.contains(m_selected);
    const QString shown = known ? m_selected : allCategory();
    // Takes items from the front until only the trailing stretch is left.
    while (m_chipRow->count() > 1) {
        QLayoutItem *item = m_chipRow->takeAt(0);
        // This can run inside the clicked signal of one of these chips, through selectCategory, so
        // a chip must not be deleted at once. It is hidden now, so that it does not show beside
        // the new chips, and deleted by the event loop.
        if (QWidget *old = item->widget()) {
            old->hide();
            old->deleteLater();
        }
        // takeAt hands the layout item to the caller; deleting it does not delete the chip it
        // held.
        delete item;
    }
    // Counting up from 0 keeps the order of the options and inserts every chip before the stretch.
    int at = 0;
    for (const QString &option : std::as_const(m_options)) {
        auto *chip = new QPushButton(option);
        chip->setObjectName(QStringLiteral("contact-category-filter-") + option);
        chip->setCheckable(true);
        chip->setChecked(option == shown);
        chip->setCursor(Qt::PointingHandCursor);
        // A click on the checked chip would uncheck it, and selectCategory does nothing for the
        // current category, so the chip is checked again first. The option is captured by value
        // because the loop's reference refers to a list that the next refresh replaces.
        connect(chip, &QPushButton::clicked, this, [this, chip, option] {
            chip->setChecked(true);
            selectCategory(option);
        });
        m_chipRow->insertWidget(at++, chip);
    }
    if (!known) {
        // The chosen category went elsewhere: "All" from the next frame on.
        QTimer::singleShot(0, this, [this] {
            // Asks the store again because the selection or the options may have changed before
            // the timer fired. If "All" is selected already, selectCategory returns at once, so
            // this cannot keep rescheduling itself. With the screen as context, the timer does not
            // fire after it is gone.
            if (!m_services.contacts->categoryOptionsForContacts().contains(m_selected))
                selectCategory(allCategory());
        });
    }
    applyFilter();
}

// The empty store is tested first, so the page for adding contacts wins even while a search text
// or category is set. Zero rows after that means the filter hid everyone.
void ContactsScreen::refreshBody()
{
    if (m_model->storeEmpty()) {
        m_body->setCurrentWidget(m_empty);
    } else if (m_model->rowCount() == 0) {
        // With both a search text and a category set, the message speaks of the search.
        m_noMatch->setText(m_query.isEmpty() ? QStringLiteral("No contacts in this category.")
                                             : QStringLiteral("No contacts match that search."));
        m_body->setCurrentIndex(1);
    } else {
        m_body->setCurrentWidget(m_list);
    }
}

// Opens a card from a builder and runs it in the scope without waiting for it here. `name` becomes
// the route name, such as "/contacts/" followed by the id.
void ContactsScreen::openCard(std::function<QWidget *()> builder, int width, const QString &name)
{
    m_scope.start(ignoreResult(m_scope.interruptible(pushOrPresentDesktopCard(this, std::move(builder), width, RouteSettings{name, {}}))),
                  QStringLiteral("card"));
}

void ContactsScreen::openScan()
{
    openCard(m_services.screens.builder(RootRoutes::Screen::ProfileQrScan), 560, QStringLiteral("/profile/scan"));
}

void ContactsScreen::addContact()
{
    start(showAddContactDialog(this, m_services.screens), QStringLiteral("add contact"));
}

void ContactsScreen::openProfile(const QString &contactId)
{
    const ScreenFactory screens = m_services.screens;
    // The builder captures copies of the factory and the id, not the screen, so it does not depend
    // on this screen's members when it is called.
    openCard([screens, contactId] { return screens.contactProfileScreen(contactId); }, 620, QStringLiteral("/contacts/") + contactId);
}

// Opens the menu for one contact at a global position; an id the store no longer knows opens
// nothing. An earlier menu that is still there is discarded first.
void ContactsScreen::showContactMenu(const QString &contactId, const QPoint &globalPos)
{
    const ContactPtr contact = m_services.contacts->getById(NormalizedId(contactId));
    if (!contact)
        return;
    if (m_menu)
        m_menu->deleteLater();
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("contact-options-") + contactId);
    // Closing the menu deletes it, so its actions go too; what an entry runs is therefore copied
    // into the handler's closure instead of being read from the menu.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const QString category = contact->category().trimmed();
    struct Entry
    {
        QString label;
        QString key;
        std::function<void()> run;
    };
    // The entries keep the id and not the contact, as time passes between opening the menu and
    // choosing; the actions that need the contact look it up when they start.
    const QString id = contact->id();
    const QList<Entry> entries{
        {QStringLiteral("View profile"), QStringLiteral("contact-profile-") + id, [this, id] { openProfile(id); }},
        {QStringLiteral("Edit display name"), QStringLiteral("contact-rename-") + id,
         [this, id] { start(showRenameDialog(id), QStringLiteral("rename")); }},
        {category.isEmpty() ? QStringLiteral("Category") : QStringLiteral("Category: ") + category, QStringLiteral("contact-category-") + id,
         [this, id] { start(assignCategory(id), QStringLiteral("category")); }},
        {QStringLiteral("Set Tone"), QStringLiteral("contact-set-tone-") + id, [this, id] { start(pickTone(id), QStringLiteral("set tone")); }},
        {QStringLiteral("Clear Tone"), QStringLiteral("contact-clear-tone-") + id,
         [this, id] { start(clearTone(id), QStringLiteral("clear tone")); }},
        {QStringLiteral("Remove Contact"), QStringLiteral("contact-remove-") + id,
         [this, id] { start(confirmDeleteContact(id), QStringLiteral("remove")); }},
    };
    for (const Entry &entry : entries) {
        QAction *action = menu->addAction(entry.label);
        action->setObjectName(entry.key);
        // Runs once the menu has gone, so a dialog opens over the screen.
        connect(action, &QAction::triggered, this, [this, run = entry.run] { QTimer::singleShot(0, this, run); });
    }
    m_menu = menu;
    // popup returns at once, so the entries run from the event loop and not from within this call.
    menu->popup(globalPos);
}

// Takes the id by value because the coroutine still reads it after the wait, when a caller's
// string may be gone.
QCoro::Task<void> ContactsScreen::openThreadForContact(QString contactId)
{
    QPointer<ContactsScreen> self(this);
    const ContactPtr contact = m_services.contacts->getById(NormalizedId(contactId));
    if (!contact)
        co_return;
    const ChatThreadPtr chat = co_await m_services.chats->createChatForContact(NormalizedId(contact->id()), contact->effectiveDisplayName());
    // The screen is tested first because the lookup goes through its m_services. The contact is
    // looked up again since it may have been removed while the chat was being created; then no
    // card opens.
    if (!self || !chat || !m_services.contacts->getById(NormalizedId(contactId)))
        co_return;
    const ThreadScreenParams params{chat->id(), chat->title(), contact->id(), false, std::nullopt, std::nullopt, std::nullopt};
    const ScreenFactory screens = m_services.screens;
    openCard([screens, params] { return screens.threadScreen(params); }, 1080, QStringLiteral("/chats/") + chat->id());
}

// Prompts for a name and selects the category only if the store reports it as created; a cancelled
// prompt or a refused name leaves the selection alone.
QCoro::Task<void> ContactsScreen::createCategory()
{
    QPointer<ContactsScreen> self(this);
    const std::optional<QString> typed = co_await m_scope.guard(ContactDialogs::promptCategoryName(this));
    if (!typed || !self)
        co_return;
    const bool created = co_await m_services.contacts->createCategory(*typed);
    // Normalised like the stored name, because the selection is compared with the store's options
    // by exact text.
    if (created && self)
        selectCategory(ContactsStore::normalizeCategory(*typed));
}

// Deleting happens through a callback, while creating and renaming end the sheet with a choice
// that is carried out here after a short delay. Dismissing the sheet without a choice ends the
// method.
QCoro::Task<void> ContactsScreen::manageCategories()
{
    QPointer<ContactsScreen> self(this);
    ContactsStore *contacts = m_services.contacts;
    // Handed to the sheet, so it holds a QPointer in place of `this` and does nothing once the
    // screen is gone.
    const auto onDelete = [self, contacts](QString name) {
        if (!self)
            return;
        // The inner lambda captures nothing and takes what it needs as parameters: a coroutine
        // copies parameters into its frame, whereas captures stay in the lambda object, which is
        // destroyed at the end of this statement while the task may still wait.
        self->start([](QPointer<ContactsScreen> screen, ContactsStore *store, QString category) -> QCoro::Task<void> {
            co_await store->deleteCategory(category);
            // Only a selection that still names the deleted category moves to "All"; one made
            // during the wait stays.
            if (screen && screen->selectedCategory() == category)
                screen->selectCategory(allCategory());
        }(self, contacts, name), QStringLiteral("delete category"));
    };
    const std::optional<ContactDialogs::ManageChoice> choice =
        co_await m_scope.guard(ContactDialogs::manageCategories(this, *contacts, onDelete));
    if (!choice || !self)
        co_return;
    co_await m_scope.guard(Async::delay(kSheetToDialogMs));
    if (!self)
        co_return;
    if (choice->kind == ContactDialogs::ManageChoice::Kind::Create) {
        co_await createCategory();
        co_return;
    }
    const QString old = choice->category;
    const std::optional<QString> typed =
        co_await m_scope.guard(ContactDialogs::promptCategoryName(this, QStringLiteral("Rename Category"), old));
    if (!typed || !self)
        co_return;
    co_await contacts->renameCategory(old, *typed);
    // The selection follows the name also when the store kept the old one
    // because the new name exists already.
    const QString renamed = ContactsStore::normalizeCategory(*typed);
    // With "Work" selected and renamed to "Team", the selection becomes "Team". If another
    // category was chosen meanwhile, or the normalised name is empty, it stays as it is.
    if (self && self->selectedCategory() == old && !renamed.isEmpty())
        self->selectCategory(renamed);
}

// The dialog has three outcomes: no answer leaves the name alone, the clearAliasResult marker
// removes the local name, and other text becomes the local name.
QCoro::Task<void> ContactsScreen::showRenameDialog(QString contactId)
{
    const ContactPtr contact = m_services.contacts->getById(NormalizedId(contactId));
    if (!contact)
        co_return;
    const std::optional<QString> answer = co_await m_scope.guard(ContactDialogs::askLocalName(this, contact));
    if (!answer)
        co_return;
    if (*answer == ContactDialogs::clearAliasResult())
        co_await m_services.contacts->clearLocalDisplayName(NormalizedId(contact->id()));
    else
        co_await m_services.contacts->setLocalDisplayName(NormalizedId(contact->id()), *answer);
}

// An answer is either an existing category, "Uncategorized", or the marker for a new one, which
// leads to a second prompt. Dismissing the first dialog writes nothing.
QCoro::Task<void> ContactsScreen::assignCategory(QString contactId)
{
    QPointer<ContactsScreen> self(this);
    ContactsStore *contacts = m_services.contacts;
    const ContactPtr contact = contacts->getById(NormalizedId(contactId));
    if (!contact)
        co_return;
    const std::optional<QString> answer =
        co_await m_scope.guard(ContactDialogs::askCategory(this, contact, contacts->categoryOptionsForContacts()));
    if (!answer)
        co_return;
    if (*answer != ContactDialogs::createCategoryResult()) {
        // "Uncategorized" is a label and not a category: it is written as no category, while an
        // answer such as "Work" is written as it stands.
        const bool none = *answer == QLatin1String("Uncategorized");
        co_await contacts->setContactCategory(NormalizedId(contact->id()), none ? std::nullopt : std::optional<QString>(*answer));
        co_return;
    }
    // The contact may have been removed while the dialog was open, so it is looked up again before
    // a name is asked for.
    if (!self || !contacts->getById(NormalizedId(contactId)))
        co_return;
    const std::optional<QString> typed = co_await m_scope.guard(ContactDialogs::promptCategoryName(this));
    // A cancelled prompt and typed text take the same path; an empty result ends the action before
    // anything is written.
    const QString name = ContactsStore::normalizeCategory(typed);
    if (name.isEmpty())
        co_return;
    // The category is created before the contact is put in it. The result is not looked at, so the
    // contact gets the name whatever the store reports. Both writes use the local store pointer;
    // only the selection that follows needs the screen.
    co_await contacts->createCategory(name);
    co_await contacts->setContactCategory(NormalizedId(contact->id()), name);
    if (self)
        self->selectCategory(name);
}

// Works in three stages: pick a file, store it as a tone, record it for the contact. Stopping at
// one of them leaves the contact's recorded tone as it was.
QCoro::Task<void> ContactsScreen::pickTone(QString contactId)
{
    QPointer<ContactsScreen> self(this);
    // Copied so that the closure below can own it; an empty function means there is nothing to
    // pick with.
    const FilePicker pick = m_services.pickFile;
    if (!pick)
        co_return;
    const FilePickRequest request{QStringLiteral("Choose a notification tone"),
                                  QStringLiteral("Audio files (*.mp3 *.m4a *.aac *.wav *.ogg *.oga *.opus *.flac)"), true,
                                  ToneStorage::kMaxToneBytes};
    QPointer<QWidget> parent(this);
    // The picker runs inside the security store's call, so the automatic lock is held off just for
    // that time. The closure owns the picker and the request, and its QPointer parent becomes null
    // if the screen goes.
    const std::optional<PickedFile> picked = co_await m_scope.guard(m_services.security->runWithAutoLockSuppressed<std::optional<PickedFile>>(
        [pick, parent, request]() { return pick(parent, request); }));
    if (!picked)
        co_return;
    // The shared pointer keeps the tone storage alive across the write, and with the appearance
    // store also copied, the steps after it do not read the screen's members.
    const std::shared_ptr<ToneStorage> tones = m_services.tones;
    ContactAppearanceStore *appearance = m_services.appearance;
    std::optional<StoredTone> stored;
    // A failed write is logged with a fixed reason, without the exception's text, and ends the
    // action here instead of reaching the scope.
    try {
        stored = co_await tones->storePickedTone(*picked, QStringLiteral("contact_") + contactId);
    } catch (const std::exception &) {
        OskelLog::debug(OskelLog::Area::Main, kTag, QStringLiteral("Tone not stored"), QStringLiteral("write_failed"));
        co_return;
    }
    if (!stored)
        co_return;
    // Recorded last, so the entry refers to a tone that has already been stored.
    co_await appearance->setTone(contactId, stored->path, stored->name);
}

// Writes an empty tone for the contact; the stored audio file is not touched here.
QCoro::Task<void> ContactsScreen::clearTone(QString contactId)
{
    co_await m_services.appearance->setTone(contactId, std::nullopt);
}

// Removes the contact only after a confirmation. The contact fetched at the start is held
// throughout, as its id is still needed once the store has dropped it.
QCoro::Task<void> ContactsScreen::confirmDeleteContact(QString contactId)
{
    const ContactPtr contact = m_services.contacts->getById(NormalizedId(contactId));
    if (!contact)
        co_return;
    const bool confirmed = co_await m_scope.guard(ContactDialogs::confirmRemove(this, contact));
    if (!confirmed)
        co_return;
    // The contact's chat, messages, tone and call settings stay.
    ContactsStore *contacts = m_services.contacts;
    // Read before the first write, so the steps after the wait use local pointers. The peer store
    // is optional: without one, only the contact itself is removed.
    OskelPeerStore *peers = m_services.peers;
    co_await contacts->removeContact(NormalizedId(contact->id()));
    if (peers)
        co_await peers->clearForContact(contact->id());
}
