/*
 * Converts a chat record to and from JSON. Reading goes through the lenient RecordJson helpers, so
 * a missing or odd member turns into a default instead of an error, and the title and category are
 * brought to canonical form on the way in. Writing emits the fields as they stand and leaves out
 * absent optionals and false flags, which read back as the same values.
 */
#include "models/chat_thread.h"

#include "models/record_json.h"

QString ChatThread::defaultTitle()
{
    return QStringLiteral("Radivaz Uzerovo");
}

QString ChatThread::normalize(const std::optional<QString> &value)
{
    const QString trimmed = value.value_or(QString()).trimmed();
    // The match is exact after trimming: " Uncategorized " becomes empty, while "uncategorized"
    // stays a category.
    if (trimmed == QLatin1String("Uncategorized"))
        return QString();
    return trimmed;
}

ChatThread ChatThread::fromJson(const Json &object)
{
    using namespace RecordJson;
    Fields f;
    f.id = text(member(object, "id"));
    f.title = text(member(object, "title")).trimmed();
    if (f.title.isEmpty())
        f.title = defaultTitle();
    f.createdAt = timeOrEpoch(member(object, "createdAt"));
    f.category = normalize(text(member(object, "category")));
    f.sharedSecret = trimmedOrAbsent(member(object, "sharedSecret", "shared_secret"));
    f.contactId = trimmedOrAbsent(member(object, "contactId"));
    f.archived = flag(member(object, "archived"));
    f.pinned = flag(member(object, "pinned"));
    return ChatThread(std::move(f));
}

Json ChatThread::toJson(bool includeSharedSecret) const
{
    Json object = Json::object();
    object["id"] = JsonCodec::str(m_fields.id);
    object["title"] = JsonCodec::str(m_fields.title);
    object["createdAt"] = JsonCodec::str(m_fields.createdAt.toIso8601());
    object["category"] = JsonCodec::str(m_fields.category);
    if (includeSharedSecret && m_fields.sharedSecret)
        object["sharedSecret"] = JsonCodec::str(*m_fields.sharedSecret);
    if (m_fields.contactId)
        object["contactId"] = JsonCodec::str(*m_fields.contactId);
    if (m_fields.archived)
        object["archived"] = true;
    if (m_fields.pinned)
        object["pinned"] = true;
    return object;
}
