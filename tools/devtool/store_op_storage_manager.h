#pragma once

#include "core/json/json_codec.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <map>

class AppContext;

// One store the `store-op` subcommand reaches: how it is loaded from the
// storage root, its operations by name (each given the arguments object,
// returning the result or null), and its published values.
struct StoreEntry
{
    using Operation = std::function<QCoro::Task<Json>(AppContext &, Json)>;
    std::function<QCoro::Task<void>(AppContext &)> init;
    std::map<QString, Operation> operations;
    std::function<QCoro::Task<Json>(AppContext &)> state;
};

namespace DevtoolStoreOps {
// The storage manager: "scan" and "remove" {"firstMessageId"}.
StoreEntry storageManager();
}
