#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>
#include <memory>

class OskelHttpRequest;

// Sets the device-bound authentication headers on an open relay request
// (the relay authentication service). The method and URI are the ones the
// request was opened with.
class RelayRequestAuthorizer
{
public:
    virtual ~RelayRequestAuthorizer() = default;
    virtual QCoro::Task<void> authorizeRequest(std::shared_ptr<OskelHttpRequest> request, QString method, QUrl uri) = 0;
};
