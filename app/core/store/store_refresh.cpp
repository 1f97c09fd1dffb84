/*
 * Merges the fields of one entry by starting from the refreshed object and replaying onto it what
 * the current side added, changed or removed since the base.
 */
#include "core/store/store_refresh.h"

namespace {

QByteArray encodedMember(const Json &object, const std::string &key)
{
    const auto it = object.find(key);
    // A missing field encodes like null, so null in the base and absent in current count as
    // unchanged.
    return JsonCodec::encode(it == object.end() ? Json() : *it);
}

} // namespace

Json mergeRefreshedFields(const Json &base, const Json &current, const Json &refreshed)
{
    const Json empty = Json::object();
    const Json &b = base.is_object() ? base : empty;
    const Json &c = current.is_object() ? current : empty;
    Json result = refreshed.is_object() ? refreshed : empty;

    const auto mergeKey = [&](const std::string &key) {
        if (encodedMember(b, key) == encodedMember(c, key))
            return;
        // With base 1, current 2 and refreshed 3 the result is 2; with the field gone from current
        // it is erased.
        const auto it = c.find(key);
        if (it == c.end())
            result.erase(key);
        else
            result[key] = *it;
    };
    for (auto it = b.begin(); it != b.end(); ++it)
        mergeKey(it.key());
    for (auto it = c.begin(); it != c.end(); ++it) {
        if (!b.contains(it.key()))
            mergeKey(it.key());
    }
    return result;
}
