/*
 * Lets tests run the real helper client against a scripted process and look at what it did. The
 * fixture sets environment variables and writes a script file; the process started from them
 * appends its requests to a log, which the fixture parses again on each query. The fixture
 * therefore has to exist before the client looks for its helper. Apart from that, a small
 * coroutine makes a shared future awaitable as a task, and a scoped message handler collects log
 * output.
 */
#pragma once

#include "core/async/async.h"
#include "core/json/json_codec.h"

#include <QFile>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

// Drives the scripted fake helper of tests/data: points the helper search at
// it, writes its script and reads the requests it logged.
class FakeHelperFixture
{
public:
    // Node takes the place of the Java program and the script that of the jar. Child processes
    // inherit these variables, so they must be set before the helper starts.
    FakeHelperFixture()
    {
        qputenv("OSKEL_WINDOWS_JAVA_EXE", QStandardPaths::findExecutable(QStringLiteral("node")).toUtf8());
        qputenv("OSKEL_WINDOWS_HELPER_JAR", QByteArray(OSKEL_TEST_DATA_DIR "/fake_helper.js"));
        qputenv("FAKE_HELPER_SCRIPT", scriptPath().toUtf8());
        qputenv("FAKE_HELPER_LOG", logPath().toUtf8());
        setScript(Json::object());
    }
    ~FakeHelperFixture()
    {
        for (const char *name : {"OSKEL_WINDOWS_JAVA_EXE", "OSKEL_WINDOWS_HELPER_JAR", "FAKE_HELPER_SCRIPT", "FAKE_HELPER_LOG"})
            qunsetenv(name);
    }

    QString scriptPath() const { return m_dir.filePath(QStringLiteral("script.json")); }
    QString logPath() const { return m_dir.filePath(QStringLiteral("requests.log")); }

    // {"methods": {method: [reply, ...]}}; the log starts empty.
    void setScript(const Json &methods)
    {
        // A failing QVERIFY marks the test as failed but returns from this method alone; the
        // caller carries on.
        QFile script(scriptPath());
        QVERIFY(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
        script.write(JsonCodec::encode(Json{{"methods", methods}}));
        QFile log(logPath());
        QVERIFY(log.open(QIODevice::WriteOnly | QIODevice::Truncate));
    }

    QList<Json> requests() const
    {
        QList<Json> out;
        QFile log(logPath());
        if (!log.open(QIODevice::ReadOnly))
            return out;
        // The log holds one JSON document per line; the newline at its end leaves an empty last
        // piece, which is skipped.
        for (const QByteArray &line : log.readAll().split('\n')) {
            if (!line.isEmpty())
                out.append(JsonCodec::decode(line));
        }
        return out;
    }

    QStringList methods() const
    {
        QStringList out;
        for (const Json &request : requests())
            out.append(JsonCodec::toQString(request["method"]));
        return out;
    }

    // The size of the set tells how many different processes logged a request, so a restarted
    // helper shows up as a second id.
    QSet<qint64> pids() const
    {
        QSet<qint64> out;
        for (const Json &request : requests())
            out.insert(request["pid"].get<qint64>());
        return out;
    }

private:
    QTemporaryDir m_dir;
};

// The future is taken by value, so the coroutine keeps its own copy while it waits.
template<typename T>
QCoro::Task<T> awaitShared(SharedFuture<T> future)
{
    co_return co_await future;
}

// Debug lines written while it lives.
class LogCapture
{
public:
    // The lines are static because Qt takes a plain function pointer as handler. They outlive the
    // object until the next capture clears them, so a nested capture would wipe the outer one's
    // lines.
    LogCapture() { s_lines.clear(); m_previous = qInstallMessageHandler(&LogCapture::handler); }
    ~LogCapture() { qInstallMessageHandler(m_previous); }
    static QStringList lines() { return s_lines; }

private:
    static void handler(QtMsgType, const QMessageLogContext &, const QString &text) { s_lines.append(text); }
    static inline QStringList s_lines;
    QtMessageHandler m_previous = nullptr;
};
