/*
 * Decides whether a URL may be contacted, by comparing it with compiled-in hosts and fixed rules.
 * The public profiles differ only in label, scheme and expected host, and all of them end in
 * validateUri, which returns silently or throws at the first broken rule. No state is kept, so the
 * checks can run in any order and be repeated.
 */
#include "core/relay/oskel_transport_policy.h"

#include "core/errors.h"
#include "oskel_config.h"

QString OskelTransportPolicy::relayHost()
{
    // QStringLiteral needs the configured macro to be a string literal.
    return QStringLiteral(OSKEL_RELAY_HOST).toLower();
}

QString OskelTransportPolicy::downloadSiteHost()
{
    return QStringLiteral(OSKEL_WEB_HOST).toLower();
}

QUrl OskelTransportPolicy::relayBaseUri()
{
    QUrl base;
    base.setScheme(QStringLiteral("https"));
    base.setHost(relayHost());
    return base;
}

void OskelTransportPolicy::validateRelayHttp(const QUrl &uri)
{
    validateUri(uri, QStringLiteral("Oskel relay"), QStringLiteral("https"), relayHost());
}

void OskelTransportPolicy::validateRelayWebSocket(const QUrl &uri)
{
    validateUri(uri, QStringLiteral("Oskel relay WebSocket"), QStringLiteral("wss"), relayHost());
}

void OskelTransportPolicy::validateRelayForMode(const QUrl &uri, bool webSocket)
{
    // The mode decides which scheme is required, so a wss address with `webSocket` false is
    // refused even though its host is right.
    if (webSocket)
        validateRelayWebSocket(uri);
    else
        validateRelayHttp(uri);
}

void OskelTransportPolicy::validateDownloadSite(const QUrl &uri)
{
    validateUri(uri, QStringLiteral("Oskel download site"), QStringLiteral("https"), downloadSiteHost());
}

void OskelTransportPolicy::validateExternalHttps(const QUrl &uri)
{
    validateUri(uri, QStringLiteral("External HTTPS endpoint"), QStringLiteral("https"), std::nullopt);
}

void OskelTransportPolicy::validateUri(const QUrl &uri, const QString &label, const QString &scheme,
                                       const std::optional<QString> &expectedHost)
{
    // The URL's scheme and host are compared in lower case. `scheme` is used as given, so callers
    // must pass it in lower case.
    const QString uriScheme = uri.scheme().toLower();
    const QString host = uri.host().toLower();
    // An absolute URI has a scheme and no fragment text; an empty fragment
    // ("#" alone) is refused further down with its own reason.
    const bool hasFragmentText = uri.hasFragment() && !uri.fragment().isEmpty();
    if (!uri.isValid() || uriScheme.isEmpty() || hasFragmentText || host.isEmpty())
        throw FormatError(label + QStringLiteral(" URI must be absolute."));
    if (uriScheme != scheme)
        throw FormatError(label + QStringLiteral(" requires ") + scheme + QStringLiteral(" transport."));
    // The whole host name must match; a subdomain of the expected host is refused.
    if (expectedHost && host != expectedHost->toLower())
        throw FormatError(label + QStringLiteral(" host is not allowed."));
    if (!uri.userInfo().isEmpty())
        throw FormatError(label + QStringLiteral(" URI must not contain user information."));
    if (uri.hasFragment())
        throw FormatError(label + QStringLiteral(" URI must not contain a fragment."));
    if (uri.port() != -1 && uri.port() != 443)
        throw FormatError(label + QStringLiteral(" requires TCP port 443."));
}
