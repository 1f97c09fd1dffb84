#include "widgets/windows_update_notice.h"

#include "core/async/async.h"
#include "core/async/clock.h"
#include "widgets/kit/oskel_theme_scope.h"
#include "widgets/oskel_icon_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

const QString kTag = QStringLiteral("update_notice");

QString css(const QColor &c)
{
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
    m_banner->hide();

    connect(&lifecycle, &AppLifecycle::stateChanged, this, [this](AppLifecycleState state) {
        if (state == AppLifecycleState::Resumed)
            check(false);
    });
    Async::startLogged(periodic(), kTag, QStringLiteral("periodic"));
    check(false);
}

WindowsUpdateNotice::~WindowsUpdateNotice()
{
    *m_alive = false;
}

void WindowsUpdateNotice::check(bool force)
{
    if (m_checking)
        return;
    const qint64 now = m_clock.now().millis();
    if (!force && m_lastCheckStartedAt && now - *m_lastCheckStartedAt < kCheckIntervalMs)
        return;
    m_checking = true;
    m_lastCheckStartedAt = now;
    ++m_checksStarted;
    Async::startLogged(runCheck(), kTag, QStringLiteral("check"));
}

QCoro::Task<void> WindowsUpdateNotice::runCheck()
{
    const std::shared_ptr<bool> alive = m_alive;
    std::optional<AppUpdateStatus> status;
    try {
        status = co_await m_updates.checkForUpdates();
    } catch (...) {
        // A failed call changes nothing.
    }
    if (!*alive)
        co_return;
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
    const std::shared_ptr<bool> alive = m_alive;
    Clock &clock = m_clock;
    for (;;) {
        co_await clock.sleep(kCheckIntervalMs);
        if (!*alive)
            co_return;
        check(true);
    }
}

void WindowsUpdateNotice::redraw()
{
    if (m_available)
        m_bannerText->setText(QStringLiteral("The Oskel ") + m_available->latestVersionLabel + QStringLiteral(" is available."));
    m_banner->setVisible(m_available.has_value());
}
