#pragma once

#include "core/json/json_codec.h"
#include "core/timestamp.h"

#include <QString>
#include <memory>
#include <optional>

// One saved contact. An immutable value compared by instance.
class Contact
{
public:
    struct Fields
    {
        QString id;
        QString displayName = QStringLiteral("Unknown");
        std::optional<QString> localDisplayName;
        QString handle;
        Timestamp addedAt;
        QString category;
    };

    explicit Contact(Fields fields) : m_fields(std::move(fields)) { }

    // Lenient reader: never fails. Reads the camelCase keys only.
    static Contact fromJson(const Json &object);
    Json toJson() const;

    // The name to show: the local name, else the contact's own name (both
    // trimmed), else "Unknown".
    QString effectiveDisplayName() const;
    bool hasLocalDisplayName() const;

    static QString unknownName() { return QStringLiteral("Unknown"); }

    const QString &id() const { return m_fields.id; }
    const QString &displayName() const { return m_fields.displayName; }
    const std::optional<QString> &localDisplayName() const { return m_fields.localDisplayName; }
    const QString &handle() const { return m_fields.handle; }
    const Timestamp &addedAt() const { return m_fields.addedAt; }
    const QString &category() const { return m_fields.category; }

    // All fields, for building a changed record with the constructor.
    const Fields &fields() const { return m_fields; }

private:
    Fields m_fields;
};

using ContactPtr = std::shared_ptr<const Contact>;
