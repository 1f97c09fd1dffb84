/*
 * Completes each check without suspending, leaving the version label empty.
 */
#include "state/stand_ins/app_update_service.h"

QCoro::Task<AppUpdateStatus> AppUpdateService::checkForUpdates()
{
    co_return AppUpdateStatus{AppUpdateCheckState::Current, QString()};
}
