#pragma once

#include "core/errors.h"
#include "models/chat_message.h"

#include <QByteArray>

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

// Placeholder until voice notes are stored: there are no older voice files to
// move, no owned voice files to delete and none to find or read. Tests may
// watch the deletions and answer the look-ups and reads.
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

    // The stored voice file of a voice message, or none.
    using ResolveHandler = std::function<QCoro::Task<std::optional<QString>>(QString messageId, std::optional<QString> voiceMime,
                                                                             std::optional<QString> recordedPath)>;
    QCoro::Task<std::optional<QString>> resolveReadableFile(QString messageId, std::optional<QString> voiceMime,
                                                            std::optional<QString> recordedPath)
    {
        if (ResolveHandler handler = m_resolveHandler)
            co_return co_await handler(std::move(messageId), std::move(voiceMime), std::move(recordedPath));
        co_return std::nullopt;
    }
    ResolveHandler &resolveHandler() { return m_resolveHandler; }

    // The unsealed bytes of a voice file.
    using ReadHandler = std::function<QCoro::Task<QByteArray>(QString file, QString messageId, QString voiceMime)>;
    QCoro::Task<QByteArray> readBytes(QString file, QString messageId, QString voiceMime)
    {
        if (ReadHandler handler = m_readHandler)
            co_return co_await handler(std::move(file), std::move(messageId), std::move(voiceMime));
        throw StateError(QStringLiteral("Voice note storage is not available."));
    }
    ReadHandler &readHandler() { return m_readHandler; }

private:
    DeleteHandler m_deleteHandler;
    ResolveHandler m_resolveHandler;
    ReadHandler m_readHandler;
};
