#pragma once

#include "core/value_notifier.h"

// How the background connection to the relay mailbox is doing, for the
// connection banner. The mailbox sync is the only writer; nothing is stored.
// An object of the application context.
enum class ConversationConnectionPhase {
    inactive,       // automatic polling is not running
    connecting,     // polling started, no pass finished yet
    connected,      // the last pass finished cleanly (or on a partial page)
    reconnecting,   // the last pass failed; another follows with back-off
    interrupted,    // too many transient failures in a row; polling waits
    needsAttention, // polling is halted until the user acts
};

class ConversationConnectionState
{
public:
    ConversationConnectionState() = default;
    ConversationConnectionState(const ConversationConnectionState &) = delete;
    ConversationConnectionState &operator=(const ConversationConnectionState &) = delete;

    // Starts at inactive; setting the phase it holds notifies nobody.
    ValueNotifier<ConversationConnectionPhase> &phase();

    // inactive becomes connecting; a halted or interrupted banner stays.
    void begin();
    void connected();
    void reconnecting();
    void interrupted();
    void needsAttention();
    // Back to inactive.
    void pause();

private:
    ValueNotifier<ConversationConnectionPhase> m_phase{ConversationConnectionPhase::inactive};
};
