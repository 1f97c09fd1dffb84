/*
 * Runs the helper process and exchanges JSON messages with it, one per line, over its standard
 * input and output. invoke makes sure a helper is started and has passed the storage handshake,
 * registers the request id in m_pending, writes the line and waits; handleStdoutLine finds the
 * waiter by id and completes it. When the helper exits or is restarted, the waiters fail with the
 * bridge error code, which invoke answers with one more attempt. m_helper names the current
 * process, and whoever clears it also moves m_helperGeneration. After an await, members may be
 * touched only once the client is known to exist.
 */
#include "core/oskel/desktop_oskel_helper_client.h"

#include "core/log.h"
#include "core/oskel/oskel_models.h"
#include "platform/child_process.h"
#include "platform/helper_discovery.h"

namespace {

const QString kTag = QStringLiteral("OskelHelper");
// Marks failures of the connection rather than of the operation: invoke retries errors with this
// code and passes on all others.
const QString kBridgeError = QStringLiteral("oskel_bridge_error");

// Collects raw bytes and is decoded only line by line, so a UTF-8 character split between two
// reads is whole again by then.
struct ReadBuffer
{
    QByteArray pending;

    // Complete lines, split at line feed, carriage return or both.
    QList<QByteArray> takeLines(bool atEnd)
    {
        // From "a\r\nb\ncd" this takes "a" and "b" and leaves "cd" pending until more arrives, or
        // returns it as well when atEnd is set.
        QList<QByteArray> lines;
        qsizetype start = 0;
        for (qsizetype i = 0; i < pending.size(); ++i) {
            const char c = pending.at(i);
            if (c == '\n' || c == '\r') {
                lines.append(pending.mid(start, i - start));
                // If the line feed comes only with the next read, it yields an extra empty line,
                // which both line handlers skip.
                if (c == '\r' && i + 1 < pending.size() && pending.at(i + 1) == '\n')
                    ++i;
                start = i + 1;
            }
        }
        pending.remove(0, start);
        if (atEnd && !pending.isEmpty()) {
            lines.append(pending);
            pending.clear();
        }
        return lines;
    }
};

// Its code differs from kBridgeError, so invoke does not retry it.
OskelBridgeError unimplemented(const QString &method, const QString &text)
{
    return OskelBridgeError(QStringLiteral("UNIMPLEMENTED"), text + QStringLiteral(" (") + method + QLatin1Char(')'));
}

// Wraps a future in a task for Async::withDeadline. The future is held by value, so it does not
// depend on the caller's copy.
template<typename T>
QCoro::Task<T> awaitFuture(SharedFuture<T> future)
{
    co_return co_await future;
}

// Asks for a numeric protocol equal to 2 and a backend named in the accepted list. A protocol sent
// as the string "2" is refused, as is a missing member.
bool handshakeAccepted(const Json &result)
{
    if (!result.is_object())
        return false;
    const auto protocol = result.find("protocol");
    const auto backend = result.find("backend");
    if (protocol == result.end() || !protocol->is_number() || *protocol != 2)
        return false;
    if (backend == result.end() || !backend->is_string())
        return false;
    return HelperDiscovery::acceptedStorageBackends().contains(JsonCodec::toQString(*backend));
}

} // namespace

// One process run. The handler for QProcess::finished holds a shared pointer to it, which keeps
// the raw pointers in the reader handlers valid while the process object exists. process becomes
// null once the run has ended or the launch has failed.
struct DesktopOskelHelperClient::Helper
{
    QProcess *process = nullptr;
    ReadBuffer stdoutBuffer;
    ReadBuffer stderrBuffer;
    QMetaObject::Connection stdoutReader;
    QMetaObject::Connection stderrReader;
    bool readersCancelled = false;
    std::optional<int> exitCode;
    Completer<int> exited;
};

DesktopOskelHelperClient::DesktopOskelHelperClient(QObject *parent) : QObject(parent) { }

DesktopOskelHelperClient::~DesktopOskelHelperClient()
{
    // Whoever still waits here was not shut down first: its continuation
    // would run into objects freed by now, so it is never resumed.
    // (Dropping the completers uncompleted leaves their waiters suspended.)
    m_shutDown = true;
    m_pending.clear();
    stopHelper();
}

// Waiters are cancelled before the kill: stopHelper fails nobody, so they would otherwise wait for
// their deadline.
void DesktopOskelHelperClient::shutDown()
{
    close();
    stopHelper();
}

void DesktopOskelHelperClient::stopHelper()
{
    // Emptied before the kill because the finished handler can run inside waitForFinished. It then
    // no longer finds this helper current, skips handleProcessExit, and the generation moves once
    // only.
    if (auto helper = std::exchange(m_helper, nullptr)) {
        ++m_helperGeneration;
        cancelReaders(*helper);
        if (helper->process && !helper->exited.isCompleted()) {
            helper->process->kill();
            helper->process->waitForFinished(int(kExitTimeoutMs));
        }
    }
}

void DesktopOskelHelperClient::close()
{
    // Set before anyone is cancelled, so that a caller resumed here cannot start another helper.
    m_shutDown = true;
    while (!m_pending.empty()) {
        // The list is taken out before it is walked, so a waiter that adds or removes entries
        // cannot disturb the loop; entries added meanwhile are met by the next round.
        auto pending = std::exchange(m_pending, {});
        for (Pending &entry : pending) {
            if (!entry.completer.isCompleted())
                entry.completer.completeError(std::make_exception_ptr(CancelledError()));
        }
    }
}

qint64 DesktopOskelHelperClient::processIdForTests() const
{
    return m_helper && m_helper->process ? m_helper->process->processId() : 0;
}

bool DesktopOskelHelperClient::isConfiguredSync() const
{
    const auto context = HelperDiscovery::currentContext();
    return HelperDiscovery::resolveRuntime(context) && HelperDiscovery::resolveArchive(context);
}

// Numbers go on across restarts, so an id is not used twice by this client and a late reply cannot
// reach a newer request.
QString DesktopOskelHelperClient::nextRequestId()
{
    return QString::number(++m_lastRequestNumber);
}

// The stored completer and the returned one are copies for the same reply. Register before
// writing, so that the waiter is in place when the answer comes.
Completer<Json> DesktopOskelHelperClient::addPending(const QString &id)
{
    Completer<Json> completer;
    m_pending.push_back({id, completer});
    return completer;
}

// After this, a reply that still arrives for the id is ignored by handleStdoutLine.
void DesktopOskelHelperClient::removePending(const QString &id)
{
    std::erase_if(m_pending, [&](const Pending &entry) { return entry.id == id; });
}

// Fails with the code that invoke retries, whereas close() cancels for good.
void DesktopOskelHelperClient::failAllPending(const QString &message)
{
    auto pending = std::exchange(m_pending, {});
    for (Pending &entry : pending) {
        if (!entry.completer.isCompleted())
            entry.completer.completeError(std::make_exception_ptr(OskelBridgeError(kBridgeError, message)));
    }
}

QCoro::Task<void> DesktopOskelHelperClient::start()
{
    co_await ensureStarted(QStringLiteral("start"));
}

QCoro::Task<void> DesktopOskelHelperClient::ensureStarted(QString method)
{
    if (m_shutDown)
        throw CancelledError();
    // m_helper alone is not enough: startProcess sets it before the handshake, so while a start is
    // running callers have to go through m_start. The method name only serves the error text.
    if (!m_start.isRunning() && m_helper)
        co_return;
    co_await m_start.run([this, method]() { return startProcess(method); });
}

QCoro::Task<void> DesktopOskelHelperClient::startProcess(QString method)
{
    QPointer<DesktopOskelHelperClient> self(this);
    const auto context = HelperDiscovery::currentContext();
    const auto runtime = HelperDiscovery::resolveRuntime(context);
    // The archive is looked up only when a runtime was found; lacking either ends the start before
    // any process is created.
    const auto archive = runtime ? HelperDiscovery::resolveArchive(context) : std::nullopt;
    if (!runtime || !archive)
        throw unimplemented(method, QStringLiteral("Desktop Oskel helper files are not bundled yet"));

    const auto command = HelperDiscovery::launchCommand(*runtime, *archive);
    auto helper = std::make_shared<Helper>();
    auto *process = new QProcess(this);
    helper->process = process;
    process->setProgram(command.program);
    process->setArguments(command.arguments);
    process->setWorkingDirectory(command.workingDirectory);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    // The helper never outlives the program, not even a crashed one.
    ChildProcess::endWithParent(*process);

    // The handlers are connected before start(), since a launch error may be reported at once.
    // Other process errors are passed over here; a crash arrives through finished.
    Completer<void> started;
    connect(process, &QProcess::started, this, [started]() mutable { started.complete(); });
    connect(process, &QProcess::errorOccurred, this, [started, process](QProcess::ProcessError error) mutable {
        if (error == QProcess::FailedToStart)
            started.completeError(std::make_exception_ptr(HelperLaunchError(process->errorString())));
    });
    Helper *raw = helper.get();
    helper->stdoutReader = connect(process, &QProcess::readyReadStandardOutput, this, [this, raw] { readStdout(raw); });
    helper->stderrReader = connect(process, &QProcess::readyReadStandardError, this, [this, raw] { readStderr(raw); });
    connect(process, &QProcess::finished, this, [this, helper](int exitCode, QProcess::ExitStatus status) {
        // A crash reports the negated signal number.
        const int code = status == QProcess::CrashExit ? -exitCode : exitCode;
        // Reads what is left before the waiters are failed, so a request whose reply was written
        // just before the exit still gets it. takeLines(true) also hands over a last line without
        // a line end.
        if (!helper->readersCancelled) {
            readStdout(helper.get());
            readStderr(helper.get());
            for (const QByteArray &line : helper->stdoutBuffer.takeLines(true))
                handleStdoutLine(line);
            for (const QByteArray &line : helper->stderrBuffer.takeLines(true))
                handleStderrLine(line);
        }
        // Only after the last reads, which need the process. A null pointer means someone else has
        // taken over deleting it.
        if (helper->process) {
            helper->process->deleteLater();
            helper->process = nullptr;
        }
        // Stored before anyone is woken, so that startProcess finds the exit code when its
        // handshake wait fails.
        helper->exitCode = code;
        helper->exited.complete(code);
        // Not so when stopHelper or restart has already let go of this helper; they have done the
        // counting themselves.
        if (m_helper == helper)
            handleProcessExit(helper.get(), code);
    });
    process->start();

    std::exception_ptr launchFailure;
    try {
        co_await started.future();
    } catch (...) {
        launchFailure = std::current_exception();
    }
    // Must come before any use of process: it is a child of the client and is gone with it.
    if (!self)
        throw CancelledError();
    if (m_shutDown && !launchFailure) {
        // Shut down while it was starting: it ends here.
        cancelReaders(*helper);
        // m_helper is not set yet, so stopHelper could not reach this process. Clearing the
        // pointer first keeps the finished handler from scheduling the deletion as well.
        helper->process = nullptr;
        process->kill();
        process->waitForFinished(int(kExitTimeoutMs));
        process->deleteLater();
        throw CancelledError();
    }
    // QProcess does not emit finished for a launch that failed, so the process object is released
    // here.
    if (launchFailure) {
        cancelReaders(*helper);
        helper->process = nullptr;
        process->deleteLater();
        OskelLog::debug(OskelLog::Area::Engine, kTag, QStringLiteral("Helper runtime could not be launched"),
                        QStringLiteral("launch"));
        std::rethrow_exception(launchFailure);
    }
    // Set before the handshake because writeRequest sends to m_helper.
    m_helper = helper;

    // The handshake: the helper must keep its state in protected storage.
    // A failure says what happened in words of our own; nothing the helper
    // wrote is repeated beyond a reduced error code.
    const QString id = nextRequestId();
    const Completer<Json> reply = addPending(id);
    QString failure;
    QString category;
    QString writeFailure;
    if (writeRequest(id, QStringLiteral("storageCapabilities"), Json::object(), &writeFailure)) {
        try {
            if (!handshakeAccepted(co_await Async::withDeadline(awaitFuture(reply.future()), kHandshakeTimeoutMs))) {
                failure = QStringLiteral("The helper did not report protected storage that this program accepts.");
                category = QStringLiteral("refused");
            }
        } catch (const CancelledError &) {
            // close() has already emptied m_pending, so there is no entry to remove.
            throw;
        } catch (const TimeoutError &) {
            failure = QStringLiteral("The helper did not answer the storage handshake within %1 s.")
                          .arg(kHandshakeTimeoutMs / 1000);
            category = QStringLiteral("timeout");
        } catch (const OskelBridgeError &error) {
            failure = QStringLiteral("The helper refused the storage handshake (code %1).")
                          .arg(OskelLog::safe(error.bridgeCode(), 48));
            category = QStringLiteral("refused");
        } catch (...) {
            failure = QStringLiteral("The storage handshake failed.");
            category = QStringLiteral("failed");
        }
    } else {
        failure = QStringLiteral("The storage handshake could not be sent to the helper.");
        category = QStringLiteral("write");
    }
    if (!self)
        throw CancelledError();
    if (!failure.isEmpty()) {
        // An exit explains whatever else went wrong.
        if (helper->exitCode) {
            failure = QStringLiteral("The helper exited during the storage handshake (code %1).").arg(*helper->exitCode);
            category = QStringLiteral("exit");
        }
        // Needed after a timeout or a failed write; if the reply or the exit has already taken the
        // entry, it does nothing.
        removePending(id);
        OskelLog::debug(OskelLog::Area::Engine, kTag, QStringLiteral("Storage handshake failed"), category);
        // A helper that failed the handshake must not stay current, or ensureStarted would take it
        // for ready. The error below uses only locals, so it may be thrown even if the client is
        // gone by then.
        if (m_helper == helper)
            co_await restart();
        throw OskelBridgeError(QStringLiteral("oskel_storage_unavailable"),
                               QStringLiteral("This desktop Oskel helper cannot open protected Signal state. ") + failure);
    }
}

// Sends the request at most twice. Suppose A and B wait on one helper and A times out: A's restart
// fails B with the bridge code, B sees that its helper is no longer current and leaves the next
// one alone, and both are sent once more under new ids. Errors from ensureStarted end the call
// without a second attempt.
QCoro::Task<Json> DesktopOskelHelperClient::invoke(QString method, Json args)
{
    QPointer<DesktopOskelHelperClient> self(this);
    for (int attempt = 1;; ++attempt) {
        if (m_shutDown)
            throw CancelledError();
        co_await ensureStarted(method);
        if (!self || m_shutDown)
            throw CancelledError();
        if (!m_helper)
            throw unimplemented(method, QStringLiteral("Desktop Oskel helper process did not start"));

        // Several requests may be in flight at once: only the one that finds
        // the helper it was sent to still running restarts it, so a retry
        // already sent to the next helper is never cut off.
        const std::shared_ptr<Helper> sentTo = m_helper;
        const QString id = nextRequestId();
        const Completer<Json> reply = addPending(id);
        // Kept for after the catch blocks, because C++ allows no co_await inside a handler and the
        // restart has to be awaited.
        std::optional<OskelBridgeError> failure;
        QString writeFailure;
        // args is passed without moving it, since the second attempt needs it again.
        if (!writeRequest(id, method, args, &writeFailure)) {
            removePending(id);
            failure = OskelBridgeError(kBridgeError,
                                       QStringLiteral("Could not send ") + method + QStringLiteral(" to the Desktop Oskel helper"),
                                       JsonCodec::str(writeFailure));
        } else {
            try {
                co_return co_await Async::withDeadline(awaitFuture(reply.future()), kReplyTimeoutMs);
            } catch (const TimeoutError &) {
                // Checked before removePending, which touches a member.
                if (!self)
                    throw CancelledError();
                removePending(id);
                failure = OskelBridgeError(kBridgeError, QStringLiteral("Timed out waiting for Desktop Oskel helper response (")
                                                             + method + QLatin1Char(')'));
            } catch (const OskelBridgeError &error) {
                // The helper answered with a code of its own, so the operation itself failed and
                // sending it again is not tried.
                if (error.bridgeCode() != kBridgeError)
                    throw;
                failure = error;
            }
        }
        if (!self || m_shutDown)
            throw CancelledError();
        if (m_helper && m_helper == sentTo)
            co_await restart();
        if (!self)
            throw CancelledError();
        if (attempt >= 2)
            throw *failure;
    }
}

// Ends the current helper without starting another; the next ensureStarted does that. Waiters are
// failed even when there is no helper, but the counts move only when there was one. No member is
// touched after the wait, so the client may go away during it.
QCoro::Task<void> DesktopOskelHelperClient::restart()
{
    failAllPending(QStringLiteral("Desktop Oskel helper restarted"));
    // Let go before the kill, so that the finished handler does not count this exit a second time.
    auto helper = std::exchange(m_helper, nullptr);
    if (!helper)
        co_return;
    ++m_restartGeneration;
    ++m_helperGeneration;
    cancelReaders(*helper);
    if (helper->process && !helper->exited.isCompleted()) {
        helper->process->kill();
        try {
            co_await Async::withDeadline(awaitFuture(helper->exited.future()), kExitTimeoutMs);
        } catch (...) {
            // A helper that does not end in time is left to the system.
        }
    }
}

// Writes one message as a single line, such as an object with id "7", method "encrypt" and its
// args. failure is set only when false is returned; the caller then removes the pending entry.
bool DesktopOskelHelperClient::writeRequest(const QString &id, const QString &method, const Json &args, QString *failure)
{
    QProcess *process = m_helper ? m_helper->process : nullptr;
    if (!process || process->state() != QProcess::Running) {
        *failure = QStringLiteral("The helper process is not running");
        return false;
    }
    QByteArray line;
    try {
        line = JsonCodec::encode(Json{{"id", id.toStdString()}, {"method", method.toStdString()}, {"args", args}});
    } catch (const FormatError &error) {
        *failure = error.message();
        return false;
    }
    // The line feed ends the message.
    line.append('\n');
    // Anything less than the full line accepted counts as a failure.
    if (process->write(line) != line.size()) {
        *failure = process->errorString();
        return false;
    }
    return true;
}

void DesktopOskelHelperClient::cancelReaders(Helper &helper)
{
    // The flag is needed besides the disconnects: it stops a readStdout loop that is already
    // running and keeps the finished handler from reading the rest.
    helper.readersCancelled = true;
    disconnect(helper.stdoutReader);
    disconnect(helper.stderrReader);
}

void DesktopOskelHelperClient::readStdout(Helper *helper)
{
    if (helper->readersCancelled || !helper->process)
        return;
    helper->stdoutBuffer.pending.append(helper->process->readAllStandardOutput());
    for (const QByteArray &line : helper->stdoutBuffer.takeLines(false)) {
        // Asked again for each line, because completing a waiter can lead to this helper being
        // given up while lines are left.
        if (helper->readersCancelled)
            return;
        handleStdoutLine(line);
    }
}

void DesktopOskelHelperClient::readStderr(Helper *helper)
{
    if (helper->readersCancelled || !helper->process)
        return;
    helper->stderrBuffer.pending.append(helper->process->readAllStandardError());
    for (const QByteArray &line : helper->stderrBuffer.takeLines(false))
        handleStderrLine(line);
}

void DesktopOskelHelperClient::handleStderrLine(const QByteArray &line)
{
    const QString text = QString::fromUtf8(line).trimmed();
    if (text.isEmpty())
        return;
    // The helper's own words are reduced like any free text in a log line.
    OskelLog::debugLine(OskelLog::Area::Engine, QStringLiteral("[OskelHelper] ") + OskelLog::safe(text, 160));
}

void DesktopOskelHelperClient::handleStdoutLine(const QByteArray &line)
{
    if (line.trimmed().isEmpty())
        return;
    Json message;
    try {
        message = JsonCodec::decode(line);
    } catch (const FormatError &error) {
        OskelLog::debugLine(OskelLog::Area::Engine,
                            QStringLiteral("[OskelHelper] Failed to parse helper output: ") + OskelLog::safe(error.message(), 160));
        return;
    }
    if (!message.is_object())
        return;
    const auto idMember = message.find("id");
    const QString id = idMember == message.end() ? QString() : OskelJson::textForm(*idMember);
    if (id.isEmpty())
        return;
    const auto it = std::find_if(m_pending.begin(), m_pending.end(), [&](const Pending &entry) { return entry.id == id; });
    // No waiter has this id, for example because it timed out; the reply is dropped without a log
    // line.
    if (it == m_pending.end())
        return;
    // Copied out before erasing, which invalidates the iterator, and erased before completing, so
    // that the list is settled when the waiter goes on.
    Completer<Json> completer = it->completer;
    m_pending.erase(it);
    if (completer.isCompleted())
        return;

    const auto error = message.find("error");
    // Only an object counts as an error; with "error": null the result is taken.
    if (error != message.end() && error->is_object()) {
        const auto code = error->find("code");
        const auto text = error->find("message");
        const auto details = error->find("details");
        // An error without a code gets kBridgeError, so invoke treats it like a lost connection:
        // it restarts the helper and tries once more.
        completer.completeError(std::make_exception_ptr(OskelBridgeError(
            code == error->end() || code->is_null() ? kBridgeError : OskelJson::textForm(*code),
            text == error->end() || text->is_null() ? std::nullopt : std::optional<QString>(OskelJson::textForm(*text)),
            details == error->end() || details->is_null() ? std::nullopt : std::optional<Json>(*details))));
        return;
    }
    const auto result = message.find("result");
    // A missing result becomes null, which suits operations that return nothing.
    completer.complete(result == message.end() ? Json() : *result);
}

void DesktopOskelHelperClient::handleProcessExit(Helper *helper, int code)
{
    cancelReaders(*helper);
    // Cleared before the waiters are failed, so that a retry finds no current helper and starts a
    // new one. m_restartGeneration stays as it is, since nobody asked for this exit.
    m_helper.reset();
    ++m_helperGeneration;
    OskelLog::debug(OskelLog::Area::Engine, kTag, QStringLiteral("Helper exited"), QStringLiteral("exit"));
    failAllPending(QStringLiteral("Desktop Oskel helper exited unexpectedly (code ") + QString::number(code) + QLatin1Char(')'));
}
