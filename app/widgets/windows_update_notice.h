#pragma once

#include "core/async/task_scope.h"
#include "platform/app_lifecycle.h"
#include "state/stand_ins/app_update_service.h"

#include <QCoro/QCoroTask>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class AppUpdateService;
class Clock;
class QLabel;
class QVBoxLayout;

// Wraps the home screen's content: checks for a newer release at creation,
// on returning to the foreground (at most once in 4 hours) and every 4 hours,
// and while one is known shows a banner with "Update now" above the content.
class WindowsUpdateNotice : public QWidget
{
    Q_OBJECT

public:
    static constexpr qint64 kCheckIntervalMs = 14'400'000;

    WindowsUpdateNotice(QWidget *child, std::function<void(const AppUpdateStatus &)> onOpenUpdate,
                        AppUpdateService &updates, AppLifecycle &lifecycle, Clock &clock, QWidget *parent = nullptr);
    ~WindowsUpdateNotice() override;

    bool checking() const { return m_checking; }
    std::optional<AppUpdateStatus> availableUpdate() const { return m_available; }
    QWidget *banner() const { return m_banner; }
    QWidget *content() const { return m_content; }
    int checksStarted() const { return m_checksStarted; }

private:
    void check(bool force);
    QCoro::Task<void> runCheck();
    QCoro::Task<void> periodic();
    void redraw();

    std::function<void(const AppUpdateStatus &)> m_onOpenUpdate;
    AppUpdateService &m_updates;
    Clock &m_clock;
    bool m_checking = false;
    std::optional<qint64> m_lastCheckStartedAt;
    std::optional<AppUpdateStatus> m_available;
    QWidget *m_banner;
    QLabel *m_bannerText;
    QWidget *m_content;
    int m_checksStarted = 0;
    TaskScope m_scope{QStringLiteral("update_notice")};
};
