/*
 * Applies the build flavour's network rules once at start. A release build checks its two
 * configured hosts and throws if either is meant for tests; another build may add certificate
 * authorities from a file to the default TLS configuration. The host check works on a normalised
 * name, so case, trailing dots and brackets do not change its answer.
 */
#include "core/relay/transport_flavour.h"

#include "core/errors.h"
#include "core/log.h"
#include "oskel_config.h"
#include "platform/file_system.h"

#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace TransportFlavour {

bool isReleaseBuild()
{
    return OSKEL_RELEASE_BUILD != 0;
}

bool isTestOnlyHost(const QString &host)
{
    QString name = host.trimmed().toLower();
    // A trailing dot only marks a fully qualified name: "Relay.TEST." is checked as "relay.test".
    while (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    // An IPv6 host in brackets, such as "[::1]", must lose them before it parses as an address.
    if (name.startsWith(QLatin1Char('[')) && name.endsWith(QLatin1Char(']')))
        name = name.mid(1, name.size() - 2);
    // An empty host counts as test-only, so a release build without a configured host is refused.
    if (name.isEmpty())
        return true;
    // The leading dot keeps the match to whole labels: "relay.test" matches, "contest" does not.
    if (name == QLatin1String("test") || name.endsWith(QLatin1String(".test")))
        return true;
    if (name == QLatin1String("localhost") || name.endsWith(QLatin1String(".localhost")))
        return true;
    QHostAddress address;
    if (address.setAddress(name))
        return address.isLoopback() || address.isNull() || address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6;
    return false;
}

void enforceReleaseSettings(const QString &relayHost, const QString &webHost)
{
    if (isTestOnlyHost(relayHost) || isTestOnlyHost(webHost))
        throw StateError(QStringLiteral("Release builds must not use a test or loopback host."));
}

int addTestAuthorities(const QString &path)
{
    // At most 1 MiB is accepted; no result is reported as a file that is too large.
    const std::optional<QByteArray> pem = FileSystem::readFileNoFollow(path, 1024 * 1024);
    if (!pem)
        throw StateError(QStringLiteral("The test certificate authority file is too large."));
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(*pem, QSsl::Pem);
    if (certificates.isEmpty())
        throw StateError(QStringLiteral("The test certificate authority file holds no certificate."));
    // The current default is copied and extended, which keeps its existing authorities. Qt uses a
    // new default only for later connections, so this must run before the first one.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(configuration);
    return int(certificates.size());
}

void applyAtStart()
{
#if OSKEL_RELEASE_BUILD
    // A release build has no way to trust another authority: nothing here
    // reads the test file's name.
    enforceReleaseSettings(QStringLiteral(OSKEL_RELAY_HOST), QStringLiteral(OSKEL_WEB_HOST));
#else
    const QString path = qEnvironmentVariable("OSKEL_TEST_CA_FILE");
    if (path.isEmpty())
        return;
    const int count = addTestAuthorities(path);
    OskelLog::debug(OskelLog::Area::Main, QStringLiteral("Transport"), QStringLiteral("Test authorities added"),
                    QStringLiteral("count_%1").arg(count));
#endif
}

} // namespace TransportFlavour
