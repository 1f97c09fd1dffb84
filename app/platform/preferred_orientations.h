#pragma once

#include "core/ui/device_orientation.h"

#include <QCoro/QCoroTask>

// Hands the application's preferred orientations to the platform. Windows
// sets the display's auto-rotation preference (failing with StateError when
// the system refuses); a Linux desktop has no such preference, so the set is
// only kept by the orientation lock.
namespace PreferredOrientations {

QCoro::Task<void> apply(DeviceOrientations orientations);

} // namespace PreferredOrientations
