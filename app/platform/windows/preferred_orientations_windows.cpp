/*
 * Translates the requested device orientations into one Windows auto-rotation preference for the
 * process and throws StateError if Windows rejects it.
 */
#include "platform/preferred_orientations.h"

#include "core/errors.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

QCoro::Task<void> PreferredOrientations::apply(DeviceOrientations orientations)
{
    // An empty set leaves this at NONE, which states no preference and so lifts an earlier
    // restriction.
    ORIENTATION_PREFERENCE preference = ORIENTATION_PREFERENCE_NONE;
    for (const DeviceOrientation orientation : orientations) {
        // Each orientation adds its own bit, so order and repeats do not matter: PortraitUp (2)
        // with LandscapeLeft (1) gives 3, which allows both.
        switch (orientation) {
        case DeviceOrientation::PortraitUp:
            preference = ORIENTATION_PREFERENCE(preference | ORIENTATION_PREFERENCE_PORTRAIT);
            break;
        case DeviceOrientation::PortraitDown:
            preference = ORIENTATION_PREFERENCE(preference | ORIENTATION_PREFERENCE_PORTRAIT_FLIPPED);
            break;
        case DeviceOrientation::LandscapeLeft:
            preference = ORIENTATION_PREFERENCE(preference | ORIENTATION_PREFERENCE_LANDSCAPE);
            break;
        case DeviceOrientation::LandscapeRight:
            preference = ORIENTATION_PREFERENCE(preference | ORIENTATION_PREFERENCE_LANDSCAPE_FLIPPED);
            break;
        }
    }
    if (!SetDisplayAutoRotationPreferences(preference)) {
        throw StateError(QStringLiteral("SetDisplayAutoRotationPreferences failed (error ")
                         + QString::number(qulonglong(GetLastError())) + QStringLiteral(")."));
    }
    co_return;
}
