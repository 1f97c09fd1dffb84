#pragma once

#include "core/async/completer.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

class VoiceAudioPlayer;

// Hands voice bytes to a player, one hand-over after the other. Each
// prepare() or close() makes every earlier hand-over stale: a stale one
// leaves the player alone and answers false, so the player's source always
// belongs to the latest prepare(). The player keeps its own copy of the
// bytes until the next hand-over or close() replaces it, then wipes it;
// nothing is written to disk.
class VoicePlaybackSource
{
public:
    VoicePlaybackSource();
    ~VoicePlaybackSource();
    VoicePlaybackSource(const VoicePlaybackSource &) = delete;
    VoicePlaybackSource &operator=(const VoicePlaybackSource &) = delete;

    // True once `player` has the bytes as its source; false when a newer
    // prepare() or close() came first or `active` says no (before or after
    // the hand-over). Fails as the player's hand-over fails; later steps
    // run whatever the outcome.
    QCoro::Task<bool> prepare(QPointer<VoiceAudioPlayer> player, QByteArray bytes, QString mime, std::function<bool()> active);
    // Completes when every earlier step has ended and the last player's
    // copy is gone.
    QCoro::Task<void> close();

    quint64 generation() const;

    struct State;

private:
    std::shared_ptr<State> d;
};
