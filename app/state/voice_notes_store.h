#pragma once

#include <QCoro/QCoroTask>

// Placeholder until the voice-note settings are kept: init() loads nothing and always
// succeeds, so the start-up order stays whole.
class VoiceNotesStore
{
public:
    VoiceNotesStore() = delete;
    static QCoro::Task<void> init() { co_return; }
};
