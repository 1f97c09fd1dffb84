/*
 * Reads and writes one stored boolean through a queue, with the outcome published on a notifier
 * that the queued coroutines share with the store.
 */
#include "state/typing_indicators_store.h"

#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "core/store/stored_preference.h"

TypingIndicatorsStore::TypingIndicatorsStore(Preferences &preferences)
    : m_state(std::make_shared<State>(preferences))
{
}

QCoro::Task<void> TypingIndicatorsStore::init()
{
    // The queued work holds its own reference to the state, so it can outlive this store object.
    auto state = m_state;
    return state->skeleton.run<void>([state] { return load(state); });
}

QCoro::Task<void> TypingIndicatorsStore::load(std::shared_ptr<State> state)
{
    const std::optional<bool> stored =
        co_await StoredPreference::read<bool>(state->preferences, QString::fromLatin1(kPreferenceKey));
    state->enabled.setValue(stored.value_or(false));
}

QCoro::Task<void> TypingIndicatorsStore::setEnabled(bool enabled)
{
    auto state = m_state;
    if (!enabled)
        state->enabled.setValue(false);
    return state->skeleton.run<void>([state, enabled] { return write(state, enabled); });
}

QCoro::Task<void> TypingIndicatorsStore::write(std::shared_ptr<State> state, bool enabled)
{
    // Throwing skips the publish below, so a failed turn-on leaves the notifier unchanged.
    if (!co_await state->preferences.setBool(QString::fromLatin1(kPreferenceKey), enabled))
        throw StateError(QStringLiteral("Could not save typing indicator preference."));
    // Needed for false too: an earlier queued write may have published true since setEnabled
    // cleared it.
    state->enabled.setValue(enabled);
}
