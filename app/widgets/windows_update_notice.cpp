/*
 * Asks an update service for its status at construction, on a timer and when the app resumes, and
 * turns the last usable answer into a banner above the child widget. All three go through check(),
 * which lets one check run at a time and limits unforced ones by the time since the last start.
 * runCheck() then keeps the answer in m_available, which both the banner and its button read.
 */
#include "widgets/windows_update_notice.h"

#include "core/async/clock.h"
#include "widgets/kit/oskel_theme_scope.h"
#include "widgets/oskel_icon_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The service's answer; none when the call failed (a failed call changes
// nothing).
QCoro::Task<std::optional<AppUpdateStatus>> checkQuietly(AppUpdateService &updates)
{
    try {
        co_return co_await updates.checkForUpdates();
    } catch (...) {
        co_return std::nullopt;
    }
}

QString css(const QColor &c)
{
    // HexArgb keeps the alpha channel, which the default name format would drop.
    return c.name(QColor::HexArgb);
}

} // namespace

WindowsUpdateNotice::WindowsUpdateNotice(QWidget *child, std::function<void(const AppUpdateStatus &)> onOpenUpdate,
                                         AppUpdateService &updates, AppLifecycle &lifecycle, Clock &clock, QWidget *parent)
    : QWidget(parent)
    , m_onOpenUpdate(std::move(onOpenUpdate))
    , m_updates(updates)
    , m_clock(clock)
    , m_banner(new QWidget)
    , m_bannerText(new QLabel)
    , m_content(new QWidget)
{
    setObjectName(QStringLiteral("WindowsUpdateNotice"));
    const OskelThemeColors colors = OskelThemeScope::colorsFor(parent);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_banner->setObjectName(QStringLiteral("windows-update-notice"));
    m_banner->setAttribute(Qt::WA_StyledBackground, true);
    m_banner->setStyleSheet(QStringLiteral("#windows-update-notice { background: %1; border-bottom: 1px solid %2; }")
                                .arg(css(colors.surface), css(colors.border)));
    auto *row = new QHBoxLayout(m_banner);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(12);
    row->addWidget(new OskelIconView(QStringLiteral("sync"), colors.accent, 20));
    m_bannerText->setObjectName(QStringLiteral("windows-update-text"));
    m_bannerText->setWordWrap(true);
    m_bannerText->setStyleSheet(QStringLiteral("color: %1; font-size: 14px;").arg(css(colors.text)));
    row->addWidget(m_bannerText, 1);
    auto *update = new QPushButton(QStringLiteral("Update now"));
    update->setObjectName(QStringLiteral("windows-update-now"));
    update->setCursor(Qt::PointingHandCursor);
    update->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 16px; min-height: 18px; padding: 7px 16px;"
                                         " font-weight: 600; }")
                              .arg(css(colors.accent), css(colors.buttonText)));
    connect(update, &QPushButton::clicked, this, [this] {
        if (m_available && m_onOpenUpdate)
            m_onOpenUpdate(*m_available);
    });
    row->addWidget(update);
    column->addWidget(m_banner);
    m_content->setObjectName(QStringLiteral("windows-update-content"));
    auto *contentColumn = new QVBoxLayout(m_content);
    contentColumn->setContentsMargins(0, 0, 0, 0);
    if (child)
        contentColumn->addWidget(child);
    column->addWidget(m_content, 1);
    // An explicit hide() keeps the banner hidden when the parent is shown later.
    m_banner->hide();

    connect(&lifecycle, &AppLifecycle::stateChanged, this, [this](AppLifecycleState state) {
        if (state == AppLifecycleState::Resumed)
            check(false);
    });
    m_scope.start(periodic(), QStringLiteral("periodic"));
    // periodic() begins with a sleep, so the first check has to be started here.
    check(false);
}

WindowsUpdateNotice::~WindowsUpdateNotice() = default;

void WindowsUpdateNotice::check(bool force)
{
    if (m_checking)
        return;
    const qint64 now = m_clock.now().millis();
    // The interval runs from the last check's start, even if that check failed: after one at 0 h,
    // a resume at 3 h (10800000 ms) is dropped and one at 4 h passes.
    if (!force && m_lastCheckStartedAt && now - *m_lastCheckStartedAt < kCheckIntervalMs)
        return;
    // Set before runCheck() is called, because a QCoro task runs at once up to its first
    // suspension. If it finished there, setting the flag afterwards would leave it true and block
    // later checks.
    m_checking = true;
    m_lastCheckStartedAt = now;
    ++m_checksStarted;
    m_scope.start(runCheck(), QStringLiteral("check"));
}

QCoro::Task<void> WindowsUpdateNotice::runCheck()
{
    // A service exception arrives here as an empty status, so the code below still runs and clears
    // m_checking.
    const std::optional<AppUpdateStatus> status = co_await m_scope.guard(checkQuietly(m_updates));
    // A failed check or invalid metadata leaves an update found earlier on show; other answers
    // replace or clear it.
    if (status && status->state != AppUpdateCheckState::CheckFailed && status->state != AppUpdateCheckState::MetadataInvalid) {
        if (status->state == AppUpdateCheckState::UpdateAvailable)
            m_available = *status;
        else
            m_available.reset();
        redraw();
    }
    m_checking = false;
}

QCoro::Task<void> WindowsUpdateNotice::periodic()
{
    for (;;) {
        co_await m_scope.interruptible(m_clock.sleep(kCheckIntervalMs));
        // Forced, since a tick measured slightly short of the interval would otherwise be dropped
        // and the next come a full interval later.
        check(true);
    }
}

void WindowsUpdateNotice::redraw()
{
    if (m_available)
        m_bannerText->setText(QStringLiteral("The Oskel ") + m_available->latestVersionLabel + QStringLiteral(" is available."));
    m_banner->setVisible(m_available.has_value());
}
