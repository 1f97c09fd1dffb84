#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <optional>

// Placeholder until attachments are stored: there are no encrypted
// attachment files to delete. Tests may watch the deletions.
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

private:
    DeleteHandler m_deleteHandler;
};
