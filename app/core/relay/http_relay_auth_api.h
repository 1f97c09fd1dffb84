#pragma once

#include "core/relay/relay_auth_api.h"

#include <QUrl>

class OskelHttpClient;

// The relay's authentication endpoints over HTTPS. Each post uses its own
// client (force-closed at the end), carries no authentication headers,
// never follows a redirect, waits at most 30 s for the response and reads at
// most 128 KiB of it.
class HttpRelayAuthApi : public RelayAuthApi
{
public:
    static constexpr qint64 kMaxReplyBytes = 131072;
    static constexpr qint64 kResponseTimeoutMs = 30000;

    QCoro::Task<Json> challenge(Json body) override;
    QCoro::Task<Json> session(Json body) override;
    QCoro::Task<Json> refresh(Json body) override;
    QCoro::Task<Json> identityBootstrapChallenge(Json body) override;
    QCoro::Task<Json> identityBootstrapComplete(Json body) override;

    // One exchange with an address the caller has already checked: posts the
    // body and maps the reply to the reply object or one of the three
    // outcomes. The reading of the body comes before the status.
    static QCoro::Task<Json> exchange(OskelHttpClient &client, QUrl url, Json body);

private:
    QCoro::Task<Json> post(QString path, Json body);
};
