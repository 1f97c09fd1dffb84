#pragma once

#include "core/json/json_codec.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

class LocalDataProtection;
class LocalSecurityMaterial;
class Preferences;
class SecureStorageService;

// Small JSON records (objects) kept sealed in the preferences file.
//
// Stored text: {"version":2,"sealed":"<base64 of a local envelope>"}, the
// envelope made for purpose "integrity" with the record's context (normally
// its preference key) over the record's compact JSON. The older version-1
// form {"version":1,"payload":{...},"mac":"<hex>"} (HMAC-SHA256 under the
// legacy integrity key over the payload's compact JSON in its stored member
// order) is still read until the context has been sealed once on this
// device; the protection marker "oskel_integrity_migrated_v2.<sha256 of
// context>" in secure storage records that.
//
// A record that is unreadable, sealed under another context, or put back in
// the clear after it was sealed reads as absent, and is never overwritten
// except by a migration that names it exactly.
class IntegrityProtectedJsonStore
{
public:
    IntegrityProtectedJsonStore(SecureStorageService &secure, LocalDataProtection &protection, LocalSecurityMaterial &material);
    IntegrityProtectedJsonStore(const IntegrityProtectedJsonStore &) = delete;
    IntegrityProtectedJsonStore &operator=(const IntegrityProtectedJsonStore &) = delete;

    QCoro::Task<QString> seal(Json map, QString context);
    // Absent for anything that does not open; only a bad context throws.
    QCoro::Task<std::optional<Json>> openSealed(std::optional<QString> text, QString context);
    // openSealed under the context "oskel_peer_addresses_v1".
    QCoro::Task<std::optional<Json>> open(std::optional<QString> text);
    static bool isCurrentEnvelope(const Json &value);
    // Whether an old plain value may be replaced by a sealed one.
    QCoro::Task<bool> canMigrateLegacy(QString text, QString context);
    QCoro::Task<void> markProtected(QString context);
    QCoro::Task<bool> isMarkedProtected(QString context);
    // Seals `map` under `key` and stores it there, verified by reading back.
    // A current value that does not open is replaced only when
    // `expectedOriginal` names it exactly and it is a migratable plain value.
    QCoro::Task<void> writePreference(Preferences &store, QString key, Json map,
                                      std::optional<QString> expectedOriginal = std::nullopt);

    static QString markerKey(const QString &context);
    // The secure storage the records' keys live in.
    SecureStorageService &secureStorageService() const { return m_secure; }

private:
    SecureStorageService &m_secure;
    LocalDataProtection &m_protection;
    LocalSecurityMaterial &m_material;
};
