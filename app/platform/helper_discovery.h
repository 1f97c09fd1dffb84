#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// Where the Signal-protocol helper's runtime and entry archive are found, how
// it is launched and which protected-storage backends its handshake may
// report. The search order is the same on every OS; the rows differ:
//
//   runtime                                       archive
//   1 OSKEL_WINDOWS_JAVA_EXE                      OSKEL_WINDOWS_HELPER_JAR
//   2 each base + bundled runtime                 each base + bundled helper
//   3 each base + data + bundled runtime          each base + data + bundled helper
//   4 checkout + vendored runtime (Windows)       checkout + built helper
//   5 JAVA_HOME + runtime (Windows)
//   6 Android Studio runtime (Windows)
//   then the system search for the runtime (where.exe / PATH)
//
// The bases are the program's folder and the working directory (once when
// they are the same). On Linux the runtime is Node.js and the archive is the
// helper's entry script.
namespace HelperDiscovery {

struct SearchContext
{
    QString programDirectory;
    QString workingDirectory;
    // The raw value of an environment variable (empty when unset).
    std::function<QString(const char *name)> environment;
    // The developer checkout that holds the helper's sources, if any.
    std::optional<QString> checkoutRoot;
};

// The context of this process.
SearchContext currentContext();

// An environment value, trimmed; blank counts as absent.
std::optional<QString> envValue(const SearchContext &context, const char *name);
// `relative` under each base folder, in order, without duplicates.
QStringList relativeCandidates(const SearchContext &context, const QString &relative);
// The working directory when it holds the source tree's manifest, else (in
// development builds) the compiled-in source folder when it holds it.
std::optional<QString> repoRootCandidate(const QString &workingDirectory);

QStringList runtimeCandidates(const SearchContext &context);
QStringList archiveCandidates(const SearchContext &context);
// The first candidate that is an existing file.
std::optional<QString> firstExistingFile(const QStringList &candidates);
// The OS's own search for the runtime when no candidate exists.
std::optional<QString> systemRuntimeSearch();

std::optional<QString> resolveRuntime(const SearchContext &context);
std::optional<QString> resolveArchive(const SearchContext &context);

struct LaunchCommand
{
    QString program;
    QStringList arguments;
    QString workingDirectory;
};
// The one place that builds the helper's command line.
LaunchCommand launchCommand(const QString &runtime, const QString &archive);

// The "backend" values of the storage handshake accepted on this OS.
QStringList acceptedStorageBackends();

} // namespace HelperDiscovery
