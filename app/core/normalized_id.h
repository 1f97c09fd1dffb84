#pragma once

#include <QString>
#include <utility>

// An identifier (of a chat, message, contact, sender, envelope) in the form
// the stores keep it: without surrounding white space. A text becomes one
// where it comes in: a store's method takes its identifiers in this form, so
// the caller's text (devtool input, a parsed record, a view's selection) is
// normalised once, at the call, and nothing below it trims again. Reads back
// as the text (value(), or wherever a QString is taken).
class NormalizedId
{
public:
    NormalizedId() = default;
    // Explicit: a text becomes an id only where it comes in, in sight.
    explicit NormalizedId(const QString &text) : m_value(text.trimmed()) { }
    explicit NormalizedId(QString &&text) : m_value(std::move(text).trimmed()) { }
    // UTF-8, as a QString would take it.
    explicit NormalizedId(const char *text) : NormalizedId(QString::fromUtf8(text)) { }

    const QString &value() const { return m_value; }
    bool isEmpty() const { return m_value.isEmpty(); }
    operator const QString &() const { return m_value; }

private:
    QString m_value;
};
