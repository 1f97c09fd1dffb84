#pragma once

#include "core/json/json_codec.h"

#include <QString>
#include <optional>

// The notification tone of one contact.
class ContactAppearance
{
public:
    struct Fields
    {
        std::optional<QString> toneUri;
        std::optional<QString> toneName;
    };

    explicit ContactAppearance(Fields fields) : m_fields(std::move(fields)) { }

    // Both keys are written; an absent field as null.
    Json toJson() const;

    const std::optional<QString> &toneUri() const { return m_fields.toneUri; }
    const std::optional<QString> &toneName() const { return m_fields.toneName; }

private:
    Fields m_fields;
};
