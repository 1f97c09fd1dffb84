#pragma once

#include "core/relay/oskel_http_client.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>
#include <memory>

class NoRedirectRelayHttpClient;
class RelayRequestAuthorizer;

// Opens the application's requests: redirects off, bounded in time, and for
// the relay with the authentication headers attached; reads bodies under a
// byte cap and a deadline. The caller supplies and owns the HTTP client (it
// writes the body, closes the request and closes the client); the transport
// force-closes the client only when one of its own deadlines expires.
// Deadlines run on the process clock.
class OskelHttpTransport
{
public:
    static constexpr qint64 kConnectionTimeoutMs = 15000;
    static constexpr qint64 kOpenDeadlineMs = 30000;
    static constexpr qint64 kRelayRequestDeadlineMs = 30000;
    static constexpr qint64 kReadTimeoutMs = 30000;
    static constexpr qint64 kChunkIdleTimeoutMs = 30000;
    static constexpr qint64 kHandshakeDeadlineMs = 30000;

    explicit OskelHttpTransport(RelayRequestAuthorizer &authorizer);

    // An open request to the relay with the authentication headers set;
    // nothing is sent yet.
    QCoro::Task<std::shared_ptr<OskelHttpRequest>> openRelay(OskelHttpClient &client, QString method, QUrl uri);
    // A client for the call-signalling WebSocket's handshake to that one
    // relay WebSocket address.
    std::unique_ptr<NoRedirectRelayHttpClient> newRelayWebSocketClient(const QUrl &webSocketUri);

    static QCoro::Task<std::shared_ptr<OskelHttpRequest>> openDownloadSite(OskelHttpClient &client, QUrl uri);
    static QCoro::Task<std::shared_ptr<OskelHttpRequest>> openExternalHttps(OskelHttpClient &client, QUrl uri);
    // Opens with redirect following switched off, within 30 s.
    static QCoro::Task<std::shared_ptr<OskelHttpRequest>> openWithoutRedirects(OskelHttpClient &client, QString method,
                                                                               QUrl uri);
    // A new client for relay requests, with a 15-second connection time-out.
    static std::unique_ptr<OskelHttpClient> newRelayHttpClient(const QUrl &relayUri);
    // The body as text: at most `cap` bytes, within `totalTimeoutMs`, strict
    // UTF-8. The reading is cancelled on every exit.
    static QCoro::Task<QString> readUtf8Bounded(std::shared_ptr<OskelHttpResponse> response, qint64 cap,
                                                qint64 totalTimeoutMs = kReadTimeoutMs);
    // The same, giving the bytes (still checked as strict UTF-8).
    static QCoro::Task<QByteArray> readUtf8BoundedBytes(std::shared_ptr<OskelHttpResponse> response, qint64 cap,
                                                        qint64 totalTimeoutMs = kReadTimeoutMs);
    // The bytes under the same cap and deadline, not checked as text.
    static QCoro::Task<QByteArray> readBoundedBytes(std::shared_ptr<OskelHttpResponse> response, qint64 cap,
                                                    qint64 totalTimeoutMs = kReadTimeoutMs);
    // Strict UTF-8 (FormatError on malformed input; a byte-order mark stays).
    static QString decodeUtf8Strict(const QByteArray &bytes);

    RelayRequestAuthorizer &authorizer() { return m_authorizer; }

private:
    QCoro::Task<std::shared_ptr<OskelHttpRequest>> authorizeAndOpen(QPointer<OskelHttpClient> client, QString method,
                                                                    QUrl uri);
    RelayRequestAuthorizer &m_authorizer;
};
