#pragma once

#include "core/async/completer.h"
#include "core/relay/oskel_http_client.h"

#include <QCoro/QCoroTask>
#include <QUrl>
#include <list>
#include <memory>

class RelayRequestAuthorizer;

// The narrow HTTP client the call-signalling WebSocket is given for its
// handshake: it opens only GET on the one permitted relay address (the
// WebSocket address as https on port 443), never follows a redirect, and
// attaches the device-bound authentication headers. It owns the inner client
// and force-closes it when closed; once closed it stays closed.
class NoRedirectRelayHttpClient
{
public:
    NoRedirectRelayHttpClient(std::unique_ptr<OskelHttpClient> inner, QUrl permittedUri,
                              RelayRequestAuthorizer &authorizer);
    ~NoRedirectRelayHttpClient();

    const QUrl &permittedUri() const { return m_permitted; }
    bool isClosed() const { return m_state->closed; }
    int pendingHandshakes() const { return int(m_state->pending.size()); }

    // The handshake request, opened and authorised; nothing sent yet.
    QCoro::Task<std::shared_ptr<OskelHttpRequest>> openUrl(QString method, QUrl url);
    // Fails every pending handshake and force-closes the inner client,
    // whatever `force` says.
    void close(bool force = true);
    // Every other operation of an HTTP client is refused.
    [[noreturn]] static void unsupported(const QString &operation);

private:
    struct State
    {
        bool closed = false;
        std::list<Completer<std::shared_ptr<OskelHttpRequest>>> pending;
    };
    QCoro::Task<std::shared_ptr<OskelHttpRequest>> openAuthorized(QString method);

    std::unique_ptr<OskelHttpClient> m_inner;
    QUrl m_permitted;
    RelayRequestAuthorizer &m_authorizer;
    std::shared_ptr<State> m_state;
};
