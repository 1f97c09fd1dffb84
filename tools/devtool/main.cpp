#include "devtool.h"

#include "core/errors.h"
#include "core/relay/transport_flavour.h"
#include "linux/single_instance_guard.h"

#include <QCoreApplication>
#include <QFile>
#include <QApplication>
#include <QSet>
#include <QTimer>
#include <cstdio>
#include <map>

namespace Devtool {

namespace {
struct Command
{
    QString usage;
    Handler handler;
};
std::map<QString, Command> &registry()
{
    static std::map<QString, Command> commands;
    return commands;
}
std::optional<QByteArray> g_raw;
} // namespace

Registration::Registration(const char *name, const char *usage, Handler handler)
{
    registry()[QString::fromLatin1(name)] = {QString::fromLatin1(usage), std::move(handler)};
}

void throwUsage(const QString &usage)
{
    throw ArgumentError(QStringLiteral("usage: oskel-devtool ") + usage);
}

QByteArray readStdin()
{
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly))
        throw StateError(QStringLiteral("stdin is not readable."));
    return in.readAll();
}

void setRawOutput(QByteArray bytes)
{
    g_raw = std::move(bytes);
}

} // namespace Devtool

namespace {

// Subcommands that read nothing but their arguments and stdin and keep their
// state in memory: they never touch the profile, so they run without the
// profile's lock, beside the program or another devtool.
bool isProfileFree(const QString &name)
{
    static const QSet<QString> names{QStringLiteral("json-reencode"), QStringLiteral("record-normalize"),
                                     QStringLiteral("links"), QStringLiteral("route"), QStringLiteral("totp"),
                                     QStringLiteral("fn")};
    return names.contains(name);
}

// Every other subcommand holds the program's single-instance lock while it
// runs: two writers on one profile would lose each other's writes.
void lockProfile(SingleInstanceGuard &guard)
{
    switch (guard.acquire()) {
    case SingleInstanceGuard::Result::Acquired:
        return;
    case SingleInstanceGuard::Result::AlreadyRunning:
        throw StateError(QStringLiteral("The Oskel or another oskel-devtool is already using this profile."));
    case SingleInstanceGuard::Result::Unavailable:
        break;
    }
    throw StateError(QStringLiteral("This profile's instance lock cannot be taken."));
}

void writeOut(const QByteArray &bytes)
{
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    fflush(stdout);
}

QCoro::Task<int> runCommand(QStringList args)
{
    using namespace Devtool;
    if (args.isEmpty() || !registry().count(args.first())) {
        QByteArray help = "usage: oskel-devtool <subcommand> [args]\n";
        for (const auto &[name, command] : registry())
            help += "  " + command.usage.toUtf8() + "\n";
        fwrite(help.constData(), 1, size_t(help.size()), stderr);
        co_return 2;
    }
    const QString name = args.takeFirst();
    SingleInstanceGuard guard;
    int code = 0;
    try {
        // The build flavour's network rules, as at the program's start.
        TransportFlavour::applyAtStart();
        if (!isProfileFree(name))
            lockProfile(guard);
        Json result = co_await registry()[name].handler(args);
        if (g_raw)
            writeOut(*g_raw);
        else
            writeOut(JsonCodec::encode(result) + "\n");
    } catch (...) {
        const ErrorDescription d = describeError(std::current_exception());
        Json error = Json::object();
        error["error"] = d.text.toStdString();
        error["type"] = d.type.toStdString();
        error["code"] = d.code ? Json(d.code->toStdString()) : Json(nullptr);
        writeOut(JsonCodec::encode(error) + "\n");
        code = 1;
    }
    // Work the command left under way (an outbox send, say) ends while the
    // services it uses still exist.
    try {
        co_await closeContext();
    } catch (...) {
    }
    co_return code;
}

} // namespace

int main(int argc, char **argv)
{
    // Quiet by default: debug lines go to stderr only when asked for.
    if (qEnvironmentVariableIsEmpty("OSKEL_DEVTOOL_VERBOSE"))
        qputenv("QT_LOGGING_RULES", "*.debug=false");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Widgets for the views that `ui` shows (offscreen unless asked otherwise).
    QApplication app(argc, argv);
    // The run ends when its command has, not when a view's window closes.
    app.setQuitOnLastWindowClosed(false);
    QCoreApplication::setOrganizationName(QString());
    QCoreApplication::setApplicationName(QStringLiteral("the_oskel"));
    QStringList args = app.arguments();
    args.removeFirst();
    int code = 0;
    QTimer::singleShot(0, [&] {
        QCoro::connect(runCommand(args), &app, [&](int result) {
            code = result;
            app.exit(result);
        });
    });
    app.exec();
    return code;
}
