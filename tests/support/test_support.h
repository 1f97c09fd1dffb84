#pragma once

#include "core/async/async.h"
#include "core/errors.h"
#include "core/json/json_codec.h"

#include <QCoro/QCoroTask>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

namespace TestSupport {

// Runs the event loop until `task` finishes and returns its result (a
// failure is rethrown).
template<typename T>
T await(QCoro::Task<T> task)
{
    return Async::waitFor(std::move(task));
}

// The message of the StateError that `task` fails with, or "no failure".
QString stateFailure(QCoro::Task<void> task);

// The text form of the failure `task` ends with ("Bad state: ..."), or the
// empty text when it succeeds.
template<typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        await(std::move(task));
    } catch (const OskelError &error) {
        return error.textForm();
    }
    return QString();
}

// The text form of the failure `action` raises ("Bad state: ..."), or the
// empty text when it returns.
QString failureOf(const std::function<void()> &action);

// The failure of type E that `task` ends with, or `otherwise` when it
// succeeds; a failure of another type passes through.
template<typename E, typename T>
E failureOf(QCoro::Task<T> task, E otherwise)
{
    try {
        await(std::move(task));
    } catch (const E &error) {
        return error;
    }
    return otherwise;
}

// The message of the failure of type E that `action` raises, or `otherwise`
// when it returns; a failure of another type passes through.
template<typename E>
QString failureMessageOf(const std::function<void()> &action, QString otherwise)
{
    try {
        action();
    } catch (const E &error) {
        return error.message();
    }
    return otherwise;
}

// Turns a task of any result into a task without one (to await it only for
// its failure).
template<typename T>
QCoro::Task<void> discard(QCoro::Task<T> task)
{
    co_await std::move(task);
}

// Processes pending events (queued coroutine resumptions) a few times.
void drainEvents(int rounds = 5);

// Points XDG_DATA_HOME (and the other XDG homes) at a fresh temporary folder
// for this object's lifetime.
class TempHome
{
public:
    TempHome();
    ~TempHome();
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QByteArray m_saved[4];
};

// A temporary home for devtool runs: the storage root under its data
// directory, the program's state (and so the profile's lock) under its state
// directory, the runtime directory inside it, and no session bus (so the
// secure store keeps its master key in the key file).
class DevtoolHome
{
public:
    DevtoolHome();
    QString path() const { return m_dir.path(); }
    const QProcessEnvironment &env() const { return m_env; }
    // Runs the devtool and decodes its one JSON line.
    std::pair<int, Json> run(const QStringList &args, const QByteArray &input = {}) const;

private:
    QTemporaryDir m_dir;
    QProcessEnvironment m_env;
};

// Writes a `ui --script` file into `dir` and returns its path.
QString writeUiScript(const QTemporaryDir &dir, const Json &steps);
// The text of the widget keyed `key` in a `ui` tree ("" when it has none),
// or nothing when no widget has that key.
std::optional<QString> keyedText(const Json &tree, const char *key);

struct ProcessResult
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};
// Runs oskel-devtool with the given environment additions.
ProcessResult runDevtool(const QStringList &args, const QByteArray &stdinBytes = {},
                         const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

} // namespace TestSupport
