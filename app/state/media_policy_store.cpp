/*
 * Holds the media send policy in a notifier and keeps it in step with stored preferences. A load
 * gathers three stored values into one policy and publishes it once, while a save writes its flag
 * first and publishes only after the write succeeded. Both go through the same skeleton and hold
 * the shared state, so it survives the store object being destroyed while a call is suspended. The
 * preferences are held by reference and must outlive such calls.
 */
#include "state/media_policy_store.h"

#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "core/store/stored_preference.h"
#include "core/store/store_skeleton.h"

struct MediaPolicyStore::State
{
    explicit State(Preferences &prefs) : prefs(prefs) { }

    Preferences &prefs;
    ValueNotifier<MediaSendPolicy> notifier;
    StoreSkeleton skeleton{QStringLiteral("media send policy")};
};

MediaPolicyStore::MediaPolicyStore(Preferences &prefs) : d(std::make_shared<State>(prefs)) { }

MediaPolicyStore::~MediaPolicyStore() = default;

ValueNotifier<MediaSendPolicy> &MediaPolicyStore::policyNotifier()
{
    return d->notifier;
}

MediaSendPolicy MediaPolicyStore::policy() const
{
    return d->notifier.value();
}

QCoro::Task<void> MediaPolicyStore::init()
{
    const std::shared_ptr<State> s = d;
    const quint64 generation = s->skeleton.advanceGeneration();
    co_await s->skeleton.run<void>([s, generation]() -> QCoro::Task<void> {
        // A later init() takes a newer generation, so a load overtaken before it started ends here
        // without reading.
        if (!s->skeleton.isCurrent(generation))
            co_return;
        Preferences &prefs = s->prefs;
        // Filled locally across three suspending reads, so listeners do not see a half-loaded
        // policy.
        MediaSendPolicy loaded;
        const std::optional<QString> quality = co_await StoredPreference::read<QString>(prefs, qualityKey());
        loaded.quality = mediaQualityPresetFromName(quality.value_or(QStringLiteral("original")));
        loaded.stripMetadata = (co_await StoredPreference::read<bool>(prefs, stripMetadataKey())).value_or(false);
        loaded.wifiOnly = (co_await StoredPreference::read<bool>(prefs, wifiOnlyKey())).value_or(false);
        // Asked again because the reads suspend: an overtaken load must not publish its older
        // values or mark the skeleton as loaded.
        if (!s->skeleton.isCurrent(generation))
            co_return;
        s->notifier.setValue(loaded);
        s->skeleton.loadSucceeded();
        s->skeleton.resume();
    });
}

QCoro::Task<void> MediaPolicyStore::setWifiOnly(bool value)
{
    const std::shared_ptr<State> s = d;
    co_await s->skeleton.run<void>([s, value]() -> QCoro::Task<void> {
        if (!co_await s->prefs.setBool(wifiOnlyKey(), value))
            throw StateError(QStringLiteral("Could not save the media send preference."));
        // Built from the value current after the write, not one captured before it, so the other
        // choices stay as last published.
        s->notifier.setValue(s->notifier.value().copyWith(value));
    });
}
