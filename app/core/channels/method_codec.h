#pragma once

#include <QByteArray>
#include <QCborValue>
#include <QString>
#include <optional>

// A call on a method channel: the method's name and its arguments (undefined
// when there are none).
struct MethodCall
{
    QString method;
    QCborValue arguments;
};

// What a handler answers: a value, an error with a fixed code and message, or
// "not implemented" (the handler does not know the method).
class MethodResult
{
public:
    enum class Kind { Success, Error, NotImplemented };

    static MethodResult success(QCborValue value = QCborValue(QCborValue::Null));
    static MethodResult error(QString code, QString message, QCborValue details = QCborValue(QCborValue::Null));
    static MethodResult notImplemented();

    Kind kind() const { return m_kind; }
    const QCborValue &value() const { return m_value; }
    const QString &errorCode() const { return m_code; }
    const QString &errorMessage() const { return m_message; }

private:
    Kind m_kind = Kind::NotImplemented;
    QCborValue m_value;
    QString m_code;
    QString m_message;
};

// The standard codec of both channels: every value crosses as CBOR bytes, so
// nothing is shared by reference between the host and the application.
//   call:            [method, arguments]
//   success:         [value]
//   error:           [code, message, details]
//   not implemented: no bytes at all
namespace StandardMethodCodec {

QByteArray encodeMethodCall(const MethodCall &call);
// Absent for bytes that are not a well-formed call.
std::optional<MethodCall> decodeMethodCall(const QByteArray &bytes);

QByteArray encodeResult(const MethodResult &result);
// A reply that is neither empty nor a well-formed envelope throws FormatError.
MethodResult decodeResult(const QByteArray &bytes);

} // namespace StandardMethodCodec
