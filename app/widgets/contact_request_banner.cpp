/*
 * Shows a notice with a review button while a sender's id is not among the saved contacts. The
 * contacts notifier triggers redraw(), which looks the id up again, so the notice goes away once
 * the contact is saved and returns if it is removed. Review builds an invite link from the name
 * and id and hands it to the caller's function, or by default opens it in a card. The contacts
 * store must outlive the banner.
 */
#include "widgets/contact_request_banner.h"

#include "core/async/async.h"
#include "widgets/kit/desktop_overlay_card.h"
#include "features/invites/profile_invite_link.h"
#include "main/screen_placeholder.h"
#include "state/contacts_store.h"
#include "widgets/oskel_icon_view.h"
#include "widgets/settings_sections.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Link and build function are taken by value, so they stay valid in the coroutine while it waits
// for the card. An empty build function gives a placeholder screen for the link.
QCoro::Task<void> openContactLinkCard(QWidget *view, QString link, std::function<QWidget *(QString)> build)
{
    auto builder = [link, build]() -> QWidget * {
        return build ? build(link) : new ScreenPlaceholder(QStringLiteral("ContactLinkScreen"), link);
    };
    co_await pushOrPresentDesktopCard(view, builder, 620, RouteSettings{QStringLiteral("/contact"), {}});
}

} // namespace

ContactRequestBanner::ContactRequestBanner(ContactsStore &contacts, QString contactId, QString name,
                                           std::function<void(QWidget *, QString)> openContactLink, QWidget *parent)
    : QWidget(parent)
    , m_contacts(contacts)
    , m_contactId(std::move(contactId))
    , m_name(std::move(name))
    , m_openContactLink(openContactLink ? std::move(openContactLink) : [this](QWidget *view, QString link) {
        // Used only when the caller gave no function. The screen builder is read when this runs,
        // not at construction, so one set later still counts.
        m_scope.start(openContactLinkCard(view, std::move(link), m_buildContactLink), QStringLiteral("review"));
    })
{
    const OskelThemeColors theme = settingsTheme(this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_card = new QWidget(this);
    m_card->setObjectName(QStringLiteral("contact-request-banner"));
    m_card->setAttribute(Qt::WA_StyledBackground);
    // The rule names the card's object name, so the border and background do not spread to the
    // label and button inside it.
    m_card->setStyleSheet(QStringLiteral("#contact-request-banner { background: %1; border: 1px solid %2; border-radius: 14px; }")
                              .arg(theme.surfaceAlt.name(), theme.border.name()));
    auto *row = new QHBoxLayout(m_card);
    row->setContentsMargins(14, 8, 8, 8);
    row->setSpacing(10);
    row->addWidget(new OskelIconView(QStringLiteral("person"), theme.accent, 20, m_card));
    auto *text = new QLabel(QStringLiteral("This sender is not in your contacts."), m_card);
    text->setWordWrap(true);
    text->setFont(settingsFont(this, 14, 500));
    text->setStyleSheet(QStringLiteral("color: %1;").arg(theme.text.name()));
    row->addWidget(text, 1);
    auto *review = new QPushButton(QStringLiteral("Review contact"), m_card);
    review->setObjectName(QStringLiteral("contact-request-review"));
    review->setCursor(Qt::PointingHandCursor);
    review->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none; padding: 8px 12px; "
                                         "font-weight: 600; }")
                              .arg(theme.accent.name()));
    // Needs `this->`, because the local button named `review` hides the method.
    connect(review, &QPushButton::clicked, this, [this] { this->review(); });
    row->addWidget(review);
    outer->addWidget(m_card);
    m_listener = m_contacts.contactsNotifier().addListener(this, [this] { redraw(); });
    redraw();
}

ContactRequestBanner::~ContactRequestBanner()
{
    m_contacts.contactsNotifier().removeListener(m_listener);
}

bool ContactRequestBanner::isShowingBanner() const
{
    // Tells whether the card was hidden explicitly, so it can be true before the window is on
    // screen, where isVisible() would be false.
    return !m_card->isHidden();
}

void ContactRequestBanner::redraw()
{
    const QString id = m_contactId.trimmed();
    // An id that is empty or only spaces hides the card without a lookup.
    m_card->setVisible(!id.isEmpty() && !m_contacts.getById(NormalizedId(id)));
}

void ContactRequestBanner::review()
{
    // review() can also be called without a click, so it does nothing once the sender is a
    // contact.
    if (!isShowingBanner())
        return;
    m_openContactLink(this, buildProfileInviteLink(m_name, m_contactId));
}
