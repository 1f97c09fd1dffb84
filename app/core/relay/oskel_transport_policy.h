#pragma once

#include <QString>
#include <QUrl>
#include <optional>

// Which addresses the application may contact at all. Every check raises
// FormatError with the profile's label followed by the reason; nothing is
// opened for a refused address.
class OskelTransportPolicy
{
public:
    // The compiled-in hosts, in lower case.
    static QString relayHost();
    static QString downloadSiteHost();
    // "https://<relay host>": no explicit port, empty path.
    static QUrl relayBaseUri();

    static void validateRelayHttp(const QUrl &uri);
    static void validateRelayWebSocket(const QUrl &uri);
    static void validateRelayForMode(const QUrl &uri, bool webSocket);
    static void validateDownloadSite(const QUrl &uri);
    static void validateExternalHttps(const QUrl &uri);

    // The common check; `expectedHost` absent allows any host.
    static void validateUri(const QUrl &uri, const QString &label, const QString &scheme,
                            const std::optional<QString> &expectedHost);
};
