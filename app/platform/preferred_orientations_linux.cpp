/*
 * Finishes at once and leaves the orientations it is given unused.
 */
#include "platform/preferred_orientations.h"

QCoro::Task<void> PreferredOrientations::apply(DeviceOrientations orientations)
{
    Q_UNUSED(orientations);
    co_return;
}
