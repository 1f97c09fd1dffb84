/*
 * Reads and writes a contact as JSON and chooses the name to show for it. One test,
 * hasLocalDisplayName(), decides both whether the local name is written and whether it wins over
 * the contact's own name.
 */
#include "models/contact.h"

#include "models/record_json.h"

Contact Contact::fromJson(const Json &object)
{
    using namespace RecordJson;
    Fields f;
    f.id = text(member(object, "id"));
    // Only a missing name reads as "Unknown"; an empty one stays empty.
    if (const Json *name = member(object, "displayName"))
        f.displayName = textForm(*name);
    f.localDisplayName = trimmedOrAbsent(member(object, "localDisplayName"));
    f.handle = text(member(object, "handle"));
    f.addedAt = timeOrEpoch(member(object, "addedAt"));
    f.category = text(member(object, "category")).trimmed();
    return Contact(std::move(f));
}

Json Contact::toJson() const
{
    Json object = Json::object();
    object["id"] = JsonCodec::str(m_fields.id);
    object["displayName"] = JsonCodec::str(m_fields.displayName);
    // The constructor takes its fields unchanged, so a record not made by fromJson() may hold a
    // blank or padded local name; testing and trimming here keep that out of the JSON.
    if (hasLocalDisplayName())
        object["localDisplayName"] = JsonCodec::str(m_fields.localDisplayName->trimmed());
    object["handle"] = JsonCodec::str(m_fields.handle);
    object["addedAt"] = JsonCodec::str(m_fields.addedAt.toIso8601());
    const QString category = m_fields.category.trimmed();
    if (!category.isEmpty())
        object["category"] = JsonCodec::str(category);
    return object;
}

QString Contact::effectiveDisplayName() const
{
    if (hasLocalDisplayName())
        return m_fields.localDisplayName->trimmed();
    const QString name = m_fields.displayName.trimmed();
    return name.isEmpty() ? unknownName() : name;
}

bool Contact::hasLocalDisplayName() const
{
    // Callers dereference localDisplayName on the strength of this result, so it must stay false
    // for an absent name.
    return m_fields.localDisplayName && !m_fields.localDisplayName->trimmed().isEmpty();
}
