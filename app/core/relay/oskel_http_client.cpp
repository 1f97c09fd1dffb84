/*
 * Sends one HTTP/1.1 request per connection and parses the reply as its bytes arrive. A client
 * opens a request, whose close() builds the head, starts a socket and waits until the exchange has
 * complete headers, an error or a cancellation. The exchange is the state shared by request,
 * response and socket signals: socket events feed its parser, which queues body chunks and wakes
 * whoever waits. Once the headers are in, a response takes the exchange over and nextChunk()
 * drains the queue. Work runs on one event loop without locks, so shared state can change across
 * any co_await and is checked again after it.
 */
#include "core/relay/oskel_http_client.h"

#include "core/async/async.h"

#include <QHostAddress>
#include <QSslSocket>
#include <QTcpSocket>
#include <algorithm>
#include <cstring>
#include <deque>

namespace {

// The status line and headers of a response together, and one line of a
// chunked body's framing, may not grow past these.
constexpr qsizetype kMaxHeadBytes = 65536;
// Bounds a chunk-size line including its extension, and the line end after each chunk's data.
// Trailer lines count against kMaxHeadBytes instead.
constexpr qsizetype kMaxChunkLineBytes = 1024;

// Marks a failure as one of HTTP itself, not of the socket, so isSocketFailure() is false and the
// type name is HttpException.
HttpTransportError protocolError(const QString &message)
{
    return HttpTransportError(message, false);
}

// Accepts the characters HTTP allows in a method or header name. The test for zero is needed
// because strchr also finds the string's terminator, so a NUL byte would otherwise pass.
bool isToken(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
                        || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c));
        if (!ok)
            return false;
    }
    return true;
}

// Names the headers that close() writes or decides itself. Values the owner sets for them are left
// out, so the head cannot carry two hosts or two lengths.
bool isFramingHeader(const QByteArray &name)
{
    for (const char *framing : {"host", "content-length", "transfer-encoding", "connection"}) {
        if (name.compare(framing, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// A line of the response's framing without its line end (CR LF, or a bare
// LF), or nothing while it is incomplete.
std::optional<QByteArray> takeLine(QByteArray &buffer, qsizetype limit)
{
    const qsizetype end = buffer.indexOf('\n');
    // Checks the limit before a line is complete too, so a peer that sends no line end cannot grow
    // the buffer without bound. With a limit of 1024, a line feed at index 1024 passes, while 1025
    // bytes without one throw.
    if (end < 0 ? buffer.size() > limit : end > limit)
        throw protocolError(QStringLiteral("HTTP response framing line is too long."));
    if (end < 0)
        return std::nullopt;
    QByteArray line = buffer.left(end);
    buffer.remove(0, end + 1);
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

// Reads plain digits only: a sign, a space or empty text gives nothing. Eighteen digits at most
// keep the value below 10^18, which fits a qint64, so the multiplication cannot overflow.
std::optional<qint64> decimal(const QByteArray &text)
{
    if (text.isEmpty() || text.size() > 18)
        return std::nullopt;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

// One request on a connection of its own, and what comes back: the request
// is written once, when the connection is up, and never again; the status
// line, headers and body are parsed as they arrive. Everything runs on the
// event loop; the socket belongs to the client (its QObject parent).
struct OskelHttpExchange
{
    enum class Phase { StatusLine, Headers, Body, Done };
    enum class Framing { Length, Chunked, UntilClose };
    enum class ChunkPhase { Size, Data, DataEnd, Trailers };

    QPointer<QAbstractSocket> socket;
    QByteArray method;
    QByteArray requestBytes;
    bool sent = false;

    QByteArray buffer;
    // Counts what the status line, the headers and later the trailers have used of kMaxHeadBytes.
    // It is not reset after an interim answer, so a run of those shares one budget.
    qsizetype headBytes = 0;
    Phase phase = Phase::StatusLine;
    Framing framing = Framing::UntilClose;
    ChunkPhase chunkPhase = ChunkPhase::Size;
    // Body bytes still expected: of the whole body under Length, of the current chunk under
    // Chunked. It has no meaning under UntilClose.
    qint64 remaining = 0;
    qint64 declaredLength = -1;
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;

    std::deque<QByteArray> chunks;
    // Set once the final headers are parsed and the body framing is known. From then on errors
    // surface through nextChunk() instead of close().
    bool headersArrived = false;
    // Set by complete() and fail(), but not by cancel(). A finished exchange without an error
    // ended normally, which is how nextChunk() tells the end of the body from a cancellation.
    bool finished = false;
    bool cancelled = false;
    std::exception_ptr error;
    Completer<void> signal;

    // Says only that something changed, and can run twice for one event, as when parse() fails
    // inside readyRead(). Waiters therefore loop and test the state again.
    void wake() { signal.complete(); }
    // A fresh signal for the next wait.
    SharedFuture<void> nextSignal()
    {
        // A completed signal would let the next wait return at once and spin, so it is replaced
        // first. An uncompleted one is kept, so that its present waiters are still woken.
        if (signal.isCompleted())
            signal = Completer<void>();
        return signal.future();
    }

    // Runs on the TLS socket's encrypted signal for https and on the plain connected signal for
    // http, so a request is not written before the handshake is done. The sent flag also stands
    // the connection watch down.
    void connected()
    {
        if (finished || cancelled || !socket)
            return;
        socket->write(requestBytes);
        requestBytes.clear();
        sent = true;
    }
    void readyRead()
    {
        if (finished || cancelled || !socket)
            return;
        buffer.append(socket->readAll());
        // Parser errors are caught here and stored in the exchange, because an exception must not
        // escape into Qt's signal delivery. The waiting coroutine rethrows them.
        try {
            parse();
        } catch (...) {
            fail(std::current_exception());
        }
        wake();
    }
    // The server closed the connection: the end of a body that runs until
    // then, or a response cut short.
    void ended()
    {
        if (finished || cancelled)
            return;
        // Bytes may still sit in the socket when it closes. Parsing them first lets a body whose
        // last bytes came with the close finish normally instead of being reported as cut short.
        readyRead();
        if (finished || cancelled)
            return;
        if (phase == Phase::Body && framing == Framing::UntilClose) {
            complete();
            return;
        }
        fail(std::make_exception_ptr(HttpTransportError(
            headersArrived ? QStringLiteral("Connection closed before the response body ended.")
                           : QStringLiteral("Connection closed before a response arrived."),
            true)));
    }
    void socketError(QAbstractSocket::SocketError code)
    {
        if (finished || cancelled)
            return;
        // A close by the peer is not yet a failure: it is the regular end of an UntilClose body,
        // so ended() decides. The disconnected signal leads there as well, and whichever comes
        // second finds the exchange finished.
        if (code == QAbstractSocket::RemoteHostClosedError) {
            ended();
            return;
        }
        const QString text = socket ? socket->errorString() : QStringLiteral("Socket failure.");
        const bool tls = code == QAbstractSocket::SslHandshakeFailedError || code == QAbstractSocket::SslInternalError
            || code == QAbstractSocket::SslInvalidUserDataError;
        fail(std::make_exception_ptr(HttpTransportError(text, true, tls)));
    }

    // The first outcome stands: a force close that arrives after complete() does not turn a whole
    // response into an error. Chunks already queued stay readable, since nextChunk() empties the
    // queue before it looks at the error.
    void fail(std::exception_ptr failure)
    {
        if (finished)
            return;
        error = std::move(failure);
        finished = true;
        release();
        wake();
    }
    void complete()
    {
        phase = Phase::Done;
        finished = true;
        buffer.clear();
        release();
        wake();
    }
    // Stops the exchange: whatever is still arriving is dropped.
    void cancel()
    {
        cancelled = true;
        release();
        wake();
    }
    void release()
    {
        if (!socket)
            return;
        QAbstractSocket *s = socket;
        // The member is cleared and the signals are disconnected before abort(), which could
        // otherwise call back into ended() or socketError(). Deletion is deferred because this
        // often runs inside one of the socket's own signals.
        socket = nullptr;
        s->disconnect();
        s->abort();
        s->deleteLater();
    }

    // Runs the state machine over the buffer until more bytes are needed or the response is done.
    // Each step consumes only whole lines or available body bytes, so it can stop at any point and
    // resume at the next readyRead(), however the data was split.
    void parse()
    {
        for (;;) {
            switch (phase) {
            case Phase::StatusLine: {
                const auto line = takeHeadLine();
                if (!line)
                    return;
                parseStatusLine(*line);
                // Drops the headers of an interim answer, so that they do not mix with those of
                // the real response.
                headers.clear();
                phase = Phase::Headers;
                break;
            }
            case Phase::Headers: {
                const auto line = takeHeadLine();
                if (!line)
                    return;
                if (!line->isEmpty()) {
                    parseHeader(*line);
                    break;
                }
                // An interim answer (100 Continue) is followed by the real one.
                if (status >= 100 && status < 200 && status != 101) {
                    phase = Phase::StatusLine;
                    break;
                }
                // Has to come before headersArrived is set: if the framing headers are malformed
                // this throws, and close() reports the error instead of handing out a response
                // whose body cannot be delimited.
                beginBody();
                headersArrived = true;
                if (phase == Phase::Done) {
                    complete();
                    return;
                }
                break;
            }
            case Phase::Body:
                if (!readBody())
                    return;
                break;
            case Phase::Done:
                buffer.clear();
                return;
            }
        }
    }
    std::optional<QByteArray> takeHeadLine()
    {
        const auto line = takeLine(buffer, kMaxHeadBytes - headBytes);
        if (line)
            headBytes += line->size() + 1;
        return line;
    }
    // In "HTTP/1.1 200 OK" the space is at index 8, the code at 9 to 11 and the next space at 12.
    // A line that stops after the code has exactly 12 characters and is accepted.
    void parseStatusLine(const QByteArray &line)
    {
        // HTTP/1.x SP 3DIGIT [SP reason]
        const bool ok = line.size() >= 12 && line.startsWith("HTTP/1.") && line.at(8) == ' '
                        && (line.size() == 12 || line.at(12) == ' ') && decimal(line.mid(9, 3)).has_value();
        if (!ok)
            throw protocolError(QStringLiteral("Malformed HTTP status line."));
        status = int(*decimal(line.mid(9, 3)));
    }
    void parseHeader(const QByteArray &line)
    {
        const qsizetype colon = line.indexOf(':');
        // Refuses a missing or empty name and a folded continuation line, which starts with a
        // space or tab. Only the first colon separates, so "A: b:c" gives the value "b:c".
        if (line.startsWith(' ') || line.startsWith('\t') || colon <= 0 || !isToken(line.left(colon)))
            throw protocolError(QStringLiteral("Malformed HTTP header line."));
        headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    // Gathers a header's values over repeated lines and comma lists alike, in order of arrival, so
    // two lines "5" and "5" give the same list as "5, 5".
    QList<QByteArray> values(const char *name) const
    {
        QList<QByteArray> out;
        for (const auto &header : headers) {
            if (header.first.compare(name, Qt::CaseInsensitive) != 0)
                continue;
            for (const QByteArray &part : header.second.split(','))
                out.append(part.trimmed());
        }
        return out;
    }
    // Chooses how the body ends, in order of precedence: statuses and methods that have no body,
    // then Transfer-Encoding, then Content-Length, and last the close of the connection. A
    // Content-Length beside a Transfer-Encoding is ignored, and declaredLength stays -1.
    void beginBody()
    {
        if (method == "HEAD" || status == 204 || status == 304 || (status >= 100 && status < 200)) {
            phase = Phase::Done;
            return;
        }
        const QList<QByteArray> codings = values("transfer-encoding");
        if (!codings.isEmpty()) {
            // Only the last coding delimits the body: "gzip, chunked" is read as chunks, whose
            // content is passed on still compressed, while "gzip" alone runs until the connection
            // closes.
            framing = codings.last().compare("chunked", Qt::CaseInsensitive) == 0 ? Framing::Chunked
                                                                                   : Framing::UntilClose;
            chunkPhase = ChunkPhase::Size;
            phase = Phase::Body;
            return;
        }
        const QList<QByteArray> lengths = values("content-length");
        if (!lengths.isEmpty()) {
            const std::optional<qint64> length = decimal(lengths.first());
            // Repeated lengths must match as text: "5, 5" is accepted, "5, 6" throws. The loop
            // also covers the first entry, so an unreadable length throws here and is not
            // dereferenced below.
            for (const QByteArray &other : lengths) {
                if (!length || other != lengths.first())
                    throw protocolError(QStringLiteral("Malformed HTTP content length."));
            }
            declaredLength = *length;
            remaining = *length;
            framing = Framing::Length;
            phase = remaining == 0 ? Phase::Done : Phase::Body;
            return;
        }
        framing = Framing::UntilClose;
        phase = Phase::Body;
    }
    // Moves what arrived of the body to the chunks; false when more must
    // arrive first.
    bool readBody()
    {
        switch (framing) {
        case Framing::UntilClose:
            takeData(buffer.size());
            return false;
        case Framing::Length:
            // With a length of 10 and 4 bytes buffered, remaining drops to 6 and the parser waits.
            // If 8 more arrive, 6 are taken and complete() discards the other 2.
            takeData(remaining);
            if (remaining > 0)
                return false;
            complete();
            return false;
        case Framing::Chunked:
            return readChunked();
        }
        return false;
    }
    void takeData(qint64 limit)
    {
        const qsizetype count = qsizetype(qMin<qint64>(limit, buffer.size()));
        if (count <= 0)
            return;
        chunks.push_back(buffer.left(count));
        buffer.remove(0, count);
        if (framing != Framing::UntilClose)
            remaining -= count;
    }
    // Advances by one step of Size, Data, DataEnd, and back to Size, until a chunk of size zero
    // leads to the trailers. True means parse() should call again, as the buffer may hold the next
    // step already.
    bool readChunked()
    {
        switch (chunkPhase) {
        case ChunkPhase::Size: {
            const auto line = takeLine(buffer, kMaxChunkLineBytes);
            if (!line)
                return false;
            QByteArray size = *line;
            const qsizetype extension = size.indexOf(';');
            if (extension >= 0)
                size.truncate(extension);
            size = size.trimmed();
            // Fifteen hex digits reach at most 2^60 - 1, which fits a qint64. Signs are refused
            // separately below because toLongLong would accept them. For "1a;x=y" the extension is
            // cut off and the size is 26.
            bool ok = size.size() <= 15 && !size.isEmpty();
            const qint64 value = ok ? size.toLongLong(&ok, 16) : 0;
            if (!ok || value < 0 || size.startsWith('+') || size.startsWith('-'))
                throw protocolError(QStringLiteral("Malformed HTTP chunk size."));
            remaining = value;
            chunkPhase = value == 0 ? ChunkPhase::Trailers : ChunkPhase::Data;
            return true;
        }
        case ChunkPhase::Data:
            takeData(remaining);
            if (remaining > 0)
                return false;
            chunkPhase = ChunkPhase::DataEnd;
            return true;
        case ChunkPhase::DataEnd: {
            const auto line = takeLine(buffer, kMaxChunkLineBytes);
            if (!line)
                return false;
            if (!line->isEmpty())
                throw protocolError(QStringLiteral("Malformed HTTP chunk."));
            chunkPhase = ChunkPhase::Size;
            return true;
        }
        case ChunkPhase::Trailers: {
            const auto line = takeHeadLine();
            if (!line)
                return false;
            // Trailer lines are read and dropped until the empty one. After complete() the phase
            // is Done, so the true returned here makes parse() stop on its next turn.
            if (line->isEmpty())
                complete();
            return true;
        }
        }
        return false;
    }
};

// Copies status, length and headers out of the exchange. They are read through m_exchange because
// the parameter has been moved from by then, which relies on m_exchange being declared first.
OskelHttpResponse::OskelHttpResponse(std::shared_ptr<OskelHttpExchange> exchange)
    : m_exchange(std::move(exchange)), m_statusCode(m_exchange->status),
      m_contentLength(m_exchange->declaredLength), m_headers(m_exchange->headers)
{
}

OskelHttpResponse::~OskelHttpResponse()
{
    cancel();
}

QByteArray OskelHttpResponse::header(const QByteArray &name) const
{
    for (const auto &header : m_headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return QByteArray();
}

QCoro::Task<std::optional<QByteArray>> OskelHttpResponse::nextChunk(qint64 timeoutMs)
{
    // Keeps the exchange alive if the response is destroyed during the wait. The code after the
    // co_await uses this copy and no members.
    auto exchange = m_exchange;
    // Takes the exchange as a parameter instead of capturing it: a coroutine's parameters live in
    // its frame, while captures would go with the lambda object.
    auto wait = [](std::shared_ptr<OskelHttpExchange> exchange) -> QCoro::Task<void> {
        while (exchange->chunks.empty() && !exchange->finished && !exchange->cancelled)
            co_await exchange->nextSignal();
    };
    if (exchange->chunks.empty() && !exchange->finished && !exchange->cancelled)
        co_await Async::withDeadline(wait(exchange), timeoutMs, QStringLiteral("HTTP response body idle time-out exceeded."));
    // Queued data comes before any ending, so chunks that arrived ahead of an error or
    // cancellation are still delivered. After that the error is thrown again on every call, and a
    // normal end keeps giving nothing.
    if (!exchange->chunks.empty()) {
        QByteArray chunk = exchange->chunks.front();
        exchange->chunks.pop_front();
        co_return chunk;
    }
    if (exchange->error)
        std::rethrow_exception(exchange->error);
    if (exchange->cancelled && !exchange->finished)
        throw CancelledError();
    co_return std::nullopt;
}

void OskelHttpResponse::cancel()
{
    if (m_exchange && !m_exchange->finished)
        m_exchange->cancel();
}

OskelHttpRequest::OskelHttpRequest(QPointer<OskelHttpClient> client, QString method, QUrl url)
    : m_client(std::move(client)), m_method(std::move(method)), m_url(std::move(url))
{
}

// Aborts a request dropped while it is running. After a successful close() m_exchange is empty, so
// destroying the request leaves the response's body alone.
OskelHttpRequest::~OskelHttpRequest()
{
    if (m_exchange && !m_exchange->finished)
        m_exchange->cancel();
}

// Names match without regard to case, and a replaced header keeps the spelling and position it was
// first set with.
void OskelHttpRequest::setHeader(const QByteArray &name, const QByteArray &value)
{
    for (auto &header : m_headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            header.second = value;
            return;
        }
    }
    m_headers.append({name, value});
}

QByteArray OskelHttpRequest::header(const QByteArray &name) const
{
    for (const auto &header : m_headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return QByteArray();
}

void OskelHttpRequest::write(const QByteArray &bytes)
{
    if (m_sent || m_aborted)
        throw StateError(QStringLiteral("HTTP request is already closed."));
    m_body.append(bytes);
}

// Before close() this makes the later close() throw; during it, cancel() wakes the waiting
// coroutine, which then throws. Once the response is handed over it no longer reaches the
// exchange.
void OskelHttpRequest::abort()
{
    m_aborted = true;
    if (m_exchange)
        m_exchange->cancel();
}

QCoro::Task<std::shared_ptr<OskelHttpResponse>> OskelHttpRequest::close()
{
    if (m_aborted)
        throw HttpTransportError(QStringLiteral("HTTP request was aborted."), true);
    if (m_sent)
        throw StateError(QStringLiteral("HTTP request is already closed."));
    if (!m_client || m_client->isClosed())
        throw HttpTransportError(QStringLiteral("HTTP client is closed."), true);
    // Set before the address and header checks, so a request that fails them is used up as well
    // and a second close() throws StateError. The request must outlive this coroutine, which reads
    // its members after waiting.
    m_sent = true;

    const QString scheme = m_url.scheme().toLower();
    const bool tls = scheme == QLatin1String("https");
    const QString host = m_url.host();
    const QByteArray verb = m_method.toUpper().toLatin1();
    if ((!tls && scheme != QLatin1String("http")) || host.isEmpty() || !isToken(verb))
        throw protocolError(QStringLiteral("HTTP request cannot be sent to this address."));

    // The request head: the target as the URL spells it, the authority, the
    // owner's headers, the body's length, and no connection reuse.
    QByteArray target = m_url.path(QUrl::FullyEncoded).toLatin1();
    if (!target.startsWith('/'))
        target.prepend('/');
    if (m_url.hasQuery())
        target += '?' + m_url.query(QUrl::FullyEncoded).toLatin1();
    const quint16 port = quint16(m_url.port(tls ? 443 : 80));
    QByteArray authority = QUrl::toAce(host);
    if (authority.isEmpty())
        authority = host.toLatin1();
    // QUrl gives an IPv6 host without brackets, but the Host header needs them to keep the address
    // apart from a port.
    if (QHostAddress(host).protocol() == QAbstractSocket::IPv6Protocol)
        authority = '[' + host.toLatin1() + ']';
    // A default port is left out even when the URL spells it: https on 443 sends the bare host,
    // https on 8443 adds ":8443".
    if (m_url.port() != -1 && port != (tls ? 443 : 80))
        authority += ':' + QByteArray::number(port);
    QByteArray head = verb + ' ' + target + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    for (const auto &header : m_headers) {
        // A line break in a value would end the header early and turn the rest into further header
        // lines.
        if (!isToken(header.first) || header.second.contains('\r') || header.second.contains('\n'))
            throw protocolError(QStringLiteral("HTTP request header is invalid."));
        if (isFramingHeader(header.first))
            continue;
        head += header.first + ": " + header.second + "\r\n";
    }
    // A request without a body goes without one (no Content-Length: 0).
    if (!m_body.isEmpty() || verb == "POST" || verb == "PUT")
        head += "Content-Length: " + QByteArray::number(m_body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";

    auto exchange = std::make_shared<OskelHttpExchange>();
    exchange->method = verb;
    exchange->requestBytes = head + m_body;
    m_body.clear();
    m_exchange = exchange;
    auto &running = m_client->m_exchanges;
    // Drops the entries of exchanges that are gone, so the list does not grow with every request a
    // long-lived client makes.
    running.erase(std::remove_if(running.begin(), running.end(), [](const auto &weak) { return weak.expired(); }),
                  running.end());
    running.push_back(exchange);

    QAbstractSocket *socket = nullptr;
    if (tls) {
        auto *ssl = new QSslSocket(m_client);
        QObject::connect(ssl, &QSslSocket::encrypted, ssl, [exchange] { exchange->connected(); });
        socket = ssl;
    } else {
        socket = new QTcpSocket(m_client);
        QObject::connect(socket, &QAbstractSocket::connected, socket, [exchange] { exchange->connected(); });
    }
    exchange->socket = socket;
    // The handlers hold the exchange strongly, while it refers to the socket only through a
    // QPointer. It therefore lives as long as the connections do, and release() lets go of it by
    // disconnecting them.
    QObject::connect(socket, &QAbstractSocket::readyRead, socket, [exchange] { exchange->readyRead(); });
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, [exchange] { exchange->ended(); });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, socket,
                     [exchange](QAbstractSocket::SocketError code) { exchange->socketError(code); });
    if (tls)
        static_cast<QSslSocket *>(socket)->connectToHostEncrypted(host, port);
    else
        socket->connectToHost(host, port);

    // The connection time-out: the request must be on an established
    // connection within the client's bound.
    const qint64 connectionTimeout = m_client->connectionTimeoutMs();
    if (connectionTimeout > 0) {
        // The watch runs in the client's scope and outlives this block, so it takes its state as
        // parameters. For https the bound covers the TLS handshake too, since sent is set only
        // after it.
        auto watch = [](std::shared_ptr<OskelHttpExchange> exchange, QCoro::Task<void> timeout) -> QCoro::Task<void> {
            co_await std::move(timeout);
            if (exchange->sent || exchange->finished || exchange->cancelled)
                co_return;
            exchange->fail(std::make_exception_ptr(TimeoutError(QStringLiteral("HTTP connection timed out."))));
        };
        TaskScope &scope = m_client->m_scope;
        scope.start(watch(exchange, scope.delay(connectionTimeout)), QStringLiteral("connection_watch"));
    }

    while (!exchange->headersArrived && !exchange->finished && !exchange->cancelled)
        co_await exchange->nextSignal();
    // An error counts here only if no headers came. If they arrived and the body failed in the
    // same batch of bytes, the response is still returned and nextChunk() reports the error.
    if (exchange->error && !exchange->headersArrived)
        std::rethrow_exception(exchange->error);
    if (exchange->cancelled && !exchange->headersArrived)
        throw HttpTransportError(QStringLiteral("HTTP request was aborted."), true);
    if (!exchange->headersArrived)
        throw protocolError(QStringLiteral("HTTP response has no status."));
    if (m_followRedirects && exchange->status >= 300 && exchange->status < 400) {
        exchange->cancel();
        throw protocolError(QStringLiteral("HTTP redirect refused."));
    }
    m_exchange.reset(); // the response owns the exchange from here on
    co_return std::shared_ptr<OskelHttpResponse>(new OskelHttpResponse(exchange));
}

OskelHttpClient::OskelHttpClient(qint64 connectionTimeoutMs, QObject *parent)
    : QObject(parent), m_connectionTimeoutMs(connectionTimeoutMs)
{
}

OskelHttpClient::~OskelHttpClient()
{
    // Fails the running exchanges while the members still exist, so their waiters are woken with
    // an error instead of waiting on sockets that go with their parent.
    close(true);
}

QCoro::Task<std::shared_ptr<OskelHttpRequest>> OskelHttpClient::openUrl(QString method, QUrl url)
{
    if (m_closed)
        throw StateError(QStringLiteral("HTTP client is closed."));
    co_return std::shared_ptr<OskelHttpRequest>(new OskelHttpRequest(QPointer<OskelHttpClient>(this), method, url));
}

void OskelHttpClient::close(bool force)
{
    m_closed = true;
    if (!force)
        return;
    // The list is moved out first, so that whatever fail() sets off cannot change it during the
    // loop. Without force, running requests finish and only new ones are refused.
    const auto exchanges = std::move(m_exchanges);
    m_exchanges.clear();
    for (const auto &weak : exchanges) {
        if (const auto exchange = weak.lock())
            exchange->fail(std::make_exception_ptr(HttpTransportError(QStringLiteral("Operation canceled"), true)));
    }
}
