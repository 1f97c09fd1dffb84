#pragma once

#include "core/json/json_codec.h"

#include <QCoro/QCoroTask>

// The relay's authentication endpoints. Each operation posts one JSON object
// and gives the reply's JSON object; it fails only with
// RelayAuthApiRejected, RelayAuthApiRateLimited or RelayAuthApiUnavailable.
class RelayAuthApi
{
public:
    virtual ~RelayAuthApi() = default;
    virtual QCoro::Task<Json> challenge(Json body) = 0;
    virtual QCoro::Task<Json> session(Json body) = 0;
    virtual QCoro::Task<Json> refresh(Json body) = 0;
    virtual QCoro::Task<Json> identityBootstrapChallenge(Json body) = 0;
    virtual QCoro::Task<Json> identityBootstrapComplete(Json body) = 0;
};
