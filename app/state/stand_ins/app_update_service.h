#pragma once

#include <QCoro/QCoroTask>
#include <QString>

// What an update check found.
enum class AppUpdateCheckState { StoreManaged, UpdateAvailable, DevNewer, Current, MetadataInvalid, CheckFailed };

struct AppUpdateStatus
{
    AppUpdateCheckState state = AppUpdateCheckState::Current;
    // The display text of the newest release.
    QString latestVersionLabel;
    bool operator==(const AppUpdateStatus &) const = default;
};

// Checks for a newer release. A stand-in until updates are built: every
// check answers `Current`. Failures are answered as CheckFailed or
// MetadataInvalid statuses, never thrown.
class AppUpdateService
{
public:
    virtual ~AppUpdateService() = default;
    virtual QCoro::Task<AppUpdateStatus> checkForUpdates();
};
