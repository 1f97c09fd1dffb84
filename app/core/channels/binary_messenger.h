#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>
#include <functional>

// The in-process road between the application and the host program: the host
// registers one handler per channel name; the application sends encoded
// messages and awaits the encoded reply. A channel without a handler replies
// with no bytes. The host owns the messenger and hands it to the application
// at its entry point; the devtool and the tests build their own.
class BinaryMessenger
{
public:
    using Handler = std::function<QByteArray(const QByteArray &message)>;
    // A handler whose reply comes later; the sender awaits it.
    using AsyncHandler = std::function<QCoro::Task<QByteArray>(QByteArray message)>;

    BinaryMessenger() = default;
    BinaryMessenger(const BinaryMessenger &) = delete;
    BinaryMessenger &operator=(const BinaryMessenger &) = delete;

    // Replaces the channel's handler; an empty handler removes it.
    void setMessageHandler(const QString &channel, Handler handler);
    void setAsyncMessageHandler(const QString &channel, AsyncHandler handler);
    bool hasHandler(const QString &channel) const;

    // Delivers the message from the event loop, never inside the caller's
    // own stack frame, and returns the handler's reply.
    QCoro::Task<QByteArray> send(QString channel, QByteArray message);

private:
    QHash<QString, AsyncHandler> m_handlers;
};
