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
    VoiceNoteStorage() = delete;
    static QCoro::Task<void> migrateOrphanedVoiceFiles(QList<ChatMessagePtr>) { co_return; }
    static QCoro::Task<void> migrateHistory(QList<ChatMessagePtr>) { co_return; }

    using DeleteHandler = std::function<QCoro::Task<void>(QString id, std::optional<QString> voiceMime,
                                                          std::optional<QString> voicePath)>;
    static QCoro::Task<void> deleteOwnedFile(QString id, std::optional<QString> voiceMime, std::optional<QString> voicePath)
    {
        if (deleteHandler())
            co_await deleteHandler()(std::move(id), std::move(voiceMime), std::move(voicePath));
    }
    static DeleteHandler &deleteHandler()
    {
        static DeleteHandler handler;
        return handler;
    }
};
