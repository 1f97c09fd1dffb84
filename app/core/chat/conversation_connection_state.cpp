#include "core/chat/conversation_connection_state.h"

ValueNotifier<ConversationConnectionPhase> &ConversationConnectionState::phase()
{
    static ValueNotifier<ConversationConnectionPhase> notifier(ConversationConnectionPhase::inactive);
    return notifier;
}

void ConversationConnectionState::begin()
{
    if (phase().value() == ConversationConnectionPhase::inactive)
        phase().setValue(ConversationConnectionPhase::connecting);
}

void ConversationConnectionState::connected()
{
    phase().setValue(ConversationConnectionPhase::connected);
}

void ConversationConnectionState::reconnecting()
{
    phase().setValue(ConversationConnectionPhase::reconnecting);
}

void ConversationConnectionState::interrupted()
{
    phase().setValue(ConversationConnectionPhase::interrupted);
}

void ConversationConnectionState::needsAttention()
{
    phase().setValue(ConversationConnectionPhase::needsAttention);
}

void ConversationConnectionState::pause()
{
    phase().setValue(ConversationConnectionPhase::inactive);
}
