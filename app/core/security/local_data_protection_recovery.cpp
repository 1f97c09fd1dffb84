// Starting over after a lost local key: what LocalDataProtection keeps aside
// so that the stores carry on as on a fresh installation.

#include "core/security/local_data_protection.h"

#include "core/async/off_loop.h"
#include "core/errors.h"
#include "core/json/json_codec.h"
#include "core/log.h"
#include "core/preferences/preferences.h"
#include "core/security/integrity_protected_json_store.h"
#include "core/security/local_data_protection_internal.h"
#include "core/security/local_key_lost_error.h"
#include "core/security/secure_storage_service.h"
#include "core/store/set_aside.h"

#include <utility>
#include <vector>

namespace {

using namespace LocalDataProtectionInternal;

const QString kHistoryPurpose = QStringLiteral("history");
const QString kSealedPreferencePrefix = QStringLiteral("oskel-sealed:1:");
// Base64 of an envelope's first 21 bytes: magic, version, key identifier.
constexpr qsizetype kEnvelopeHeadCharacters = 28;
// Base64 of the shortest envelope.
constexpr qsizetype kShortestEnvelopeCharacters = 64;

// The key identifier a stored text names when it is sealed for `purpose`:
// a sealed history preference ("oskel-sealed:1:" + base64 of an envelope) or
// a sealed JSON record ({"version":2,"sealed":<base64 of an envelope>}).
// None for anything else, a damaged sealed text included: its own store sets
// that aside when it reads it.
std::optional<QString> sealedUnder(const QString &purpose, const QString &text)
{
    try {
        if (purpose == kHistoryPurpose) {
            if (!text.startsWith(kSealedPreferencePrefix))
                return std::nullopt;
            const QString body = text.mid(kSealedPreferencePrefix.size());
            if (body.size() < kShortestEnvelopeCharacters)
                return std::nullopt;
            const QByteArray head = Bytes::fromBase64NonSecretAscii(body.left(kEnvelopeHeadCharacters).toLatin1());
            if (!LocalDataProtection::isEnvelope(head))
                return std::nullopt;
            return Bytes::toHex(head.mid(4, 16));
        }
        const QString trimmed = text.trimmed();
        if (!trimmed.startsWith(QLatin1Char('{')) || !trimmed.contains(QLatin1String("\"sealed\"")))
            return std::nullopt;
        const Json value = JsonCodec::decode(trimmed);
        if (!IntegrityProtectedJsonStore::isCurrentEnvelope(value))
            return std::nullopt;
        return envelopeKeyId(Bytes::fromBase64NonSecret(JsonCodec::toQString(value["sealed"])));
    } catch (const OskelError &) {
        return std::nullopt;
    }
}

using Entries = std::vector<std::pair<QString, QString>>;

// The entries sealed for `purpose` under a key outside `usable`. Parsing a
// large record takes longer than a frame: this runs on a worker.
QCoro::Task<Entries> sealedUnderLostKeys(QString purpose, QStringList usable, Entries entries)
{
    co_return co_await Async::offLoop([purpose, usable, entries]() {
        Entries lost;
        for (const auto &[key, text] : entries) {
            const std::optional<QString> id = sealedUnder(purpose, text);
            if (id && !usable.contains(*id))
                lost.emplace_back(key, text);
        }
        return lost;
    });
}

Entries textPreferences(Preferences &preferences)
{
    Entries entries;
    for (const QString &key : preferences.keys()) {
        if (SetAside::isSideKey(key))
            continue;
        const std::optional<PreferenceValue> value = preferences.get(key);
        if (const QString *text = value ? std::get_if<QString>(&*value) : nullptr)
            entries.emplace_back(key, *text);
    }
    return entries;
}

// The secure entries a store keeps (keys, pointers and markers of the local
// data protection are not values of a store).
Entries storeSecureEntries(const QMap<QString, QString> &snapshot)
{
    const QString root = protectedDataRoot();
    Entries entries;
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        if (SetAside::isSideKey(it.key()) || it.key().startsWith(root) || it.key().startsWith(integrityMarkerPrefix()))
            continue;
        entries.emplace_back(it.key(), it.value());
    }
    return entries;
}

// The pointer, keys and markers of a family none of whose keys serves.
QStringList controlEntries(const QMap<QString, QString> &snapshot, const QString &purpose)
{
    const QString prefix = purposePrefix(purpose);
    const bool isIntegrity = purpose == QLatin1String("integrity");
    QStringList names;
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        if (SetAside::isSideKey(it.key()))
            continue;
        if (it.key().startsWith(prefix) || (isIntegrity && it.key().startsWith(integrityMarkerPrefix())))
            names.append(it.key());
    }
    return names;
}

} // namespace

const QStringList &LocalDataProtection::storeKeyPurposes()
{
    static const QStringList purposes = {QStringLiteral("history"), QStringLiteral("integrity")};
    return purposes;
}

QCoro::Task<void> LocalDataProtection::requireUsableStoreKeys()
{
    const QMap<QString, QString> snapshot = co_await d->secure->readAll();
    for (const QString &purpose : storeKeyPurposes()) {
        if (!keyIds(snapshot, purpose, KeyState::Malformed).isEmpty())
            throw LocalKeyLostError(QStringLiteral("Invalid protected local key."), purpose);
    }
}

QCoro::Task<int> LocalDataProtection::setAsideLostKeys(Preferences &preferences)
{
    const std::shared_ptr<State> s = d;
    SecureStorageService &secure = *s->secure;
    int count = 0;
    co_await preferences.reload();
    for (const QString &purpose : storeKeyPurposes()) {
        const QMap<QString, QString> snapshot = co_await secure.readAll();
        const QStringList lost = keyIds(snapshot, purpose, KeyState::Malformed);
        if (lost.isEmpty())
            continue;
        const QStringList usable = keyIds(snapshot, purpose, KeyState::Usable);
        int values = 0;
        // The values go first: a start-over cut short leaves the lost key
        // in place, so the next start offers to finish it.
        const Entries inPreferences = co_await sealedUnderLostKeys(purpose, usable, textPreferences(preferences));
        for (const auto &[key, text] : inPreferences) {
            co_await SetAside::preference(preferences, key, PreferenceValue(text));
            ++values;
        }
        const Entries inSecure = co_await sealedUnderLostKeys(purpose, usable, storeSecureEntries(snapshot));
        for (const auto &[key, text] : inSecure) {
            co_await SetAside::secure(secure, key, text);
            ++values;
        }
        QStringList control;
        if (usable.isEmpty()) {
            control = controlEntries(snapshot, purpose);
        } else {
            for (const QString &id : lost)
                control.append(keyName(purpose, id));
            const QString pointer = pointerKey(purpose);
            if (snapshot.contains(pointer) && !usable.contains(snapshot.value(pointer)))
                control.append(pointer);
        }
        for (const QString &name : std::as_const(control))
            co_await SetAside::secure(secure, name, snapshot.value(name));
        OskelLog::debug(OskelLog::Area::Security, QStringLiteral("Security"),
                        QStringLiteral("Lost local key set aside purpose=") + purpose
                            + QStringLiteral(" values=") + QString::number(values),
                        QStringLiteral("key_lost"));
        count += values;
    }
    // What was verified under the lost key is gone from its place.
    s->lastVerifiedSealed.clear();
    co_return count;
}
