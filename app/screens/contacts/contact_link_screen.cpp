/*
 * Drives the add-contact flow for a received link as a page redrawn from a status, a title and a
 * message. processLink parses or resolves the link and stops at review; acceptContact then writes
 * the approval, device address and contact, and success offers openDirectChat and
 * openContactProfile. showStatus records each new state and calls rebuild, which replaces the
 * page's parts. Async steps run in m_scope, and m_generation ties each result to the link it was
 * started for, so an overtaken run ends without touching the page.
 */
#include "screens/contacts/contact_link_screen.h"

#include "core/errors.h"
#include "core/normalized_id.h"
#include "core/oskel/oskel_peer_store.h"
#include "features/identity/identity_store.h"
#include "oskel_config.h"
#include "screens/conversation/thread_screen_params.h"
#include "state/chat_store.h"
#include "state/contacts_store.h"
#include "widgets/kit/after_frame.h"
#include "widgets/kit/desktop_overlay_card.h"
#include "widgets/kit/view_frame.h"
#include "widgets/settings_sections.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

const QString kUnknown = QStringLiteral("Unknown");

// Opens `builder`'s screen as a card on a wide window, else in place of
// `from` on its navigator.
QCoro::Task<void> presentOrReplace(QWidget *from, std::function<QWidget *()> builder, int width, QString name)
{
    // Waits for the card route; `name` becomes the route name here as it does in the replacement
    // below.
    if (useDesktopOverlayCards(from)) {
        co_await pushOrPresentDesktopCard(from, std::move(builder), width, RouteSettings{name, {}});
        co_return;
    }
    // With no navigator above `from`, nothing opens and the task just completes.
    if (Navigator *navigator = ViewFrame::nearestNavigator(from))
        co_await navigator->pushReplacement(Route{name, std::move(builder)});
}

} // namespace

// Builds the fixed frame once; from here on only the widgets inside m_column are swapped, by
// rebuild.
ContactLinkScreen::ContactLinkScreen(ContactLinkServices services, std::optional<QString> link, QWidget *parent)
    : QWidget(parent)
    , m_services(std::move(services))
    , m_link(std::move(link))
{
    setObjectName(QStringLiteral("ContactLinkScreen"));
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("contact-link-content"));
    m_column = new QVBoxLayout(content);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(12);
    auto *body = new SettingsPageBody({content, new SettingsFooter()}, 560);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new SettingsScreenScaffold(QStringLiteral("Add Contact"), body, this));
    // Needs m_column, so it comes after the layout is built. The page has its loading state before
    // any link work starts.
    showStatus(Status::processing, QStringLiteral("Loading contact..."),
         QStringLiteral("The Oskel is resolving the shared profile for you to review."));
    AfterFrame::run(this, m_scope, [this] { m_scope.start(processLink(), QStringLiteral("process link")); });
}

ContactLinkScreen::~ContactLinkScreen()
{
    // Set before the cancel, so a coroutine that resumes while being cancelled already finds
    // stillShown() false and leaves the page alone.
    m_removing = true;
    m_scope.cancel();
}

// Setting the link already held does nothing, so this is no way to retry a failed one. For a
// different link, processLink raises the generation, which makes a run still in flight stale.
void ContactLinkScreen::setLink(std::optional<QString> link)
{
    if (link == m_link)
        return;
    m_link = std::move(link);
    m_scope.start(processLink(), QStringLiteral("process link"));
}

QString ContactLinkScreen::statusWord(Status status)
{
    switch (status) {
    case Status::processing:
        return QStringLiteral("processing");
    case Status::review:
        return QStringLiteral("review");
    case Status::saving:
        return QStringLiteral("saving");
    case Status::success:
        return QStringLiteral("success");
    case Status::error:
        return QStringLiteral("error");
    }
    // The switch has no default, so a compiler can warn about an unhandled status; this return
    // only serves values outside the enum.
    return QString();
}

// True until the destructor begins. It reads a member, so a resumed coroutine must test its
// QPointer first: the order in `!self || !stillShown()` matters.
bool ContactLinkScreen::stillShown() const
{
    return !m_removing;
}

// Only the exact paths or a following slash match: "/c/abc" gets the scheme and OSKEL_WEB_HOST in
// front, while "/card" comes back as it is, merely trimmed.
QString ContactLinkScreen::normalizeContactInviteLink(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed == QStringLiteral("/c") || trimmed == QStringLiteral("/i") || trimmed.startsWith(QStringLiteral("/c/"))
        || trimmed.startsWith(QStringLiteral("/i/")))
        return QStringLiteral("https://") + QStringLiteral(OSKEL_WEB_HOST) + trimmed;
    return trimmed;
}

QCoro::Task<ProfileQrPayloadResult> ContactLinkScreen::parseOrResolveLink(QString text)
{
    const QString normalized = normalizeContactInviteLink(text);
    ProfileQrPayloadResult parsed = parseProfileQrPayload(normalized);
    // Whatever is not a short invite is final as parsed, malformed results included, and never
    // reaches the resolver.
    if (parsed.status != ProfileQrPayloadStatus::shortInvite)
        co_return parsed;
    if (!parsed.shortInviteToken || parsed.shortInviteToken->isEmpty())
        co_return ProfileQrPayloadResult{ProfileQrPayloadStatus::malformed, std::nullopt, std::nullopt};
    // Every failure to resolve reads as an expired seal.
    std::optional<ContactInviteResolution> resolution;
    // An unset resolver or an empty answer both end as expired below. An exception is not caught
    // here: it reaches processLink, which shows the message about trying again with a connection.
    if (m_services.resolveLink)
        resolution = co_await m_services.resolveLink(normalized);
    if (!resolution)
        co_return ProfileQrPayloadResult{ProfileQrPayloadStatus::expired, std::nullopt, std::nullopt};
    co_return ProfileQrPayloadResult{ProfileQrPayloadStatus::valid, resolution->payload, std::nullopt};
}

// The link's own name wins, then the stored contact's, then kUnknown; a name of blanks counts as
// empty. With "  Ana " in the link and "Anna" stored, the result is "Ana". It reads m_payload, so
// that must be set first. acceptContact saves this same result, not just the heading.
QString ContactLinkScreen::nameFor(const ContactPtr &existing) const
{
    const QString linked = m_payload ? m_payload->link().displayName.trimmed() : QString();
    if (!linked.isEmpty())
        return linked;
    if (existing && !existing->displayName().trimmed().isEmpty())
        return existing->displayName().trimmed();
    return kUnknown;
}

QCoro::Task<void> ContactLinkScreen::processLink()
{
    if (!stillShown())
        co_return;
    // The number of this run. If setLink starts another while this one waits, run 1 finds
    // m_generation at 2 after its await and returns without showing anything.
    const quint64 generation = ++m_generation;
    // Cleared before the wait, so nothing from the previous link can be shown or accepted:
    // acceptContact returns at once without a payload.
    m_payload.reset();
    m_contact.reset();
    showStatus(Status::processing, QStringLiteral("Loading contact..."),
         QStringLiteral("The Oskel is resolving the shared profile for you to review."));
    QPointer<ContactLinkScreen> self(this);
    ProfileQrPayloadResult result;
    try {
        // A missing link goes through the same parsing as an empty string.
        result = co_await m_scope.guard(parseOrResolveLink(m_link.value_or(QString())));
    } catch (const CancelledError &) {
        // Rethrown ahead of the general handler, so that a cancelled run is not reported as a
        // failed load.
        throw;
    } catch (const std::exception &) {
        if (!self || !stillShown() || generation != m_generation)
            co_return;
        showStatus(Status::error, QStringLiteral("Could not load contact"),
             QStringLiteral("Try again when you have a connection. No contact was added."));
        co_return;
    }
    if (!self || !stillShown() || generation != m_generation)
        co_return;
    // The order matters: the payload is optional and is looked into only once it is known to be
    // there. A valid status alone is not enough, since a resolved invite gets that status without
    // its link having been checked.
    const bool accepted = result.status == ProfileQrPayloadStatus::valid && result.payload && result.payload->link().isValid();
    if (!accepted) {
        if (result.status == ProfileQrPayloadStatus::expired)
            showStatus(Status::error, QStringLiteral("That contact seal expired"),
                 QStringLiteral("Ask them to share or refresh their Oskel seal, then try again."));
        else
            showStatus(Status::error, QStringLiteral("That contact seal is invalid"),
                 QStringLiteral("The link did not include a usable contact identity. Ask them to share their profile again."));
        co_return;
    }
    m_payload = result.payload;
    const ContactPtr existing = m_services.contacts->getById(NormalizedId(m_payload->link().contactId));
    // Both m_payload and m_contact must be set before showStatus, because the rebuild it triggers
    // takes the tile's name and the "Update contact" label from them.
    m_contact = existing;
    showStatus(Status::review, QStringLiteral("Review ") + nameFor(existing),
         existing ? QStringLiteral("This contact already exists. Review the shared profile before updating it.")
                  : QStringLiteral("Review this profile before adding it to your contacts."));
}

// Runs only from review. The status turns to saving before the first await, so a second click
// finds another status and returns.
QCoro::Task<void> ContactLinkScreen::acceptContact()
{
    if (!m_payload || m_status != Status::review)
        co_return;
    // A copy, because setLink may reset m_payload while the saves below are waiting.
    const ParsedContactLink link = m_payload->link();
    // Checked at the moment of accepting, since the page may have sat in review for a while. An
    // expiry equal to the current time already counts as expired; a link without one skips the
    // check.
    if (link.expiresAt && !link.expiresAt->isAfter(Timestamp::now())) {
        showStatus(Status::error, QStringLiteral("That contact seal expired"),
             QStringLiteral("Ask them to share a fresh seal. No changes were saved."));
        co_return;
    }
    const quint64 generation = m_generation;
    const QString contactId = link.contactId;
    // Worked out before the awaits, while m_payload still belongs to this link.
    const QString name = nameFor(m_services.contacts->getById(NormalizedId(contactId)));
    // Keeps the heading and text as they are; the change of status alone disables the buttons and
    // relabels the accept one.
    showStatus(Status::saving, m_title, m_message);
    QPointer<ContactLinkScreen> self(this);
    try {
        // The contact is written last, so a failed approval or address leaves it unwritten. Steps
        // already done are not undone; a retry runs the whole sequence again.
        if (m_services.acceptInvite)
            co_await m_scope.guard(m_services.acceptInvite(link));
        if (const std::optional<OskelAddress> address = link.oskelAddress())
            co_await m_scope.guard(m_services.peers->setForContact(*address, contactId));
        co_await m_scope.guard(m_services.contacts->addContact(NormalizedId(contactId), name));
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &) {
        if (!self || !stillShown() || generation != m_generation)
            co_return;
        // Back to review rather than error: m_payload is still held, so the accept button works
        // for another try.
        showStatus(Status::review, QStringLiteral("Could not finish saving contact"),
             QStringLiteral("Please try again to finish saving this profile."));
        co_return;
    }
    const ContactPtr stored = m_services.contacts->getById(NormalizedId(contactId));
    if (!self || !stillShown() || generation != m_generation)
        co_return;
    // Read before m_contact is overwritten: until then it holds what the review lookup found,
    // which tells an update from a new contact. Afterwards it would reflect the save itself.
    const bool existed = m_contact != nullptr;
    m_contact = stored;
    const QString storedName = stored ? stored->effectiveDisplayName() : name;
    if (existed)
        showStatus(Status::success, storedName + QStringLiteral(" is already in your contacts"),
             QStringLiteral("The profile seal matches an existing contact. You can open the card or jump straight into a direct chat."));
    else
        showStatus(Status::success, storedName + QStringLiteral(" is now in your contacts"),
             QStringLiteral("The short contact invite was accepted and saved locally. You can open the contact card or start a "
                            "direct chat now."));
}

QCoro::Task<void> ContactLinkScreen::openDirectChat()
{
    if (!m_contact)
        co_return;
    // Keeps the contact alive across the await, even if a new link resets m_contact meanwhile.
    const ContactPtr contact = m_contact;
    QPointer<ContactLinkScreen> self(this);
    const ChatThreadPtr chat =
        co_await m_scope.guard(m_services.chats->createChatForContact(NormalizedId(contact->id()), contact->effectiveDisplayName()));
    if (!self || !stillShown() || !chat)
        co_return;
    // A handler that is set takes over the navigation completely; the factory's screen is the
    // fallback.
    if (m_services.openThread) {
        m_services.openThread(this, chat->id(), chat->title(), contact->id());
        co_return;
    }
    const ThreadScreenParams params{chat->id(), chat->title(), contact->id(), false, std::nullopt, std::nullopt, std::nullopt};
    // The builder captures copies of the factory and the parameters, not `this`, so it does not
    // depend on the screen it may be replacing.
    const ScreenFactory screens = m_services.screens;
    co_await m_scope.guard(presentOrReplace(this, [screens, params] { return screens.threadScreen(params); }, 920,
                                            QStringLiteral("/thread/") + chat->id()));
}

// An ordinary function, so the tile and the button can call it directly; the fallback navigation
// is started in m_scope instead of awaited.
void ContactLinkScreen::openContactProfile()
{
    if (!m_contact || !stillShown())
        return;
    const QString contactId = m_contact->id();
    if (m_services.openProfile) {
        m_services.openProfile(this, contactId);
        return;
    }
    const ScreenFactory screens = m_services.screens;
    m_scope.start(presentOrReplace(this, [screens, contactId] { return screens.contactProfileScreen(contactId); }, 620,
                                   QStringLiteral("/contacts/") + contactId),
                  QStringLiteral("open profile"));
}

// The strings are taken by value because acceptContact passes m_title and m_message themselves;
// the copies keep the moves below from reading what they overwrite. The fields must be set before
// rebuild, which draws from them.
void ContactLinkScreen::showStatus(Status status, QString title, QString message)
{
    m_status = status;
    m_title = std::move(title);
    m_message = std::move(message);
    rebuild();
}

void ContactLinkScreen::rebuild()
{
    // A part's button may be what is being clicked: out of the page now,
    // deleted once the click is over.
    for (QWidget *part : std::as_const(m_parts)) {
        m_column->removeWidget(part);
        part->hide();
        part->setParent(nullptr);
        part->deleteLater();
    }
    m_parts.clear();
    const OskelThemeColors theme = settingsTheme(this);
    QString label;
    // Stays for the two states in which work is running, processing and saving; the others choose
    // their own.
    QString icon = QStringLiteral("sync");
    switch (m_status) {
    case Status::processing:
        label = QStringLiteral("Loading");
        break;
    case Status::review:
        label = QStringLiteral("Review");
        icon = QStringLiteral("person");
        break;
    case Status::saving:
        label = QStringLiteral("Saving");
        break;
    case Status::success:
        label = QStringLiteral("Accepted");
        icon = QStringLiteral("check");
        break;
    case Status::error:
        label = QStringLiteral("Unavailable");
        icon = QStringLiteral("info");
        break;
    }
    auto *pill = new SettingsPill(label, icon, m_status == Status::error ? theme.danger : theme.accent);
    pill->setObjectName(QStringLiteral("contact-link-status"));
    auto *hero = new SettingsHeroCard(m_title, m_message, {pill});
    hero->setObjectName(QStringLiteral("contact-link-hero"));
    m_parts.append(hero);

    if (m_status == Status::processing) {
        auto *row = new QWidget;
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(18, 14, 18, 14);
        auto *spinner = new QProgressBar(row);
        // An equal minimum and maximum of 0 makes QProgressBar show a busy indicator instead of a
        // percentage.
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedSize(20, 20);
        layout->addWidget(spinner);
        auto *text = new QLabel(QStringLiteral("Loading the shared profile for review."), row);
        text->setFont(settingsFont(this, 14, 500));
        text->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(theme.textSoft.name()));
        layout->addWidget(text, 1);
        auto *card = new SettingsCard({row});
        card->setObjectName(QStringLiteral("contact-link-loading"));
        m_parts.append(card);
    } else if (m_status == Status::error) {
        auto *empty = new SettingsEmptyState(QStringLiteral("person"), QStringLiteral("No valid contact found"),
                                             QStringLiteral("Try opening a fresh profile link from the sender, or paste it manually into "
                                                            "Contacts."));
        empty->setObjectName(QStringLiteral("contact-link-empty"));
        m_parts.append(new SettingsCard({empty}));
    } else {
        // Review, saving and success share this card, which picks its own buttons by status.
        m_parts.append(buildContactCard());
    }
    for (QWidget *part : std::as_const(m_parts))
        m_column->addWidget(part);
}

// Before success the tile shows what the link claims; on success it shows the stored contact,
// whose effective name may differ from the link's.
QWidget *ContactLinkScreen::buildContactCard()
{
    const bool success = m_status == Status::success;
    QString tileTitle;
    if (success)
        tileTitle = m_contact ? m_contact->effectiveDisplayName() : QStringLiteral("Contact");
    else
        tileTitle = m_payload && !m_payload->link().displayName.trimmed().isEmpty() ? m_payload->link().displayName.trimmed() : kUnknown;
    QString subtitle = m_payload ? m_payload->link().contactId.trimmed() : QString();
    if (subtitle.isEmpty() && m_contact)
        subtitle = m_contact->id();
    // Left empty before success, so the tile has no action while there is nothing saved to open.
    std::function<void()> onTap;
    if (success)
        onTap = [this] { openContactProfile(); };
    // Only a saved contact's tile opens anything: no chevron before that.
    auto *tile = new SettingsTile(QStringLiteral("person"), tileTitle, subtitle, onTap, success ? nullptr : new QWidget);
    tile->setObjectName(QStringLiteral("contact-link-tile"));

    auto *buttons = new QWidget;
    auto *row = new QHBoxLayout(buttons);
    row->setContentsMargins(18, 8, 18, 14);
    row->setSpacing(10);
    if (success) {
        QPushButton *open =
            settingsActionButton(QStringLiteral("Open Contact"), QStringLiteral("person"), QStringLiteral("contact-link-open-contact"), false, this);
        // The store lookup after saving may have found nothing; without a contact there is nothing
        // to open.
        open->setEnabled(m_contact != nullptr);
        connect(open, &QPushButton::clicked, this, [this] { openContactProfile(); });
        QPushButton *chat =
            settingsActionButton(QStringLiteral("Start Chat"), QStringLiteral("chat"), QStringLiteral("contact-link-start-chat"), true, this);
        // Starting a chat also requires that the user has chosen a name of their own, so this can
        // stay disabled beside an enabled "Open Contact".
        chat->setEnabled(m_contact != nullptr && m_services.identity && m_services.identity->usernameCustom());
        connect(chat, &QPushButton::clicked, this, [this] { m_scope.start(openDirectChat(), QStringLiteral("open chat")); });
        row->addWidget(open, 1);
        row->addWidget(chat, 1);
    } else {
        const bool saving = m_status == Status::saving;
        QPushButton *cancel = settingsActionButton(QStringLiteral("Cancel"), QString(), QStringLiteral("contact-link-cancel"), false, this);
        cancel->setEnabled(!saving);
        connect(cancel, &QPushButton::clicked, this, [this] { ViewFrame::maybePop(this); });
        // m_contact is non-null here when the review lookup found a stored contact, hence "Update
        // contact"; saving takes precedence over both other labels.
        QString label = QStringLiteral("Add contact");
        if (saving)
            label = QStringLiteral("Saving...");
        else if (m_contact)
            label = QStringLiteral("Update contact");
        QPushButton *accept = settingsActionButton(label, QString(), QStringLiteral("accept-contact-button"), true, this);
        accept->setEnabled(!saving);
        connect(accept, &QPushButton::clicked, this, [this] { m_scope.start(acceptContact(), QStringLiteral("accept")); });
        row->addWidget(cancel, 1);
        row->addWidget(accept, 1);
    }
    auto *card = new SettingsCard({tile, buttons});
    card->setObjectName(QStringLiteral("contact-link-contact"));
    return card;
}
