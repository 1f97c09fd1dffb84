#include "state/queued_preference_switch.h"

#include "core/errors.h"
#include "core/preferences/preferences.h"

QueuedPreferenceSwitch::QueuedPreferenceSwitch(QString key, QString saveFailure)
    : m_state(std::make_shared<State>())
{
    m_state->key = std::move(key);
    m_state->saveFailure = std::move(saveFailure);
}

QCoro::Task<void> QueuedPreferenceSwitch::init()
{
    auto state = m_state;
    const quint64 generation = state->generation.advance();
    return state->persistence.run<void>([state, generation]() { return load(state, generation); });
}

QCoro::Task<void> QueuedPreferenceSwitch::load(std::shared_ptr<State> state, quint64 generation)
{
    if (!state->generation.isCurrent(generation))
        co_return;
    state->notifier.setValue(Preferences::instance().getBool(state->key).value_or(false));
    state->suspended = false;
}

QCoro::Task<void> QueuedPreferenceSwitch::setEnabled(bool enabled)
{
    auto state = m_state;
    if (state->suspended)
        return []() -> QCoro::Task<void> { co_return; }();
    const quint64 generation = state->generation.current();
    return state->persistence.run<void>([state, generation, enabled]() { return write(state, generation, enabled); });
}

QCoro::Task<void> QueuedPreferenceSwitch::write(std::shared_ptr<State> state, quint64 generation, bool enabled)
{
    const auto stale = [&] { return state->suspended || !state->generation.isCurrent(generation); };
    if (stale())
        co_return;
    const bool saved = co_await Preferences::instance().setBool(state->key, enabled);
    if (!saved)
        throw StateError(state->saveFailure);
    if (!stale())
        state->notifier.setValue(enabled);
}

QCoro::Task<void> QueuedPreferenceSwitch::suspendAndDrain()
{
    m_state->suspended = true;
    m_state->generation.advance();
    return m_state->persistence.drain();
}
