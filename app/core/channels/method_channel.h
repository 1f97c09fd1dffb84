#pragma once

#include "core/channels/binary_messenger.h"
#include "core/channels/method_codec.h"
#include "core/errors.h"

#include <QCborValue>
#include <QCoro/QCoroTask>

// An error answered by the other side of a channel: its fixed code and
// message, and its details (null when there are none).
class PlatformChannelError : public CodedError
{
public:
    PlatformChannelError(QString code, QString message, QCborValue details);
    QString typeName() const override { return QStringLiteral("PlatformException"); }
    const QCborValue &details() const { return m_details; }

private:
    QCborValue m_details;
};

// The other side does not know the method (or the channel has no handler).
class MissingPluginError : public OskelError
{
public:
    using OskelError::OskelError;
    QString typeName() const override { return QStringLiteral("MissingPluginException"); }
};

// A named channel over the messenger with the standard codec. The host sets
// the handler; the application invokes methods.
class MethodChannel
{
public:
    using Handler = std::function<MethodResult(const MethodCall &call)>;
    // A handler that answers later (after awaiting something of its own).
    using AsyncHandler = std::function<QCoro::Task<MethodResult>(MethodCall call)>;

    MethodChannel(QString name, BinaryMessenger &messenger);

    const QString &name() const { return m_name; }

    // Host side: answers every call of this channel; an empty handler removes it.
    void setMethodCallHandler(Handler handler);
    void setAsyncMethodCallHandler(AsyncHandler handler);

    // Application side: the success value; PlatformChannelError for an error
    // answer, MissingPluginError when the method is not implemented.
    QCoro::Task<QCborValue> invokeMethod(QString method, QCborValue arguments = QCborValue()) const;

private:
    QString m_name;
    BinaryMessenger *m_messenger;
};
