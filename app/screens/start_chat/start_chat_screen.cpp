/*
 * Lets the user name a new group, give it an optional category, and open it. The widgets are built
 * once; after that, handlers change a few state fields and call refresh(), which derives the
 * visible texts, pills and rows from them. Creating writes through the chat store and then puts
 * the conversation in this screen's place. Waits run in the screen's task scope and end with it,
 * while the write itself goes on. The category dialog works directly on the category store, whose
 * listener refreshes the screen behind it.
 */
#include "screens/start_chat/start_chat_screen.h"

#include "core/log.h"
#include "core/navigation/navigator.h"
#include "widgets/kit/desktop_overlay_card.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"
#include "features/identity/identity_store.h"
#include "models/chat_thread.h"
#include "state/chat_category_store.h"
#include "state/chat_store.h"
#include "widgets/flow_layout.h"
#include "widgets/settings_sections.h"
#include <QPainter>
#include "widgets/oskel_icons.h"

#include "widgets/oskel_switch.h"
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

const QString kTag = QStringLiteral("StartChat");

// The view only serves to pick the font. The label has no parent until a layout takes it.
QLabel *text(const QString &content, QWidget *view, double pixels, int weight, const QColor &color)
{
    auto *label = new QLabel(content);
    label->setWordWrap(true);
    label->setFont(settingsFont(view, pixels, weight));
    label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
    return label;
}

// Bare declarations without a selector: the line edits take them directly, while the combo box
// wraps them in its own rule. Adding a selector here would break both uses.
QString fieldStyle(const OskelThemeColors &theme)
{
    return QStringLiteral("background: %1; color: %2; border: 1px solid %3; border-radius: 14px; padding: 10px 12px;")
        .arg(theme.surfaceAlt.name(), theme.text.name(), theme.border.name());
}

QString filledButton(const OskelThemeColors &theme)
{
    return QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 18px; min-height: 20px; padding: 10px 18px; }"
                          "QPushButton:disabled { background: %3; }")
        .arg(theme.accent.name(), theme.buttonText.name(), theme.border.name());
}

QString textButton(const OskelThemeColors &theme)
{
    return QStringLiteral("QPushButton { background: transparent; color: %1; border: none; padding: 8px 12px; }")
        .arg(theme.accent.name());
}

// Replaces the pills shown in `row`.
void setPills(QWidget *row, const QList<QWidget *> &pills)
{
    // Limited to direct children, because deleting a pill also deletes what is inside it; a deeper
    // search would list those widgets and delete them twice. Deleting a pill also takes it out of
    // the layout.
    for (QWidget *old : row->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        delete old;
    for (QWidget *pill : pills)
        row->layout()->addWidget(pill);
}

QCoro::Task<void> ignoreResult(QCoro::Task<QVariant> task)
{
    co_await std::move(task);
}

// Waits in `scope` for a page or card the screen opened: the wait ends with
// the screen, the page stays where it was opened.
void followOpened(TaskScope &scope, QCoro::Task<QVariant> opened, QString event)
{
    // Only the wait is interruptible. Ending it leaves the opened page alone.
    scope.start(ignoreResult(scope.interruptible(std::move(opened))), std::move(event));
}

void showSnack(QWidget *view, TaskScope &scope, const QString &message)
{
    // A view without a modal layer shows no message.
    ModalLayer *layer = view ? ViewFrame::nearestModalLayer(view) : nullptr;
    if (!layer)
        return;
    scope.start([](QCoro::Task<ModalLayer::SnackBarClosedReason> shown) -> QCoro::Task<void> { co_await std::move(shown); }(
                    scope.interruptible(layer->showSnackBar(message, 4000))),
                QStringLiteral("snack bar"));
}

// The chat's write, or nothing when it failed. Touches nothing of the
// screen: the write finishes also when the screen has gone meanwhile.
QCoro::Task<ChatThreadPtr> createOrNothing(ChatStore &chats, QString title, QString category)
{
    // Failure becomes a null pointer, which create() tests to choose between the error message and
    // opening the chat.
    try {
        co_return co_await chats.createChat(std::move(title), std::move(category));
    } catch (const std::exception &) {
        OskelLog::debug(OskelLog::Area::Main, kTag, QStringLiteral("create failed"), QStringLiteral("state"));
    }
    co_return ChatThreadPtr();
}

} // namespace

namespace StartChat {

QString defaultTitle()
{
    return QStringLiteral("Radivaz Uzerovo");
}

QString resolvedTitle(const QString &title)
{
    // "  Trip " gives "Trip", and a title of spaces alone gives the default.
    const QString trimmed = title.trimmed();
    return trimmed.isEmpty() ? defaultTitle() : trimmed;
}

bool usingDefaultTitle(const QString &title)
{
    // Trims just as resolvedTitle() does, so the pill and the summary agree on what counts as
    // blank.
    return title.trimmed().isEmpty();
}

QString resolvedCategoryLabel(bool useCategory, const QString &chosenCategory)
{
    // The switch outranks the remembered choice: with it off, "Work" still yields "No category".
    const QString trimmed = chosenCategory.trimmed();
    return useCategory && !trimmed.isEmpty() ? trimmed : QStringLiteral("No category");
}

QString shownCategory(const QString &chosenCategory, const QStringList &categories)
{
    // The choice counts only while the store still lists it; otherwise the first category is
    // shown. With "Work" chosen and only "Family" and "Personal" listed, the result is "Family".
    // For an empty list, value(0) gives an empty string where first() would not be allowed.
    const QString trimmed = chosenCategory.trimmed();
    if (!trimmed.isEmpty() && categories.contains(trimmed))
        return trimmed;
    return categories.value(0);
}

QString categoryBody(const QString &category)
{
    // The match is exact and case-sensitive, so "work" gets the general text at the end, like any
    // category of the user's own.
    if (category == QLatin1String("Personal"))
        return QStringLiteral("A private group for one-off conversations, notes, and personal threads.");
    if (category == QLatin1String("Work"))
        return QStringLiteral("Useful for project planning, team follow-ups, and anything that needs structure.");
    if (category == QLatin1String("Family"))
        return QStringLiteral("Keeps family conversations in a separate group you can find quickly.");
    if (category == QLatin1String("Important"))
        return QStringLiteral("Best for urgent or high-priority threads you do not want buried.");
    if (category.isEmpty())
        return QStringLiteral("No category. The group stays clean until you decide it needs one.");
    return QStringLiteral("Use any category label that fits your own system. You are not locked to presets.");
}

} // namespace StartChat

StartChatScreen::StartChatScreen(StartChatServices services, QWidget *parent) : QWidget(parent), m_services(services)
{
    setObjectName(QStringLiteral("StartChatScreen"));
    const IdentityStore &identity = m_services.identity;
    // With no loaded identity or no custom username, neither widgets nor listener are set up, so
    // refresh() and the destructor have to cope with their absence.
    if (!identity.isLoaded() || !identity.usernameCustom()) {
        // No named local identity: nothing here; back to the root.
        QTimer::singleShot(0, this, [this] {
            // Looked up from the event loop, because during construction the screen may not yet
            // sit under its navigator. With the screen as context, the call is dropped if the
            // screen goes first.
            if (Navigator *navigator = ViewFrame::nearestNavigator(this))
                followOpened(m_scope, navigator->pushNamedAndRemoveAll(QStringLiteral("/")), QStringLiteral("identity gate"));
        });
        return;
    }
    build();
    // Added after build(), since the listener refreshes widgets that must exist by then.
    m_categoriesListener = m_services.categories.categoriesNotifier().addListener([this] { refresh(); });
    refresh();
}

StartChatScreen::~StartChatScreen()
{
    // The listener captures this screen, so it must not stay in the store's notifier once the
    // screen has gone.
    if (m_categoriesListener)
        m_services.categories.categoriesNotifier().removeListener(m_categoriesListener);
}

void StartChatScreen::build()
{
    // These colours are fixed into the labels and style sheets when the screen is built. The pills
    // made in refresh() read the theme anew each time.
    const OskelThemeColors theme = settingsTheme(this);

    // Introduction.
    auto *intro = new QWidget;
    auto *introColumn = new QVBoxLayout(intro);
    introColumn->setContentsMargins(18, 16, 18, 16);
    introColumn->setSpacing(8);
    auto *introPill = new QWidget;
    auto *introPillRow = new QHBoxLayout(introPill);
    introPillRow->setContentsMargins(0, 0, 0, 0);
    introPillRow->addWidget(new SettingsPill(QStringLiteral("New Group"), QStringLiteral("inbox"), theme.accent));
    introPillRow->addStretch(1);
    introColumn->addWidget(introPill);
    introColumn->addWidget(text(QStringLiteral("Start clean and sort it correctly from the first message."), this, 18, 700, theme.text));
    introColumn->addWidget(text(QStringLiteral("Leave the title blank for Radivaz Uzerovo, or name the group now and Oskel will "
                                               "open it immediately."),
                                this, 13, 400, theme.textSoft));
    // Left empty here; refresh() fills it through setPills(), which relies on the row having a
    // layout.
    m_introPills = new QWidget;
    new FlowLayout(m_introPills, 8, 6);
    introColumn->addWidget(m_introPills);
    auto *introCard = new SettingsCard({intro});

    // Group setup.
    auto *setup = new QWidget;
    auto *setupColumn = new QVBoxLayout(setup);
    setupColumn->setContentsMargins(18, 16, 18, 16);
    setupColumn->setSpacing(8);
    setupColumn->addWidget(text(QStringLiteral("Group title"), this, 15, 600, theme.text));
    setupColumn->addWidget(text(QStringLiteral("Optional. Leave it blank to use Radivaz Uzerovo."), this, 13, 400, theme.textSoft));
    m_title = new QLineEdit;
    m_title->setObjectName(QStringLiteral("start-chat-title"));
    m_title->setAccessibleName(QStringLiteral("Group title"));
    {
        // Drawn at 40 by 40 pixels and marked below with a ratio of 2, so it takes up 20 by 20 in
        // layout units and stays sharp on dense displays.
        QPixmap pen(40, 40);
        pen.fill(Qt::transparent);
        QPainter painter(&pen);
        // The glyph's own margins left out: it fills the field's small icon.
        OskelIcons::paint(painter, QStringLiteral("edit"), QRectF(-8, -8, 56, 56), theme.textSoft);
        // Painting ends before the ratio is set, so the coordinates above are plain pixels, and
        // before the pixmap is handed to the icon.
        painter.end();
        pen.setDevicePixelRatio(2.0);
        m_title->addAction(QIcon(pen), QLineEdit::LeadingPosition);
    }
    m_title->setPlaceholderText(StartChat::defaultTitle());
    m_title->setStyleSheet(fieldStyle(theme));
    // Each edit runs a full refresh, so title, pills and summary follow the typing.
    connect(m_title, &QLineEdit::textChanged, this, [this] { refresh(); });
    // Enter moves on to the next widget; it doesn't create the group.
    connect(m_title, &QLineEdit::returnPressed, this, [this] { if (QWidget *next = m_title->nextInFocusChain()) next->setFocus(Qt::TabFocusReason); });
    setupColumn->addWidget(m_title);
    setupColumn->addWidget(new SettingsDivider);
    setupColumn->addWidget(text(QStringLiteral("Category (optional)"), this, 15, 600, theme.text));
    m_categoryBody = text(QString(), this, 13, 400, theme.textSoft);
    m_categoryBody->setObjectName(QStringLiteral("start-chat-category-body"));
    setupColumn->addWidget(m_categoryBody);

    // The switch row of the settings kit: a tap anywhere on it flips it.
    auto *useCategory = new OskelSwitch;
    useCategory->setObjectName(QStringLiteral("start-chat-use-category"));
    useCategory->setAccessibleName(QStringLiteral("Use a category"));
    useCategory->setFocusPolicy(Qt::NoFocus); // the row takes the keyboard
    m_switch = useCategory;
    // clicked comes from a tap or from click(), not from setChecked(). refresh() can therefore set
    // the switch without coming back here.
    connect(m_switch, &QAbstractButton::clicked, this, [this](bool on) { setUseCategory(on); });
    // The row presses the switch instead of changing the state itself, so both ways of flipping it
    // end in setUseCategory().
    m_switchRow = new SettingsTile(QStringLiteral("tune"), QStringLiteral("Use a category"), QString(),
                                   [this] { m_switch->click(); }, useCategory, QStringLiteral("start-chat-use-category-row"));
    setupColumn->addWidget(m_switchRow);

    m_categories = new QComboBox;
    m_categories->setObjectName(QStringLiteral("start-chat-category"));
    m_categories->setPlaceholderText(QStringLiteral("Choose a category"));
    m_categories->setStyleSheet(QStringLiteral("QComboBox { %1 }").arg(fieldStyle(theme)));
    // activated is sent only for a choice by the user, so the index set in refreshCategoryChoice()
    // doesn't count as one.
    connect(m_categories, &QComboBox::activated, this, [this](int index) {
        const QString chosen = m_categories->itemText(index);
        if (!chosen.isEmpty())
            chooseCategory(chosen);
    });
    setupColumn->addWidget(m_categories);
    m_noCategories = text(QStringLiteral("No categories yet. Add one below to get started."), this, 13, 400, theme.textSoft);
    m_noCategories->setObjectName(QStringLiteral("start-chat-no-categories"));
    // Appended to the colour that text() has set; replacing the sheet would lose it.
    m_noCategories->setStyleSheet(m_noCategories->styleSheet() + QStringLiteral(" border: 1px solid %1; border-radius: 12px; padding: 10px;")
                                                                      .arg(theme.border.name()));
    setupColumn->addWidget(m_noCategories);
    m_manage = new QPushButton(QStringLiteral("Manage Categories"));
    m_manage->setObjectName(QStringLiteral("start-chat-manage-categories"));
    m_manage->setStyleSheet(textButton(theme));
    connect(m_manage, &QPushButton::clicked, this,
            [this] { m_scope.start(showManageCategoriesDialog(), QStringLiteral("manage categories")); });
    setupColumn->addWidget(m_manage, 0, Qt::AlignLeft);

    // Created without a label, because refresh() gives it the text that fits m_creating.
    m_open = new QPushButton;
    m_open->setObjectName(QStringLiteral("start-chat-open"));
    m_open->setStyleSheet(filledButton(theme));
    connect(m_open, &QPushButton::clicked, this, [this] { m_scope.start(create(), QStringLiteral("create")); });
    setupColumn->addWidget(m_open);
    auto *setupCard = new SettingsCard({setup});

    // Summary.
    auto *summary = new QWidget;
    auto *summaryColumn = new QVBoxLayout(summary);
    summaryColumn->setContentsMargins(18, 16, 18, 16);
    summaryColumn->setSpacing(6);
    m_summaryTitle = text(QString(), this, 17, 700, theme.text);
    m_summaryTitle->setObjectName(QStringLiteral("start-chat-summary-title"));
    m_summaryText = text(QString(), this, 13, 400, theme.textSoft);
    m_summaryText->setObjectName(QStringLiteral("start-chat-summary-text"));
    // Filled by refresh(), like the pills of the introduction.
    m_summaryPills = new QWidget;
    new FlowLayout(m_summaryPills, 8, 6);
    summaryColumn->addWidget(m_summaryTitle);
    summaryColumn->addWidget(m_summaryText);
    summaryColumn->addWidget(m_summaryPills);
    auto *summaryCard = new SettingsCard({summary});

    auto *body = new SettingsPageBody({introCard, new SettingsSectionLabel(QStringLiteral("Group Setup")), setupCard, summaryCard});
    auto *scaffold = new SettingsScreenScaffold(QStringLiteral("New Group"), body, this);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(scaffold);
}

void StartChatScreen::refresh()
{
    // A screen stopped at the identity check has no title field and nothing to update.
    if (!m_title)
        return;
    const OskelThemeColors theme = settingsTheme(this);
    const QString title = m_title->text();
    const bool custom = !StartChat::usingDefaultTitle(title);
    // Worked out once for both pill rows, so introduction and summary name the same category.
    const QString label = StartChat::resolvedCategoryLabel(m_useCategory, m_chosenCategory);
    setPills(m_introPills, {new SettingsPill(custom ? QStringLiteral("Custom title") : QStringLiteral("Default title"),
                                             custom ? QStringLiteral("palette") : QStringLiteral("star"), theme.accent),
                            new SettingsPill(label, QStringLiteral("info"), theme.accent2)});
    refreshCategoryChoice();
    m_open->setText(m_creating ? QStringLiteral("Opening...") : QStringLiteral("Open Group  \u2192"));
    // Disabled while the write runs; create() refreshes again when it has ended, which brings the
    // button back.
    m_open->setEnabled(!m_creating);
    m_summaryTitle->setText(StartChat::resolvedTitle(title));
    m_summaryText->setText(custom ? QStringLiteral("Custom title selected. You can still rename the group later.")
                                  : QStringLiteral("Blank title selected. Oskel will use the standard group name."));
    setPills(m_summaryPills, {new SettingsPill(label, QStringLiteral("info"), theme.accent2),
                              new SettingsPill(QStringLiteral("End-to-end encrypted"), QStringLiteral("lock"), theme.accent)});
    // Rows appear and disappear: the cards take their new heights.
    for (QWidget *w = m_open; w && w != this; w = w->parentWidget()) {
        // Starts at the button because it lies in the card whose rows come and go. Each layout on
        // the way up has to forget its cached size before the page body lays its cards out again.
        if (QLayout *layout = w->layout())
            layout->invalidate();
        w->updateGeometry();
        if (auto *body = qobject_cast<SettingsPageBody *>(w)) {
            // The body arranges the cards, so the walk stops here and the widgets above it are
            // left alone.
            body->refreshLayout();
            break;
        }
    }
}

void StartChatScreen::refreshCategoryChoice()
{
    const QStringList categories = m_services.categories.categories();
    const QString shown = StartChat::shownCategory(m_chosenCategory, categories);
    m_categoryBody->setText(m_useCategory ? StartChat::categoryBody(shown)
                                          : QStringLiteral("No category. The group stays clean until you decide it needs one."));
    m_switch->setChecked(m_useCategory);
    m_switchRow->setSubtitle(m_useCategory ? QStringLiteral("This group will be labeled with a category you choose.")
                                            : QStringLiteral("Leave it off if you do not want categories on this group."));
    // The list is refilled only when it differs from the store's. This runs on every keystroke in
    // the title, and clearing the box each time would needlessly reset it.
    QStringList items;
    for (int i = 0; i < m_categories->count(); ++i)
        items << m_categories->itemText(i);
    if (items != categories) {
        m_categories->clear();
        m_categories->addItems(categories);
    }
    // With no categories, `shown` is empty and indexOf() gives -1, which leaves the box without a
    // selection.
    m_categories->setCurrentIndex(categories.indexOf(shown));
    // With the switch on, either the box or the hint is visible, depending on whether there are
    // categories. With it off, both are hidden, and so is the manage button.
    m_categories->setVisible(m_useCategory && !categories.isEmpty());
    m_noCategories->setVisible(m_useCategory && categories.isEmpty());
    m_manage->setVisible(m_useCategory);
}

void StartChatScreen::setUseCategory(bool on)
{
    m_useCategory = on;
    // Turning the switch on for the first time picks the first category. Turning it off keeps the
    // choice, so with "Work" chosen, off and on again returns to "Work".
    if (on && m_chosenCategory.isEmpty()) {
        const QStringList categories = m_services.categories.categories();
        if (!categories.isEmpty())
            m_chosenCategory = categories.first();
    }
    refresh();
}

void StartChatScreen::chooseCategory(const QString &category)
{
    if (category.isEmpty())
        return;
    // The choice is stored by name, not by index, so it still fits when the list changes its
    // order.
    m_chosenCategory = category;
    refresh();
}

QCoro::Task<void> StartChatScreen::create()
{
    // A second start while the first is writing ends here, so that one group isn't created twice.
    // The flag is set before any wait for the same reason.
    if (m_creating)
        co_return;
    m_creating = true;
    refresh();
    // Title and category are read before the wait, so later edits don't affect this group. A blank
    // title is passed on empty; the default is not filled in here.
    const QString title = m_title->text().trimmed();
    const QString category = m_useCategory ? m_chosenCategory : QString();
    // The write runs to its end; this screen's part ends here when the
    // screen has gone meanwhile.
    const ChatThreadPtr chat = co_await m_scope.guard(createOrNothing(m_services.chats, title, category));
    // Cleared before the result is looked at, so the button works again after a failure too.
    m_creating = false;
    refresh();
    if (!chat) {
        showSnack(this, m_scope, QStringLiteral("Could not create the group chat. Try again."));
        co_return;
    }
    const QString chatId = chat->id();
    const QString chatTitle = chat->title();
    // Captures copies only and nothing of the screen, because the page may be built while this
    // screen is being replaced.
    auto builder = [openThread = m_services.openThread, chatId, chatTitle]() -> QWidget * {
        ThreadScreenParams params;
        params.chatId = chatId;
        params.title = chatTitle;
        return openThread(params);
    };
    const QString route = QStringLiteral("/thread/") + chatId;
    // Where overlay cards are in use the conversation opens as a card; elsewhere it replaces this
    // screen's route, so going back doesn't return to the form.
    if (useDesktopOverlayCards(this)) {
        // The conversation's card takes the place of this screen's card.
        co_await m_scope.interruptible(pushOrPresentDesktopCard(this, builder, 760, RouteSettings{route, {}}));
        co_return;
    }
    Navigator *navigator = ViewFrame::nearestNavigator(this);
    // Without a navigator there is nowhere to show the conversation, though the group has been
    // created by then.
    if (!navigator)
        co_return;
    // This screen leaves the stack here (deleted later); the wait for the
    // conversation's page ends with it.
    followOpened(m_scope, navigator->pushReplacement(Route{route, builder}), QStringLiteral("open chat"));
}

// Builds the dialog by hand, shows it and waits until it closes. Additions and removals reach the
// store at once, so closing the dialog doesn't undo them.
QCoro::Task<void> StartChatScreen::showManageCategoriesDialog()
{
    ModalLayer *layer = ViewFrame::nearestModalLayer(this);
    if (!layer)
        co_return;
    const OskelThemeColors theme = settingsTheme(this);
    // The dialog's handlers can run after the screen has gone, so they test this pointer before
    // they use its scope or its fields.
    QPointer<StartChatScreen> self(this);
    ChatCategoryStore &store = m_services.categories;

    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("manage-categories-dialog"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(20, 18, 20, 14);
    column->setSpacing(10);
    column->addWidget(text(QStringLiteral("Manage Categories"), this, 18, 700, theme.text));
    column->addWidget(text(QStringLiteral("Categories are optional. Add the ones you actually want, or remove the ones you never "
                                          "use."),
                           this, 13, 400, theme.textSoft));
    auto *chips = new QWidget(content);
    new FlowLayout(chips, 6, 6);
    column->addWidget(chips);
    auto *field = new QLineEdit(content);
    field->setObjectName(QStringLiteral("manage-categories-field"));
    field->setPlaceholderText(QStringLiteral("Add a category"));
    field->setStyleSheet(fieldStyle(theme));
    column->addWidget(field);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *close = new QPushButton(QStringLiteral("Close"), content);
    close->setObjectName(QStringLiteral("manage-categories-close"));
    close->setStyleSheet(textButton(theme));
    auto *done = new QPushButton(QStringLiteral("Done"), content);
    done->setObjectName(QStringLiteral("manage-categories-done"));
    done->setStyleSheet(filledButton(theme));
    buttons->addWidget(close);
    buttons->addWidget(done);
    column->addLayout(buttons);

    // Becomes null when the dialog is destroyed. Handlers that finish after a wait use it to see
    // whether the dialog is still there.
    QPointer<QWidget> dialog(content);
    // Shared, because the handlers and their coroutines need the function after this block of
    // setup is done. The function itself holds only a weak pointer to it; a strong one would make
    // it own itself and never be freed.
    auto redraw = std::make_shared<std::function<void()>>();
    const std::weak_ptr<std::function<void()>> weakRedraw = redraw;
    *redraw = [dialog, chips, &store, self, weakRedraw, theme]() {
        const std::shared_ptr<std::function<void()>> redraw = weakRedraw.lock();
        // `chips` is a plain pointer that goes with the dialog, so this test has to come before it
        // is touched.
        if (!dialog || !redraw)
            return;
        // The row is emptied and built again from the store, so it shows what was really kept, not
        // what was asked for.
        setPills(chips, {});
        for (const QString &name : store.categories()) {
            auto *chip = new QPushButton(name + QStringLiteral("  \u00d7"));
            chip->setObjectName(QStringLiteral("manage-categories-chip-") + name);
            chip->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 14px; "
                                               "padding: 6px 12px; }")
                                    .arg(theme.surfaceAlt.name(), theme.text.name(), theme.border.name()));
            // The strong pointer captured here keeps the redraw function available for as long as
            // the chip exists.
            QObject::connect(chip, &QPushButton::clicked, chip, [name, &store, self, redraw] {
                if (!self)
                    return;
                // What the coroutine needs is passed as parameters, which are copied into it.
                // Captures would belong to the lambda, which is gone once the call returns.
                self->m_scope.start(
                    [](QString name, ChatCategoryStore &store, QPointer<StartChatScreen> screen,
                       std::shared_ptr<std::function<void()>> redraw) -> QCoro::Task<void> {
                        co_await store.removeCategory(name);
                        // The screen must not keep a removed category as its choice. Another
                        // chosen category is left as it is.
                        if (screen && screen->m_chosenCategory == name)
                            screen->m_chosenCategory.clear();
                        (*redraw)();
                    }(name, store, self, redraw),
                    QStringLiteral("remove category"));
            });
            chips->layout()->addWidget(chip);
        }
    };
    (*redraw)();
    // Enter adds the name and leaves the dialog open for the next one. A blank name is ignored.
    connect(field, &QLineEdit::returnPressed, content, [field, &store, self, redraw] {
        const QString name = field->text().trimmed();
        if (name.isEmpty() || !self)
            return;
        // Cleared before the write, so the next name can be typed while this one is being stored.
        field->clear();
        self->m_scope.start(
            [](QString name, ChatCategoryStore &store, std::shared_ptr<std::function<void()>> redraw) -> QCoro::Task<void> {
                co_await store.addCategory(name);
                (*redraw)();
            }(name, store, redraw),
            QStringLiteral("add category"));
    });
    // Closes without reading the field, so a name typed but not added is dropped.
    connect(close, &QPushButton::clicked, content, [layer, dialog] {
        if (dialog)
            layer->close(dialog);
    });
    // Takes in a name still in the field before closing. With "Trip" typed, it is added, the
    // switch goes on and "Trip" becomes the choice; with a blank field the dialog just closes.
    connect(done, &QPushButton::clicked, content, [layer, dialog, field, &store, self] {
        const QString name = field->text().trimmed();
        if (!self)
            return;
        self->m_scope.start(
            [](QString name, ChatCategoryStore &store, QPointer<StartChatScreen> screen, QPointer<ModalLayer> layer,
               QPointer<QWidget> dialog) -> QCoro::Task<void> {
                if (!name.isEmpty()) {
                    co_await store.addCategory(name);
                    // The screen may have gone during the write. The category is stored by then,
                    // and only the choice is skipped.
                    if (screen) {
                        screen->m_useCategory = true;
                        screen->m_chosenCategory = name;
                    }
                }
                // The dialog may have been closed another way during the write, so both pointers
                // are tested again.
                if (layer && dialog)
                    layer->close(dialog);
            }(name, store, self, QPointer<ModalLayer>(layer), dialog),
            QStringLiteral("add category"));
    });
    co_await m_scope.guard(layer->showDialog(content, true, 420));
    // Needed because the dialog's handlers change the choice and the switch state without
    // refreshing the screen themselves.
    refresh();
}
