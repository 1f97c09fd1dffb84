#include "widgets/voice_playback_source.h"

#include "widgets/voice_audio_player.h"

struct VoicePlaybackSource::State
{
    quint64 generation = 0;
    // The end of the last step; every new step waits for it.
    SharedFuture<void> chain;
    // The player that holds the bytes of the last hand-over.
    QPointer<VoiceAudioPlayer> holder;
};

namespace {

using State = VoicePlaybackSource::State;

// Puts a step at the end of the chain: the previous end to wait for and
// the completer that ends this step.
struct Step
{
    explicit Step(State &state) : previous(std::exchange(state.chain, end.future())) { }
    ~Step() { end.complete(); }
    Step(const Step &) = delete;
    Step &operator=(const Step &) = delete;

    QCoro::Task<void> waitForPrevious() const
    {
        SharedFuture<void> before = previous;
        if (!before.isValid())
            co_return;
        try {
            co_await before;
        } catch (...) {
            // Steps never fail for the next one.
        }
    }

    Completer<void> end;
    SharedFuture<void> previous;
};

// The last hand-over's copy goes (the player wipes it).
QCoro::Task<void> forgetHolder(std::shared_ptr<State> state)
{
    const QPointer<VoiceAudioPlayer> holder = std::exchange(state->holder, nullptr);
    if (holder)
        co_await holder->clearSource();
}

} // namespace

VoicePlaybackSource::VoicePlaybackSource() : d(std::make_shared<State>())
{
    Completer<void> done;
    done.complete();
    d->chain = done.future();
}

VoicePlaybackSource::~VoicePlaybackSource() = default;

quint64 VoicePlaybackSource::generation() const
{
    return d->generation;
}

QCoro::Task<bool> VoicePlaybackSource::prepare(QPointer<VoiceAudioPlayer> player, QByteArray bytes, QString mime,
                                               std::function<bool()> active)
{
    const std::shared_ptr<State> state = d;
    const quint64 generation = ++state->generation;
    const Step step(*state);
    co_await step.waitForPrevious();
    const auto current = [&] { return state->generation == generation && player && (!active || active()); };
    try {
        co_await forgetHolder(state);
    } catch (...) {
        // The old copy is the player's to wipe; a failure to drop it does
        // not stop the new hand-over.
    }
    if (!current())
        co_return false;
    co_await player->setSourceBytes(bytes, mime);
    if (player)
        state->holder = player;
    co_return current();
}

QCoro::Task<void> VoicePlaybackSource::close()
{
    const std::shared_ptr<State> state = d;
    ++state->generation;
    const Step step(*state);
    co_await step.waitForPrevious();
    co_await forgetHolder(state);
}
