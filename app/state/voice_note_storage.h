#pragma once

#include "models/chat_message.h"

#include <QCoro/QCoroTask>
#include <QList>

// Placeholder until voice notes are stored: there are no older voice files to
// move.
class VoiceNoteStorage
{
public:
    VoiceNoteStorage() = delete;
    static QCoro::Task<void> migrateOrphanedVoiceFiles(QList<ChatMessagePtr>) { co_return; }
};
