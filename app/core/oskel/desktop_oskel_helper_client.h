#pragma once

#include "core/async/async.h"
#include "core/json/json_codec.h"
#include "core/oskel/oskel_bridge_error.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <memory>
#include <optional>
#include <vector>

// Starts the Signal-protocol helper as a child process and carries requests
// to it as JSON lines over its standard input and output:
//   request {"id","method","args"}; reply {"id","result"} or {"id","error"}.
// The start is single flight and ends with a storage handshake; every reply
// is awaited at most 20 s (the handshake 10 s, a killed helper's exit 5 s,
// all on the process Clock); a transport failure restarts the helper and the
// request is sent once more. A failed handshake fails the start with
// "oskel_storage_unavailable", whose message ends with what happened (the
// helper's exit code, the time-out, a refusal). One client serves the whole
// process.
class DesktopOskelHelperClient : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 kHandshakeTimeoutMs = 10000;
    static constexpr qint64 kReplyTimeoutMs = 20000;
    static constexpr qint64 kExitTimeoutMs = 5000;

    explicit DesktopOskelHelperClient(QObject *parent = nullptr);
    ~DesktopOskelHelperClient() override;

    // The reply's "result" (null when missing); fails with OskelBridgeError
    // (or the platform's error when the runtime cannot be launched at all).
    QCoro::Task<Json> invoke(QString method, Json args);
    // Starts the helper now, if it is not running, so that a later request
    // does not wait for its start; fails as a request's start would.
    QCoro::Task<void> start();
    // Fails every pending request, stops the helper and waits for its exit.
    QCoro::Task<void> restart();
    // The program is closing: fails every pending request with
    // CancelledError (their waiters resume from the event loop, so call it
    // while they are alive), ends the helper and waits for its exit; every
    // later request fails with CancelledError. The destructor does the same
    // without resuming anyone.
    void shutDown();
    bool isShutDown() const { return m_shutDown; }
    // How many restarts of a started helper have begun (also those after a
    // transport failure): a caller that remembers it can tell whether the
    // helper was restarted since.
    quint64 restartGeneration() const { return m_restartGeneration; }
    // How many started helpers have ended, by a restart or on their own: the
    // next request goes to another process, which reads the state afresh.
    quint64 helperGeneration() const { return m_helperGeneration; }
    // A runtime and a helper archive are both found now.
    bool isConfiguredSync() const;
    // Ends the client's work before what waits on it goes, keeping the
    // helper running: every pending request fails with CancelledError now
    // (its waiters resume while they still exist) and every later request is
    // refused the same way.
    void close();

    // Tests: the operating-system id of the running helper, or 0.
    qint64 processIdForTests() const;

private:
    struct Helper;
    struct Pending
    {
        QString id;
        Completer<Json> completer;
    };

    QCoro::Task<void> ensureStarted(QString method);
    QCoro::Task<void> startProcess(QString method);
    QString nextRequestId();
    Completer<Json> addPending(const QString &id);
    void removePending(const QString &id);
    void failAllPending(const QString &message);
    void stopHelper();
    bool writeRequest(const QString &id, const QString &method, const Json &args, QString *failure);
    void cancelReaders(Helper &helper);
    void readStdout(Helper *helper);
    void readStderr(Helper *helper);
    void handleStdoutLine(const QByteArray &line);
    void handleStderrLine(const QByteArray &line);
    void handleProcessExit(Helper *helper, int code);

    std::shared_ptr<Helper> m_helper;
    SingleFlight<void> m_start;
    std::vector<Pending> m_pending;
    quint64 m_lastRequestNumber = 0;
    quint64 m_restartGeneration = 0;
    quint64 m_helperGeneration = 0;
    bool m_shutDown = false;
};

// A platform failure to launch the helper's runtime, passed on unchanged.
class HelperLaunchError : public OskelError
{
public:
    using OskelError::OskelError;
    QString typeName() const override { return QStringLiteral("ProcessException"); }
};
