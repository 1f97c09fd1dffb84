/*
 * Translates calls and results to CBOR arrays and back. The array's length tells a success from an
 * error, and empty bytes stand for not implemented, so encodeResult and decodeResult must keep the
 * same shapes.
 */
#include "core/channels/method_codec.h"

#include "core/errors.h"

#include <QCborArray>

MethodResult MethodResult::success(QCborValue value)
{
    MethodResult result;
    result.m_kind = Kind::Success;
    result.m_value = std::move(value);
    return result;
}

MethodResult MethodResult::error(QString code, QString message, QCborValue details)
{
    MethodResult result;
    result.m_kind = Kind::Error;
    result.m_code = std::move(code);
    result.m_message = std::move(message);
    // Error details share the field that holds a success value, so the kind has to be checked
    // before value() is interpreted.
    result.m_value = std::move(details);
    return result;
}

MethodResult MethodResult::notImplemented()
{
    return MethodResult();
}

namespace StandardMethodCodec {

namespace {
// Gives an array only if encoding it again yields the same bytes, so a valid array in a longer
// CBOR form than Qt writes is refused too.
std::optional<QCborArray> decodeArray(const QByteArray &bytes)
{
    QCborParserError error;
    const QCborValue value = QCborValue::fromCbor(bytes, &error);
    if (error.error != QCborError::NoError || !value.isArray())
        return std::nullopt;
    // Trailing bytes after the one item make the message malformed.
    if (value.toCbor() != bytes)
        return std::nullopt;
    return value.toArray();
}
} // namespace

QByteArray encodeMethodCall(const MethodCall &call)
{
    // Missing arguments are encoded as CBOR undefined, so the array still has the two elements
    // decodeMethodCall requires.
    return QCborValue(QCborArray{call.method, call.arguments}).toCbor();
}

std::optional<MethodCall> decodeMethodCall(const QByteArray &bytes)
{
    const auto array = decodeArray(bytes);
    if (!array || array->size() != 2 || !array->at(0).isString())
        return std::nullopt;
    return MethodCall{array->at(0).toString(), array->at(1)};
}

QByteArray encodeResult(const MethodResult &result)
{
    switch (result.kind()) {
    case MethodResult::Kind::Success:
        // A null value still gives a one-element array, which keeps it distinct from the empty
        // reply.
        return QCborValue(QCborArray{result.value()}).toCbor();
    case MethodResult::Kind::Error:
        return QCborValue(QCborArray{result.errorCode(), result.errorMessage(), result.value()}).toCbor();
    case MethodResult::Kind::NotImplemented:
        break;
    }
    return QByteArray();
}

MethodResult decodeResult(const QByteArray &bytes)
{
    // This comes before decodeArray, which would reject empty bytes as malformed.
    if (bytes.isEmpty())
        return MethodResult::notImplemented();
    const auto array = decodeArray(bytes);
    if (array && array->size() == 1)
        return MethodResult::success(array->at(0));
    if (array && array->size() == 3 && array->at(0).isString() && array->at(1).isString())
        return MethodResult::error(array->at(0).toString(), array->at(1).toString(), array->at(2));
    throw FormatError(QStringLiteral("Invalid envelope"));
}

} // namespace StandardMethodCodec
