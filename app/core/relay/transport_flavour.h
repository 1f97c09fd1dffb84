#pragma once

#include <QString>

// The build flavour's rules for the network. The development flavour (the
// default; hosts under ".test") trusts, besides the system's authorities,
// the certificate authorities in the PEM file named by OSKEL_TEST_CA_FILE,
// added to the default TLS configuration at start. The release flavour never
// reads that file and refuses to start with a test-only setting: a ".test"
// host or a loopback host.
namespace TransportFlavour {

bool isReleaseBuild();
// What the program calls once at start (the application and the devtool):
// the release check, or the development trust anchors. Raises StateError
// when the settings are refused or the named file cannot be used.
void applyAtStart();

// The release check over the given settings (StateError on refusal).
void enforceReleaseSettings(const QString &relayHost, const QString &webHost);
// A host only a test or development setting may name.
bool isTestOnlyHost(const QString &host);
// Adds the PEM certificates in `path` to the default TLS configuration;
// returns how many. StateError when the file holds none or cannot be read.
int addTestAuthorities(const QString &path);

} // namespace TransportFlavour
