#pragma once

#include <QList>
#include <QString>

// The orientations a screen may allow; a set of them is handed to the
// platform as the preferred orientations.
enum class DeviceOrientation { PortraitUp, PortraitDown, LandscapeLeft, LandscapeRight };

using DeviceOrientations = QList<DeviceOrientation>;

// "portraitUp", "portraitDown", "landscapeLeft", "landscapeRight".
inline QString deviceOrientationName(DeviceOrientation orientation)
{
    switch (orientation) {
    case DeviceOrientation::PortraitUp:
        return QStringLiteral("portraitUp");
    case DeviceOrientation::PortraitDown:
        return QStringLiteral("portraitDown");
    case DeviceOrientation::LandscapeLeft:
        return QStringLiteral("landscapeLeft");
    case DeviceOrientation::LandscapeRight:
        return QStringLiteral("landscapeRight");
    }
    return QString();
}
