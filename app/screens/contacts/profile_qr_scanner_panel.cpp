/*
 * Reads a profile QR with the camera, checks what it holds, then saves the contact or hands the
 * payload to the owner's callback. A detection locks the panel and stops the camera;
 * processPayload() parses the text, resolves it if it is a short invite, and stores the outcome in
 * m_result. rebuild() derives the visible card from m_resolving, m_result, m_saved and m_saving,
 * so a change to these shows only after it runs. scanAgain() drops the result and the lock and
 * queues the camera again. Awaited work belongs to m_scope, which the destructor cancels.
 */
#include "screens/contacts/profile_qr_scanner_panel.h"

#include "core/errors.h"
#include "core/log.h"
#include "core/normalized_id.h"
#include "core/oskel/oskel_peer_store.h"
#include "state/contacts_store.h"
#include "widgets/conversation_snack.h"
#include "widgets/kit/after_frame.h"
#include "widgets/oskel_icons.h"
#include "widgets/settings_sections.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The camera must stay taller than the square aimed into: 330 less 220 leaves 55 pixels above and
// 55 below.
constexpr int kCameraHeight = 330;
constexpr int kAimSize = 220;

const QString kConfirmFailure =
    QStringLiteral("Could not confirm this device. Check your connection or ask for its current Oskel link.");
const QString kSaveFailure = QStringLiteral("Could not save this contact. Try again.");

// The #AARRGGBB form keeps a theme colour's alpha in the style sheet; opaque white becomes
// #ffffffff.
QString css(const QColor &c)
{
    return c.name(QColor::HexArgb);
}

// The label starts without a parent and gets one from the layout or frame it is put into; `view`
// only supplies the font. An empty `key` leaves the object name unset.
QLabel *textLabel(const QString &content, QWidget *view, double pixels, int weight, const QColor &color,
                  const QString &key = QString())
{
    auto *label = new QLabel(content);
    label->setWordWrap(true);
    label->setFont(settingsFont(view, pixels, weight));
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(color)));
    if (!key.isEmpty())
        label->setObjectName(key);
    return label;
}

// A rounded card on the page's surface.
QWidget *card(QWidget *view, const QString &key)
{
    const OskelThemeColors theme = settingsTheme(view);
    auto *box = new QWidget;
    box->setObjectName(key);
    box->setAttribute(Qt::WA_StyledBackground, true);
    // Selecting by object name keeps the border and background off the labels and buttons inside
    // the card.
    box->setStyleSheet(QStringLiteral("#%1 { background: %2; border: 1px solid %3; border-radius: 18px; }")
                           .arg(key, css(theme.surface), css(theme.border)));
    // Callers cast box->layout() back to QVBoxLayout, so this type must not change without them.
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(18, 16, 18, 16);
    column->setSpacing(8);
    return box;
}

// The square the user aims the code into, drawn over the camera; it takes no
// input.
class AimFrame : public QWidget
{
public:
    explicit AimFrame(QWidget *parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_TranslucentBackground);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Centred in whatever width the layout gives: a 400 by 330 view puts the corner at 90, 55.
        // Below 220 wide the x turns negative and both sides are cut off equally.
        const QRectF square(QPointF((width() - kAimSize) / 2.0, (height() - kAimSize) / 2.0), QSizeF(kAimSize, kAimSize));
        painter.setPen(QPen(QColor(255, 255, 255, 220), 3));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(square, 22, 22);
    }
};

// The camera view with the aiming frame kept over it.
class CameraFrame : public QWidget
{
public:
    CameraFrame(CameraQrScanner *scanner, QWidget *paused, QWidget *parent) : QWidget(parent), m_scanner(scanner), m_paused(paused)
    {
        setObjectName(QStringLiteral("profile-qr-camera"));
        setFixedHeight(kCameraHeight);
        // Reparenting hands both widgets to this frame, which then deletes them. The order also
        // stacks them: camera lowest, paused label over it, aiming square on top.
        scanner->setParent(this);
        paused->setParent(this);
        m_aim = new AimFrame(this);
    }

protected:
    void resizeEvent(QResizeEvent *) override
    {
        // No layout manages these children, so each resize gives all three the full area.
        m_scanner->setGeometry(rect());
        m_paused->setGeometry(rect());
        m_aim->setGeometry(rect());
        m_aim->raise();
    }

private:
    CameraQrScanner *m_scanner;
    QWidget *m_paused;
    AimFrame *m_aim;
};

} // namespace

ProfileQrScannerPanel::ProfileQrScannerPanel(ProfileQrScanServices services, Options options, QWidget *parent)
    : QWidget(parent), m_services(std::move(services)), m_options(std::move(options))
{
    setObjectName(QStringLiteral("ProfileQrScannerPanel"));
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(12);

    // The camera's own texts are the invite screens'; this panel words its
    // own for both: the user can only fix the permission.
    const QString cameraUnavailable = QStringLiteral("Camera permission is needed to scan Oskel codes.");
    m_scanner = new CameraQrScanner(CameraQrScanner::Texts{cameraUnavailable, cameraUnavailable}, this);
    connect(m_scanner, &CameraQrScanner::detected, this, &ProfileQrScannerPanel::handleDetect);
    // The camera waits for the frame after the panel first shows.
    m_scanner->stop();
    QLabel *paused = textLabel(QStringLiteral("Scanner paused"), this, 14, 600, Qt::white, QStringLiteral("profile-qr-paused"));
    paused->setAlignment(Qt::AlignCenter);
    // Replaces the transparent sheet from textLabel(), because this label has to cover the camera
    // picture beneath it.
    paused->setStyleSheet(QStringLiteral("color: white; background: black;"));
    m_paused = paused;
    // Built once and afterwards only shown or hidden, since it holds the camera; the result cards
    // are made anew by rebuild().
    m_scannerCard = buildScannerCard();
    m_column->addWidget(m_scannerCard);

    if (m_options.showPrivacyNotes) {
        auto *notes = new SettingsEmptyState(
            QStringLiteral("shield"), QStringLiteral("Private by default"),
            QStringLiteral("Scanning a profile QR does not import private keys, FCM tokens, service accounts, chats, or message contents."));
        notes->setObjectName(QStringLiteral("profile-qr-private-by-default"));
        m_column->addWidget(notes);
    }
    rebuild();
    queueStart();
}

ProfileQrScannerPanel::~ProfileQrScannerPanel()
{
    // Waiting work is cancelled while the members still exist. The scanner is still alive for
    // stop() too, as QWidget deletes child widgets only after this body.
    m_scope.cancel();
    m_scanner->stop();
}

QWidget *ProfileQrScannerPanel::buildScannerCard()
{
    const OskelThemeColors theme = settingsTheme(this);
    QWidget *box = card(this, QStringLiteral("profile-qr-scanner-card"));
    auto *column = static_cast<QVBoxLayout *>(box->layout());
    column->addWidget(textLabel(QStringLiteral("Scan Others\u2019 QR Code"), this, 17, 700, theme.text));
    column->addWidget(textLabel(QStringLiteral("Point your camera at a Oskel Contact Seal."), this, 14, 400, theme.textSoft));
    column->addWidget(new CameraFrame(m_scanner, m_paused, box));
    if (m_options.showPrivacyNotes) {
        column->addWidget(textLabel(QStringLiteral("Only Oskel contact profile QRs are accepted. The scanner does not reveal or store "
                                                   "message contents, push tokens, private keys, or service credentials."),
                                    this, 12, 400, theme.textSoft));
    }
    return box;
}

// One layout serves the found, saving and saved states. The flags are read here once, so a later
// change needs a new card from rebuild().
QWidget *ProfileQrScannerPanel::buildResultCard(const ProfileQrPayload &payload)
{
    const OskelThemeColors theme = settingsTheme(this);
    QWidget *box = card(this, m_saved ? QStringLiteral("profile-qr-saved") : QStringLiteral("profile-qr-result"));
    auto *column = static_cast<QVBoxLayout *>(box->layout());
    auto *badge = new QLabel(box);
    badge->setPixmap(OskelIcons::icon(QStringLiteral("shield"), theme.accent).pixmap(40, 40));
    column->addWidget(badge, 0, Qt::AlignHCenter);
    auto *title = textLabel(m_saved ? QStringLiteral("Oskel profile saved") : QStringLiteral("Found Oskel profile"), this, 18, 700,
                            theme.text, QStringLiteral("profile-qr-result-title"));
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    auto *name = textLabel(payload.displayName(), this, 16, 600, theme.text, QStringLiteral("profile-qr-result-name"));
    name->setAlignment(Qt::AlignCenter);
    column->addWidget(name);
    auto *seal = textLabel(QStringLiteral("Contact seal ") + payload.shortContactId(), this, 13, 500, theme.textSoft);
    seal->setAlignment(Qt::AlignCenter);
    column->addWidget(seal);
    auto *note = textLabel(m_saved ? QStringLiteral("Saved locally to your contacts. No private keys, push tokens, service credentials, or "
                                                    "message history were imported.")
                                   : QStringLiteral("Review this Oskel profile before adding it. The QR contains only a safe contact link."),
                           this, 13, 400, theme.textSoft);
    note->setAlignment(Qt::AlignCenter);
    column->addWidget(note);

    auto *row = new QHBoxLayout;
    row->setSpacing(10);
    // Both wordings lead to scanAgain(): "Cancel" drops the found profile and returns to the
    // camera, it does not close the screen.
    QPushButton *again = settingsActionButton(m_saved ? QStringLiteral("Scan Another") : QStringLiteral("Cancel"), QStringLiteral("qr_scanner"),
                                QStringLiteral("profile-qr-scan-again"), false, this);
    connect(again, &QPushButton::clicked, this, &ProfileQrScannerPanel::scanAgain);
    QString mainLabel;
    // Tested first because in this mode saveContact() returns before it sets m_saving, and nothing
    // is saved here.
    if (m_options.forAddContact)
        mainLabel = QStringLiteral("Use in Add Contact");
    else if (m_saved)
        mainLabel = QStringLiteral("Added");
    else if (m_saving)
        mainLabel = QStringLiteral("Adding...");
    else
        mainLabel = QStringLiteral("Add Contact");
    QPushButton *save = settingsActionButton(mainLabel, QString(), QStringLiteral("profile-qr-save"), true, this);
    // A failed save clears m_saving and leaves m_saved false, so the button comes back enabled for
    // another try.
    save->setEnabled(!m_saving && !m_saved);
    connect(save, &QPushButton::clicked, this, &ProfileQrScannerPanel::saveContact);
    row->addWidget(again, 1);
    row->addWidget(save, 1);
    column->addLayout(row);
    return box;
}

// Stands for each outcome without a usable payload, including malformed text and a short invite
// that could not be resolved.
QWidget *ProfileQrScannerPanel::buildInvalidCard()
{
    QWidget *box = new QWidget;
    box->setObjectName(QStringLiteral("profile-qr-invalid"));
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new SettingsEmptyState(QStringLiteral("qr_scanner"), QStringLiteral("This is not a valid Oskel profile QR"),
                                             QStringLiteral("Ask them to share their Oskel QR from their Profile. Random links, "
                                                            "private-risk fields, and non-Oskel payloads are rejected.")));
    QPushButton *again = settingsActionButton(QStringLiteral("Scan Again"), QStringLiteral("qr_scanner"), QStringLiteral("profile-qr-scan-again"), false,
                                this);
    connect(again, &QPushButton::clicked, this, &ProfileQrScannerPanel::scanAgain);
    column->addWidget(again, 0, Qt::AlignHCenter);
    return box;
}

// Swaps the card above the camera for the one the flags call for. Resolving wins over a result, a
// valid result with a payload over a rejected one, and with none of these the scanner card shows
// again.
void ProfileQrScannerPanel::rebuild()
{
    if (m_card) {
        // Its button may be what is being clicked: out of the panel now,
        // deleted once the click is over.
        m_column->removeWidget(m_card);
        m_card->hide();
        m_card->setParent(nullptr);
        m_card->deleteLater();
        m_card = nullptr;
    }
    m_paused->setVisible(!m_options.active);
    QWidget *next = nullptr;
    if (m_resolving) {
        next = new SettingsEmptyState(QStringLiteral("sync"), QStringLiteral("Resolving contact seal"),
                                      QStringLiteral("The Oskel is checking this short invite before it adds anything locally."));
        next->setObjectName(QStringLiteral("profile-qr-resolving"));
    } else if (m_result && m_result->status == ProfileQrPayloadStatus::valid && m_result->payload) {
        next = buildResultCard(*m_result->payload);
    } else if (m_result) {
        next = buildInvalidCard();
    }
    // The camera card and a state card are never visible together.
    m_scannerCard->setVisible(next == nullptr);
    if (next) {
        m_card = next;
        // Position 0 puts the card where the hidden scanner card was, with the privacy notes still
        // below it.
        m_column->insertWidget(0, next);
    }
}

// Does nothing while the panel is inactive, a result is held or a detection has the lock, so
// callers need not check first.
void ProfileQrScannerPanel::queueStart()
{
    if (!m_options.active || m_result || m_locked)
        return;
    AfterFrame::run(this, m_scope, [this] {
        // The panel may have been switched off between queueing and this frame.
        if (m_options.active)
            startScanner();
    });
}

void ProfileQrScannerPanel::startScanner()
{
    // Repeats the checks of queueStart(), since a start queued earlier can arrive after a
    // detection has locked the panel.
    if (!m_options.active || m_result || m_locked)
        return;
    m_scanner->start();
}

// Switching off stops the camera at once but keeps the result and the lock. Switching on while a
// result is shown therefore starts nothing; scanAgain() does that later.
void ProfileQrScannerPanel::setActive(bool active)
{
    if (m_options.active == active)
        return;
    m_options.active = active;
    if (!active)
        m_scanner->stop();
    else
        queueStart();
    // Set directly, because rebuild() would also replace a card that is on show.
    m_paused->setVisible(!active);
}

void ProfileQrScannerPanel::handleDetect(const QrCapture &capture)
{
    if (!m_options.active || m_locked || capture.texts.isEmpty())
        return;
    // Only the first text of a capture counts. If it is blank, the return below comes before the
    // lock, so scanning goes on.
    const QString text = capture.texts.first().trimmed();
    if (text.isEmpty())
        return;
    // Locked before the camera stops, so a further capture cannot start a second run. The lock
    // holds through the result until scanAgain().
    m_locked = true;
    m_scanner->stop();
    m_scope.start(processPayload(text), QStringLiteral("process payload"));
}

// Returns anything but a short invite as parsed, with no wait and no resolving card. A short
// invite ends as valid with the resolved payload, or as expired.
QCoro::Task<ProfileQrPayloadResult> ProfileQrScannerPanel::parseOrResolvePayload(QString text)
{
    ProfileQrPayloadResult parsed = parseProfileQrPayload(text);
    if (parsed.status != ProfileQrPayloadStatus::shortInvite)
        co_return parsed;
    // Without a token there is nothing to look up, so this ends as malformed before the resolving
    // card appears.
    if (!parsed.shortInviteToken || parsed.shortInviteToken->isEmpty())
        co_return ProfileQrPayloadResult{ProfileQrPayloadStatus::malformed, std::nullopt, std::nullopt};
    m_resolving = true;
    rebuild();
    std::optional<ContactInviteResolution> resolution;
    try {
        // With no resolver set, `resolution` stays empty and the result is expired, the same as
        // after a failed lookup.
        if (m_services.resolveLink)
            resolution = co_await m_scope.guard(m_services.resolveLink(text));
    } catch (const CancelledError &) {
        // Passed on so the catch-all below does not take a cancelled wait for a failed lookup and
        // carry on with the panel.
        throw;
    } catch (...) {
        resolution.reset();
    }
    // No rebuild() here: m_result is still empty, so the camera card would come back for a moment.
    // processPayload() redraws once it has stored the result.
    m_resolving = false;
    if (!resolution)
        co_return ProfileQrPayloadResult{ProfileQrPayloadStatus::expired, std::nullopt, std::nullopt};
    co_return ProfileQrPayloadResult{ProfileQrPayloadStatus::valid, resolution->payload, std::nullopt};
}

QCoro::Task<void> ProfileQrScannerPanel::processPayload(QString text)
{
    const ProfileQrPayloadResult result = co_await parseOrResolvePayload(std::move(text));
    const bool accepted = result.status == ProfileQrPayloadStatus::valid && result.payload;
    // The log gets the verdict and the status word, not the scanned text.
    OskelLog::debugLine(OskelLog::Area::Main, QStringLiteral("[ProfileQR] scan ") +
                                                  (accepted ? QStringLiteral("accepted") : QStringLiteral("rejected")) +
                                                  QStringLiteral(" reason=") + profileQrPayloadStatusWord(result.status));
    // Rejected results are stored as well, since rebuild() needs one to show the invalid card.
    m_result = result;
    m_saved = false;
    rebuild();
}

// Ignored without a payload or while a save is running. In add-contact mode the payload goes to
// the callback and nothing is written here.
void ProfileQrScannerPanel::saveContact()
{
    if (!m_result || !m_result->payload || m_saving)
        return;
    if (m_options.forAddContact) {
        if (m_options.onPayload)
            m_options.onPayload(*m_result->payload);
        return;
    }
    // Set before the task starts, so the new card shows "Adding..." with its button disabled and a
    // second call returns early.
    m_saving = true;
    rebuild();
    // runSave() takes the payload by value, so its copy outlives a reset of m_result during the
    // waits.
    m_scope.start(runSave(*m_result->payload), QStringLiteral("save contact"));
}

// Accepts the invite, then writes the contact, then the address if there is one. A failure in the
// first step leaves the contact store untouched.
QCoro::Task<void> ProfileQrScannerPanel::runSave(ProfileQrPayload payload)
{
    try {
        co_await m_scope.guard(m_services.acceptInvite(payload.link()));
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        // m_result is kept, so the rebuilt card offers the same profile again without a new scan.
        m_saving = false;
        rebuild();
        showConversationSnack(this, kConfirmFailure);
        co_return;
    }
    // The contact first, then its device's address; a failure of either
    // keeps the result for another try.
    const QString contactId = payload.contactId();
    try {
        co_await m_scope.guard(m_services.contacts->addContact(NormalizedId(contactId), payload.displayName()));
        // A payload without an address skips this write and still counts as saved.
        if (const std::optional<OskelAddress> address = payload.oskelAddress())
            co_await m_scope.guard(m_services.peers->setForContact(*address, contactId));
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        m_saving = false;
        rebuild();
        showConversationSnack(this, kSaveFailure);
        co_return;
    }
    // Both flags change before the one rebuild(), which takes the card straight from "Adding..."
    // to "Added" and offers "Scan Another".
    m_saving = false;
    m_saved = true;
    rebuild();
}

// The result and the lock must be cleared before queueStart(), which returns early while either is
// set.
void ProfileQrScannerPanel::scanAgain()
{
    m_result.reset();
    m_saved = false;
    m_locked = false;
    rebuild();
    queueStart();
}
