/*
 * Loads a contact's devices from the relay, works out a safety number and an approval for each,
 * and draws them as cards. A load gathers its results in locals, stores them in the members and
 * calls redraw(), which rebuilds the body from those members alone plus a few live lookups. Card
 * buttons start tasks in the section's scope by device id; marking and clearing write to the
 * verification store and then start a quiet reload instead of editing the list. Tasks that wait
 * and then need the section again first check that it still exists.
 */
#include "screens/contacts/contact_device_section.h"

#include "core/log.h"
#include "core/oskel/oskel_bridge_error.h"
#include "core/oskel/oskel_verification_store.h"
#include "screens/contacts/contact_profile_dialogs.h"
#include "state/contacts_store.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"
#include "widgets/oskel_icons.h"
#include "widgets/settings_sections.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QScopeGuard>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

const QString kTag = QStringLiteral("ContactDevices");
const QColor kErrorOrange(0xE0, 0x8A, 0x1E);

const QString kNotFound = QStringLiteral("Contact not found.");
const QString kRelayFailed = QStringLiteral("Could not load Oskel devices from the relay.");
const QString kNotRegisteredAtLoad = QStringLiteral("This device has not finished Oskel registration yet.");
const QString kUnavailable = QStringLiteral("Oskel verification is not available on this platform yet.");
const QString kNotCalculated = QStringLiteral("Could not calculate this safety number.");

// The label starts without a parent and gets one from the layout that takes it; `view` only
// supplies the font.
QLabel *text(const QString &value, QWidget *view, double pixels, int weight, const QColor &color, const QString &key)
{
    auto *label = new QLabel(value);
    label->setObjectName(key);
    label->setWordWrap(true);
    label->setFont(settingsFont(view, pixels, weight));
    label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
    return label;
}

// The rounded panel the section sits in.
class SectionPanel : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        const OskelThemeColors colors = settingsTheme(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(colors.border, 1));
        p.setBrush(colors.surface);
        // The half-pixel inset keeps the 1-pixel border inside the widget. Drawn on rect() itself,
        // half of the line would fall outside and be clipped.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 18, 18);
    }
};

} // namespace

// The id is trimmed once here, so the contact lookup and the relay request use the same form of
// it.
ContactDeviceSection::ContactDeviceSection(ContactDeviceSources sources, ContactsStore &contacts, QString contactId, QWidget *parent)
    : QWidget(parent), m_sources(std::move(sources)), m_contacts(contacts), m_contactId(contactId.trimmed())
{
    setObjectName(QStringLiteral("contact-devices"));
    const OskelThemeColors colors = settingsTheme(this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *panel = new SectionPanel;
    outer->addWidget(panel);
    auto *column = new QVBoxLayout(panel);
    column->setContentsMargins(16, 14, 16, 16);
    column->setSpacing(8);
    auto *titleRow = new QHBoxLayout;
    titleRow->addWidget(text(QStringLiteral("Oskel Verification"), this, 16, 700, colors.text, QStringLiteral("contact-devices-title")), 1);
    m_refresh = new QToolButton;
    m_refresh->setObjectName(QStringLiteral("contact-devices-refresh"));
    m_refresh->setIcon(OskelIcons::icon(QStringLiteral("refresh"), colors.text));
    m_refresh->setIconSize(QSize(22, 22));
    m_refresh->setToolTip(QStringLiteral("Refresh Oskel devices"));
    m_refresh->setAccessibleName(QStringLiteral("Refresh Oskel devices"));
    m_refresh->setAutoRaise(true);
    m_refresh->setCursor(Qt::PointingHandCursor);
    connect(m_refresh, &QToolButton::clicked, this, [this] { m_scope.start(load(true), QStringLiteral("refresh")); });
    titleRow->addWidget(m_refresh);
    column->addLayout(titleRow);
    column->addWidget(text(QStringLiteral("Safety numbers are generated per device. Verify them before trusting a contact after a "
                                          "reinstall or identity change."),
                           this, 13, 400, colors.textSoft, QStringLiteral("contact-devices-intro")));
    m_body = new QVBoxLayout;
    m_body->setSpacing(10);
    column->addLayout(m_body);
    // redraw() uses m_refresh and m_body, so both must exist before this call and before the first
    // load, which redraws too.
    redraw();
    m_scope.start(load(true), QStringLiteral("load"));
}

ContactDeviceSection::~ContactDeviceSection() = default;

QCoro::Task<void> ContactDeviceSection::load(bool showLoading)
{
    // Turns null when the section is destroyed. Each resume after a co_await tests it before
    // touching a member, as the coroutine may outlive the widget.
    QPointer<ContactDeviceSection> self(this);
    ++m_running;
    // Counted down however the load ends, unless the section has gone.
    const auto done = qScopeGuard([self] {
        if (self)
            --self->m_running;
    });
    const QString contactId = m_contactId;
    // Checked before the relay is asked: an id the store does not know ends here with an error and
    // an empty list.
    if (!m_contacts.getById(NormalizedId(contactId))) {
        m_loading = false;
        m_error = kNotFound;
        m_identityChanged = false;
        m_devices.clear();
        redraw();
        co_return;
    }
    // Without the bar, the cards or the error already on screen stay until this load ends, which
    // is what the reloads after marking and clearing rely on.
    if (showLoading) {
        m_loading = true;
        m_error.reset();
        redraw();
    }
    // The copy lives in the coroutine's own frame, so the callbacks can still be used after a wait
    // even if the section and its m_sources are gone.
    const ContactDeviceSources sources = m_sources;
    std::optional<OskelDevicesResponse> reply;
    try {
        reply = co_await sources.fetchDevices(contactId);
    } catch (const std::exception &) {
        // The failure is only noted here. The members are changed further down, after the check
        // that the section still exists, which success and failure both pass through.
        reply.reset();
    }
    if (!self)
        co_return;
    // Emptying the list matters beyond the display: device() then finds nothing, so an action
    // cannot run on a device from an earlier reply.
    if (!reply) {
        m_loading = false;
        m_error = kRelayFailed;
        m_identityChanged = false;
        m_devices.clear();
        redraw();
        co_return;
    }
    // Read once per load, so every device in the list is compared with the same local address.
    const std::optional<OskelAddress> local = sources.localAddress ? sources.localAddress() : std::nullopt;
    QList<ContactDeviceDetails> devices;
    try {
        for (const OskelDeviceIdentity &identity : reply->devices) {
            // A safety number that cannot be computed is turned into a note inside detailsFor()
            // and does not end the loop. An exception from the trust lookup does, and the devices
            // gathered so far are then discarded.
            ContactDeviceDetails details = co_await detailsFor(identity, local);
            if (!self)
                co_return;
            devices.append(std::move(details));
        }
    } catch (const std::exception &) {
        // The trust records could not be read: the list stays as it was.
        if (!self)
            co_return;
        OskelLog::debug(OskelLog::Area::Main, kTag, QStringLiteral("Devices not loaded"), QStringLiteral("trust_read_failed"));
        m_loading = false;
        redraw();
        co_return;
    }
    // From here to redraw() there is no wait, so the error, the identity flag and the list always
    // change together and come from the same reply.
    m_loading = false;
    m_error.reset();
    m_identityChanged = reply->identityChanged;
    m_devices = std::move(devices);
    redraw();
}

// Both arguments are taken by value because they must survive the waits inside. After the first
// wait only locals are used, so this coroutine needs no check that the section still exists.
QCoro::Task<ContactDeviceDetails> ContactDeviceSection::detailsFor(OskelDeviceIdentity identity, std::optional<OskelAddress> local)
{
    const ContactDeviceSources sources = m_sources;
    ContactDeviceDetails details;
    details.identity = identity;
    // A missing local address only rules out the safety number. The stored approval is still read
    // below, so the card can show it.
    if (!local) {
        details.note = kNotRegisteredAtLoad;
    } else {
        try {
            details.fingerprint = co_await sources.generateFingerprint(*local, identity);
        } catch (const OskelBridgeError &error) {
            // Three outcomes, in order: the unimplemented code gets a fixed text, a message with
            // visible characters is shown as it came, and a missing or blank one, such as two
            // spaces, falls back to the general text.
            if (error.bridgeCode() == QLatin1String("UNIMPLEMENTED"))
                details.note = kUnavailable;
            else if (error.bridgeMessage() && !error.bridgeMessage()->trimmed().isEmpty())
                details.note = *error.bridgeMessage();
            else
                details.note = kNotCalculated;
        } catch (const std::exception &) {
            details.note = kNotCalculated;
        }
    }
    OskelVerificationStore &store = *sources.verification;
    // Two separate lookups: the record stored under this user and device id, and the trust entry
    // that decides `approved`. The second counts only if it matches the identity just received,
    // with the safety number passed along when there is one.
    details.verifiedRecord = co_await store.getVerifiedDevice(identity.address.userId, identity.address.deviceId);
    const std::optional<OskelVerifiedDevice> trusted = co_await store.forChat(identity.address, true);
    details.approved = OskelVerificationStore::matchesCurrentIdentity(identity, trusted, details.fingerprint);
    co_return details;
}

// Hands out a copy, so a caller can keep it across a wait while a reload replaces m_devices. The
// first entry with the id wins.
std::optional<ContactDeviceDetails> ContactDeviceSection::device(qint64 deviceId) const
{
    for (const ContactDeviceDetails &details : m_devices) {
        if (details.identity.address.deviceId == deviceId)
            return details;
    }
    return std::nullopt;
}

void ContactDeviceSection::post(const QString &message)
{
    // Without a modal layer above the section the message is dropped.
    if (ModalLayer *layer = ViewFrame::nearestModalLayer(this))
        layer->postSnackBar(message);
}

QCoro::Task<void> ContactDeviceSection::copyFingerprint(qint64 deviceId)
{
    const std::optional<ContactDeviceDetails> details = device(deviceId);
    // The card may be older than the list by the time this runs, so a device that has gone or has
    // no safety number ends the action quietly.
    if (!details || !details->fingerprint)
        co_return;
    const ContactDeviceCardInputs inputs = ContactDeviceCardInputs::from(*details);
    // Dereferencing relies on from() filling groupedFingerprint whenever the details hold a
    // fingerprint, which was checked above.
    QGuiApplication::clipboard()->setText(*inputs.groupedFingerprint);
    post(QStringLiteral("Safety number copied."));
}

QCoro::Task<void> ContactDeviceSection::markVerified(qint64 deviceId)
{
    QPointer<ContactDeviceSection> self(this);
    ++m_running;
    const auto done = qScopeGuard([self] {
        if (self)
            --self->m_running;
    });
    // Taken before the dialog opens and used until the end. What gets stored is therefore the
    // identity and safety number the user compared, even if a reload changed the list while the
    // dialog was open.
    const std::optional<ContactDeviceDetails> details = device(deviceId);
    if (!details || !details->fingerprint)
        co_return;
    const ContactDeviceCardInputs inputs = ContactDeviceCardInputs::from(*details);
    const bool match = co_await m_scope.guard(ContactProfileDialogs::confirmDevice(this, *inputs.groupedFingerprint));
    // A refusal stores nothing, and neither does a confirmation that arrives after the section has
    // gone.
    if (!match || !self)
        co_return;
    OskelVerificationStore *store = m_sources.verification;
    try {
        co_await store->markVerified(details->identity, *details->fingerprint);
    } catch (const std::exception &) {
        OskelLog::debug(OskelLog::Area::Main, kTag, QStringLiteral("Device not marked"), QStringLiteral("store_failed"));
        // Leaving here skips the reload and the message, so success is announced only after the
        // store has taken the mark.
        co_return;
    }
    if (!self)
        co_return;
    // Started as a task of its own and not awaited, so the message does not wait for the relay.
    // The cards keep their old state until that load ends.
    m_scope.start(load(false), QStringLiteral("reload"));
    post(QStringLiteral("Oskel device marked as verified."));
}

// Needs only the user and device ids, so unlike markVerified() it also works for a device without
// a safety number, and it asks for no confirmation.
QCoro::Task<void> ContactDeviceSection::clearVerified(qint64 deviceId)
{
    QPointer<ContactDeviceSection> self(this);
    ++m_running;
    const auto done = qScopeGuard([self] {
        if (self)
            --self->m_running;
    });
    const std::optional<ContactDeviceDetails> details = device(deviceId);
    if (!details)
        co_return;
    OskelVerificationStore *store = m_sources.verification;
    try {
        co_await store->clearVerified(details->identity.address.userId, details->identity.address.deviceId);
    } catch (const std::exception &) {
        OskelLog::debug(OskelLog::Area::Main, kTag, QStringLiteral("Device not cleared"), QStringLiteral("store_failed"));
        co_return;
    }
    if (!self)
        co_return;
    m_scope.start(load(false), QStringLiteral("reload"));
    post(QStringLiteral("Oskel verification cleared."));
}

// Safe to call repeatedly, as it starts by emptying the body. Every way out emits changed() once,
// after the widgets are in place.
void ContactDeviceSection::redraw()
{
    while (QLayoutItem *item = m_body->takeAt(0)) {
        if (QWidget *old = item->widget()) {
            old->hide();
            // The old card may be the sender of the signal being handled, so it is deleted later
            // and hidden now to leave the screen at once. takeAt() hands over only the layout
            // item, which is deleted separately.
            old->deleteLater();
        }
        delete item;
    }
    const OskelThemeColors colors = settingsTheme(this);
    // Keeps a second refresh from being clicked while the bar is showing.
    m_refresh->setEnabled(!m_loading);
    if (m_loading) {
        auto *bar = new QProgressBar;
        bar->setObjectName(QStringLiteral("contact-devices-loading"));
        // An equal minimum and maximum of 0 makes Qt show a busy bar without a percentage.
        bar->setRange(0, 0);
        bar->setTextVisible(false);
        bar->setFixedHeight(4);
        m_body->addWidget(bar);
    }
    if (m_error) {
        m_body->addWidget(text(*m_error, this, 13, 500, kErrorOrange, QStringLiteral("contact-devices-error")));
        emit changed();
        return;
    }
    // During a load m_devices may still hold the previous list; returning here keeps those cards
    // hidden until the new result is in.
    if (m_loading || !m_contacts.getById(NormalizedId(m_contactId))) {
        emit changed();
        return;
    }
    // Asked afresh at each redraw, while the note on a device keeps the answer its load got.
    const bool registered = m_sources.localAddress && m_sources.localAddress().has_value();
    if (!registered)
        m_body->addWidget(text(QStringLiteral("This device is not registered for Oskel yet, so safety numbers cannot be calculated here."),
                               this, 13, 400, colors.textSoft, QStringLiteral("contact-devices-unregistered")));
    if (m_identityChanged)
        m_body->addWidget(text(QStringLiteral("The relay reported that this contact changed identities. Re-verify before trusting new "
                                              "messages."),
                               this, 13, 500, kErrorOrange, QStringLiteral("contact-devices-identity-changed")));
    if (m_devices.isEmpty())
        m_body->addWidget(text(QStringLiteral("No Oskel-registered devices found for this contact yet."), this, 13, 400, colors.textSoft,
                               QStringLiteral("contact-devices-empty")));
    for (const ContactDeviceDetails &details : std::as_const(m_devices)) {
        auto *card = new ContactDeviceCard(ContactDeviceCardInputs::from(details), colors);
        // The handlers capture the id and not `details`, a reference into a list that the next
        // load replaces. The action looks the device up again when it runs.
        const qint64 id = details.identity.address.deviceId;
        connect(card, &ContactDeviceCard::copyRequested, this, [this, id] { m_scope.start(copyFingerprint(id), QStringLiteral("copy")); });
        connect(card, &ContactDeviceCard::markVerifiedRequested, this,
                [this, id] { m_scope.start(markVerified(id), QStringLiteral("mark verified")); });
        connect(card, &ContactDeviceCard::clearRequested, this, [this, id] { m_scope.start(clearVerified(id), QStringLiteral("clear")); });
        m_body->addWidget(card);
    }
    emit changed();
}
