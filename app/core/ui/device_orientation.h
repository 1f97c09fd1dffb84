#pragma once

#include <QList>

// The orientations a screen may allow; a set of them is handed to the
// platform as the preferred orientations.
enum class DeviceOrientation { PortraitUp, PortraitDown, LandscapeLeft, LandscapeRight };

using DeviceOrientations = QList<DeviceOrientation>;
