/*
 * Keeps one asynchronous handler per channel name and passes each message to it after a turn of
 * the event loop. Synchronous handlers are wrapped as tasks, so send has a single path.
 */
#include "core/channels/binary_messenger.h"

#include "core/async/completer.h"

#include <QTimer>

namespace {
QCoro::Task<QByteArray> answerNow(BinaryMessenger::Handler handler, QByteArray message)
{
    co_return handler(message);
}
} // namespace

void BinaryMessenger::setMessageHandler(const QString &channel, Handler handler)
{
    // An empty handler must be caught before wrapping: the lambda around it would not be empty,
    // and hasHandler would report true.
    if (!handler) {
        m_handlers.remove(channel);
        return;
    }
    setAsyncMessageHandler(channel, [handler = std::move(handler)](QByteArray message) {
        return answerNow(handler, std::move(message));
    });
}

void BinaryMessenger::setAsyncMessageHandler(const QString &channel, AsyncHandler handler)
{
    if (handler)
        m_handlers.insert(channel, std::move(handler));
    else
        m_handlers.remove(channel);
}

bool BinaryMessenger::hasHandler(const QString &channel) const
{
    return m_handlers.contains(channel);
}

QCoro::Task<QByteArray> BinaryMessenger::send(QString channel, QByteArray message)
{
    Completer<void> turn;
    QTimer::singleShot(0, [turn]() mutable { turn.complete(); });
    // The handler is looked up after this wait, so one registered or removed meanwhile counts.
    co_await turn.future();
    // A copy, so a handler that replaces itself stays alive while it runs.
    const AsyncHandler handler = m_handlers.value(channel);
    if (!handler)
        co_return QByteArray();
    co_return co_await handler(std::move(message));
}
