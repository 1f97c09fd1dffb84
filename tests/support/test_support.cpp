/*
 * Runs coroutines and devtool processes for the tests and turns their outcome into plain values to
 * compare: a failure becomes text, a devtool run an exit code with decoded JSON. TempHome changes
 * the environment of the test process itself, while DevtoolHome changes only the copy it hands to
 * its child processes.
 */
#include "support/test_support.h"

#include "core/errors.h"

#include <QCoreApplication>
#include <QFile>

namespace TestSupport {

QString stateFailure(QCoro::Task<void> task)
{
    // Only a StateError becomes text here; a failure of another type goes on to the caller.
    try {
        await(std::move(task));
    } catch (const StateError &e) {
        return e.message();
    }
    return QStringLiteral("no failure");
}

QString failureOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (...) {
        return describeError(std::current_exception()).text;
    }
    return QString();
}

void drainEvents(int rounds)
{
    // Handling one event may queue another, which a later round picks up; the fixed count keeps
    // work that queues itself again from holding the test here.
    for (int i = 0; i < rounds; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

namespace {
const char *const kVars[4] = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"};
const char *const kSubdirs[4] = {"data", "config", "cache", "state"};
} // namespace

TempHome::TempHome()
{
    for (int i = 0; i < 4; ++i) {
        m_saved[i] = qgetenv(kVars[i]);
        const QString dir = m_dir.path() + QLatin1Char('/') + QLatin1String(kSubdirs[i]);
        QDir().mkpath(dir);
        qputenv(kVars[i], dir.toUtf8());
    }
}

TempHome::~TempHome()
{
    for (int i = 0; i < 4; ++i) {
        // qgetenv gives an empty value for an unset variable, so an empty saved value is restored
        // as unset.
        if (m_saved[i].isEmpty())
            qunsetenv(kVars[i]);
        else
            qputenv(kVars[i], m_saved[i]);
    }
}

DevtoolHome::DevtoolHome() : m_env(QProcessEnvironment::systemEnvironment())
{
    m_env.insert(QStringLiteral("XDG_DATA_HOME"), QDir(m_dir.path()).filePath(QStringLiteral("data")));
    m_env.insert(QStringLiteral("XDG_STATE_HOME"), QDir(m_dir.path()).filePath(QStringLiteral("state")));
    m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
    m_env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
}

std::pair<int, Json> DevtoolHome::run(const QStringList &args, const QByteArray &input) const
{
    const auto result = runDevtool(args, input, m_env);
    return {result.exitCode, JsonCodec::decode(result.out.trimmed())};
}

ProcessResult runDevtool(const QStringList &args, const QByteArray &stdinBytes, const QProcessEnvironment &env)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(OSKEL_DEVTOOL_PATH), args);
    process.waitForStarted();
    if (!stdinBytes.isEmpty())
        process.write(stdinBytes);
    // Ends the child's input once the written bytes are out, so a devtool that reads stdin to its
    // end does not wait for more.
    process.closeWriteChannel();
    process.waitForFinished(120000);
    return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
}

QString writeUiScript(const QTemporaryDir &dir, const Json &steps)
{
    const QString path = dir.filePath(QStringLiteral("script.json"));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(JsonCodec::encode(steps));
    return path;
}

std::optional<QString> keyedText(const Json &tree, const char *key)
{
    for (const Json &widget : tree.at("widgets")) {
        // The type is tested first, so a widget whose key is not a string is passed over without a
        // conversion; the first match wins.
        if (widget.at("key").is_string() && widget.at("key").get<std::string>() == key)
            return widget.at("text").is_string() ? JsonCodec::toQString(widget.at("text")) : QString();
    }
    return std::nullopt;
}

} // namespace TestSupport
