#pragma once

#include "core/json/json_codec.h"

#include <QString>
#include <optional>

// The look and sound of one chat: background picture with its brightness
// (0.0 to 1.0) and blur (0.0 to 12.0), and the notification tone. The
// appearance store keeps the reals within their ranges.
class ChatAppearance
{
public:
    struct Fields
    {
        std::optional<QString> backgroundUri;
        std::optional<double> backgroundBrightness;
        std::optional<double> backgroundBlur;
        std::optional<QString> toneUri;
        std::optional<QString> toneName;
    };

    explicit ChatAppearance(Fields fields) : m_fields(std::move(fields)) { }

    // Every key is written; an absent field as null.
    Json toJson() const;

    const std::optional<QString> &backgroundUri() const { return m_fields.backgroundUri; }
    const std::optional<double> &backgroundBrightness() const { return m_fields.backgroundBrightness; }
    const std::optional<double> &backgroundBlur() const { return m_fields.backgroundBlur; }
    const std::optional<QString> &toneUri() const { return m_fields.toneUri; }
    const std::optional<QString> &toneName() const { return m_fields.toneName; }

private:
    Fields m_fields;
};
