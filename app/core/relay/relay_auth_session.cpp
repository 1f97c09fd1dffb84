/*
 * Converts relay sessions to and from their stored JSON form and supplies the tolerant field
 * readers used for both stored sessions and relay replies. The readers in RelayJsonValue accept
 * several JSON types for one field and report unusable input as empty text or no value instead of
 * throwing. fromJson builds on them, accepts three record versions and returns nothing unless the
 * assembled session passes its checks.
 */
#include "core/relay/relay_auth_session.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>

QString relayAuthStatusName(RelayAuthStatus status)
{
    switch (status) {
    case RelayAuthStatus::unknown:
        return QStringLiteral("unknown");
    case RelayAuthStatus::ready:
        return QStringLiteral("ready");
    case RelayAuthStatus::unavailable:
        return QStringLiteral("unavailable");
    case RelayAuthStatus::enrollmentRequired:
        return QStringLiteral("enrollmentRequired");
    }
    // The switch has no default, so a compiler can warn about an unhandled status; this line
    // serves values outside the enumeration.
    return QStringLiteral("unknown");
}

namespace RelayJsonValue {

namespace {
QString valueText(const Json &value)
{
    if (value.is_null())
        return QString();
    if (value.is_string())
        return JsonCodec::toQString(value);
    if (value.is_boolean())
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    // Unsigned numbers are read separately because values above the signed 64-bit maximum would
    // turn negative if read as int64.
    if (value.is_number_integer())
        return value.is_number_unsigned() ? QString::number(value.get<std::uint64_t>())
                                          : QString::number(value.get<std::int64_t>());
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // Whole floats keep one decimal, so 5.0 becomes "5.0" and not "5". From 1e21 upward, and
        // for fractions, 17 significant digits are used, enough to restore the same double.
        if (std::isfinite(number) && number == std::trunc(number) && std::abs(number) < 1e21)
            return QString::number(number, 'f', 1);
        return QString::number(number, 'g', 17);
    }
    return JsonCodec::encodeToString(value);
}
} // namespace

// A missing key, a null, a blank string and a non-object all give an empty result, so callers
// cannot tell these cases apart.
QString text(const Json &object, const char *key)
{
    if (!object.is_object())
        return QString();
    const auto it = object.find(key);
    if (it == object.end())
        return QString();
    return valueText(*it).trimmed();
}

// Accepts integers, floats and decimal strings; booleans, null, arrays and objects give no value.
// Anything outside the qint64 range is refused instead of wrapped.
std::optional<qint64> integer(const Json &object, const char *key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    if (it->is_number_integer()) {
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return it->get<std::int64_t>();
    }
    if (it->is_number_float()) {
        // The fraction is cut toward zero, so 12.9 gives 12 and -12.9 gives -12. The limit lies
        // just below 2^63, about 9.223e18, because converting a larger double to qint64 is
        // undefined.
        const double number = std::trunc(it->get<double>());
        if (!std::isfinite(number) || std::abs(number) >= 9.2e18)
            return std::nullopt;
        return qint64(number);
    }
    if (it->is_string()) {
        static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
        // " +42 " gives 42, while "4.2" and an empty string fail the pattern. A digit string too
        // long for qint64 passes the pattern but is refused through ok.
        const QString text = JsonCodec::toQString(*it).trimmed();
        if (!decimal.match(text).hasMatch())
            return std::nullopt;
        bool ok = false;
        const qint64 value = text.toLongLong(&ok);
        return ok ? std::optional<qint64>(value) : std::nullopt;
    }
    return std::nullopt;
}

} // namespace RelayJsonValue

RelayAuthSession RelayAuthSession::withIdentityGenerationId() const
{
    RelayAuthSession copy = *this;
    copy.identityGenerationId = currentIdentityGenerationId();
    return copy;
}

// The key names must match those read by fromJson. A renamed required key would make saved
// sessions unreadable and force a new enrollment.
Json RelayAuthSession::toJson() const
{
    Json json = Json::object();
    json["version"] = kVersion;
    json["userId"] = JsonCodec::str(userId);
    json["deviceId"] = deviceId;
    json["keyThumbprint"] = JsonCodec::str(keyThumbprint);
    json["accessCredential"] = JsonCodec::str(accessCredential);
    json["refreshCredential"] = JsonCodec::str(refreshCredential);
    json["credentialId"] = JsonCodec::str(credentialId);
    json["audience"] = JsonCodec::str(audience);
    Json list = Json::array();
    for (const QString &scope : scopes)
        list.push_back(JsonCodec::str(scope));
    json["scopes"] = list;
    json["accessExpiresAtLocalMs"] = accessExpiresAtLocalMs;
    json["refreshExpiresAtLocalMs"] = refreshExpiresAtLocalMs;
    json["serverOffsetMs"] = serverOffsetMs;
    json["identityKeyThumbprint"] = JsonCodec::str(identityKeyThumbprint);
    json["identityGenerationId"] = JsonCodec::str(identityGenerationId);
    return json;
}

std::optional<RelayAuthSession> RelayAuthSession::fromJson(const Json &json)
{
    if (!json.is_object())
        return std::nullopt;
    // Missing or unreadable numbers become 0, which the version test and the final check refuse
    // for every number except serverOffsetMs, where 0 means no clock difference.
    const auto number = [&](const char *key) { return RelayJsonValue::integer(json, key).value_or(0); };
    const auto text = [&](const char *key) { return RelayJsonValue::text(json, key); };
    const qint64 version = number("version");
    if (version < 1 || version > 3)
        return std::nullopt;
    const auto scopesIt = json.find("scopes");
    if (scopesIt == json.end() || !scopesIt->is_array())
        return std::nullopt;
    RelayAuthSession session;
    for (const Json &item : *scopesIt) {
        Json holder = Json::object();
        holder["v"] = item;
        const QString scope = RelayJsonValue::text(holder, "v");
        if (!scope.isEmpty())
            session.scopes.append(scope);
    }
    session.userId = text("userId");
    session.deviceId = number("deviceId");
    session.keyThumbprint = text("keyThumbprint");
    session.accessCredential = text("accessCredential");
    session.refreshCredential = text("refreshCredential");
    session.credentialId = text("credentialId");
    session.audience = text("audience");
    session.accessExpiresAtLocalMs = number("accessExpiresAtLocalMs");
    session.refreshExpiresAtLocalMs = number("refreshExpiresAtLocalMs");
    session.serverOffsetMs = number("serverOffsetMs");
    // Fields are read only from versions that define them. A version 1 record keeps both identity
    // fields empty and a version 2 record lacks the generation id, which resolveCredentials can
    // fill in.
    if (version >= 2)
        session.identityKeyThumbprint = text("identityKeyThumbprint");
    if (version == 3)
        session.identityGenerationId = text("identityGenerationId");
    // Checks form, not freshness: an expired session still loads, and resolveCredentials decides
    // whether to refresh or replace it. An empty identity key thumbprint is allowed for version 1
    // records, and a scope list left empty after dropping blank items is refused.
    const bool valid = !session.userId.isEmpty() && session.deviceId > 0 && session.keyThumbprint.size() == 43
                       && !session.accessCredential.isEmpty() && !session.refreshCredential.isEmpty()
                       && !session.credentialId.isEmpty() && !session.audience.isEmpty() && !session.scopes.isEmpty()
                       && session.accessExpiresAtLocalMs > 0 && session.refreshExpiresAtLocalMs > 0
                       && (session.identityKeyThumbprint.isEmpty() || session.identityKeyThumbprint.size() == 43)
                       && session.identityGenerationId.size() <= 128;
    if (!valid)
        return std::nullopt;
    return session;
}
