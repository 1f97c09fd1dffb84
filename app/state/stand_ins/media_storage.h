#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <optional>

// Placeholder until attachments are stored: there are no encrypted
// attachment files to delete or to find. Tests may watch the deletions and
// answer the look-ups.
class MediaStorage
{
public:
    MediaStorage() = default;
    MediaStorage(const MediaStorage &) = delete;
    MediaStorage &operator=(const MediaStorage &) = delete;

    using DeleteHandler = std::function<QCoro::Task<void>(QString attachmentId, std::optional<QString> attachmentPath)>;
    QCoro::Task<void> deleteEncryptedAttachment(QString attachmentId, std::optional<QString> attachmentPath)
    {
        // A copy: the handler may be replaced while a deletion runs.
        if (DeleteHandler handler = m_deleteHandler)
            co_await handler(std::move(attachmentId), std::move(attachmentPath));
    }
    DeleteHandler &deleteHandler() { return m_deleteHandler; }

    // The stored encrypted object of an attachment, or none.
    using ResolveHandler = std::function<QCoro::Task<std::optional<QString>>(QString attachmentId, std::optional<QString> recordedPath)>;
    QCoro::Task<std::optional<QString>> resolveEncryptedFile(QString attachmentId, std::optional<QString> recordedPath)
    {
        if (ResolveHandler handler = m_resolveHandler)
            co_return co_await handler(std::move(attachmentId), std::move(recordedPath));
        co_return std::nullopt;
    }
    ResolveHandler &resolveHandler() { return m_resolveHandler; }

private:
    DeleteHandler m_deleteHandler;
    ResolveHandler m_resolveHandler;
};
