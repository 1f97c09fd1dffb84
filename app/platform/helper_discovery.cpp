/*
 * Locates a helper's runtime and its archive and builds the command that starts them: a Java
 * program with a jar on Windows, Node with a script elsewhere. A SearchContext holds the folders
 * and the environment lookup, from which the candidate functions make ordered lists of paths. The
 * first path that is an existing file wins, so the order of the lists is the order of precedence.
 * Only the runtime has a further fallback, a search of the system.
 */
#include "platform/helper_discovery.h"

#include "oskel_config.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

namespace HelperDiscovery {

namespace {

#ifdef Q_OS_WIN
const QString kBundledRuntime = QStringLiteral("oskel_runtime\\bin\\java.exe");
const QString kBundledArchive = QStringLiteral("oskel_bridge_helper\\oskel-bridge-helper-all.jar");
const QString kDataFolder = QStringLiteral("data\\");
const QString kCheckoutRuntime = QStringLiteral("tool\\vendor\\jdk\\microsoft-jdk-21\\jdk-21.0.10+7\\bin\\java.exe");
const QString kCheckoutArchive = QStringLiteral("windows\\oskel_bridge_helper\\build\\libs\\oskel-bridge-helper-all.jar");
const QString kSeparator = QStringLiteral("\\");
#else
const QString kBundledRuntime = QStringLiteral("oskel_runtime/bin/node");
const QString kBundledArchive = QStringLiteral("oskel_bridge_helper/oskel-bridge-helper.js");
const QString kDataFolder = QStringLiteral("data/");
const QString kCheckoutArchive = QStringLiteral("stand-ins/helper/oskel-bridge-helper.js");
const QString kSeparator = QStringLiteral("/");
#endif
const QString kManifest = QStringLiteral("CMakeLists.txt");

QString joined(const QString &base, const QString &relative)
{
    // Avoids a doubled separator when the base already ends in one, as a root folder does: "/" and
    // "data/" give "/data/".
    return base.endsWith(kSeparator) ? base + relative : base + kSeparator + relative;
}

bool holdsManifest(const QString &folder)
{
    // The empty check matters because QDir treats an empty path as the current folder, which would
    // then be tested instead.
    return !folder.isEmpty() && QFileInfo(QDir(folder).filePath(kManifest)).isFile();
}

} // namespace

SearchContext currentContext()
{
    SearchContext context;
    // Qt needs an application object to know this folder. Without one it stays empty and
    // relativeCandidates() skips it.
    context.programDirectory = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
    context.workingDirectory = QDir::currentPath();
    context.environment = [](const char *name) { return qEnvironmentVariable(name); };
    context.checkoutRoot = repoRootCandidate(context.workingDirectory);
    return context;
}

// Unset, empty and blank values all count as absent, as does a context without a lookup function;
// other values come back trimmed.
std::optional<QString> envValue(const SearchContext &context, const char *name)
{
    const QString value = context.environment ? context.environment(name).trimmed() : QString();
    return value.isEmpty() ? std::nullopt : std::optional<QString>(value);
}

QStringList relativeCandidates(const SearchContext &context, const QString &relative)
{
    QStringList bases;
    // The program's folder goes before the working one. Paths are cleaned before comparison, so
    // "/opt/app/" and "/opt/app" yield one candidate.
    for (const QString &base : {context.programDirectory, context.workingDirectory}) {
        if (!base.isEmpty() && !bases.contains(QDir::cleanPath(base)))
            bases.append(QDir::cleanPath(base));
    }
    QStringList candidates;
    for (const QString &base : bases)
        candidates.append(QDir::toNativeSeparators(joined(base, relative)));
    return candidates;
}

std::optional<QString> repoRootCandidate(const QString &workingDirectory)
{
    // The working folder itself must hold the manifest; its parents are not searched.
    if (holdsManifest(workingDirectory))
        return workingDirectory;
    // Development builds also know their own checkout; a release build never
    // looks there (and does not carry its path).
#if !OSKEL_RELEASE_BUILD
    if (holdsManifest(QStringLiteral(OSKEL_SOURCE_DIR)))
        return QStringLiteral(OSKEL_SOURCE_DIR);
#endif
    return std::nullopt;
}

QStringList runtimeCandidates(const SearchContext &context)
{
    QStringList candidates;
    // An override comes first but is not binding: if it names no existing file, the search moves
    // on to the next candidate.
    if (const auto value = envValue(context, "OSKEL_WINDOWS_JAVA_EXE"))
        candidates.append(*value);
    candidates += relativeCandidates(context, kBundledRuntime);
    candidates += relativeCandidates(context, kDataFolder + kBundledRuntime);
#ifdef Q_OS_WIN
    // Reached only when no bundled runtime exists, and still ahead of the Java installations on
    // the machine.
    if (context.checkoutRoot)
        candidates.append(joined(*context.checkoutRoot, kCheckoutRuntime));
    if (const auto javaHome = envValue(context, "JAVA_HOME"))
        candidates.append(joined(*javaHome, QStringLiteral("bin\\java.exe")));
    if (const auto programFiles = envValue(context, "ProgramFiles"))
        candidates.append(joined(*programFiles, QStringLiteral("Android\\Android Studio\\jbr\\bin\\java.exe")));
#endif
    return candidates;
}

QStringList archiveCandidates(const SearchContext &context)
{
    QStringList candidates;
    if (const auto value = envValue(context, "OSKEL_WINDOWS_HELPER_JAR"))
        candidates.append(*value);
    candidates += relativeCandidates(context, kBundledArchive);
    candidates += relativeCandidates(context, kDataFolder + kBundledArchive);
    // Last, so that a bundled archive wins over one built in the checkout.
    if (context.checkoutRoot)
        candidates.append(QDir::toNativeSeparators(joined(*context.checkoutRoot, kCheckoutArchive)));
    return candidates;
}

std::optional<QString> firstExistingFile(const QStringList &candidates)
{
    for (const QString &candidate : candidates) {
        // Folders are rejected as well as missing paths; a link counts when its target is a file.
        if (QFileInfo(candidate).isFile())
            return candidate;
    }
    return std::nullopt;
}

std::optional<QString> systemRuntimeSearch()
{
#ifdef Q_OS_WIN
    QProcess where;
    where.start(QStringLiteral("where.exe"), {QStringLiteral("java.exe")});
    // The wait has no time limit and blocks the caller. It returns false if where.exe could not be
    // started, and a non-zero exit code covers the case of no match.
    if (!where.waitForFinished(-1) || where.exitStatus() != QProcess::NormalExit || where.exitCode() != 0)
        return std::nullopt;
    const QStringList pieces = QString::fromLocal8Bit(where.readAllStandardOutput())
                                   .split(QRegularExpression(QStringLiteral("[\\r\\n]+")));
    // One match is printed per line, and the split leaves an empty piece after the last line
    // break. Only the first non-blank line is judged; if it is not a file, later matches are not
    // tried.
    for (const QString &piece : pieces) {
        const QString path = piece.trimmed();
        if (!path.isEmpty())
            return QFileInfo(path).isFile() ? std::optional<QString>(path) : std::nullopt;
    }
    return std::nullopt;
#else
    const QString path = QStandardPaths::findExecutable(QStringLiteral("node"));
    return path.isEmpty() || !QFileInfo(path).isFile() ? std::nullopt : std::optional<QString>(path);
#endif
}

std::optional<QString> resolveRuntime(const SearchContext &context)
{
    if (auto found = firstExistingFile(runtimeCandidates(context)))
        return found;
    // Runs only when no candidate exists, which on Windows spares starting a process.
    return systemRuntimeSearch();
}

std::optional<QString> resolveArchive(const SearchContext &context)
{
    return firstExistingFile(archiveCandidates(context));
}

LaunchCommand launchCommand(const QString &runtime, const QString &archive)
{
    LaunchCommand command;
    command.program = runtime;
#ifdef Q_OS_WIN
    // With -cp the class to run must be named, since the jar's own manifest entry is then not
    // used.
    command.arguments = {QStringLiteral("-cp"), archive,
                         QStringLiteral("com.theardentorsmarsk.oskel.bridge.ProtectedSignalEntry")};
#else
    command.arguments = {archive};
#endif
    // The helper runs in its archive's folder, whatever the working folder of this process is.
    command.workingDirectory = QFileInfo(archive).absolutePath();
    return command;
}

QStringList acceptedStorageBackends()
{
#ifdef Q_OS_WIN
    return {QStringLiteral("windows-dpapi")};
#else
    return {QStringLiteral("linux-key-file")};
#endif
}

} // namespace HelperDiscovery
