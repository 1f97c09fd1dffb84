#pragma once

#include "core/json/json_codec.h"
#include "core/timestamp.h"

#include <QString>
#include <memory>
#include <optional>

// One chat. A chat that names a contact (contactId) is a direct chat, any
// other a group chat. An immutable value compared by instance; lists hold
// ChatThreadPtr.
class ChatThread
{
public:
    struct Fields
    {
        QString id;
        QString title;
        Timestamp createdAt;
        QString category;
        std::optional<QString> sharedSecret;
        std::optional<QString> contactId;
        bool archived = false;
        bool pinned = false;
    };

    explicit ChatThread(Fields fields) : m_fields(std::move(fields)) { }

    // Lenient reader: never fails. A blank title reads as the default title.
    static ChatThread fromJson(const Json &object);
    // The secret is written only when asked for; the persisted chat list
    // keeps it out (it lives in secure storage).
    Json toJson(bool includeSharedSecret = true) const;

    // The canonical category text: trimmed, and empty for a missing or blank
    // value or the exact text "Uncategorized".
    static QString normalize(const std::optional<QString> &value);

    static QString defaultTitle();

    const QString &id() const { return m_fields.id; }
    const QString &title() const { return m_fields.title; }
    const Timestamp &createdAt() const { return m_fields.createdAt; }
    const QString &category() const { return m_fields.category; }
    const std::optional<QString> &sharedSecret() const { return m_fields.sharedSecret; }
    const std::optional<QString> &contactId() const { return m_fields.contactId; }
    bool archived() const { return m_fields.archived; }
    bool pinned() const { return m_fields.pinned; }

    // All fields, for building a changed record with the constructor.
    const Fields &fields() const { return m_fields; }

private:
    Fields m_fields;
};

using ChatThreadPtr = std::shared_ptr<const ChatThread>;
