/*
 * Writes a contact's tone fields as JSON, relying on a default-constructed Json being null for an
 * absent one.
 */
#include "models/contact_appearance.h"

namespace {

Json textOrNull(const std::optional<QString> &value)
{
    return value ? JsonCodec::str(*value) : Json();
}

} // namespace

Json ContactAppearance::toJson() const
{
    Json object = Json::object();
    object["toneUri"] = textOrNull(m_fields.toneUri);
    object["toneName"] = textOrNull(m_fields.toneName);
    return object;
}
