/*
 * Checks how the helper's runtime and script are looked for and how the command to start them is
 * put together. context() builds a search context from plain values, so the candidate lists can be
 * compared as text without real folders; the test of which file is chosen first lays out temporary
 * folders with touch(). The order of the candidates matters because resolving takes the first that
 * is an existing file.
 */
#include "platform/helper_discovery.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

HelperDiscovery::SearchContext context(const QString &program, const QString &working, QMap<QString, QString> env = {},
                                       std::optional<QString> checkout = std::nullopt)
{
    HelperDiscovery::SearchContext c;
    c.programDirectory = program;
    c.workingDirectory = working;
    // Captures the map by value, because the context is returned and outlives this function's
    // parameter.
    c.environment = [env](const char *name) { return env.value(QString::fromLatin1(name)); };
    c.checkoutRoot = checkout;
    return c;
}

void touch(const QString &path)
{
    // The parent folders are made first, as opening a file for writing does not create them. The
    // file stays empty: only its existence counts.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

} // namespace

class TstHelperDiscovery : public QObject
{
    Q_OBJECT

private slots:
    void candidateOrder()
    {
        const auto c = context(QStringLiteral("/opt/oskel"), QStringLiteral("/home/u/work"),
                               {{QStringLiteral("OSKEL_WINDOWS_JAVA_EXE"), QStringLiteral(" /usr/local/bin/node ")},
                                {QStringLiteral("OSKEL_WINDOWS_HELPER_JAR"), QStringLiteral("/srv/helper.js")}},
                               QStringLiteral("/src/oskel"));
        // The variable comes first, trimmed of its spaces, then the program folder before the
        // working folder, and the same pair again under data.
        QCOMPARE(HelperDiscovery::runtimeCandidates(c),
                 (QStringList{"/usr/local/bin/node", "/opt/oskel/oskel_runtime/bin/node", "/home/u/work/oskel_runtime/bin/node",
                              "/opt/oskel/data/oskel_runtime/bin/node", "/home/u/work/data/oskel_runtime/bin/node"}));
        // The checkout is the last resort, and only for the script; the runtime list above has no
        // entry from it.
        QCOMPARE(HelperDiscovery::archiveCandidates(c),
                 (QStringList{"/srv/helper.js", "/opt/oskel/oskel_bridge_helper/oskel-bridge-helper.js",
                              "/home/u/work/oskel_bridge_helper/oskel-bridge-helper.js",
                              "/opt/oskel/data/oskel_bridge_helper/oskel-bridge-helper.js",
                              "/home/u/work/data/oskel_bridge_helper/oskel-bridge-helper.js",
                              "/src/oskel/stand-ins/helper/oskel-bridge-helper.js"}));
    }

    void blankVariablesAndSameFoldersCountOnce()
    {
        // The two folders differ only by the closing slash, so the four default places shrink to
        // two; the blank variable adds none.
        const auto c = context(QStringLiteral("/opt/oskel"), QStringLiteral("/opt/oskel/"),
                               {{QStringLiteral("OSKEL_WINDOWS_JAVA_EXE"), QStringLiteral("   ")}});
        QCOMPARE(HelperDiscovery::runtimeCandidates(c),
                 (QStringList{"/opt/oskel/oskel_runtime/bin/node", "/opt/oskel/data/oskel_runtime/bin/node"}));
        QCOMPARE(HelperDiscovery::archiveCandidates(c).size(), 2);
        QVERIFY(!HelperDiscovery::envValue(c, "OSKEL_WINDOWS_JAVA_EXE"));
    }

    void firstExistingCandidateWins()
    {
        QTemporaryDir program;
        QTemporaryDir working;
        touch(working.filePath(QStringLiteral("oskel_runtime/bin/node")));
        touch(program.filePath(QStringLiteral("data/oskel_runtime/bin/node")));
        touch(working.filePath(QStringLiteral("data/oskel_bridge_helper/oskel-bridge-helper.js")));
        QDir().mkpath(program.filePath(QStringLiteral("oskel_bridge_helper/oskel-bridge-helper.js"))); // a folder, not a file
        // The variable names a file that does not exist, so it is passed over and the search goes
        // on to the folders.
        const auto c = context(program.path(), working.path(),
                               {{QStringLiteral("OSKEL_WINDOWS_JAVA_EXE"), program.filePath(QStringLiteral("missing/node"))}});
        // The copy under the program's data folder exists too, but it is fourth in the order and
        // the working folder's is third.
        QCOMPARE(HelperDiscovery::resolveRuntime(c), working.filePath(QStringLiteral("oskel_runtime/bin/node")));
        QCOMPARE(HelperDiscovery::resolveArchive(c), working.filePath(QStringLiteral("data/oskel_bridge_helper/oskel-bridge-helper.js")));
    }

    void checkoutIsRecognisedByItsManifest()
    {
        QTemporaryDir checkout;
        // An empty folder is not taken for a checkout; the test leaves open what is returned in
        // its place.
        QVERIFY(HelperDiscovery::repoRootCandidate(checkout.path()) != checkout.path());
        touch(checkout.filePath(QStringLiteral("CMakeLists.txt")));
        QCOMPARE(HelperDiscovery::repoRootCandidate(checkout.path()), checkout.path());
    }

    void launchCommandRunsTheEntryScriptFromItsFolder()
    {
        const auto command = HelperDiscovery::launchCommand(QStringLiteral("/usr/bin/node"), QStringLiteral("/opt/h/oskel-bridge-helper.js"));
        QCOMPARE(command.program, QStringLiteral("/usr/bin/node"));
        QCOMPARE(command.arguments, QStringList{"/opt/h/oskel-bridge-helper.js"});
        QCOMPARE(command.workingDirectory, QStringLiteral("/opt/h"));
        QCOMPARE(HelperDiscovery::acceptedStorageBackends(), QStringList{"linux-key-file"});
    }
};

QTEST_GUILESS_MAIN(TstHelperDiscovery)
#include "tst_helper_discovery.moc"
