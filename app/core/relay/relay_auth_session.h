#pragma once

#include "core/json/json_codec.h"

#include <QString>
#include <QStringList>
#include <optional>

// The service's standing with the relay.
enum class RelayAuthStatus { unknown, ready, unavailable, enrollmentRequired };
QString relayAuthStatusName(RelayAuthStatus status);

// One relay session: the credential pair and what it is bound to. Stored as
// JSON (version 3 written; 1 to 3 read). Times are milliseconds.
struct RelayAuthSession
{
    static constexpr int kVersion = 3;

    QString userId;
    qint64 deviceId = 0;
    QString keyThumbprint;
    QString accessCredential;
    QString refreshCredential;
    QString credentialId;
    QString audience;
    QStringList scopes;
    qint64 accessExpiresAtLocalMs = 0;
    qint64 refreshExpiresAtLocalMs = 0;
    qint64 serverOffsetMs = 0;
    QString identityKeyThumbprint;
    QString identityGenerationId;

    // The identity generation of this build (empty).
    static QString currentIdentityGenerationId() { return QString(); }
    RelayAuthSession withIdentityGenerationId() const;

    Json toJson() const;
    // Lenient in form, strict in content: absent when the value is no
    // usable session.
    static std::optional<RelayAuthSession> fromJson(const Json &json);
};

// Reading relay replies and stored values the way the relay's JSON is read:
// a value converted to text (missing or null: empty), an integer given as a
// number (truncated) or decimal text (anything else: absent).
namespace RelayJsonValue {
QString text(const Json &object, const char *key);
std::optional<qint64> integer(const Json &object, const char *key);
} // namespace RelayJsonValue
