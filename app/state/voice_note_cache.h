#pragma once

#include <QCoro/QCoroTask>

// Placeholder until voice notes are recorded and played: there is no cache to
// expire.
class VoiceNoteCache
{
public:
    VoiceNoteCache() = delete;
    static QCoro::Task<void> expireAbandonedFiles() { co_return; }
};
