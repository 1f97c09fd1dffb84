/*
 * Shows one contact's profile and runs the actions on it. build() lays out the fixed parts once,
 * and redraw() fills them from the stores, rebuilding only the header's contents. Each action is a
 * coroutine started in m_scope: it opens a dialog, waits, checks that the screen still exists and
 * then writes to a store. The call switches work the other way round: they follow the policy
 * store's sets through listeners, so a click shows only after the store has taken it.
 */
#include "screens/contacts/contact_profile_screen.h"

#include "core/async/completer.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/oskel/oskel_group_trust_store.h"
#include "models/chat_thread.h"
#include "screens/contacts/contact_device_section.h"
#include "screens/contacts/contact_profile_dialogs.h"
#include "state/chat_store.h"
#include "state/contacts_store.h"
#include "state/security_store.h"
#include "state/stand_ins/call_policy_store.h"
#include "widgets/contact_photo_editor.h"
#include "widgets/kit/desktop_overlay_card.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"
#include "widgets/oskel_icons.h"
#include "widgets/oskel_switch.h"
#include "widgets/pick_profile_photo.h"
#include "widgets/settings_sections.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

const QString kTag = QStringLiteral("ContactProfile");
constexpr int kMaxBodyWidth = 620;

// An icon alone says nothing to a screen reader, so the tooltip text serves as the accessible name
// too. The button has no parent until a layout takes it.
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

// view only supplies the font; the label gets its parent from the layout it is added to.
// QColor::name() leaves out the alpha value, so a translucent colour would be drawn opaque.
QLabel *text(const QString &value, QWidget *view, double pixels, int weight, const QColor &color, const QString &key = QString())
{
    auto *label = new QLabel(value);
    label->setObjectName(key);
    label->setWordWrap(true);
    label->setFont(settingsFont(view, pixels, weight));
    label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
    return label;
}

// Completes on the next turn of the event loop, once the frame in which a
// dialog closed is done.
QCoro::Task<void> afterFrame()
{
    Completer<void> turn;
    // A timer of 0 ms cannot fire within the current call, only once control is back in the event
    // loop. The lambda holds its own copy of the completer to finish the wait.
    QTimer::singleShot(0, [turn]() mutable { turn.complete(); });
    co_await turn.future();
}

// Drops a task's value, since the work started for the privacy page has no use for what that page
// returns.
QCoro::Task<void> ignoreResult(QCoro::Task<QVariant> task)
{
    co_await std::move(task);
}

// The call rows: title, the store's set and setter, and the subtitle for a
// switch on or off.
struct CallRule
{
    QString title;
    QString key;
    // A member function that gives the store's notifier; the screen both listens to it and reads
    // the set of contact ids from it.
    ValueNotifier<QSet<QString>> &(CallPolicyStore::*set)();
    // Called with the contact's id and the state wanted for the switch.
    QCoro::Task<void> (CallPolicyStore::*write)(QString, bool);
    QString on;
    QString off;
};

// The place in this array is also the index into m_callListeners, m_callSwitches and
// m_callSubtitles, so a rule added or removed means changing those and the loops up to 3 as well.
// The table is built on the first call and lives until the program ends, so references to its
// entries stay valid.
const std::array<CallRule, 3> &callRules()
{
    // Used for both states of the first rule: its subtitle explains the switch, while the other
    // two spell out their state.
    static const QString enabledText = QStringLiteral(
        "Controls whether this contact can call you when \u201COnly allow enabled contacts\u201D is selected.");
    static const std::array<CallRule, 3> rules{{
        {QStringLiteral("Calls enabled"), QStringLiteral("contact-calls-enabled"), &CallPolicyStore::enabledContactsNotifier,
         &CallPolicyStore::setCallsEnabled, enabledText, enabledText},
        {QStringLiteral("Blocked"), QStringLiteral("contact-calls-blocked"), &CallPolicyStore::neverAllowNotifier,
         &CallPolicyStore::setNeverAllow, QStringLiteral("Yes (Never allow)"), QStringLiteral("No")},
        {QStringLiteral("Always allow"), QStringLiteral("contact-calls-always"), &CallPolicyStore::alwaysAllowNotifier,
         &CallPolicyStore::setAlwaysAllow, QStringLiteral("Yes"), QStringLiteral("No")},
    }};
    return rules;
}

} // namespace

ContactProfileScreen::ContactProfileScreen(ContactProfileServices services, QString contactId, QWidget *parent)
    : QWidget(parent), m_services(std::move(services)), m_contactId(contactId.trimmed())
{
    setObjectName(QStringLiteral("ContactProfileScreen"));
    // Must come before the listeners are added, as refreshCallRows() uses the switches and
    // subtitles made here.
    build();
    CallPolicyStore *policy = m_services.callPolicy;
    for (int i = 0; i < 3; ++i)
        m_callListeners[i] = (policy->*callRules()[i].set)().addListener(this, [this] { refreshCallRows(); });
    redraw();
}

ContactProfileScreen::~ContactProfileScreen()
{
    CallPolicyStore *policy = m_services.callPolicy;
    // Each id goes back to the notifier it came from, which holds because both loops walk
    // callRules() in the same order. The policy store must therefore outlive the screen.
    for (int i = 0; i < 3; ++i)
        (policy->*callRules()[i].set)().removeListener(m_callListeners[i]);
}

// Looked up at each call, so a rename shows in the next title asked for; a contact that is gone
// gives the plain word "Contact".
QString ContactProfileScreen::title() const
{
    const ContactPtr contact = m_services.contacts->getById(NormalizedId(m_contactId));
    return contact ? contact->effectiveDisplayName() : QStringLiteral("Contact");
}

QSize ContactProfileScreen::sizeHint() const
{
    return QSize(kMaxBodyWidth, heightForWidth(kMaxBodyWidth));
}

int ContactProfileScreen::heightForWidth(int width) const
{
    // Wrapped labels get taller as they get narrower, so a part that can tell its height for a
    // width is asked for it; the others give their size hint.
    const auto height = [width](const QWidget *part) {
        return part->hasHeightForWidth() ? part->heightForWidth(width) : part->sizeHint().height();
    };
    // The page is measured instead of the scroll area around it, so the screen asks for the height
    // of its whole content and scrolls only when it gets less.
    return height(m_bar) + height(m_page);
}

void ContactProfileScreen::build()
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
    auto *bar = m_bar = new QWidget;
    bar->setObjectName(QStringLiteral("contact-profile-app-bar"));
    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(18, 10, 10, 10);
    // Left empty here, as are the call subtitles; redraw() writes the texts at the end of the
    // constructor.
    m_title = text(QString(), this, 20, 700, colors.text, QStringLiteral("contact-profile-title"));
    barRow->addWidget(m_title, 1);
    m_rename = iconButton(QStringLiteral("edit"), QStringLiteral("Edit Display Name"), QStringLiteral("contact-profile-rename-action"),
                          colors.text);
    connect(m_rename, &QToolButton::clicked, this, [this] { m_scope.start(showRenameDialog(), QStringLiteral("rename")); });
    barRow->addWidget(m_rename);
    QToolButton *privacy = iconButton(QStringLiteral("shield"), QStringLiteral("Privacy"), QStringLiteral("contact-profile-privacy-action"),
                                      colors.text);
    connect(privacy, &QToolButton::clicked, this, &ContactProfileScreen::openPrivacy);
    barRow->addWidget(privacy);
    column->addWidget(bar);

    auto *scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("contact-profile-scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // Gives the page the width of the viewport, so texts wrap instead of running out at the side,
    // where no scroll bar is offered.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->verticalScrollBar()->setStyleSheet(QStringLiteral("QScrollBar:vertical { background: transparent; width: 8px; margin: 2px; }"
                                         "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 24px; }"
                                         "QScrollBar::add-line, QScrollBar::sub-line { height: 0; }"
                                         "QScrollBar::add-page, QScrollBar::sub-page { background: none; }")
                              .arg(colors.border.name()));
    auto *page = m_page = new QWidget;
    page->setAutoFillBackground(false);
    auto *centre = new QHBoxLayout(page);
    centre->setContentsMargins(16, 4, 16, 20);
    auto *inner = new QWidget;
    inner->setMaximumWidth(kMaxBodyWidth);
    auto *innerColumn = new QVBoxLayout(inner);
    innerColumn->setContentsMargins(0, 0, 0, 0);
    innerColumn->setSpacing(14);

    auto *header = new QWidget;
    header->setObjectName(QStringLiteral("contact-profile-header"));
    m_headerColumn = new QVBoxLayout(header);
    m_headerColumn->setContentsMargins(0, 0, 0, 0);
    m_headerColumn->setSpacing(6);
    innerColumn->addWidget(header);

    m_devices = new ContactDeviceSection(m_services.devices, *m_services.contacts, m_contactId);
    // The section's height can change with its content, and with it this screen's size hint, so
    // the surrounding layout has to measure again.
    connect(m_devices, &ContactDeviceSection::changed, this, &QWidget::updateGeometry);
    innerColumn->addWidget(m_devices);

    m_groupAccessBox = new QWidget;
    auto *groupColumn = new QVBoxLayout(m_groupAccessBox);
    groupColumn->setContentsMargins(0, 0, 0, 0);
    // Kept in a member so that redraw() can disable it when this device has no local address.
    m_groupAccess = new SettingsTile(SettingsTile::Descriptor{
        .icon = QStringLiteral("group"),
        .title = QStringLiteral("Group access"),
        .subtitle = QStringLiteral("Choose which of your groups this contact can exchange messages in."),
        .onTap = [this] { m_scope.start(manageGroupApprovals(), QStringLiteral("group access")); },
        .trailing = nullptr,
        .iconColor = std::nullopt,
        .iconBackgroundColor = std::nullopt,
        .iconBorderColor = std::nullopt,
        .key = QStringLiteral("contact-group-access"),
    });
    groupColumn->addWidget(new SettingsCard({m_groupAccess}));
    innerColumn->addWidget(m_groupAccessBox);

    innerColumn->addWidget(new SettingsSectionLabel(QStringLiteral("Calls")));
    QList<QWidget *> callRows;
    for (int i = 0; i < 3; ++i)
        callRows << callRow(i, callRules()[i].title, callRules()[i].key);
    innerColumn->addWidget(new SettingsCard(callRows));
    innerColumn->addStretch(1);

    // The column takes all the width up to its maximum, and the stretches share what is left. A
    // page 1000 wide has 968 inside its margins, so the column gets 620 and each side 174.
    centre->addStretch(0);
    centre->addWidget(inner, 1);
    centre->addStretch(0);
    scroll->setWidget(page);
    scroll->viewport()->setAutoFillBackground(false);
    column->addWidget(scroll, 1);
}

QWidget *ContactProfileScreen::callRow(int index, const QString &title, const QString &key)
{
    const OskelThemeColors colors = settingsTheme(this);
    auto *row = new QWidget;
    row->setObjectName(key + QStringLiteral("-row"));
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(18, 10, 14, 10);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(text(title, this, 15, 600, colors.text, key + QStringLiteral("-title")));
    m_callSubtitles[index] = text(QString(), this, 12, 400, colors.textSoft, key + QStringLiteral("-subtitle"));
    texts->addWidget(m_callSubtitles[index]);
    line->addLayout(texts, 1);
    auto *toggle = new OskelSwitch;
    toggle->setObjectName(key);
    toggle->setAccessibleName(title);
    toggle->setCheckable(true);
    line->addWidget(toggle);
    m_callSwitches[index] = toggle;
    // clicked() comes from the user only, so setChecked() in refreshCallRows() does not lead back
    // here. Switching on runs like this: the switch falls back to off, the write adds the id to
    // the set, and the listener then turns the switch on. If the write changes nothing, the switch
    // stays as the store has it.
    connect(toggle, &OskelSwitch::clicked, this, [this, index](bool on) {
        // The switch shows the set, not the click: it moves once the set has.
        refreshCallRows();
        // No rule is written for a contact that has been removed while its profile is open.
        if (!m_services.contacts->getById(NormalizedId(m_contactId)))
            return;
        m_scope.start((m_services.callPolicy->*callRules()[index].write)(m_contactId, on), QStringLiteral("call rule"));
    });
    return row;
}

void ContactProfileScreen::refreshCallRows()
{
    const bool exists = m_services.contacts->getById(NormalizedId(m_contactId)) != nullptr;
    CallPolicyStore *policy = m_services.callPolicy;
    for (int i = 0; i < 3; ++i) {
        const CallRule &rule = callRules()[i];
        const bool on = (policy->*rule.set)().value().contains(m_contactId);
        m_callSwitches[i]->setChecked(on);
        // For a missing contact the switch still shows what the set holds, but cannot be used.
        m_callSwitches[i]->setEnabled(exists);
        m_callSubtitles[i]->setText(on ? rule.on : rule.off);
    }
}

// Brings all that depends on the contact or the local address up to date. It can run again at any
// time after build(), also when the contact no longer exists: rename and group access are then
// hidden and the header says so.
void ContactProfileScreen::redraw()
{
    const ContactPtr contact = m_services.contacts->getById(NormalizedId(m_contactId));
    m_title->setText(title());
    m_rename->setVisible(contact != nullptr);
    rebuildHeader();
    m_groupAccessBox->setVisible(contact != nullptr);
    // The source may be unset or may give no address. manageGroupApprovals() needs the local
    // user's id and would return without a word, so the tile is disabled instead.
    const bool registered = m_services.devices.localAddress && m_services.devices.localAddress().has_value();
    m_groupAccess->setEnabled(registered);
    refreshCallRows();
}

void ContactProfileScreen::rebuildHeader()
{
    const OskelThemeColors colors = settingsTheme(this);
    const ContactPtr contact = m_services.contacts->getById(NormalizedId(m_contactId));
    // The photo editor stays while the name it shows does, so that a pick
    // under way is not cut off by a redraw.
    const QString name = contact ? contact->effectiveDisplayName() : QString();
    // The editor gets the name when it is made, so a new name needs a new editor.
    if (m_photo && (!contact || name != m_photoName)) {
        m_headerColumn->removeWidget(m_photo);
        m_photo->hide();
        // Deleted later because a redraw may be running from within one of the header's own
        // signals. The pointer is cleared by hand, since it stays set until the deletion happens
        // and the code below would take the editor for a living one.
        m_photo->deleteLater();
        m_photo.clear();
    }
    // Everything but the photo editor is drawn afresh.
    for (int i = m_headerColumn->count() - 1; i >= 0; --i) {
        // Walked from the end, so taking an item out does not shift those still to be looked at.
        QLayoutItem *item = m_headerColumn->itemAt(i);
        if (item->widget() && item->widget() == m_photo.data())
            continue;
        item = m_headerColumn->takeAt(i);
        // takeAt() hands over only the layout item, which is deleted below; its widget still
        // belongs to the header and needs its own deletion. Hiding it first keeps the old text
        // from showing next to the new one until then.
        if (QWidget *old = item->widget()) {
            old->hide();
            old->deleteLater();
        }
        delete item;
    }
    if (!contact) {
        m_headerColumn->addWidget(text(QStringLiteral("Contact not found."), this, 15, 500, colors.textSoft, QStringLiteral("contact-not-found")));
        return;
    }
    if (!m_photo) {
        SecurityStore *security = m_services.security;
        const FilePicker picker = m_services.pickFile;
        // The pick function holds copies of the store pointer and the picker, not of this, so it
        // does not depend on the screen's members.
        m_photo = new ContactPhotoEditor(*m_services.contactPhotos, *m_services.contacts, m_contactId, name,
                                         [security, picker](QWidget *context) { return pickProfilePhoto(context, *security, picker); },
                                         colors);
        m_photo->setObjectName(QStringLiteral("contact-photo-editor"));
        m_photoName = name;
        m_headerColumn->insertWidget(0, m_photo, 0, Qt::AlignHCenter);
    }
    QLabel *heading = text(name, this, 22, 700, colors.text, QStringLiteral("contact-profile-name"));
    heading->setAlignment(Qt::AlignHCenter);
    m_headerColumn->addWidget(heading);
    // Without an alias the heading already shows the contact's own name, and the line would repeat
    // it.
    if (contact->hasLocalDisplayName()) {
        QLabel *original = text(QStringLiteral("Original: ") + contact->displayName(), this, 13, 400, colors.textSoft,
                                QStringLiteral("contact-profile-original"));
        original->setAlignment(Qt::AlignHCenter);
        m_headerColumn->addWidget(original);
    }
    QLabel *handle = text(contact->handle(), this, 13, 400, colors.textSoft, QStringLiteral("contact-profile-handle"));
    handle->setAlignment(Qt::AlignHCenter);
    m_headerColumn->addWidget(handle);
    const QString category = contact->category().trimmed();
    auto *categoryRow = new SettingsTile(SettingsTile::Descriptor{
        .icon = QStringLiteral("tune"),
        .title = QStringLiteral("Category"),
        .subtitle = category.isEmpty() ? QStringLiteral("Uncategorized") : category,
        .onTap = [this] { m_scope.start(showCategoryDialog(), QStringLiteral("category")); },
        .trailing = iconButton(QStringLiteral("edit"), QStringLiteral("Category"), QStringLiteral("contact-detail-category-edit"),
                               colors.textSoft),
        .iconColor = std::nullopt,
        .iconBackgroundColor = std::nullopt,
        .iconBorderColor = std::nullopt,
        .key = QStringLiteral("contact-detail-category-tile"),
    });
    // The pencil lies inside the tile but takes its clicks itself, so it needs a connection of its
    // own to the same dialog. It was made inline in the descriptor, hence the search by name.
    if (auto *edit = categoryRow->findChild<QToolButton *>(QStringLiteral("contact-detail-category-edit")))
        connect(edit, &QToolButton::clicked, this, [this] { m_scope.start(showCategoryDialog(), QStringLiteral("category")); });
    m_headerColumn->addWidget(new SettingsCard({categoryRow}));
    QLabel *id = text(QStringLiteral("ID: ") + m_contactId, this, 12, 400, colors.textSoft, QStringLiteral("contact-profile-id"));
    // Lets the id be marked and copied, with the keyboard too.
    id->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    id->setAlignment(Qt::AlignHCenter);
    m_headerColumn->addWidget(id);
}

void ContactProfileScreen::post(const QString &message)
{
    // Without a modal layer around the screen the message is dropped.
    if (ModalLayer *layer = ViewFrame::nearestModalLayer(this))
        layer->postSnackBar(message);
}

void ContactProfileScreen::openPrivacy()
{
    m_scope.start(ignoreResult(m_scope.interruptible(pushOrPresentDesktopCard(
                      this, m_services.screens.builder(RootRoutes::Screen::PrivacySettings), 680, RouteSettings{QStringLiteral("/privacy"), {}}))),
                  QStringLiteral("privacy"));
}

QCoro::Task<void> ContactProfileScreen::showRenameDialog()
{
    // The screen can be closed while a dialog is open or a store is writing. This pointer turns
    // null then and has to be checked after a wait before a member is touched.
    QPointer<ContactProfileScreen> self(this);
    const ContactPtr contact = m_services.contacts->getById(NormalizedId(m_contactId));
    if (!contact)
        co_return;
    const std::optional<QString> answer = co_await m_scope.guard(ContactProfileDialogs::askLocalName(this, contact));
    if (!answer)
        co_return;
    // Lets the dialog finish closing before the store's change sets off any redrawing.
    co_await m_scope.guard(afterFrame());
    if (!self)
        co_return;
    // Taken into locals while the screen is known to exist, so the steps after the store's wait do
    // not need this for them.
    ContactsStore *contacts = m_services.contacts;
    const NormalizedId id(contact->id());
    // The marker has to be ruled out first, or it would be stored as the contact's name. Any other
    // answer goes to the store as typed, an empty one included.
    const bool changed = *answer == ContactProfileDialogs::clearAliasResult() ? co_await contacts->clearLocalDisplayName(id)
                                                                              : co_await contacts->setLocalDisplayName(id, *answer);
    if (changed && self)
        redraw();
}

QCoro::Task<void> ContactProfileScreen::showCategoryDialog()
{
    QPointer<ContactProfileScreen> self(this);
    ContactsStore *contacts = m_services.contacts;
    const ContactPtr contact = contacts->getById(NormalizedId(m_contactId));
    if (!contact)
        co_return;
    const NormalizedId id(contact->id());
    const std::optional<QString> answer =
        co_await m_scope.guard(ContactProfileDialogs::askCategory(this, contact, contacts->categoryOptionsForContacts()));
    if (!answer || !self)
        co_return;
    if (*answer != ContactProfileDialogs::newCategoryResult()) {
        // "Uncategorized" is the label for having no category, so it is written as nullopt; "Work"
        // is written as "Work".
        const bool none = *answer == QLatin1String("Uncategorized");
        co_await contacts->setContactCategory(id, none ? std::nullopt : std::optional<QString>(*answer));
    } else {
        const std::optional<QString> typed = co_await m_scope.guard(ContactProfileDialogs::askNewCategory(this));
        // Dismissing the second dialog ends the whole action, and the contact keeps the category
        // it had.
        if (!typed || !self)
            co_return;
        // As typed: the store trims it, and a blank name creates nothing and
        // leaves the contact without a category.
        co_await contacts->createCategory(*typed);
        co_await contacts->setContactCategory(id, *typed);
    }
    if (self)
        redraw();
}

QCoro::Task<void> ContactProfileScreen::manageGroupApprovals()
{
    QPointer<ContactProfileScreen> self(this);
    // Asked again after the waits that read the trust store and show the dialog, because the
    // signed-in user may change meanwhile. It holds its own copy of the sources, so calling it
    // does not touch the screen.
    const auto localUserId = [sources = m_services.devices]() -> QString {
        const std::optional<OskelAddress> local = sources.localAddress ? sources.localAddress() : std::nullopt;
        return local ? local->userId : QString();
    };
    const QString local = localUserId();
    if (local.isEmpty())
        co_return;
    const QString contactId = m_contactId;
    ChatStore *chats = m_services.chats;
    OskelGroupTrustStore *trust = m_services.groupTrust;
    QList<ChatThreadPtr> groups;
    for (const ChatThreadPtr &chat : chats->chats()) {
        // A chat without a contact id is taken as a group.
        if (!chat->contactId())
            groups.append(chat);
    }
    QList<ContactProfileDialogs::GroupEntry> entries;
    try {
        for (const ChatThreadPtr &group : std::as_const(groups)) {
            const bool allowed = co_await m_scope.guard(trust->allows(local, group, contactId));
            // An answer read for one local user says nothing about another, so a change of user
            // ends the action.
            if (!self || localUserId() != local)
                co_return;
            // Each group adds exactly one entry, in order, so entries[i] belongs to groups[i]; the
            // search after the dialog relies on that.
            entries.append({group->id(), group->title(), allowed});
        }
    } catch (const CancelledError &) {
        // Caught ahead of the general handler so that a cancelled action is passed on and not
        // logged as a store failure.
        throw;
    } catch (const std::exception &) {
        // The dialog is not opened with only part of the groups read: a missing or wrong state
        // would make its labels offer the wrong action.
        OskelLog::debug(OskelLog::Area::Main, kTag, QStringLiteral("Group access not read"), QStringLiteral("store_failed"));
        co_return;
    }
    const std::optional<QString> chosen = co_await m_scope.guard(ContactProfileDialogs::chooseGroup(this, entries));
    if (!chosen || !self || localUserId() != local)
        co_return;
    ChatThreadPtr before;
    bool wasAllowed = false;
    for (int i = 0; i < groups.size(); ++i) {
        if (groups[i]->id() == *chosen) {
            before = groups[i];
            wasAllowed = entries[i].allowed;
        }
    }
    // Looked up afresh, because the group may have been removed or replaced while the dialog was
    // open.
    const ChatThreadPtr now = chats->getChat(NormalizedId(*chosen));
    // The creation time tells whether it is still the same group. If the one listed was created at
    // 10:00 and the id now belongs to one created at 10:05, nothing is written, since the user
    // chose the earlier one.
    if (!before || !now || now->contactId() || now->createdAt() != before->createdAt())
        co_return;
    // The opposite of the state the dialog showed, so the write does what the clicked label said.
    const bool allow = !wasAllowed;
    try {
        co_await m_scope.guard(trust->setMember(allow, contactId, now, local));
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &) {
        // Unlike a failed read, a failed write is told to the user, who has just asked for a
        // change and would otherwise think it made.
        if (self)
            post(QStringLiteral("Group access could not be saved."));
        co_return;
    }
    // Shown only after the store has finished writing, and only if there is still a screen to show
    // it on.
    if (self)
        post(allow ? QStringLiteral("Group access allowed on this device.") : QStringLiteral("Group access removed on this device."));
}
