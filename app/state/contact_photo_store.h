#pragma once

#include <QCoro/QCoroTask>

// Placeholder until contact photos are kept: loads no photo index and keeps
// no own-photo revision.
class ContactPhotoStore
{
public:
    ContactPhotoStore() = delete;
    static QCoro::Task<void> init() { co_return; }
    static QCoro::Task<void> markOwnPhotoChanged() { co_return; }
};
