/*
 * Seals and reopens a store through a real gnome-keyring daemon on a private session bus, with
 * both processes kept inside a temporary home. Setup starts the bus, then the daemon, points this
 * process at the bus and polls until the Secret Service name is owned; where that cannot be done,
 * the tests are skipped. The test itself works with the keyring first and then stops the daemon to
 * check the offline behaviour. Nothing starts the daemon again, so a test added after it would
 * find no keyring.
 */
#include "core/errors.h"
#include "core/recovery/oskel_platform_storage.h"
#include "platform/secure_store_key_file.h"
#include "platform/secure_store_sealed_file.h"
#include "platform/secure_store_secret_service.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::await;

// Runs the Secret Service path for real: a private session bus and a
// gnome-keyring daemon of this test's own, both stopped at the end.
class TstSecureStoreSecretService : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    QProcess m_bus;
    QProcess m_keyring;
    // The bus address this process had before setup replaced it. Empty counts as not set, in which
    // case cleanup removes the variable.
    QByteArray m_savedBus;

    // Both paths are parameters because the test opens two store files against one key file. The
    // Secret Service comes first, which is the preference the test expects for a new store.
    std::shared_ptr<SecureStoreSealedFile> makeStore(const QString &storeFile, const QString &keyFile)
    {
        std::vector<std::unique_ptr<SecureStoreKeySource>> sources;
        sources.push_back(std::make_unique<SecureStoreSecretService>(storeFile));
        sources.push_back(std::make_unique<SecureStoreKeyFile>(keyFile));
        return std::make_shared<SecureStoreSealedFile>(storeFile, std::move(sources));
    }

private slots:
    // A QSKIP in here skips the test functions of the class, so a machine without the daemons
    // reports a skip and not a failure.
    void initTestCase()
    {
        const QString dbus = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        const QString keyring = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
        if (dbus.isEmpty() || keyring.isEmpty())
            QSKIP("dbus-daemon or gnome-keyring-daemon is not installed");

        const QString home = m_home.path();
        for (const char *sub : {"data", "config", "cache", "runtime"})
            QDir().mkpath(QDir(home).filePath(QString::fromLatin1(sub)));
        // The XDG rules ask for a runtime directory that its owner alone can access, mode 0700.
        QFile::setPermissions(QDir(home).filePath(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // A copy of the environment: changes to it reach the child processes it is handed to, not
        // this process. The HOME and XDG entries keep the daemon's keyrings out of the user's own
        // directories.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_DATA_HOME"), QDir(home).filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), QDir(home).filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), QDir(home).filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QDir(home).filePath(QStringLiteral("runtime")));
        env.remove(QStringLiteral("DISPLAY"));

        // A Unix socket path must fit into 108 bytes on Linux, so placing the socket in a deeper
        // directory can stop the bus from starting.
        const QString address = QStringLiteral("unix:path=") + QDir(home).filePath(QStringLiteral("bus"));
        m_bus.setProcessEnvironment(env);
        // With --nofork the daemon stays the process that m_bus tracks, so cleanup can stop it.
        // The address printed on standard output doubles as the sign that the bus is up.
        m_bus.start(dbus, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--address=") + address,
                           QStringLiteral("--print-address=1")});
        if (!m_bus.waitForStarted(10000) || !m_bus.waitForReadyRead(10000))
            QSKIP("a private session bus cannot run in this sandbox");
        // The printed address is used rather than the requested one, since the bus may add to it,
        // such as its guid. Trimming drops the line end.
        const QByteArray busAddress = m_bus.readLine().trimmed();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(busAddress));

        m_keyring.setProcessEnvironment(env);
        // With --unlock the daemon reads the password from standard input, and --foreground keeps
        // it a child that m_keyring can stop.
        m_keyring.start(keyring, {QStringLiteral("--unlock"), QStringLiteral("--components=secrets"), QStringLiteral("--foreground")});
        if (!m_keyring.waitForStarted(10000))
            QSKIP("gnome-keyring-daemon cannot run in this sandbox");
        // An empty password creates (and unlocks) the login keyring.
        m_keyring.write("\n");
        // Ends the daemon's input once the newline has been written, so that it stops waiting for
        // more of the password.
        m_keyring.closeWriteChannel();

        // The stores run in this process, so it needs the address as well; env served the children
        // alone.
        m_savedBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("DBUS_SESSION_BUS_ADDRESS", busAddress);
        // Give the daemon a moment to claim its name on the bus.
        QProcess probe;
        probe.setProcessEnvironment(env);
        // Up to 50 tries with pauses of 100 ms, so about 5 seconds of waiting plus the run time of
        // the probes. If dbus-send cannot start, its output stays empty and the loop ends in the
        // skip below.
        for (int attempt = 0; attempt < 50; ++attempt) {
            // Asks the bus itself whether the name is owned, which does not start a service as a
            // call to the name could.
            probe.start(QStringLiteral("dbus-send"), {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                                                      QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                      QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                                                      QStringLiteral("string:org.freedesktop.secrets")});
            probe.waitForFinished(5000);
            if (probe.readAllStandardOutput().contains("boolean true"))
                return;
            QTest::qWait(100);
        }
        QSKIP("gnome-keyring-daemon did not take the Secret Service name in this sandbox");
    }

    void cleanupTestCase()
    {
        // The keyring goes first because it is a client of the bus. The state check passes over a
        // process that was not started or that the test has already stopped.
        for (QProcess *process : {&m_keyring, &m_bus}) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(5000)) {
                    process->kill();
                    process->waitForFinished(5000);
                }
            }
        }
        if (m_savedBus.isEmpty())
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        else
            qputenv("DBUS_SESSION_BUS_ADDRESS", m_savedBus);
    }

    void masterKeyLivesInTheKeyring()
    {
        const QString storeFile = m_home.filePath(QStringLiteral("support/") + OskelPlatformStorage::secureStorageFileName());
        const QString keyFile = m_home.filePath(QStringLiteral("data/") + SecureStoreKeyFile::fileName());
        auto store = makeStore(storeFile, keyFile);
        await(store->write(QStringLiteral("oskel_a"), QStringLiteral("kept by the keyring")));
        QCOMPARE(store->chosenKind(), std::optional(SecureStoreKeySource::Kind::SecretService));
        // No key file may appear here: its absence shows that the first source was enough, and the
        // later check for its existence builds on this.
        QVERIFY(!QFile::exists(keyFile));

        QFile file(storeFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().startsWith("OSKS\x01\x01"));

        // A new handle finds the key in the keyring again.
        auto again = makeStore(storeFile, keyFile);
        QCOMPARE(await(again->read(QStringLiteral("oskel_a"))), std::optional<QString>(QStringLiteral("kept by the keyring")));

        // Without the keyring the key file serves a new store, but a store
        // sealed under the keyring is not reopened (or replaced) with it.
        m_keyring.terminate();
        // Waits for the exit, since a daemon still shutting down could answer the next write.
        QVERIFY(m_keyring.waitForFinished(10000));
        auto offline = makeStore(storeFile, keyFile);
        // QFAIL returns from the test, so the steps after the catch run when the write has thrown
        // a StateError.
        try {
            await(offline->write(QStringLiteral("oskel_b"), QStringLiteral("x")));
            QFAIL("a keyring store was opened without the keyring");
        } catch (const StateError &e) {
            QVERIFY2(e.message().startsWith(QStringLiteral("The Secret Service did not answer")), qPrintable(e.message()));
        }
        // A path without a store yet, so no header ties it to the keyring and the key file may
        // take over.
        const QString otherStore = m_home.filePath(QStringLiteral("other/") + OskelPlatformStorage::secureStorageFileName());
        auto fallback = makeStore(otherStore, keyFile);
        await(fallback->write(QStringLiteral("oskel_b"), QStringLiteral("x")));
        QCOMPARE(fallback->chosenKind(), std::optional(SecureStoreKeySource::Kind::KeyFile));
        QVERIFY(QFile::exists(keyFile));
    }
};

QTEST_GUILESS_MAIN(TstSecureStoreSecretService)
#include "tst_secure_store_secret_service.moc"
