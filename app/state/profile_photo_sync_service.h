#pragma once

#include <QCoro/QCoroTask>

// Placeholder until profile photos are exchanged: there is nothing to sync.
class ProfilePhotoSyncService
{
public:
    ProfilePhotoSyncService() = delete;
    static void init() { }
    static void refresh() { }
    static QCoro::Task<void> suspendAndDrain() { co_return; }
};
