#pragma once

#include <QCoro/QCoroTask>
#include <QVariantList>

// Placeholder until voice notes are stored: there are no older voice files to
// move.
class VoiceNoteStorage
{
public:
    VoiceNoteStorage() = delete;
    static QCoro::Task<void> migrateOrphanedVoiceFiles(QVariantList) { co_return; }
};
