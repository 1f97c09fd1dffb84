/*
 * Carries method calls over a messenger: invokeMethod encodes the call, awaits the reply and turns
 * it into a value or an exception, while the host's handlers are wrapped to decode the call and
 * encode their result.
 */
#include "core/channels/method_channel.h"

PlatformChannelError::PlatformChannelError(QString code, QString message, QCborValue details)
    : CodedError(std::move(code), std::move(message)), m_details(std::move(details))
{
}

namespace {
// Handler and message are taken by value, so the coroutine keeps its own while it is suspended.
QCoro::Task<QByteArray> answerLater(MethodChannel::AsyncHandler handler, QByteArray message)
{
    const auto call = StandardMethodCodec::decodeMethodCall(message);
    if (!call)
        co_return QByteArray();
    co_return StandardMethodCodec::encodeResult(co_await handler(*call));
}
} // namespace

// The messenger is kept as a plain pointer and must outlive the channel's use of it.
MethodChannel::MethodChannel(QString name, BinaryMessenger &messenger) : m_name(std::move(name)), m_messenger(&messenger) { }

void MethodChannel::setMethodCallHandler(Handler handler)
{
    if (!handler) {
        m_messenger->setMessageHandler(m_name, {});
        return;
    }
    m_messenger->setMessageHandler(m_name, [handler = std::move(handler)](const QByteArray &message) {
        const auto call = StandardMethodCodec::decodeMethodCall(message);
        // A malformed call is answered with no bytes, which the sender reads as not implemented.
        if (!call)
            return QByteArray();
        return StandardMethodCodec::encodeResult(handler(*call));
    });
}

void MethodChannel::setAsyncMethodCallHandler(AsyncHandler handler)
{
    if (!handler) {
        // Synchronous and asynchronous handlers share the messenger's one slot, so this removes
        // either kind.
        m_messenger->setMessageHandler(m_name, {});
        return;
    }
    m_messenger->setAsyncMessageHandler(m_name, [handler = std::move(handler)](QByteArray message) {
        return answerLater(handler, std::move(message));
    });
}

QCoro::Task<QCborValue> MethodChannel::invokeMethod(QString method, QCborValue arguments) const
{
    // The copy keeps the name available for the error text after the wait, without touching the
    // channel object again.
    const QString channel = m_name;
    const QByteArray reply = co_await m_messenger->send(channel, StandardMethodCodec::encodeMethodCall({method, arguments}));
    MethodResult result = StandardMethodCodec::decodeResult(reply);
    switch (result.kind()) {
    case MethodResult::Kind::Success:
        co_return result.value();
    case MethodResult::Kind::Error:
        throw PlatformChannelError(result.errorCode(), result.errorMessage(), result.value());
    case MethodResult::Kind::NotImplemented:
        break;
    }
    throw MissingPluginError(QStringLiteral("No implementation found for method ") + method + QStringLiteral(" on channel ")
                             + channel);
}
