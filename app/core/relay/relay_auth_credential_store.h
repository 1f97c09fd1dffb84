#pragma once

#include "core/relay/relay_auth_session.h"

#include <QCoro/QCoroTask>
#include <optional>

// Where the current relay session is kept between runs.
class RelayAuthCredentialStore
{
public:
    virtual ~RelayAuthCredentialStore() = default;
    virtual QCoro::Task<std::optional<RelayAuthSession>> read() = 0;
    virtual QCoro::Task<void> write(RelayAuthSession session) = 0;
    virtual QCoro::Task<void> clear() = 0;
};
