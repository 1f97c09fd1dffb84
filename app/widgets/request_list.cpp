/*
 * Shows the pending message requests as cards and carries out what their buttons ask for. Changes
 * in the request store and in the contacts both lead to redraw(), which throws the cards away and
 * builds them anew from the current values. A button press starts a task that ends in act(), where
 * approving and declining share their checks, notice and error handling. m_acting ties the two
 * halves together: act() refuses to start while it is set, and buttons built or updated meanwhile
 * are disabled. The widget may be destroyed while act() is suspended, so that method works on
 * copies after its first wait.
 */
#include "widgets/request_list.h"

#include "core/async/async.h"
#include "core/log.h"
#include "state/contacts_store.h"
#include "state/security_store.h"
#include "widgets/settings_sections.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

const QString kTag = QStringLiteral("MessageRequests");

// `view` only supplies the font. The label has no parent yet; the layout it is added to gives it
// one.
QLabel *textLabel(const QString &content, QWidget *view, double pixels, int weight, const QColor &color)
{
    auto *label = new QLabel(content);
    label->setWordWrap(true);
    label->setFont(settingsFont(view, pixels, weight));
    label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
    return label;
}

} // namespace

QString RequestList::senderName(const ContactsStore &contacts, const QString &userId)
{
    const ContactPtr contact = contacts.getById(NormalizedId(userId));
    if (!contact)
        return QStringLiteral("Unknown sender");
    // A missing local name and one of blanks only end up alike: both become empty here and fall
    // through to the display name.
    const QString local = contact->localDisplayName().value_or(QString()).trimmed();
    if (!local.isEmpty())
        return local;
    const QString name = contact->displayName().trimmed();
    return name.isEmpty() ? QStringLiteral("Unknown") : name;
}

RequestList::RequestList(MessageRequestServices services, QWidget *parent) : QWidget(parent), m_services(std::move(services))
{
    setObjectName(QStringLiteral("message-request-list"));
    const OskelThemeColors theme = settingsTheme(this);
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(4, 4, 4, 4);
    column->setSpacing(10);
    column->addWidget(textLabel(QStringLiteral("Open a request to read encrypted messages from this device and reply. The sender "
                                               "is not added to your contacts. Decline to ignore this device."),
                                this, 14, 400, theme.textSoft));
    m_noticeLabel = textLabel(QString(), this, 14, 600, theme.text);
    m_noticeLabel->setObjectName(QStringLiteral("message-request-notice"));
    m_noticeLabel->hide();
    column->addWidget(m_noticeLabel);
    m_empty = textLabel(QStringLiteral("No pending requests."), this, 14, 400, theme.textSoft);
    m_empty->setObjectName(QStringLiteral("message-request-empty"));
    column->addWidget(m_empty);
    m_cards = new QWidget;
    m_cardsLayout = new QVBoxLayout(m_cards);
    m_cardsLayout->setContentsMargins(0, 0, 0, 0);
    m_cardsLayout->setSpacing(10);
    column->addWidget(m_cards);
    m_body = new SettingsPageBody({content});
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new SettingsScreenScaffold(QStringLiteral("Message requests"), m_body, this));
    // The listeners come after all child widgets are built, because redraw() uses m_cardsLayout,
    // m_empty and m_body without checking them. The returned ids are kept for the destructor.
    if (m_services.requests)
        m_requestsListener = m_services.requests->addListener(this, [this] { redraw(); });
    // A saved or renamed contact changes the name on a card, so contact changes redraw the cards
    // as well.
    if (m_services.contacts)
        m_contactsListener = m_services.contacts->contactsNotifier().addListener(this, [this] { redraw(); });
    redraw();
}

// Uses both store pointers once more, so the stores have to outlive this widget.
RequestList::~RequestList()
{
    if (m_services.requests)
        m_services.requests->removeListener(m_requestsListener);
    if (m_services.contacts)
        m_services.contacts->contactsNotifier().removeListener(m_contactsListener);
}

// Rebuilds every card instead of comparing old and new requests. It may run in the middle of
// act(), when a store changes during the operation.
void RequestList::redraw()
{
    const OskelThemeColors theme = settingsTheme(this);
    // Later: a card's button may be the one whose press led here.
    while (QLayoutItem *item = m_cardsLayout->takeAt(0)) {
        if (QWidget *card = item->widget()) {
            card->hide();
            // Deletion waits for the event loop, so the card is detached at once; otherwise
            // setActing() would still find its buttons below m_cards.
            card->setParent(nullptr);
            card->deleteLater();
        }
        // takeAt() hands the layout item to the caller. Deleting it does not delete the widget it
        // held.
        delete item;
    }
    // Without a request store the list counts as empty and the "No pending requests." label shows.
    const QList<OskelMessageRequest> requests = m_services.requests ? m_services.requests->value() : QList<OskelMessageRequest>{};
    m_empty->setVisible(requests.isEmpty());
    for (const OskelMessageRequest &request : requests) {
        const OskelAddress sender = request.sender;
        auto *card = new QWidget;
        card->setObjectName(QStringLiteral("message-request-%1-%2").arg(sender.userId).arg(sender.deviceId));
        card->setAttribute(Qt::WA_StyledBackground);
        // The selector names this one card, so the border and background do not spread to the
        // labels and buttons inside it.
        card->setStyleSheet(QStringLiteral("QWidget#%1 { background: %2; border: 1px solid %3; border-radius: 14px; }")
                                .arg(card->objectName(), theme.surface.name(), theme.border.name()));
        auto *column = new QVBoxLayout(card);
        column->setContentsMargins(16, 12, 12, 8);
        column->setSpacing(4);
        const QString name = m_services.contacts ? senderName(*m_services.contacts, sender.userId) : QStringLiteral("Unknown sender");
        column->addWidget(textLabel(name, this, 15, 700, theme.text));
        auto *address = textLabel(QStringLiteral("Oskel ID: %1 \u00b7 Device %2").arg(sender.userId).arg(sender.deviceId), this, 13, 400,
                                  theme.textSoft);
        address->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        column->addWidget(address);
        auto *buttons = new QHBoxLayout;
        buttons->setContentsMargins(0, 2, 0, 0);
        buttons->addStretch(1);
        const QString buttonStyle = QStringLiteral("QPushButton { background: transparent; color: %1; border: none; padding: 8px 12px; "
                                                   "font-weight: 600; } QPushButton:disabled { color: %2; }")
                                        .arg(theme.accent.name(), theme.border.name());
        // The first pass makes "Open request", the second "Decline"; `accepting` picks the text,
        // the object name and the operation.
        for (const bool accepting : {true, false}) {
            auto *button = new QPushButton(accepting ? QStringLiteral("Open request") : QStringLiteral("Decline"));
            button->setObjectName(card->objectName() + (accepting ? QStringLiteral("-open") : QStringLiteral("-decline")));
            button->setCursor(Qt::PointingHandCursor);
            button->setStyleSheet(buttonStyle);
            // Cards built during an operation start disabled, since setActing(true) only reached
            // the buttons that existed then.
            button->setEnabled(!m_acting);
            // The sender is captured by value because the request list it came from is local to
            // redraw() and gone when the click arrives.
            connect(button, &QPushButton::clicked, this, [this, sender, accepting] {
                m_scope.start(accepting ? accept(sender) : decline(sender), QStringLiteral("act"));
            });
            buttons->addWidget(button);
        }
        column->addLayout(buttons);
        m_cardsLayout->addWidget(card);
    }
    m_body->refreshLayout();
}

// Stores the flag for cards built later and updates the buttons of the cards on screen now.
void RequestList::setActing(bool acting)
{
    m_acting = acting;
    for (QPushButton *button : m_cards->findChildren<QPushButton *>())
        button->setEnabled(!acting);
}

// An empty notice hides the label, so it takes no room above the cards. The body is laid out again
// because the column's height changes with the text.
void RequestList::setNotice(const QString &notice)
{
    m_notice = notice;
    m_noticeLabel->setText(notice);
    m_noticeLabel->setVisible(!notice.isEmpty());
    m_body->refreshLayout();
}

QCoro::Task<void> RequestList::accept(OskelAddress sender)
{
    return act(std::move(sender), true);
}

QCoro::Task<void> RequestList::decline(OskelAddress sender)
{
    return act(std::move(sender), false);
}

// Runs one operation from checks to notice. `sender` is taken by value so that it lives in the
// coroutine across the waits.
QCoro::Task<void> RequestList::act(OskelAddress sender, bool accepting)
{
    // The checks come before setActing(true), so a refused call leaves the buttons and the last
    // notice as they were.
    if (m_acting || !m_services.security || m_services.security->lockedNotifier().value())
        co_return;
    const std::optional<OskelAddress> local = m_services.localAddress ? m_services.localAddress() : std::nullopt;
    if (!local)
        co_return;
    // This id is used twice later: to see whether the registration changed during the lookup, and
    // as an argument of the decline call.
    const QString mailboxId = m_services.deviceMailboxId ? m_services.deviceMailboxId() : QString();
    if (mailboxId.isEmpty())
        co_return;
    // The services outlive this screen; the screen may not.
    const MessageRequestServices services = m_services;
    // Becomes null when the widget is destroyed. After a wait, members may be touched only once
    // this has been tested.
    QPointer<RequestList> self(this);
    setActing(true);
    setNotice(QString());
    std::optional<QString> outcome;
    try {
        if (accepting) {
            const OskelDeviceIdentity identity = co_await services.lookup(sender);
            // Nothing is approved once the screen went, the application
            // locked or this device's registration changed meanwhile.
            if (self && !services.security->lockedNotifier().value() && services.deviceMailboxId() == mailboxId) {
                co_await services.approve(identity, *local);
                co_await services.refreshForUser();
                // Set only after both the approval and the refresh have finished. If the check
                // above fails, the outcome stays unset and no notice appears.
                outcome = acceptedNotice();
            }
        } else {
            co_await services.decline(*local, mailboxId, sender);
            outcome = declinedNotice();
        }
    } catch (const std::exception &) {
        // The entry holds fixed texts only, neither the sender nor the exception's message.
        OskelLog::debug(OskelLog::Area::State, kTag, accepting ? QStringLiteral("accept failed") : QStringLiteral("decline failed"),
                        QStringLiteral("state"));
        outcome = failureNotice();
    }
    if (!self)
        co_return;
    if (outcome)
        setNotice(*outcome);
    // Reached after success, after a caught failure and after a skipped approval alike, so the
    // buttons come back in each case.
    setActing(false);
}
