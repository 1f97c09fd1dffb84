#pragma once

#include "models/chat_message.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

// Placeholder until voice notes are stored: there are no older voice files to
// move and no owned voice files to delete. Tests may watch the deletions.
class VoiceNoteStorage
{
public:
    VoiceNoteStorage() = default;
    VoiceNoteStorage(const VoiceNoteStorage &) = delete;
    VoiceNoteStorage &operator=(const VoiceNoteStorage &) = delete;

    QCoro::Task<void> migrateOrphanedVoiceFiles(QList<ChatMessagePtr>) { co_return; }
    QCoro::Task<void> migrateHistory(QList<ChatMessagePtr>) { co_return; }

    using DeleteHandler = std::function<QCoro::Task<void>(QString id, std::optional<QString> voiceMime,
                                                          std::optional<QString> voicePath)>;
    QCoro::Task<void> deleteOwnedFile(QString id, std::optional<QString> voiceMime, std::optional<QString> voicePath)
    {
        // A copy: the handler may be replaced while a deletion runs.
        if (DeleteHandler handler = m_deleteHandler)
            co_await handler(std::move(id), std::move(voiceMime), std::move(voicePath));
    }
    DeleteHandler &deleteHandler() { return m_deleteHandler; }

private:
    DeleteHandler m_deleteHandler;
};
