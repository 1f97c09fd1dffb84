#pragma once

#include "core/attachments/media_send_policy.h"
#include "core/value_notifier.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>

class Preferences;

// The stored media send preferences and the policy they make. Only the
// "Upload only on Wi-Fi" choice is ever written here; the quality and the
// metadata default are read as stored. A stored value of the wrong type is
// set aside under its side key and reads as absent; a quality name this
// version does not know reads as original.
class MediaPolicyStore
{
public:
    explicit MediaPolicyStore(Preferences &prefs);
    ~MediaPolicyStore();
    MediaPolicyStore(const MediaPolicyStore &) = delete;
    MediaPolicyStore &operator=(const MediaPolicyStore &) = delete;

    static QString qualityKey() { return QStringLiteral("am_media_quality_v1"); }
    static QString stripMetadataKey() { return QStringLiteral("am_media_strip_meta_v1"); }
    static QString wifiOnlyKey() { return QStringLiteral("am_media_wifi_only_v1"); }

    ValueNotifier<MediaSendPolicy> &policyNotifier();
    MediaSendPolicy policy() const;

    // Loads the three preferences and publishes the policy they make.
    QCoro::Task<void> init();
    // Writes the Wi-Fi choice and, once written, publishes the policy with
    // it. A refused write fails with StateError and publishes nothing.
    QCoro::Task<void> setWifiOnly(bool value);

    struct State;

private:
    std::shared_ptr<State> d;
};
