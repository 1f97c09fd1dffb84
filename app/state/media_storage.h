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
    MediaStorage() = delete;

    using DeleteHandler = std::function<QCoro::Task<void>(QString attachmentId, std::optional<QString> attachmentPath)>;
    static QCoro::Task<void> deleteEncryptedAttachment(QString attachmentId, std::optional<QString> attachmentPath)
    {
        if (deleteHandler())
            co_await deleteHandler()(std::move(attachmentId), std::move(attachmentPath));
    }
    static DeleteHandler &deleteHandler()
    {
        static DeleteHandler handler;
        return handler;
    }
};
