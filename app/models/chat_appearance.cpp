/*
 * Writes one chat's appearance as a JSON object that always has the same five keys, with absent
 * values passing through the two helpers below.
 */
#include "models/chat_appearance.h"

namespace {

Json textOrNull(const std::optional<QString> &value)
{
    // A default-constructed Json is null, not an empty text.
    return value ? JsonCodec::str(*value) : Json();
}

Json realOrNull(const std::optional<double> &value)
{
    return value ? Json(*value) : Json();
}

} // namespace

Json ChatAppearance::toJson() const
{
    Json object = Json::object();
    object["backgroundUri"] = textOrNull(m_fields.backgroundUri);
    object["backgroundBrightness"] = realOrNull(m_fields.backgroundBrightness);
    object["backgroundBlur"] = realOrNull(m_fields.backgroundBlur);
    object["toneUri"] = textOrNull(m_fields.toneUri);
    object["toneName"] = textOrNull(m_fields.toneName);
    return object;
}
