#include "linux/linux_host_shell.h"
#include "shell_channel.h"
#include "support/test_support.h"
#include "unread_badge.h"

#include <QCborArray>
#include <QCborMap>
#include <QDBusConnection>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QMainWindow>
#include <QStandardPaths>

namespace {

class FakeShell : public HostShell
{
public:
    PackageIdentity identity = PackageIdentity::NotPackaged;
    QList<qint32> counts;
    PackageIdentity packageIdentity() override { return identity; }
    void setUnreadCount(qint32 count) override { counts << count; }
};

QCborValue countArgument(const QCborValue &value)
{
    QCborMap map;
    map.insert(QStringLiteral("count"), value);
    return map;
}

} // namespace

class SignalCollector : public QObject
{
    Q_OBJECT

public:
    QList<QDBusMessage> messages;

public slots:
    void collect(const QDBusMessage &message) { messages << message; }
};

class TestShellChannel : public QObject
{
    Q_OBJECT

private slots:
    void unreadCountArgument_data()
    {
        QTest::addColumn<QCborValue>("arguments");
        QTest::addColumn<qint32>("count");
        QCborMap integerKey;
        integerKey.insert(1, 5);
        QTest::newRow("count") << countArgument(7) << 7;
        QTest::newRow("negative") << countArgument(-3) << -3;
        QTest::newRow("64-bit narrowed") << countArgument(qint64(4294967301LL)) << 5;
        QTest::newRow("64-bit negative low half") << countArgument(qint64(0xFFFFFFFFLL)) << -1;
        QTest::newRow("text") << countArgument(QStringLiteral("5")) << 0;
        QTest::newRow("real") << countArgument(5.0) << 0;
        QTest::newRow("boolean") << countArgument(true) << 0;
        QTest::newRow("null") << countArgument(QCborValue(QCborValue::Null)) << 0;
        QTest::newRow("list") << countArgument(QCborArray{5}) << 0;
        QTest::newRow("bare integer") << QCborValue(5) << 0;
        QTest::newRow("absent") << QCborValue() << 0;
        QTest::newRow("no count key") << QCborValue(QCborMap{{QStringLiteral("Count"), 5}}) << 0;
        QTest::newRow("integer key") << QCborValue(integerKey) << 0;
    }
    void unreadCountArgument()
    {
        QFETCH(QCborValue, arguments);
        QFETCH(qint32, count);
        QCOMPARE(ShellChannel::readUnreadCountArgument(arguments), count);
        FakeShell shell;
        const MethodResult result = ShellChannel::handleMethodCall(shell, {QStringLiteral("setUnreadCount"), arguments});
        QCOMPARE(result.kind(), MethodResult::Kind::Success);
        QVERIFY(result.value().isNull());
        QCOMPARE(shell.counts, QList<qint32>{count});
    }

    void isPackaged_data()
    {
        QTest::addColumn<int>("identity");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QCborValue>("value");
        QTest::newRow("packaged") << int(HostShell::PackageIdentity::Packaged) << int(MethodResult::Kind::Success) << QCborValue(true);
        QTest::newRow("plain") << int(HostShell::PackageIdentity::NotPackaged) << int(MethodResult::Kind::Success) << QCborValue(false);
        QTest::newRow("unknown") << int(HostShell::PackageIdentity::Unknown) << int(MethodResult::Kind::Error)
                                 << QCborValue(QCborValue::Null);
    }
    void isPackaged()
    {
        QFETCH(int, identity);
        QFETCH(int, kind);
        QFETCH(QCborValue, value);
        FakeShell shell;
        shell.identity = HostShell::PackageIdentity(identity);
        // Arguments are ignored.
        const MethodResult result = ShellChannel::handleMethodCall(shell, {QStringLiteral("isPackaged"), QCborValue(3)});
        QCOMPARE(int(result.kind()), kind);
        QCOMPARE(result.value(), value);
        if (result.kind() == MethodResult::Kind::Error) {
            QCOMPARE(result.errorCode(), QStringLiteral("update_channel_unavailable"));
            QCOMPARE(result.errorMessage(), QStringLiteral("Could not identify this Windows installation."));
        }
    }

    void unknownMethodChangesNothing()
    {
        FakeShell shell;
        for (const char *name : {"setunreadcount", "IsPackaged", "clear"})
            QCOMPARE(ShellChannel::handleMethodCall(shell, {QString::fromLatin1(name), countArgument(4)}).kind(),
                     MethodResult::Kind::NotImplemented);
        QVERIFY(shell.counts.isEmpty());
    }

    void badgeTextAndTitle_data()
    {
        QTest::addColumn<qint32>("count");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("title");
        QTest::newRow("-3") << -3 << QString() << QStringLiteral("The Oskel");
        QTest::newRow("0") << 0 << QString() << QStringLiteral("The Oskel");
        QTest::newRow("1") << 1 << QStringLiteral("1") << QStringLiteral("The Oskel (1)");
        QTest::newRow("99") << 99 << QStringLiteral("99") << QStringLiteral("The Oskel (99)");
        QTest::newRow("100") << 100 << QStringLiteral("99+") << QStringLiteral("The Oskel (99+)");
        QTest::newRow("max") << 2147483647 << QStringLiteral("99+") << QStringLiteral("The Oskel (99+)");
    }
    void badgeTextAndTitle()
    {
        QFETCH(qint32, count);
        QFETCH(QString, text);
        QFETCH(QString, title);
        QCOMPARE(UnreadBadge::text(count), text);
        QCOMPARE(UnreadBadge::windowTitle(QStringLiteral("The Oskel"), count), title);
    }

    void badgePicture_data()
    {
        QTest::addColumn<qint32>("count");
        QTest::newRow("1") << 1;
        QTest::newRow("99") << 99;
        QTest::newRow("100") << 100;
    }
    void badgePicture()
    {
        QFETCH(qint32, count);
        const QImage badge = UnreadBadge::render(count);
        QCOMPARE(badge.size(), QSize(32, 32));
        const QRgb disc = qRgb(220, 58, 74);
        // Outside the disc: transparent; its edge and inside: the opaque colour.
        for (const QPoint p : {QPoint(0, 0), QPoint(31, 31), QPoint(1, 16), QPoint(16, 1), QPoint(30, 16), QPoint(16, 30)})
            QCOMPARE(badge.pixel(p), 0u);
        for (const QPoint p : {QPoint(2, 16), QPoint(16, 4), QPoint(29, 16), QPoint(16, 29), QPoint(5, 16)})
            QCOMPARE(badge.pixel(p), disc);
        int white = 0;
        int partial = 0;
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                const QRgb p = badge.pixel(x, y);
                if (p == qRgb(255, 255, 255))
                    ++white;
                if (qAlpha(p) != 0 && qAlpha(p) != 255)
                    ++partial;
            }
        }
        QVERIFY2(white > 5, "the count is drawn in white");
        QCOMPARE(partial, 0);
        QVERIFY(UnreadBadge::render(0).isNull());
        QVERIFY(UnreadBadge::render(-3).isNull());
    }

    void windowShowsTheStoredCount()
    {
        LinuxHostShell shell{QDBusConnection(QStringLiteral("none"))};
        // No window yet: stored only.
        shell.setUnreadCount(3);
        QCOMPARE(shell.unreadCount(), 3);
        QVERIFY(shell.badge().isNull());

        QMainWindow window;
        window.setWindowTitle(QStringLiteral("before"));
        shell.attachWindow(&window);
        QCOMPARE(window.windowTitle(), QStringLiteral("The Oskel (3)"));
        QVERIFY(!shell.badge().isNull());
        QVERIFY(!window.windowIcon().isNull());

        shell.setUnreadCount(150);
        QCOMPARE(window.windowTitle(), QStringLiteral("The Oskel (99+)"));
        shell.setUnreadCount(150);
        QCOMPARE(shell.badge(), UnreadBadge::render(150));
        for (const qint32 cleared : {0, -3}) {
            shell.setUnreadCount(cleared);
            QCOMPARE(window.windowTitle(), QStringLiteral("The Oskel"));
            QVERIFY(shell.badge().isNull());
            QVERIFY(window.windowIcon().isNull());
        }

        shell.setUnreadCount(8);
        shell.detachWindow();
        QVERIFY(shell.badge().isNull());
        QVERIFY(window.windowIcon().isNull());
        shell.setUnreadCount(9);
        QCOMPARE(window.windowTitle(), QStringLiteral("The Oskel (8)"));
        QCOMPARE(shell.unreadCount(), 9);
    }

    void packageDetection_data()
    {
        QTest::addColumn<QString>("flatpakInfo"); // "file", "dir", "unreadable" or empty
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<int>("identity");
        QTest::newRow("plain") << QString() << QStringList() << int(HostShell::PackageIdentity::NotPackaged);
        QTest::newRow("flatpak") << QStringLiteral("file") << QStringList() << int(HostShell::PackageIdentity::Packaged);
        QTest::newRow("snap") << QString() << QStringList{QStringLiteral("SNAP=/snap/the-oskel/1"), QStringLiteral("SNAP_NAME=the-oskel")}
                              << int(HostShell::PackageIdentity::Packaged);
        QTest::newRow("snap name only") << QString() << QStringList{QStringLiteral("SNAP_NAME=the-oskel")}
                                        << int(HostShell::PackageIdentity::NotPackaged);
        QTest::newRow("flatpak info not a file") << QStringLiteral("dir") << QStringList() << int(HostShell::PackageIdentity::Unknown);
    }
    void packageDetection()
    {
        QFETCH(QString, flatpakInfo);
        QFETCH(QStringList, environment);
        QFETCH(int, identity);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("flatpak-info"));
        if (flatpakInfo == QLatin1String("file")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("[Application]\nname=org.the_oskel.TheOskel\n");
        } else if (flatpakInfo == QLatin1String("dir")) {
            QVERIFY(QDir().mkpath(path));
        }
        QProcessEnvironment env;
        for (const QString &entry : environment)
            env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
        QCOMPARE(int(LinuxHostShell::detectPackage(env, path)), identity);
    }

    void devtoolShellCall_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("output");
        QTest::newRow("isPackaged") << QStringList{QStringLiteral("isPackaged"), QStringLiteral("null")} << 0
                                    << QByteArray("false\n");
        QTest::newRow("setUnreadCount") << QStringList{QStringLiteral("setUnreadCount"), QStringLiteral("{\"count\":3}")} << 0
                                        << QByteArray("null\n");
        QTest::newRow("unknown method")
            << QStringList{QStringLiteral("getUnreadCount"), QStringLiteral("{}")} << 1
            << QByteArray("{\"error\":\"No implementation found for method getUnreadCount on channel "
                          "the_oskel/windows_shell\",\"type\":\"MissingPluginException\",\"code\":null}\n");
    }
    void devtoolShellCall()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, output);
        TestSupport::TempHome home;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        const auto result = TestSupport::runDevtool(QStringList{QStringLiteral("shell-call")} + arguments, {}, env);
        QCOMPARE(result.exitCode, exitCode);
        QCOMPARE(result.out, output);
    }

    // The launcher entry hears every count, on a private bus of the test.
    void launcherEntrySignal()
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty())
            QSKIP("dbus-daemon is not installed");
        QTemporaryDir dir;
        QProcess bus;
        bus.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address"),
                           QStringLiteral("--address=unix:path=") + dir.filePath(QStringLiteral("bus"))});
        QVERIFY(bus.waitForReadyRead(10000));
        const QString address = QString::fromUtf8(bus.readLine().trimmed());
        {
            QDBusConnection sender = QDBusConnection::connectToBus(address, QStringLiteral("shell-sender"));
            QDBusConnection listener = QDBusConnection::connectToBus(address, QStringLiteral("shell-listener"));
            QVERIFY(sender.isConnected() && listener.isConnected());
            SignalCollector collector;
            QVERIFY(listener.connect(QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                     QStringLiteral("Update"), &collector, SLOT(collect(QDBusMessage))));
            TestSupport::drainEvents();

            LinuxHostShell shell(sender);
            QMainWindow window;
            shell.attachWindow(&window);
            shell.setUnreadCount(4);
            shell.setUnreadCount(0);
            QTRY_COMPARE(collector.messages.size(), 3);
            const QList<QVariant> shown = collector.messages.at(1).arguments();
            QCOMPARE(shown.at(0).toString(), QStringLiteral("application://the_oskel.desktop"));
            const QVariantMap properties = qdbus_cast<QVariantMap>(shown.at(1));
            QCOMPARE(properties.value(QStringLiteral("count")).toLongLong(), 4);
            QCOMPARE(properties.value(QStringLiteral("count-visible")).toBool(), true);
            const QVariantMap hidden = qdbus_cast<QVariantMap>(collector.messages.at(2).arguments().at(1));
            QCOMPARE(hidden.value(QStringLiteral("count-visible")).toBool(), false);
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("shell-sender"));
        QDBusConnection::disconnectFromBus(QStringLiteral("shell-listener"));
        bus.kill();
        bus.waitForFinished();
    }
};

QTEST_MAIN(TestShellChannel)
#include "tst_shell_channel.moc"
