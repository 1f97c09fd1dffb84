#pragma once

#include "state/storage_manager_service.h"

#include <QCoro/QCoroTask>

class AppContext;

// The storage manager over the application's stores: the production
// attachment store, the support directory, the message, media and voice
// stores, the outbox as stored and the local user.
QCoro::Task<StorageManagerService> productionStorageManager(AppContext &context);
