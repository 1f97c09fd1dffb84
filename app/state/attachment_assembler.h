#pragma once

#include <QCoro/QCoroTask>

// Placeholder until attachments arrive in parts: there are no partial
// transfers, so a cleanup deletes nothing.
class AttachmentAssembler
{
public:
    AttachmentAssembler() = delete;
    static QCoro::Task<int> cleanupExpired() { co_return 0; }
};
