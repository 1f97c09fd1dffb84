/*
 * Turns typed text or a scanned payload into one parsed link in m_current, which add() checks and,
 * for a relay-resolved link, has accepted before finish() fills the outcome and closes the dialog.
 * The outcome is shared with showAddContactDialog, which waits for the dialog to close and only
 * then passes it to store(), so nothing is written to the contacts while the dialog is open. The
 * waits run in m_scope, and m_busy keeps a second add() from starting during one.
 */
#include "screens/contacts/add_contact_dialog.h"

#include "core/errors.h"
#include "core/normalized_id.h"
#include "core/oskel/contact_link.h"
#include "core/oskel/oskel_peer_store.h"
#include "screens/contacts/profile_qr_scan_screen.h"
#include "state/contacts_store.h"
#include "widgets/kit/desktop_overlay_card.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"
#include "widgets/oskel_icons.h"
#include "widgets/settings_sections.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

const QString kSealRefused = QStringLiteral("That contact seal is invalid or expired. Retry with a fresh seal.");
const QString kNotALink = QStringLiteral("Use a valid Oskel contact link or a plain Oskel ID.");
const QString kNoId = QStringLiteral("Enter a valid link or ID");
const QString kDeviceRefused =
    QStringLiteral("Could not confirm this device. Check your connection or ask for its current Oskel link.");

// HexArgb writes the alpha as well, so opaque white becomes #ffffffff and a translucent theme
// colour keeps its transparency in a style sheet.
QString css(const QColor &c)
{
    return c.name(QColor::HexArgb);
}

// Decides which text add() holds to the link checks. One of these marks is enough: "abc#1" must
// pass as a link, while "abc" goes to the parser as a plain ID.
bool looksLikeLink(const QString &trimmed)
{
    return trimmed.contains(u':') || trimmed.contains(u'/') || trimmed.contains(u'#') || trimmed.contains(u'?');
}

} // namespace

AddContactDialog::AddContactDialog(AddContactServices services, std::shared_ptr<std::optional<Outcome>> outcome, QWidget *parent)
    : QWidget(parent), m_services(std::move(services)), m_outcome(std::move(outcome))
{
    setObjectName(QStringLiteral("AddContactDialog"));
    const OskelThemeColors theme = settingsTheme(this);
    // A child widget fills no background by itself, so the theme's surface becomes its Window
    // colour and Qt fills it before painting.
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, theme.surface);
    setPalette(pal);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(12);
    auto *title = new QLabel(QStringLiteral("Add contact"), this);
    title->setFont(settingsFont(this, 20, 700));
    title->setStyleSheet(QStringLiteral("color: %1;").arg(css(theme.text)));
    column->addWidget(title);

    const QString fieldStyle = QStringLiteral("QLineEdit { color: %1; background: %2; border: 1px solid %3; border-radius: 10px; padding: 8px 10px; }"
                                              "QLineEdit:focus { border-color: %4; }")
                                   .arg(css(theme.text), css(theme.background), css(theme.border), css(theme.accent));
    m_name = new QLineEdit(this);
    m_name->setObjectName(QStringLiteral("add-contact-name"));
    m_name->setPlaceholderText(QStringLiteral("Name"));
    m_name->setAccessibleName(QStringLiteral("Name"));
    m_name->setStyleSheet(fieldStyle);
    m_name->setFixedWidth(360);
    column->addWidget(m_name);
    m_link = new QLineEdit(this);
    m_link->setObjectName(QStringLiteral("add-contact-link"));
    m_link->setPlaceholderText(QStringLiteral("Oskel link or ID"));
    m_link->setAccessibleName(QStringLiteral("Oskel link or ID"));
    m_link->setStyleSheet(fieldStyle);
    m_link->setFixedWidth(360);
    column->addWidget(m_link);
    // The name field's action moves on to the link; the link's adds.
    connect(m_name, &QLineEdit::returnPressed, m_link, [this] { m_link->setFocus(); });
    // Disabling the Add button does not stop Return in this field, so the busy flag is tested here
    // too.
    connect(m_link, &QLineEdit::returnPressed, this, [this] {
        if (!m_busy)
            m_scope.start(add(), QStringLiteral("add"));
    });
    // Any edit of the link forgets what was scanned or resolved.
    connect(m_link, &QLineEdit::textEdited, this, [this] { m_current.reset(); });

    auto *scanButton = new QPushButton(OskelIcons::icon(QStringLiteral("qr_scanner"), theme.accent), QStringLiteral("Scan QR"), this);
    scanButton->setObjectName(QStringLiteral("add-contact-scan"));
    scanButton->setCursor(Qt::PointingHandCursor);
    scanButton->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none; padding: 6px 8px; }")
                                  .arg(css(theme.accent)));
    connect(scanButton, &QPushButton::clicked, this, [this] { m_scope.start(scan(), QStringLiteral("scan")); });
    column->addWidget(scanButton, 0, Qt::AlignLeft);

    m_error = new QLabel(this);
    m_error->setObjectName(QStringLiteral("add-contact-error"));
    m_error->setWordWrap(true);
    m_error->setAlignment(Qt::AlignCenter);
    m_error->setFixedWidth(360);
    m_error->setStyleSheet(QStringLiteral("color: %1;").arg(css(theme.danger)));
    // Room for two lines from the start: the dialog keeps its size when an
    // error shows.
    m_error->setMinimumHeight(2 * m_error->fontMetrics().lineSpacing() + 4);
    column->addWidget(m_error);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("add-contact-cancel"));
    cancel->setCursor(Qt::PointingHandCursor);
    cancel->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none; padding: 8px 14px; }")
                              .arg(css(theme.accent)));
    connect(cancel, &QPushButton::clicked, this, [this] { ViewFrame::maybePop(this); });
    m_add = new QPushButton(QStringLiteral("Add"), this);
    m_add->setObjectName(QStringLiteral("add-contact-add"));
    m_add->setCursor(Qt::PointingHandCursor);
    m_add->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 16px; padding: 8px 18px; }"
                                        "QPushButton:disabled { background: %3; }")
                             .arg(css(theme.buttonText), css(theme.accent), css(theme.border)));
    connect(m_add, &QPushButton::clicked, this, [this] { m_scope.start(add(), QStringLiteral("add")); });
    buttons->addWidget(cancel);
    buttons->addWidget(m_add);
    column->addLayout(buttons);
}

// A suspended add() or scan() would go on to use this dialog's fields, so both are cancelled
// before the members are destroyed.
AddContactDialog::~AddContactDialog()
{
    m_scope.cancel();
}

QString AddContactDialog::errorText() const
{
    return m_error->text();
}

// Keeps the flag and the button in step: add() tests the flag, the user sees the disabled button.
// Each error exit that follows a wait must call this with false, or Add stays disabled.
void AddContactDialog::setBusy(bool busy)
{
    m_busy = busy;
    m_add->setText(busy ? QStringLiteral("Resolving...") : QStringLiteral("Add"));
    m_add->setEnabled(!busy);
}

void AddContactDialog::showError(const QString &text)
{
    m_error->setText(text);
}

// Works in stages, and a failed one shows its error and returns with the dialog still open:
// resolve a short link, check the text, parse it, accept the device, finish. A link already in
// m_current, as after a scan, skips the first three.
QCoro::Task<void> AddContactDialog::add()
{
    if (m_busy)
        co_return;
    // A short seal link is resolved by the relay first.
    if (!m_current && shortContactInviteTokenFromLink(m_link->text())) {
        setBusy(true);
        // An error from the last attempt would otherwise stand beside "Resolving...".
        showError(QString());
        std::optional<ContactInviteResolution> resolution;
        try {
            // Without a resolver the result stays empty and ends in the same refusal as a failed
            // lookup.
            if (m_services.scan.resolveLink)
                resolution = co_await m_scope.guard(m_services.scan.resolveLink(m_link->text()));
        } catch (const CancelledError &) {
            // Cancellation also comes from the destructor, so it must leave the coroutine before
            // the code below touches any widget.
            throw;
        } catch (...) {
            resolution.reset();
        }
        if (!resolution) {
            setBusy(false);
            showError(kSealRefused);
            co_return;
        }
        m_current = resolution->payload.link();
    }
    const QString trimmed = m_link->text().trimmed();
    // Text that looks like a link must be both safe and unexpired. The text is not judged when
    // m_current is set, because after a scan the field holds just the contact ID and the link
    // itself is in m_current.
    if (!m_current && looksLikeLink(trimmed) && !(isSafeProfileInviteLink(trimmed) && !profileInviteLinkIsExpired(trimmed))) {
        showError(kNotALink);
        co_return;
    }
    if (!m_current)
        m_current = parseContactLink(trimmed);
    // Typed, scanned and resolved links all pass this test, and an ID of nothing but spaces counts
    // as empty.
    if (m_current->contactId.trimmed().isEmpty()) {
        showError(kNoId);
        co_return;
    }
    // Only a relay-resolved link has to be accepted first; others go straight to finish() without
    // this wait.
    if (m_current->relayResolved) {
        setBusy(true);
        try {
            co_await m_scope.guard(m_services.scan.acceptInvite(*m_current));
        } catch (const CancelledError &) {
            throw;
        } catch (...) {
            // The resolution goes with the failure: "Add" resolves afresh.
            m_current.reset();
            setBusy(false);
            showError(kDeviceRefused);
            co_return;
        }
        setBusy(false);
    }
    finish();
}

// Needs a link in m_current, which is dereferenced without a test.
void AddContactDialog::finish()
{
    const ParsedContactLink link = *m_current;
    m_link->setText(link.contactId.trimmed());
    // A typed name wins over the link's. With spaces in the field and "Ann" in the link, the field
    // becomes "Ann"; with " Bob " typed, the outcome keeps " Bob " as it stands, spaces included.
    if (m_name->text().trimmed().isEmpty() && !link.displayName.trimmed().isEmpty())
        m_name->setText(link.displayName.trimmed());
    const QString typed = m_name->text();
    *m_outcome = Outcome{typed.trimmed().isEmpty() ? link.displayName : typed, link};
    // The outcome must be filled before this pop, since the opener reads it once the dialog has
    // closed. Cancel pops without filling it, which the opener takes as nothing to store.
    ViewFrame::maybePop(this, true);
}

// Only fills the form; accepting the device and storing the contact wait for add().
void AddContactDialog::takeScannedPayload(const ProfileQrPayload &payload)
{
    m_current = payload.link();
    // setText() does not emit textEdited, so the handler that resets m_current on an edit leaves
    // the scanned link in place.
    m_link->setText(payload.contactId());
    if (m_name->text().trimmed().isEmpty())
        m_name->setText(payload.displayName());
    showError(QString());
}

QCoro::Task<void> AddContactDialog::scan()
{
    ModalLayer *layer = ViewFrame::nearestModalLayer(this);
    // If the layer's card is already the scanner, a second request opens nothing.
    if (!layer || layer->cardRouteName() == QStringLiteral("/profile/scan"))
        co_return;
    // Over the dialog on the same layer, whatever the window's width: a
    // page pushed under a dialog could not be seen.
    ModalLayer::Options options;
    options.kind = ModalLayer::Kind::Card;
    options.maxWidth = 560;
    options.maxHeightFactor = kDesktopOverlayCardHeightFactor;
    options.routeName = QStringLiteral("/profile/scan");
    // 255 * 0.44 is 112.2, so the barrier is black with an alpha of 112.
    options.barrierColor = QColor(0, 0, 0, qRound(255 * 0.44));
    options.framed = true;
    options.boxKey = QStringLiteral("desktop-overlay-card");
    options.barrierKey = QStringLiteral("desktop-overlay-barrier");
    const QVariant result =
        co_await m_scope.interruptible(layer->open(new ProfileQrScanScreen(m_services.scan, true), std::move(options)));
    // A scanner closed without a payload gives a result that does not convert, and the fields stay
    // as they were.
    if (result.canConvert<ProfileQrPayload>())
        takeScannedPayload(result.value<ProfileQrPayload>());
}

// Static and with its arguments by value, so that they live in the coroutine's own frame and do
// not depend on the closed dialog.
QCoro::Task<void> AddContactDialog::store(AddContactServices services, Outcome outcome)
{
    const QString contactId = outcome.link.contactId.trimmed();
    // The contact goes first: if this throws, no address is written for a contact that was not
    // added.
    co_await services.scan.contacts->addContact(NormalizedId(contactId), outcome.name);
    if (const std::optional<OskelAddress> address = outcome.link.oskelAddress()) {
        try {
            // Only ArgumentError is absorbed here; any other failure reaches the caller, with the
            // contact already added.
            co_await services.scan.peers->setForContact(*address, contactId);
        } catch (const ArgumentError &) {
            // An address of another user than the contact is not cached.
        }
    }
}

// Not a coroutine itself: it builds the services at once and hands back the other overload's task.
QCoro::Task<void> showAddContactDialog(QWidget *context, ScreenFactory screens)
{
    return showAddContactDialog(context, screens.addContactServices());
}

QCoro::Task<void> showAddContactDialog(QWidget *context, AddContactServices services)
{
    // A null context, or one outside any modal layer, ends the call with nothing shown or stored.
    ModalLayer *layer = context ? ViewFrame::nearestModalLayer(context) : nullptr;
    if (!layer)
        co_return;
    // Held jointly with the dialog, so it can still be read here after the dialog is gone.
    auto outcome = std::make_shared<std::optional<AddContactDialog::Outcome>>();
    co_await layer->showDialog(new AddContactDialog(services, outcome), true, 420);
    if (*outcome)
        co_await AddContactDialog::store(std::move(services), **outcome);
}
