/*
 * Holds the phase the connection banner observes and changes it on request. Apart from begin(),
 * each setter overwrites the phase whatever it was, so the last call decides what is shown.
 */
#include "core/chat/conversation_connection_state.h"

ValueNotifier<ConversationConnectionPhase> &ConversationConnectionState::phase()
{
    return m_phase;
}

void ConversationConnectionState::begin()
{
    // A repeated start while connected does not fall back to connecting.
    if (m_phase.value() == ConversationConnectionPhase::inactive)
        m_phase.setValue(ConversationConnectionPhase::connecting);
}

void ConversationConnectionState::connected()
{
    m_phase.setValue(ConversationConnectionPhase::connected);
}

void ConversationConnectionState::reconnecting()
{
    m_phase.setValue(ConversationConnectionPhase::reconnecting);
}

void ConversationConnectionState::interrupted()
{
    m_phase.setValue(ConversationConnectionPhase::interrupted);
}

void ConversationConnectionState::needsAttention()
{
    m_phase.setValue(ConversationConnectionPhase::needsAttention);
}

void ConversationConnectionState::pause()
{
    m_phase.setValue(ConversationConnectionPhase::inactive);
}
