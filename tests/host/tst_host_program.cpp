/*
 * Checks the host program from two sides: as a real process started on a temporary state home, and
 * as objects built inside the test. Lock file, activation socket and key file share one directory,
 * the_oskel-host under the state home, so the helpers work out paths from that home and probe them
 * from outside. A process test starts the host, polls until its lock or socket shows up, acts, and
 * stops it again. In-process tests use TempHome for the same separation. The identity test changes
 * application-wide settings and therefore has to stay last.
 */
#include "core/channels/method_channel.h"
#include "linux/command_line.h"
#include "linux/host_window.h"
#include "linux/instance_activation.h"
#include "linux/linux_host_shell.h"
#include "linux/program_identity.h"
#include "linux/single_instance_guard.h"
#include "oskel_config.h"
#include "support/test_support.h"

#include <QCborMap>
#include <QFile>
#include <QLocalSocket>

#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QProcessEnvironment environmentFor(const QString &stateHome)
{
    // The child inherits the test's environment with four changes. The state home decides which
    // lock and socket it uses, and the offscreen platform lets it run without a display. The
    // logging rule turns on the debug output that oneInstancePerUserState searches for on standard
    // error. Without a bus address in its environment, the child is not pointed at the user's
    // session bus.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_STATE_HOME"), stateHome);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("oskel.host.debug=true"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    return env;
}

namespace InstanceActivationPath {
// The running instance's socket for a given state home.
QString of(const QString &stateHome)
{
    // Spelt out by hand, so that secondStartAsksTheRunningWindow can compare it with what
    // InstanceActivation::socketPath() reports.
    return stateHome + QStringLiteral("/the_oskel-host/TheOskel.activate");
}
} // namespace InstanceActivationPath

QString lockPath(const QString &stateHome)
{
    return stateHome + QStringLiteral("/the_oskel-host/") + SingleInstanceGuard::lockFileName();
}

// True while some process holds the lock file's exclusive lock.
bool isLocked(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened counts as not locked, which lets callers poll before the host
    // has created it.
    if (fd < 0)
        return false;
    // An flock lock belongs to the open file description, not to the process, so this fresh
    // descriptor also conflicts with a guard held inside the test itself. If the attempt succeeds
    // the probe owns the lock until the close below.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

// A failed QVERIFY in here marks the test as failed but returns from this helper only; the caller
// carries on.
void startHost(QProcess &process, const QString &stateHome)
{
    process.setProcessEnvironment(environmentFor(stateHome));
    process.start(QStringLiteral(OSKEL_HOST_PATH), {});
    QVERIFY(process.waitForStarted());
}

void stopHost(QProcess &process)
{
    // Asks for an orderly end first and gives it ten seconds, then kills. Waiting after the kill
    // matters: the lock is free only once the process has really gone, and oneInstancePerUserState
    // checks that straight afterwards.
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
    }
}

// True when the two colours differ by at most a rounding step per channel.
bool sameColour(QRgb a, QRgb b)
{
    // Channels run from 0 to 255, so 100 against 104 passes and 100 against 105 does not. Alpha
    // counts too, so a transparent pixel never matches an opaque one.
    return qAbs(qRed(a) - qRed(b)) <= 4 && qAbs(qGreen(a) - qGreen(b)) <= 4 && qAbs(qBlue(a) - qBlue(b)) <= 4
           && qAbs(qAlpha(a) - qAlpha(b)) <= 4;
}

} // namespace

// Qt Test runs the slots in the order they are declared, which is what keeps programIdentity last.
class TestHostProgram : public QObject
{
    Q_OBJECT

private slots:
    void oneInstancePerUserState()
    {
        QTemporaryDir first;
        QTemporaryDir other;
        QProcess running;
        startHost(running, first.path());
        // The second start must not come before the first holds the lock, or the second could win
        // it and the roles would be swapped.
        QTRY_VERIFY_WITH_TIMEOUT(isLocked(lockPath(first.path())), 20000);

        // Same user state: refused at once, the first one untouched but
        // asked to bring its window forward.
        QByteArray runningLog;
        // Reading standard error drains it, so the pieces are gathered in runningLog; a message
        // split over two polls is still found.
        const auto logged = [&] {
            runningLog += running.readAllStandardError();
            return runningLog.contains("brought forward by a second start");
        };
        // Holding the lock does not yet mean listening. The second start needs the socket to pass
        // on its request, so wait for that as well.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(InstanceActivationPath::of(first.path())), 20000);
        // Shows that the message is absent beforehand, so finding it later can only be due to the
        // second start.
        QVERIFY(!logged());
        QProcess second;
        startHost(second, first.path());
        QVERIFY(second.waitForFinished(20000));
        // The exit code means something only after a normal exit, so a crash is ruled out first.
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 1);
        QCOMPARE(running.state(), QProcess::Running);
        QTRY_VERIFY_WITH_TIMEOUT(logged(), 20000);

        // Other user state: runs beside it.
        QProcess beside;
        startHost(beside, other.path());
        QTRY_VERIFY_WITH_TIMEOUT(isLocked(lockPath(other.path())), 20000);
        QCOMPARE(beside.state(), QProcess::Running);

        stopHost(beside);
        stopHost(running);
        // stopHost has waited for the process to end, so no polling is needed here.
        QVERIFY(!isLocked(lockPath(first.path())));
    }

    // The running instance answers a second start's request, and nothing
    // else; without a running instance the request finds nobody.
    void secondStartAsksTheRunningWindow()
    {
        TestSupport::TempHome home;
        // Nobody has listened in this fresh home yet, so the request must report failure.
        QVERIFY(!InstanceActivation::requestActivation());
        int activations = 0;
        {
            InstanceActivation activation([&activations] { ++activations; });
            QVERIFY(activation.listen());
            QCOMPARE(InstanceActivation::socketPath(), InstanceActivationPath::of(home.path() + QStringLiteral("/state")));
            struct stat st;
            QCOMPARE(::stat(QFile::encodeName(InstanceActivation::socketPath()).constData(), &st), 0);
            // The mask 077 picks out the bits for group and others. 0600 and 0700 both pass, 0755
            // leaves 055 and fails.
            QCOMPARE(int(st.st_mode & 077), 0);

            // A client that connects and sends some other line. It stays connected while the real
            // request is made, so the instance has to tell the two apart.
            QLocalSocket other;
            other.connectToServer(InstanceActivation::socketPath());
            QVERIFY(other.waitForConnected(5000));
            other.write("hello there\n");
            QVERIFY(other.waitForBytesWritten(5000));
            QVERIFY(InstanceActivation::requestActivation());
            QTRY_COMPARE(activations, 1);
            // QTRY_COMPARE stops as soon as the count is 1. Running the event loop a little longer
            // gives a wrongly counted "hello there" the chance to show up as 2.
            QTest::qWait(50);
            QCOMPARE(activations, 1);
        }
        // The listener went out of scope with the block above, so the request finds nobody again.
        QVERIFY(!InstanceActivation::requestActivation());
        // A socket left behind by an instance that died is replaced.
        {
            // Binding creates the socket file and closing the descriptor does not remove it. That
            // leaves what a killed instance leaves: a file that exists while connections to it are
            // refused.
            const QByteArray path = QFile::encodeName(InstanceActivation::socketPath());
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // The path must be shorter than sun_path, which is 108 bytes on Linux. The address was
            // zeroed, so the terminating null is already in place.
            std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            QCOMPARE(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
            ::close(fd);
            QVERIFY(QFile::exists(InstanceActivation::socketPath()));
            QVERIFY(!InstanceActivation::requestActivation());
        }
        InstanceActivation again([&activations] { ++activations; });
        QVERIFY(again.listen());
        QVERIFY(InstanceActivation::requestActivation());
        // The counter is shared with the first listener and stood at 1, so one more activation
        // makes 2.
        QTRY_COMPARE(activations, 2);
    }

    void unusableStateDirectoryRefusesToStart_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::newRow("directory open to others") << QStringLiteral("mode");
        QTest::newRow("directory is a link") << QStringLiteral("link");
        QTest::newRow("lock file is a link") << QStringLiteral("lock-link");
    }
    // Each row spoils one thing about the state directory before the host starts, and the host has
    // to end by itself with exit code 1.
    void unusableStateDirectoryRefusesToStart()
    {
        QFETCH(QString, setup);
        QTemporaryDir home;
        const QString dir = home.path() + QStringLiteral("/the_oskel-host");
        if (setup == QLatin1String("link")) {
            QVERIFY(QDir().mkpath(home.path() + QStringLiteral("/real")));
            QVERIFY(QFile::link(home.path() + QStringLiteral("/real"), dir));
        } else {
            QVERIFY(QDir().mkpath(dir));
            // Set explicitly because the mode mkpath gives depends on the umask. The lock-link row
            // gets a proper 0700 directory, so the link is the only thing wrong with it.
            QCOMPARE(::chmod(QFile::encodeName(dir).constData(), setup == QLatin1String("mode") ? 0755 : 0700), 0);
            if (setup == QLatin1String("lock-link"))
                QVERIFY(QFile::link(home.path() + QStringLiteral("/elsewhere"), lockPath(home.path())));
        }
        QProcess host;
        startHost(host, home.path());
        QVERIFY(host.waitForFinished(20000));
        QCOMPARE(host.exitCode(), 1);
        // In the lock-link row the link points at a file that does not exist. Creating the lock
        // file through the link would make it appear here.
        QVERIFY(!QFile::exists(home.path() + QStringLiteral("/elsewhere")));
    }

    // The inner block is the guard's lifetime: lock and modes are checked inside it, and the
    // release by the destructor right after it.
    void guardIsHeldForItsLifetime()
    {
        TestSupport::TempHome home;
        const QString path = lockPath(home.path() + QStringLiteral("/state"));
        {
            SingleInstanceGuard guard;
            QCOMPARE(guard.acquire(), SingleInstanceGuard::Result::Acquired);
            QVERIFY(isLocked(path));
            struct stat st;
            QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
            QCOMPARE(int(st.st_mode & 0777), 0600);
            QCOMPARE(::stat(QFile::encodeName(home.path() + QStringLiteral("/state/the_oskel-host")).constData(), &st), 0);
            QCOMPARE(int(st.st_mode & 0777), 0700);
        }
        QVERIFY(!isLocked(path));
    }

    // The window starts hidden with both channels, shows itself on the next
    // turn of the event loop, and takes the channels away when it closes.
    void windowLifecycle()
    {
        TestSupport::TempHome home;
        // Without a session bus the key ends up in a file, which the last check of this test looks
        // for.
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        // Declared outside the block so that it outlives the window that registers its handlers on
        // it.
        BinaryMessenger messenger;
        const QString shell = QStringLiteral("the_oskel/windows_shell");
        const QString key = QStringLiteral("the_oskel/relay_auth_key");
        {
            HostWindow window({QStringLiteral("--example")}, messenger);
            window.create();
            // The event loop has not run since create(), so the window must still be hidden.
            // QTRY_VERIFY below runs the loop and lets it appear.
            QVERIFY(!window.isVisible());
            QVERIFY(messenger.hasHandler(shell));
            QVERIFY(messenger.hasHandler(key));
            QCOMPARE(window.windowTitle(), QStringLiteral("The Oskel"));
            QCOMPARE(window.size(), QSize(1280, 820));
            const QImage plain = ProgramIdentity::icon().pixmap(64, 64).toImage();
            QCOMPARE(window.windowIcon().pixmap(64, 64).toImage(), plain);
            QVERIFY(window.centralWidget());
            QTRY_VERIFY(window.isVisible());

            QCborMap count;
            count.insert(QStringLiteral("count"), 12);
            // A second channel object with the same name on the same messenger plays the
            // application's side and reaches the window's handler.
            TestSupport::await(MethodChannel(shell, messenger).invokeMethod(QStringLiteral("setUnreadCount"), count));
            QCOMPARE(window.windowTitle(), QStringLiteral("The Oskel (12)"));
            // The badge sits in a corner of the program's icon: away from
            // it, the icon shows through.
            const QImage badged = window.windowIcon().pixmap(64, 64).toImage();
            // The sample point has to be opaque in the plain icon; two transparent pixels would
            // match without proving that the icon shows through.
            QCOMPARE(qAlpha(plain.pixel(8, 32)), 255);
            QVERIFY(sameColour(badged.pixel(8, 32), plain.pixel(8, 32)));
            // Column 50, row 50 of the 64 by 64 image lies towards the lower right, where the
            // badge must have changed the colour.
            QVERIFY(!sameColour(badged.pixel(50, 50), plain.pixel(50, 50)));
            const QCborValue publicKey =
                TestSupport::await(MethodChannel(key, messenger).invokeMethod(QStringLiteral("getOrCreateKey")));
            QCOMPARE(publicKey.toMap().value(QStringLiteral("algorithm")).toString(), QStringLiteral("P-256"));

            QVERIFY(window.close());
            // The window object still exists here, so it is closing, not destruction, that must
            // remove the handlers and the badge.
            QVERIFY(!messenger.hasHandler(shell));
            QVERIFY(!messenger.hasHandler(key));
            QCOMPARE(window.windowIcon().pixmap(64, 64).toImage(), plain);
        }
        QVERIFY(QFile::exists(home.path() + QStringLiteral("/state/the_oskel-host/the_oskel_relay_auth_p256_v1.key")));
    }

    void commandLineArguments_data()
    {
        QTest::addColumn<QList<QByteArray>>("argv");
        QTest::addColumn<QStringList>("expected");
        // The first entry is the program's own name and never appears in the result.
        QTest::newRow("program only") << QList<QByteArray>{"the_oskel"} << QStringList();
        QTest::newRow("in order") << QList<QByteArray>{"the_oskel", "one", "two three", ""}
                                  << QStringList{QStringLiteral("one"), QStringLiteral("two three"), QString()};
        QTest::newRow("other scripts") << QList<QByteArray>{"the_oskel", "\xc3\xa9\xe4\xb8\xad"}
                                       << QStringList{QString::fromUtf8("\xc3\xa9\xe4\xb8\xad")};
        // An argument that cannot be decoded becomes an empty string instead of being dropped, so
        // "b" stays third and later positions do not shift.
        QTest::newRow("invalid UTF-8 keeps its place") << QList<QByteArray>{"the_oskel", "a", "\xff\xfe", "b"}
                                                       << QStringList{QStringLiteral("a"), QString(), QStringLiteral("b")};
        // These three bytes have the shape of a UTF-8 sequence but stand for a surrogate, which
        // UTF-8 forbids, so they count as invalid too.
        QTest::newRow("encoded surrogate") << QList<QByteArray>{"the_oskel", "\xed\xa0\x80"} << QStringList{QString()};
    }
    void commandLineArguments()
    {
        QFETCH(QList<QByteArray>, argv);
        QFETCH(QStringList, expected);
        // The pointers borrow from the arrays in argv, which must stay alive and unchanged until
        // the call is done. The list has no closing null pointer; the count alone marks its end.
        std::vector<const char *> pointers;
        for (const QByteArray &arg : argv)
            pointers.push_back(arg.constData());
        QCOMPARE(HostCommandLine::argumentsUtf8(int(pointers.size()), pointers.data()), expected);
    }

    // The devtool takes the program's lock for the profile it works on: it
    // is refused while the program (or another devtool) holds it, and
    // leaves the profile untouched.
    void devtoolRefusesAProfileInUse()
    {
        TestSupport::TempHome home;
        const QString root = home.path() + QStringLiteral("/data/the_oskel");
        // An optional, so that the lock can be given up halfway through the test by resetting it.
        std::optional<SingleInstanceGuard> running(std::in_place);
        QCOMPARE(running->acquire(), SingleInstanceGuard::Result::Acquired);

        const auto refused = TestSupport::runDevtool({QStringLiteral("storage-init")});
        QCOMPARE(refused.exitCode, 1);
        QCOMPARE(JsonCodec::decode(refused.out.trimmed()),
                 Json({{"error", "Bad state: The Oskel or another oskel-devtool is already using this profile."},
                       {"type", "StateError"},
                       {"code", nullptr}}));
        // The refusal has to come before anything is created, so not even the profile's root
        // directory may exist.
        QVERIFY(!QFileInfo::exists(root));
        // A subcommand that never touches the profile still runs.
        QCOMPARE(TestSupport::runDevtool({QStringLiteral("json-reencode")}, "[1]").exitCode, 0);

        running.reset();
        const auto allowed = TestSupport::runDevtool({QStringLiteral("storage-init")});
        QCOMPARE(allowed.exitCode, 0);
        QVERIFY(QFileInfo(root).isDir());
        // The devtool let go of the lock when it ended.
        QVERIFY(!isLocked(lockPath(home.path() + QStringLiteral("/state"))));
    }

    // The names by which the desktop finds the program agree: the launcher
    // entry that carries the badge, the desktop entry that scripts/run.sh
    // installs, its icon and window class. Runs last: it sets the
    // application's identity for the rest of the process.
    void programIdentity()
    {
        ProgramIdentity::apply();
        QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral("3.3.1+30301"));
        QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("the_oskel"));
        QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral("the_oskel"));
        QCOMPARE(LinuxHostShell::kLauncherUri,
                 QStringLiteral("application://") + QGuiApplication::desktopFileName() + QStringLiteral(".desktop"));
        QVERIFY(!QGuiApplication::windowIcon().isNull());
        QVERIFY(!ProgramIdentity::icon().pixmap(256, 256).isNull());

        // Reads the template from the source tree under the name set at run time, so renaming one
        // without the other fails here.
        QFile entry(QStringLiteral(OSKEL_SOURCE_DIR "/host/linux/resources/") + QGuiApplication::desktopFileName()
                    + QStringLiteral(".desktop.in"));
        QVERIFY(entry.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = entry.readAll().split('\n');
        QVERIFY(lines.contains("[Desktop Entry]"));
        QVERIFY(lines.contains("Exec=@EXEC@"));
        // The search is for whole lines: an extra blank or a longer name after the equals sign
        // would not match.
        QVERIFY(lines.contains("StartupWMClass=" + QCoreApplication::applicationName().toUtf8()));
        QVERIFY(lines.contains("Icon=" + QGuiApplication::desktopFileName().toUtf8()));
        QVERIFY(QFile::exists(QStringLiteral(OSKEL_SOURCE_DIR "/host/linux/resources/") + QGuiApplication::desktopFileName()
                              + QStringLiteral(".svg")));
    }
};

// A GUI main, because these tests build a real window and render icons to pixmaps.
QTEST_MAIN(TestHostProgram)
#include "tst_host_program.moc"
