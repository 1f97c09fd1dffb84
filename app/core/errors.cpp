/*
 * Builds the error types and turns a caught exception into a text, a type name and an optional
 * code.
 */
#include "core/errors.h"

#include <new>

// The UTF-8 form is made from m_message because `message` has already been moved from.
OskelError::OskelError(QString message) : m_message(std::move(message)), m_utf8(m_message.toStdString()) { }

CodedError::CodedError(QString code, QString message) : OskelError(std::move(message)), m_code(std::move(code)) { }

ErrorDescription describeError(std::exception_ptr error)
{
    // Rethrowing recovers the exception's type. std::bad_alloc must be caught before its base
    // std::exception.
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const OskelError &e) {
        return {e.textForm(), e.typeName(), e.code()};
    } catch (const std::bad_alloc &) {
        return {QStringLiteral("Out of Memory"), QStringLiteral("OutOfMemoryError"), std::nullopt};
    } catch (const std::exception &e) {
        return {QString::fromUtf8(e.what()), QStringLiteral("Exception"), std::nullopt};
    } catch (...) {
        return {QStringLiteral("Unknown failure"), QStringLiteral("Exception"), std::nullopt};
    }
    // Reached only for a null pointer.
    return {QString(), QString(), std::nullopt};
}
