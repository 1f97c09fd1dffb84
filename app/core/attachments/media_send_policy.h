#pragma once

#include <QString>

// How much a photo is scaled down before it is sent: its longest edge at
// most 720, 1,280 or 1,920 pixels, or left as it is.
enum class MediaQualityPreset { original, small, medium, large };

// "original", "small", "medium" or "large".
QString mediaQualityPresetName(MediaQualityPreset preset);
// The trimmed name "small", "medium" or "large" gives that preset; any other
// text gives original.
MediaQualityPreset mediaQualityPresetFromName(const QString &name);
// The longest edge of the preset in pixels; 0 for original.
int mediaQualityLongestEdge(MediaQualityPreset preset);

// The send preferences a photo goes with: its scale, whether its metadata is
// removed, and the "Upload only on Wi-Fi" choice (kept and shown only).
struct MediaSendPolicy
{
    MediaQualityPreset quality = MediaQualityPreset::original;
    bool stripMetadata = false;
    bool wifiOnly = false;

    MediaSendPolicy copyWith(bool newWifiOnly) const { return MediaSendPolicy{quality, stripMetadata, newWifiOnly}; }
    bool operator==(const MediaSendPolicy &) const = default;
};
