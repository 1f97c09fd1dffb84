#pragma once

#include <QString>
#include <exception>
#include <optional>
#include <string>

// The failures of The Oskel. what() is the message; textForm() is the form a
// screen or the devtool shows ("Bad state: ...", "FormatException: ...").
class OskelError : public std::exception
{
public:
    explicit OskelError(QString message);
    const char *what() const noexcept override { return m_utf8.c_str(); }
    const QString &message() const { return m_message; }
    virtual QString textForm() const { return m_message; }
    virtual QString typeName() const { return QStringLiteral("OskelError"); }
    // The snake_case code of typed failures; absent for the standard errors.
    virtual std::optional<QString> code() const { return std::nullopt; }

private:
    QString m_message;
    std::string m_utf8;
};

class StateError : public OskelError
{
public:
    using OskelError::OskelError;
    QString textForm() const override { return QStringLiteral("Bad state: ") + message(); }
    QString typeName() const override { return QStringLiteral("StateError"); }
};

class FormatError : public OskelError
{
public:
    using OskelError::OskelError;
    QString textForm() const override { return QStringLiteral("FormatException: ") + message(); }
    QString typeName() const override { return QStringLiteral("FormatException"); }
};

class ArgumentError : public OskelError
{
public:
    using OskelError::OskelError;
    QString textForm() const override { return QStringLiteral("Invalid argument(s): ") + message(); }
    QString typeName() const override { return QStringLiteral("ArgumentError"); }
};

class TimeoutError : public OskelError
{
public:
    using OskelError::OskelError;
    QString textForm() const override { return QStringLiteral("TimeoutException: ") + message(); }
    QString typeName() const override { return QStringLiteral("TimeoutException"); }
};

// A cancelled wait: its owner went away before the operation finished.
class CancelledError : public OskelError
{
public:
    CancelledError() : OskelError(QStringLiteral("cancelled")) { }
    QString typeName() const override { return QStringLiteral("CancelledError"); }
};

// Base of the typed failures that callers tell apart by code().
class CodedError : public OskelError
{
public:
    CodedError(QString code, QString message);
    std::optional<QString> code() const override { return m_code; }

private:
    QString m_code;
};

// The text form of any exception caught as std::exception_ptr.
struct ErrorDescription
{
    QString text;
    QString type;
    std::optional<QString> code;
};
ErrorDescription describeError(std::exception_ptr error);
