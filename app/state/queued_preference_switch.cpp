/*
 * Loads and saves an on/off preference through the queue of a StoreSkeleton, and holds the table
 * of the known switches. init() and setEnabled() note a generation when they are called, and
 * load() and write() compare it when they run, so work overtaken by a newer load changes nothing.
 * The tasks hold State by shared_ptr and can therefore finish after the switch is gone.
 */
#include "state/queued_preference_switch.h"

#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "core/store/stored_preference.h"

const QueuedPreferenceSwitch::Descriptor &preferenceSwitch(PreferenceSwitchId id)
{
    // In the order of PreferenceSwitchId.
    static const QueuedPreferenceSwitch::Descriptor table[] = {
        // key                       default  message of a write that is not saved
        {"am_undo_send_v1",          false,   "Could not save Undo Send."},
        {"am_chat_readability_v1",   false,   "Could not save readability preference."},
        {"am_send_read_receipts_v1", false,   "Could not save read receipts preference."},
        {"am_voice_autoplay_next_v1", true,   "Could not save voice autoplay preference."},
    };
    // The id is used as the row index without a range check, so the enum and the table must change
    // together: ReadReceipts is 2 and picks the third row.
    return table[int(id)];
}

QueuedPreferenceSwitch::QueuedPreferenceSwitch(Preferences &prefs, const Descriptor &descriptor)
    : m_state(std::make_shared<State>(prefs, descriptor))
{
}

QCoro::Task<void> QueuedPreferenceSwitch::init()
{
    auto state = m_state;
    // Advanced at the call, not when the load runs, so writes still waiting in the queue turn
    // stale at once.
    const quint64 generation = state->skeleton.advanceGeneration();
    return state->skeleton.run<void>([state, generation]() { return load(state, generation); });
}

QCoro::Task<void> QueuedPreferenceSwitch::load(std::shared_ptr<State> state, quint64 generation)
{
    if (!state->skeleton.isCurrent(generation))
        co_return;
    const std::optional<bool> stored = co_await StoredPreference::read<bool>(state->prefs, state->key);
    if (!state->skeleton.isCurrent(generation))
        co_return;
    state->notifier.setValue(stored.value_or(state->defaultValue));
    // Changes are accepted again only after the loaded value is published, so a write cannot be
    // overwritten by the older stored value.
    state->skeleton.resume();
}

QCoro::Task<void> QueuedPreferenceSwitch::setEnabled(bool enabled)
{
    auto state = m_state;
    if (state->skeleton.isSuspended())
        return []() -> QCoro::Task<void> { co_return; }();
    const quint64 generation = state->skeleton.generation();
    return state->skeleton.run<void>([state, generation, enabled]() { return write(state, generation, enabled); });
}

QCoro::Task<void> QueuedPreferenceSwitch::write(std::shared_ptr<State> state, quint64 generation, bool enabled)
{
    const auto stale = [&] { return state->skeleton.isSuspended() || !state->skeleton.isCurrent(generation); };
    if (stale())
        co_return;
    Preferences &preferences = state->prefs;
    if (!co_await preferences.setBool(state->key, enabled))
        throw StateError(state->saveFailure);
    // A successful setBool() is not enough: the value is read back from a fresh load, and a
    // missing or different one counts as not saved.
    co_await preferences.reload();
    if (preferences.getBool(state->key) != std::optional<bool>(enabled))
        throw StateError(state->saveFailure);
    // The waits above leave room for a suspension or a new load; the notifier then keeps its value
    // although the write went through.
    if (!stale())
        state->notifier.setValue(enabled);
}

QCoro::Task<void> QueuedPreferenceSwitch::suspendAndDrain()
{
    return m_state->skeleton.suspendAndDrain();
}
