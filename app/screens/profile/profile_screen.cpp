/*
 * Shows the user's own profile: a header with name and photo, and below it two pages, one to share
 * the contact seal and one to scan. ProfileSealController supplies the invite link; on its changed
 * signal the share page is rebuilt and the capture protection is reconsidered, while identity
 * changes lead to a full rebuild(). Dialogs, photo changes and protection switches are coroutines
 * run in m_scope, which the destructor cancels; those that use the screen after a wait check a
 * QPointer first. Tabs, scanner and protection follow m_qrPageIndex, whether a tab or the pager
 * moved it.
 */
#include "screens/profile/profile_screen.h"

#include "core/app_version.h"
#include "core/async/async.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/oskel/profile_qr_payload.h"
#include "features/identity/identity_store.h"
#include "platform/screen_capture_protection.h"
#include "screens/contacts/profile_qr_scanner_panel.h"
#include "screens/profile/profile_screen_parts.h"
#include "screens/profile/profile_seal_cache.h"
#include "screens/profile/profile_seal_controller.h"
#include "state/contact_photo_store.h"
#include "state/security_store.h"
#include "widgets/kit/after_frame.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/oskel_avatar.h"
#include "widgets/kit/view_frame.h"
#include "widgets/oskel_icons.h"
#include "widgets/oskel_switch.h"
#include "widgets/pick_profile_photo.h"
#include "widgets/settings_sections.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

const QString kTag = QStringLiteral("Profile");

// The label has no parent until the caller adds it to a layout; view only serves to choose the
// font.
QLabel *text(const QString &value, QWidget *view, double pixels, int weight, const QColor &color, const QString &key = QString())
{
    auto *label = new QLabel(value);
    label->setObjectName(key);
    label->setWordWrap(true);
    label->setFont(settingsFont(view, pixels, weight));
    label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
    return label;
}

QPushButton *pillButton(const QString &label, const QString &icon, const QString &key, const OskelThemeColors &colors, bool filled)
{
    auto *button = new QPushButton(label);
    button->setObjectName(key);
    button->setCursor(Qt::PointingHandCursor);
    if (!icon.isEmpty())
        button->setIcon(OskelIcons::icon(icon, filled ? colors.buttonText : colors.text));
    // The disabled colour is written as #AARRGGBB because it is translucent; the plain name() form
    // used for the others carries no alpha.
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 16px;"
                                         " padding: 8px 14px; font-weight: 600; }"
                                         "QPushButton:disabled { color: %4; }")
                              .arg(filled ? colors.accent.name() : colors.surfaceAlt.name(),
                                   filled ? colors.buttonText.name() : colors.text.name(), colors.border.name(),
                                   withOpacity(colors.textSoft, 0.6).name(QColor::HexArgb)));
    return button;
}

// A rounded box in the theme's surface colours.
QWidget *box(const QString &key, const OskelThemeColors &colors)
{
    auto *widget = new QWidget;
    widget->setObjectName(key);
    widget->setAttribute(Qt::WA_StyledBackground);
    // The id selector keeps the border and the radius off the widgets inside the box.
    widget->setStyleSheet(QStringLiteral("#%1 { background: %2; border: 1px solid %3; border-radius: 20px; }")
                              .arg(key, colors.surface.name(), colors.border.name()));
    return widget;
}

// The turning arc of "Preparing your contact seal...".
class Spinner : public QWidget
{
public:
    explicit Spinner(QColor color) : m_color(std::move(color))
    {
        setObjectName(QStringLiteral("profile-seal-spinner"));
        setFixedSize(28, 28);
        m_timer.setInterval(50);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            // 24 degrees every 50 ms: 15 steps, or 750 ms, for a full turn.
            m_angle = (m_angle + 24) % 360;
            update();
        });
    }

protected:
    // The timer runs only while the arc is shown, so a hidden card causes no repaints.
    void showEvent(QShowEvent *) override { m_timer.start(); }
    void hideEvent(QHideEvent *) override { m_timer.stop(); }
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(m_color, 3, Qt::SolidLine, Qt::RoundCap));
        // QPainter counts in sixteenths of a degree and counter-clockwise, so the negative start
        // turns the arc clockwise. The inset of 3 keeps the 3 pixel pen inside the widget.
        painter.drawArc(QRectF(rect()).adjusted(3, 3, -3, -3), -m_angle * 16, 270 * 16);
    }

private:
    QColor m_color;
    QTimer m_timer;
    int m_angle = 0;
};

} // namespace

// The order of the body matters: the seal controller comes first because rebuild() reads it, and
// build() makes the widgets that rebuild() fills. The signals and listeners are connected after
// that, so they cannot reach a half-built screen. The identity, preferences and security services
// are dereferenced without a check and must be set.
ProfileScreen::ProfileScreen(ProfileScreenServices services, QWidget *parent) : QWidget(parent), m_services(std::move(services))
{
    setObjectName(QStringLiteral("ProfileScreen"));
    m_seal = new ProfileSealController(m_services.seal, *m_services.identity,
                                       std::make_shared<ProfileSealCache>(*m_services.preferences), this);
    syncTitleController();
    loadPackageInfo();
    build();
    rebuild();

    // A new or lost link changes both what the share page shows and whether the window has to be
    // protected.
    connect(m_seal, &ProfileSealController::changed, this, [this] {
        rebuildSharePage();
        applyQrScreenshotProtection();
    });
    connect(m_seal, &ProfileSealController::messageShown, this, &ProfileScreen::showSnack);
    m_identityListener = m_services.identity->identityNotifier().addListener(this, [this] { rebuild(); });
    m_screenshotsListener = m_services.security->screenshotsAllowedNotifier().addListener(this, [this] { applyQrScreenshotProtection(); });

    // After the first frame: the seal (cached or new) and the protection.
    AfterFrame::run(this, m_scope, [this] {
        m_seal->start(m_seal->loadCachedInviteThenGenerate(), QStringLiteral("load seal"));
        applyQrScreenshotProtection();
    });
}

ProfileScreen::~ProfileScreen()
{
    // The callbacks capture this screen, so they are removed while it is still whole.
    m_services.identity->identityNotifier().removeListener(m_identityListener);
    m_services.security->screenshotsAllowedNotifier().removeListener(m_screenshotsListener);
    // The controller goes with the screen's children: nothing of it
    // reaches the screen from here on.
    disconnect(m_seal, nullptr, this, nullptr);
    // Capture goes back to what the setting says.
    if (m_services.security->screenshotsAllowedNotifier().value() && m_protectedWindow && m_services.captureProtection) {
        // Runs outside m_scope, which is cancelled below and would take the call with it. The
        // pointers are parameters and not captures: parameters are copied into the coroutine's
        // frame, while captures would die with the temporary lambda, before a suspended call
        // resumes.
        Async::startLogged(
            [](ScreenCaptureProtection *protection, QPointer<QWidget> window) -> QCoro::Task<void> {
                if (!window)
                    co_return;
                try {
                    co_await protection->setExcludedFromCapture(window, false);
                } catch (const std::exception &) {
                    // Unsupported here, or refused.
                }
            }(m_services.captureProtection, m_protectedWindow),
            kTag, QStringLiteral("allow capture"));
    }
    m_scope.cancel();
}

void ProfileScreen::start(QCoro::Task<void> task, const QString &event)
{
    m_scope.start(std::move(task), event);
}

// A name made of blanks only counts as no name.
QString ProfileScreen::shownName() const
{
    const QString name = m_services.identity->identityNotifier().value().displayName.trimmed();
    return name.isEmpty() ? LocalIdentity::placeholderName() : name;
}

void ProfileScreen::syncTitleController()
{
    const LocalIdentity &identity = m_services.identity->identityNotifier().value();
    // The placeholder name is never offered for editing.
    m_titleText = identity.usernameCustom ? identity.displayName : QString();
}

// The version is optional: a missing packageVersion function, or one that throws a standard
// exception, leaves the text empty and the screen still opens.
void ProfileScreen::loadPackageInfo()
{
    try {
        m_versionText = m_services.packageVersion ? displayAppVersion(m_services.packageVersion()) : QString();
    } catch (const std::exception &) {
        m_versionText.clear();
    }
}

// Without a modal layer around the screen the message is dropped.
void ProfileScreen::showSnack(const QString &message)
{
    if (ModalLayer *layer = ViewFrame::nearestModalLayer(this))
        layer->postSnackBar(message);
}

// --- Building --------------------------------------------------------------

void ProfileScreen::build()
{
    // This part runs once, from the constructor; what depends on the seal, the name or the photo
    // is left to rebuild().
    const OskelThemeColors colors = settingsTheme(this);

    m_header = new ProfileHeader;
    connect(m_header, &ProfileHeader::editPhotoRequested, this, [this] { start(showAvatarActions(), QStringLiteral("photo actions")); });
    connect(m_header, &ProfileHeader::changeTitleRequested, this, [this] { start(showTitleEditor(), QStringLiteral("title editor")); });
    auto *headerRow = new QWidget;
    auto *headerLine = new QHBoxLayout(headerRow);
    headerLine->setContentsMargins(0, 4, 0, 8);
    headerLine->addStretch(1);
    // With stretches of 1, 100 and 1 the header gets about 98% of the width and a thin margin on
    // each side.
    headerLine->addWidget(m_header, 100);
    headerLine->addStretch(1);

    // The QR section: the mode tabs over the two pages.
    auto *section = new QWidget;
    section->setObjectName(QStringLiteral("profile-qr-section"));
    auto *sectionColumn = new QVBoxLayout(section);
    sectionColumn->setContentsMargins(0, 4, 0, 4);
    sectionColumn->setSpacing(12);
    auto *tabs = new QWidget;
    tabs->setObjectName(QStringLiteral("profile-qr-tabs"));
    tabs->setAccessibleName(QStringLiteral("QR mode selector"));
    tabs->setAttribute(Qt::WA_StyledBackground);
    tabs->setStyleSheet(QStringLiteral("#profile-qr-tabs { background: %1; border: 1px solid %2; border-radius: 18px; }"
                                       "QPushButton { background: transparent; color: %3; border: none; border-radius: 14px;"
                                       " padding: 8px 12px; font-weight: 600; }"
                                       "QPushButton:checked { background: %4; color: %5; }")
                            .arg(colors.surfaceAlt.name(), colors.border.name(), colors.textSoft.name(), colors.accent.name(),
                                 colors.buttonText.name()));
    auto *tabRow = new QHBoxLayout(tabs);
    tabRow->setContentsMargins(4, 4, 4, 4);
    tabRow->setSpacing(4);
    const auto tab = [this, tabRow](const QString &label, const QString &icon, const QString &key, int index) {
        auto *button = new QPushButton(label);
        button->setObjectName(key);
        // The two buttons are not in an exclusive group; the code sets both checks itself wherever
        // the page changes.
        button->setCheckable(true);
        button->setCursor(Qt::PointingHandCursor);
        // Icons ignore the style sheet's colours, so this draws them again whenever the checked
        // state flips. The direct call below covers the unchecked start, for which toggled is not
        // emitted.
        const auto paintIcon = [this, button, icon](bool checked) {
            const OskelThemeColors theme = settingsTheme(this);
            button->setIcon(OskelIcons::icon(icon, checked ? theme.buttonText : theme.textSoft));
        };
        paintIcon(false);
        connect(button, &QPushButton::toggled, button, paintIcon);
        // A checkable button flips before it emits clicked, so a click on the current tab has just
        // unchecked it, and setQrPage() returns early without putting that right.
        connect(button, &QPushButton::clicked, this, [this, index] {
            setQrPage(index);
            // A click on the current tab leaves it selected.
            m_shareTab->setChecked(m_qrPageIndex == 0);
            m_scanTab->setChecked(m_qrPageIndex == 1);
        });
        tabRow->addWidget(button, 1);
        return button;
    };
    m_shareTab = tab(QStringLiteral("Share"), QStringLiteral("link"), QStringLiteral("profile-qr-tab-share"), 0);
    m_scanTab = tab(QStringLiteral("Scan"), QStringLiteral("qr_scanner"), QStringLiteral("profile-qr-tab-scan"), 1);
    sectionColumn->addWidget(tabs);

    m_sharePage = new QWidget;
    m_sharePage->setObjectName(QStringLiteral("profile-share-page"));
    m_sharePage->setAccessibleName(QStringLiteral("Share My QR Code. Screenshots are blocked on this page."));
    m_shareColumn = new QVBoxLayout(m_sharePage);
    m_shareColumn->setContentsMargins(0, 0, 0, 0);
    m_shareColumn->setSpacing(12);
    // The heading stays; rebuildSharePage() exchanges only the widget below it.
    m_shareColumn->addWidget(text(QStringLiteral("Share My QR Code"), this, 17, 700, colors.text, QStringLiteral("profile-share-heading")));

    ProfileQrScannerPanel::Options options;
    options.forAddContact = false;
    // The scanner stays idle until setQrPage() or handleQrPageChanged() activates it with page 1.
    options.active = false;
    options.showPrivacyNotes = false;
    m_scanner = new ProfileQrScannerPanel(m_services.scan, std::move(options));
    m_scanner->setObjectName(QStringLiteral("profile-scan-page"));

    m_pager = new ProfileQrPager(m_sharePage, m_scanner);
    connect(m_pager, &ProfileQrPager::pageChanged, this, &ProfileScreen::handleQrPageChanged);
    sectionColumn->addWidget(m_pager);

    m_body = new SettingsPageBody({headerRow, section, new SettingsFooter()}, kMaxContentWidth);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new SettingsScreenScaffold(QStringLiteral("Profile"), m_body, this));
}

// Brings the header, the tabs and the share page in line with the current state; runs on identity
// changes and when m_avatarBusy changes.
void ProfileScreen::rebuild()
{
    m_header->setContent(shownName(), m_services.identity->identityNotifier().value().avatarPath, m_versionText, m_avatarBusy);
    // setChecked() can emit toggled but not clicked: the icons are redrawn and no page change is
    // triggered.
    m_shareTab->setChecked(m_qrPageIndex == 0);
    m_scanTab->setChecked(m_qrPageIndex == 1);
    rebuildSharePage();
}

// Replaces the content instead of updating it, so buildLoadingCard() and buildSealView() may read
// the controller's state once.
void ProfileScreen::rebuildSharePage()
{
    if (m_shareContent) {
        m_shareColumn->removeWidget(m_shareContent);
        // A rebuild can start from a click inside this very widget, so deletion waits for the
        // event loop; hiding it now keeps the old and the new content from showing together.
        m_shareContent->hide();
        m_shareContent->deleteLater();
    }
    const QString link = m_seal->safeInviteLink();
    m_shareContent = link.isEmpty() ? buildLoadingCard() : buildSealView(link);
    m_shareColumn->addWidget(m_shareContent);
    // The loading card and the seal view differ in height, so the page body has to lay itself out
    // again.
    m_body->refreshLayout();
}

QWidget *ProfileScreen::buildLoadingCard()
{
    const OskelThemeColors colors = settingsTheme(this);
    // No error and no running task is the state before the first load starts. It counts as
    // loading, so the spinner shows rather than a retry button.
    const bool loading = m_seal->isGenerating() || m_seal->sealError().isEmpty();
    QWidget *card = box(QStringLiteral("profile-seal-loading"), colors);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(22, 24, 22, 22);
    column->setSpacing(10);
    if (loading)
        column->addWidget(new Spinner(colors.accent), 0, Qt::AlignHCenter);
    const QString message = m_seal->sealError().isEmpty() ? QStringLiteral("Preparing your contact seal...") : m_seal->sealError();
    QLabel *label = text(message, this, 14, 600, colors.text, QStringLiteral("profile-seal-message"));
    label->setAlignment(Qt::AlignHCenter);
    column->addWidget(label);
    if (!loading) {
        QLabel *hint = text(QStringLiteral("Check connection and try again."), this, 12, 400, colors.textSoft,
                            QStringLiteral("profile-seal-hint"));
        hint->setAlignment(Qt::AlignHCenter);
        column->addWidget(hint);
        QPushButton *retry = pillButton(QStringLiteral("Try Again"), QStringLiteral("refresh"), QStringLiteral("profile-seal-retry"),
                                        colors, true);
        // The button goes straight to the controller; this card is replaced when the changed
        // signal arrives.
        connect(retry, &QPushButton::clicked, m_seal, &ProfileSealController::retry);
        column->addWidget(retry, 0, Qt::AlignHCenter);
    }
    return card;
}

QWidget *ProfileScreen::buildSealView(const QString &link)
{
    const OskelThemeColors colors = settingsTheme(this);
    const LocalIdentity &identity = m_services.identity->identityNotifier().value();
    auto *view = new QWidget;
    view->setObjectName(QStringLiteral("profile-seal-view"));
    auto *column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto *chips = new QHBoxLayout;
    chips->setSpacing(8);
    QPushButton *copy = pillButton(QStringLiteral("Copy Link"), QStringLiteral("link"), QStringLiteral("profile-seal-copy"), colors, false);
    connect(copy, &QPushButton::clicked, m_seal, [this] { m_seal->start(m_seal->copyInviteLink(), QStringLiteral("copy link")); });
    QPushButton *share = pillButton(QStringLiteral("Share"), QStringLiteral("sync"), QStringLiteral("profile-seal-share"), colors, false);
    connect(share, &QPushButton::clicked, m_seal, [this] { m_seal->start(m_seal->shareInviteLink(), QStringLiteral("share link")); });
    QPushButton *renew = pillButton(QStringLiteral("New Seal"), QStringLiteral("refresh"), QStringLiteral("profile-seal-new"), colors, false);
    connect(renew, &QPushButton::clicked, m_seal, [this] { m_seal->start(m_seal->regenerateInviteLink(), QStringLiteral("new seal")); });
    // The current link can still be copied while a new one is made, but sharing and renewing wait.
    // The state is read once here, since the changed signal rebuilds the view.
    share->setEnabled(!m_seal->isGenerating());
    renew->setEnabled(!m_seal->isGenerating());
    chips->addStretch(1);
    chips->addWidget(copy);
    chips->addWidget(share);
    chips->addWidget(renew);
    chips->addStretch(1);
    column->addLayout(chips);

    OskelContactSeal::Params params;
    params.payload = link;
    params.displayName = shownName();
    params.subtitle = shortOskelContactId(identity.userId);
    // Kept in the screen, so the chosen look survives a rebuild of the view.
    params.preset = m_preset;
    params.avatar = new OskelAvatar(OskelAvatar::initialOf(params.displayName, QStringLiteral("A")), identity.avatarPath, 19, 0,
                                    OskelAvatar::TextStyle{Qt::white, 16, 900});
    // The callback is handed to the seal widget, and the QPointer lets it notice that the screen
    // has gone.
    QPointer<ProfileScreen> self(this);
    params.onPresetChanged = [self](OskelContactSealPreset preset) {
        // The card that asked is rebuilt once its click has ended.
        QTimer::singleShot(0, self, [self, preset] {
            // Choosing the preset already in use ends here, without a needless rebuild.
            if (!self || self->m_preset == preset)
                return;
            self->m_preset = preset;
            self->rebuildSharePage();
        });
    };
    auto *seal = new OskelContactSeal(params);
    seal->setObjectName(QStringLiteral("profile-contact-seal"));
    column->addWidget(seal, 0, Qt::AlignHCenter);

    QWidget *status = box(QStringLiteral("profile-seal-status"), colors);
    auto *statusColumn = new QVBoxLayout(status);
    statusColumn->setContentsMargins(16, 12, 16, 12);
    statusColumn->setSpacing(6);
    statusColumn->addWidget(text(m_seal->sealExpiryLabel() + QStringLiteral(" This seal changes when you refresh or share it."), this, 13,
                                 600, colors.text, QStringLiteral("profile-seal-expiry")));
    statusColumn->addWidget(text(QStringLiteral("Screenshots are blocked here, but another camera can still capture it."), this, 12, 400,
                                 colors.textSoft, QStringLiteral("profile-seal-capture-note")));
    column->addWidget(status);
    return view;
}

// --- QR pages and capture protection -------------------------------------

void ProfileScreen::setQrPage(int index)
{
    // Tab clicks come in here. An unchanged index stops at once, so the animation is not
    // restarted.
    if (index == m_qrPageIndex)
        return;
    // The index is stored before the pager moves: when the pager then reports the same page,
    // handleQrPageChanged() finds nothing to do.
    m_qrPageIndex = index;
    m_shareTab->setChecked(index == 0);
    m_scanTab->setChecked(index == 1);
    m_scanner->setActive(index == 1);
    // Comes before the animation, so that going back to Share asks for the protection before the
    // seal slides into view.
    applyQrScreenshotProtection();
    m_pager->animateToPage(index, kPagerMs);
}

// The counterpart for a change that the pager itself makes. It takes the same steps without
// animateToPage(), because the pager is already on its way or there.
void ProfileScreen::handleQrPageChanged(int index)
{
    if (index == m_qrPageIndex)
        return;
    m_qrPageIndex = index;
    m_shareTab->setChecked(index == 0);
    m_scanTab->setChecked(index == 1);
    m_scanner->setActive(index == 1);
    applyQrScreenshotProtection();
}

// Works out whether the window should be excluded from capture and leaves the switching to
// runProtection(). With screenshots disallowed the answer is yes on both pages; with them allowed
// it is yes only on page 0 with a link present, so the scan page and the loading card can then be
// captured.
void ProfileScreen::applyQrScreenshotProtection()
{
    if (!m_services.captureProtection)
        return;
    const bool allowed = m_services.security->screenshotsAllowedNotifier().value();
    const bool sealVisible = m_qrPageIndex == 0 && !m_seal->safeInviteLink().isEmpty();
    // Off only while the setting allows screenshots.
    m_protectionWanted = !allowed || sealVisible;
    // The window is the one the screen is shown in: a screen still on its
    // own is switched once it is shown.
    m_protectionWaitsForWindow = !parentWidget() && !isVisible();
    // The wish is already stored at this point. A running loop picks it up in its next round, and
    // a screen without a window is handled from showEvent().
    if (m_protectionRunning || m_protectionWaitsForWindow)
        return;
    // Set before the task starts, because its first part may run at once and a second call must
    // not start another loop.
    m_protectionRunning = true;
    start(runProtection(), QStringLiteral("screen capture protection"));
}

QCoro::Task<void> ProfileScreen::runProtection()
{
    // The screen can be destroyed during the wait below, so its members are read only after self
    // has been checked again.
    QPointer<ProfileScreen> self(this);
    ScreenCaptureProtection *protection = m_services.captureProtection;
    // One switch at a time, the newest wish last.
    while (self && m_protectionApplied != std::optional<bool>(m_protectionWanted)) {
        // If the wish goes from true to false during the wait, the applied value no longer matches
        // and a second round follows; if it changes back before the wait ends, nothing more is
        // sent. An empty m_protectionApplied equals neither true nor false, so a first wish is
        // sent even when it is false.
        const bool excluded = m_protectionWanted;
        // Recorded before the call: a platform that refuses is then not asked again and again for
        // the same value.
        m_protectionApplied = excluded;
        // The destructor uses this window to allow capture again.
        m_protectedWindow = window();
        try {
            co_await protection->setExcludedFromCapture(window(), excluded);
        } catch (const CancelledError &) {
            // Cancellation has to pass through; swallowed like the failures below, it would let
            // the loop go on.
            throw;
        } catch (const std::exception &) {
            // Unsupported here, or refused: the screen works without it.
        }
    }
    if (self)
        m_protectionRunning = false;
}

void ProfileScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_protectionWaitsForWindow) {
        m_protectionWaitsForWindow = false;
        applyQrScreenshotProtection();
    }
}

// --- Title -----------------------------------------------------------------

QCoro::Task<void> ProfileScreen::saveTitle()
{
    QPointer<ProfileScreen> self(this);
    IdentityStore *identity = m_services.identity;
    // Comparing the stored names, both trimmed, means that saving an unchanged title does not
    // alert the seal controller.
    const QString before = identity->identityNotifier().value().displayName.trimmed();
    co_await identity->setDisplayName(m_titleText.trimmed());
    if (!self)
        co_return;
    const QString after = identity->identityNotifier().value().displayName.trimmed();
    if (after != before)
        m_seal->displayNameChanged();
}

QCoro::Task<void> ProfileScreen::showTitleEditor()
{
    ModalLayer *layer = ViewFrame::nearestModalLayer(this);
    if (!layer)
        co_return;
    // Resets m_titleText to the stored title, because an edit that was cancelled earlier is still
    // in it.
    syncTitleController();
    const OskelThemeColors colors = settingsTheme(this);
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("profile-title-dialog"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(22, 22, 22, 18);
    column->setSpacing(10);
    column->addWidget(text(QStringLiteral("Change Title"), this, 18, 600, colors.text, QStringLiteral("profile-title-dialog-title")));
    column->addWidget(text(QStringLiteral("Title"), this, 12, 600, colors.textSoft));
    auto *field = new QLineEdit(m_titleText, content);
    field->setObjectName(QStringLiteral("profile-title-field"));
    field->setPlaceholderText(QStringLiteral("Enter your title..."));
    field->setAccessibleName(QStringLiteral("Title"));
    column->addWidget(field);
    // saveTitle() reads m_titleText and not the field, so it does not depend on the dialog still
    // being there.
    connect(field, &QLineEdit::textChanged, this, [this](const QString &typed) { m_titleText = typed; });
    // The dialog is shown only further down, and a hidden field cannot take the focus; the timer
    // fires once control is back in the event loop. With the field as its context, it is dropped
    // if the field goes first.
    QTimer::singleShot(0, field, [field] {
        field->setFocus(Qt::OtherFocusReason);
        field->selectAll();
    });
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    QPushButton *cancel = pillButton(QStringLiteral("Cancel"), QString(), QStringLiteral("profile-title-cancel"), colors, false);
    QPushButton *save = pillButton(QStringLiteral("Save"), QString(), QStringLiteral("profile-title-save"), colors, true);
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    column->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, content, [content] { ViewFrame::maybePop(content); });
    QPointer<QWidget> dialog(content);
    // Shared by the Save button and the Return key. The inner coroutine takes its pointers as
    // parameters, since captures of the temporary lambda would not outlive the first wait.
    const auto submit = [this, dialog] {
        start(
            [](QPointer<ProfileScreen> self, QPointer<QWidget> open) -> QCoro::Task<void> {
                if (!self)
                    co_return;
                // The dialog closes only after the save has ended; if the save throws, it stays
                // open with the typed text.
                co_await self->saveTitle();
                if (open)
                    ViewFrame::maybePop(open);
            }(QPointer<ProfileScreen>(this), dialog),
            QStringLiteral("save title"));
    };
    connect(save, &QPushButton::clicked, content, submit);
    connect(field, &QLineEdit::returnPressed, content, submit);
    // Keeps this task waiting until the dialog closes. The result is not needed, as submit saves
    // on its own.
    co_await m_scope.interruptible(layer->showDialog(content, true));
}

// --- Photo -----------------------------------------------------------------

QCoro::Task<void> ProfileScreen::showAvatarActions()
{
    ModalLayer *layer = ViewFrame::nearestModalLayer(this);
    if (!layer)
        co_return;
    const OskelThemeColors colors = settingsTheme(this);
    const std::optional<QString> photo = m_services.identity->identityNotifier().value().avatarPath;
    // A path made of blanks only counts as no photo, so the sheet then offers Add Photo and no
    // Remove button.
    const bool hasPhoto = photo && !photo->trimmed().isEmpty();

    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("profile-photo-sheet"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(18, 10, 18, 18);
    column->setSpacing(10);
    auto *handle = new QWidget;
    handle->setObjectName(QStringLiteral("profile-photo-sheet-handle"));
    handle->setFixedSize(40, 4);
    handle->setAttribute(Qt::WA_StyledBackground);
    handle->setStyleSheet(QStringLiteral("background: %1; border-radius: 2px;").arg(colors.border.name()));
    column->addWidget(handle, 0, Qt::AlignHCenter);

    ContactPhotoStore *photos = m_services.contactPhotos;
    auto *toggle = new OskelSwitch;
    toggle->setObjectName(QStringLiteral("profile-photo-sharing"));
    toggle->setAccessibleName(QStringLiteral("Share profile photo"));
    toggle->setChecked(photos->sharingEnabled().value());
    connect(toggle, &OskelSwitch::toggled, this, [this, photos](bool on) {
        // The switch and the store update each other; the comparison stops a write when the store
        // already has the value.
        if (photos->sharingEnabled().value() != on)
            start(photos->setSharingEnabled(on), QStringLiteral("photo sharing"));
    });
    photos->sharingEnabled().addListener(toggle, [toggle, photos] {
        // Without the blocker, setChecked() would emit toggled and come back as another request to
        // the store.
        const QSignalBlocker blocker(toggle);
        toggle->setChecked(photos->sharingEnabled().value());
    });
    column->addWidget(new SettingsTile(QStringLiteral("person"), QStringLiteral("Share profile photo"),
                                       QStringLiteral("Only saved contacts receive your encrypted photo."), {}, toggle,
                                       QStringLiteral("profile-photo-sharing-tile")));

    QPushButton *change = pillButton(hasPhoto ? QStringLiteral("Change Photo") : QStringLiteral("Add Photo"), QStringLiteral("add_photo"),
                                     QStringLiteral("profile-photo-change"), colors, true);
    // The texts "change" and "remove" are the sheet's result and must match the comparisons after
    // the wait.
    connect(change, &QPushButton::clicked, content, [content] { ViewFrame::maybePop(content, QStringLiteral("change")); });
    column->addWidget(change);
    if (hasPhoto) {
        QPushButton *remove = pillButton(QStringLiteral("Remove Photo"), QStringLiteral("close"), QStringLiteral("profile-photo-remove"),
                                         colors, false);
        connect(remove, &QPushButton::clicked, content, [content] { ViewFrame::maybePop(content, QStringLiteral("remove")); });
        column->addWidget(remove);
    }

    QPointer<ProfileScreen> self(this);
    const QVariant choice = co_await m_scope.interruptible(layer->showSheet(content, true, 0.9, 560));
    if (!self)
        co_return;
    // The work starts after the sheet has closed, so the picker does not open on top of it. A
    // result that is neither text does nothing.
    if (choice.toString() == QLatin1String("change"))
        co_await changeProfilePhoto();
    else if (choice.toString() == QLatin1String("remove"))
        co_await clearProfilePhoto();
}

QCoro::Task<void> ProfileScreen::changeProfilePhoto()
{
    // One change at a time: the flag stays set while the picker and the copy run, and rebuild()
    // passes it to the header.
    if (m_avatarBusy)
        co_return;
    QPointer<ProfileScreen> self(this);
    m_avatarBusy = true;
    rebuild();
    // Copies for use across the waits: they live in the coroutine's frame and do not depend on the
    // screen's m_services still being there.
    const FilePicker pick = m_services.pickFile;
    const auto copy = m_services.copyPhotoToAppStorage;
    IdentityStore *identity = m_services.identity;
    SecurityStore *security = m_services.security;
    try {
        const std::optional<QString> picked = co_await pickProfilePhoto(this, *security, pick);
        if (!self)
            co_return;
        // No pick means that nothing was chosen: no message is shown, and the end of the method
        // clears the busy flag.
        if (picked) {
            std::optional<QString> stored;
            // Without a copy function, stored stays empty and the failure message follows; the
            // picked path is not used directly as the avatar.
            if (copy)
                stored = co_await copy(*picked);
            if (!self)
                co_return;
            if (stored && !stored->trimmed().isEmpty()) {
                co_await identity->setAvatarPath(*stored);
                if (!self)
                    co_return;
                rebuild();
                showSnack(QStringLiteral("Profile photo updated"));
            } else {
                showSnack(QStringLiteral("Could not save that profile photo."));
            }
        }
    } catch (const CancelledError &) {
        // Cancellation must not end up in the handler for failures, so it is passed on first.
        throw;
    } catch (const std::exception &) {
        // The picker or the copy failed: nothing changes, nothing is said.
        OskelLog::debug(OskelLog::Area::Main, kTag, QStringLiteral("Photo not changed"), QStringLiteral("failed"));
    }
    // Reached after a success, an abandoned pick or a handled failure, so each of them clears the
    // busy state.
    if (!self)
        co_return;
    m_avatarBusy = false;
    rebuild();
}

QCoro::Task<void> ProfileScreen::clearProfilePhoto()
{
    QPointer<ProfileScreen> self(this);
    // Only the stored path is cleared here. If that throws, neither the rebuild nor the message
    // follows.
    co_await m_services.identity->setAvatarPath(std::nullopt);
    if (!self)
        co_return;
    rebuild();
    showSnack(QStringLiteral("Profile photo removed"));
}
