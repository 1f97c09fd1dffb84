/*
 * Turns JSON objects into encrypted text bound to a context and back, and replaces a preference
 * only after checking what it holds. A write seals, opens the result as a trial, checks the
 * current value, stores, compares and sets a marker in secure storage last. Reading takes the
 * version 2 envelope, or the version 1 record while its context has no marker. The marker is the
 * state both paths share: once set, it closes the old form and the migration of plain values for
 * that context.
 */
#include "core/security/integrity_protected_json_store.h"

#include "core/async/off_loop.h"
#include "core/bytes.h"
#include "core/constant_time.h"
#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "core/security/local_data_protection.h"
#include "core/security/local_security_material.h"
#include "core/security/secure_storage_service.h"

#include <QRegularExpression>
#include <vector>

namespace {

const QString kPurpose = QStringLiteral("integrity");

// Records larger than this (the replay guard's 10,000 entries) are encoded
// and parsed off the event loop.
constexpr qsizetype kOffLoopChars = 64 * 1024;
// Must stay equal to kIntegrityMarkerPrefix in local_data_protection.cpp, where a marker counts as
// evidence of integrity data and so stops a replacement key from being created.
const QString kMarkerPrefix = QStringLiteral("oskel_integrity_migrated_v2.");

void checkContext(const QString &context)
{
    // The context becomes part of the associated data, so a stray space would make a record that
    // no longer opens under the trimmed name.
    if (context.isEmpty() || context.trimmed() != context)
        throw ArgumentError(QStringLiteral("Invalid context: \"") + context + QLatin1Char('"'));
}

bool isIntegerEqual(const Json &value, qint64 expected)
{
    // The type test comes first, so a string or a float such as 1.0 gives false instead of being
    // converted.
    return value.is_number_integer() && value.get<qint64>() == expected;
}

bool isLegacyRecord(const Json &value)
{
    static const QRegularExpression macPattern(QStringLiteral("^[a-fA-F0-9]{64}$"));
    // The size test makes the match exact: a record with a fourth member is not treated as version
    // 1.
    if (!value.is_object() || value.size() != 3 || !value.contains("version") || !value.contains("payload")
        || !value.contains("mac")) {
        return false;
    }
    return isIntegerEqual(value["version"], 1) && value["payload"].is_object() && value["mac"].is_string()
        && macPattern.match(JsonCodec::toQString(value["mac"])).hasMatch();
}

} // namespace

IntegrityProtectedJsonStore::IntegrityProtectedJsonStore(SecureStorageService &secure, LocalDataProtection &protection,
                                                         LocalSecurityMaterial &material)
    : m_secure(secure), m_protection(protection), m_material(material)
{
}

QString IntegrityProtectedJsonStore::markerKey(const QString &context)
{
    return kMarkerPrefix + Bytes::sha256Hex(context.toUtf8());
}

bool IntegrityProtectedJsonStore::isCurrentEnvelope(const Json &value)
{
    return value.is_object() && value.size() == 2 && value.contains("version") && value.contains("sealed")
        && isIntegerEqual(value["version"], 2) && value["sealed"].is_string();
}

namespace {

// Whether `value` holds more than `limit` values at any depth: a record of
// two members can carry ten thousand entries in one of them. Stops counting
// at the limit.
bool holdsMoreThan(const Json &value, size_t limit)
{
    // An explicit stack replaces recursion, and scalars are counted through their container's
    // size. With limit 256, {"a":[300 numbers]} counts 1 for the object, then 301 after the array,
    // and returns true.
    size_t count = 0;
    std::vector<const Json *> pending{&value};
    while (!pending.empty()) {
        const Json *next = pending.back();
        pending.pop_back();
        if (!next->is_structured())
            continue;
        count += next->size();
        if (count > limit)
            return true;
        for (const Json &child : *next)
            if (child.is_structured())
                pending.push_back(&child);
    }
    return false;
}

} // namespace

QCoro::Task<QString> IntegrityProtectedJsonStore::seal(Json map, QString context)
{
    checkContext(context);
    if (!map.is_object())
        throw ArgumentError(QStringLiteral("A sealed record must be a JSON object."));
    // Decided before encoding, because encoding is the work to be moved off the loop, and before
    // `map` is moved from.
    const bool large = holdsMoreThan(map, 256);
    const auto plain = large ? co_await Async::offLoop([map = std::move(map)]() {
        return std::make_shared<const SecretBuffer>(JsonCodec::encode(map));
    })
                             : std::make_shared<const SecretBuffer>(JsonCodec::encode(map));
    const QByteArray envelope = co_await m_protection.seal(kPurpose, context, plain->bytes());
    // Captures the envelope by value, so the closure holds its own reference when it runs on a
    // worker.
    const auto wrap = [envelope]() {
        Json record = Json::object();
        record["version"] = 2;
        record["sealed"] = JsonCodec::str(Bytes::toBase64NonSecret(envelope));
        return JsonCodec::encodeToString(record);
    };
    if (envelope.size() > kOffLoopChars)
        co_return co_await Async::offLoop(wrap);
    co_return wrap();
}

QCoro::Task<std::optional<Json>> IntegrityProtectedJsonStore::openSealed(std::optional<QString> text, QString context)
{
    // Stays outside the try block, so a bad context reaches the caller while later failures read
    // as absent. Those include a missing or malformed key: the caller cannot tell them from a
    // damaged record.
    checkContext(context);
    const QString trimmed = text.value_or(QString()).trimmed();
    if (trimmed.isEmpty())
        co_return std::nullopt;
    const bool large = trimmed.size() > kOffLoopChars;
    try {
        const Json value = large ? co_await Async::offLoop([trimmed]() { return JsonCodec::decode(trimmed); })
                                 : JsonCodec::decode(trimmed);
        if (!value.is_object())
            co_return std::nullopt;
        if (isCurrentEnvelope(value)) {
            const QString sealedText = JsonCodec::toQString(value["sealed"]);
            const QByteArray envelope = large ? co_await Async::offLoop([sealedText]() {
                return Bytes::fromBase64NonSecret(sealedText);
            })
                                              : Bytes::fromBase64NonSecret(sealedText);
            // Shared ownership keeps the plaintext buffer alive for the worker that parses it.
            const auto plain = std::make_shared<const SecretBuffer>(co_await m_protection.open(kPurpose, context, envelope));
            Json map = large ? co_await Async::offLoop([plain]() { return JsonCodec::decode(plain->bytes()); })
                             : JsonCodec::decode(plain->bytes());
            if (!map.is_object())
                co_return std::nullopt;
            co_return map;
        }
        if (isLegacyRecord(value)) {
            if (co_await isMarkedProtected(context))
                co_return std::nullopt;
            const std::optional<QByteArray> secret = co_await m_material.readExistingIntegritySecret();
            if (!secret)
                co_return std::nullopt;
            SecretBuffer key(*secret);
            // The MAC covers the re-encoded payload, so JsonCodec::encode must keep producing the
            // bytes that were authenticated; a change in member order or spacing would make
            // version 1 records read as absent.
            const QString computed = Bytes::toHex(Bytes::hmacSha256(key.bytes(), JsonCodec::encode(value["payload"])));
            // The pattern in isLegacyRecord admits upper-case digits, hence the lower-casing
            // before the comparison.
            if (!ConstantTime::equalsUtf8(computed, JsonCodec::toQString(value["mac"]).toLower()))
                co_return std::nullopt;
            co_return value["payload"];
        }
    } catch (...) {
        // Anything unreadable reads as absent.
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<Json>> IntegrityProtectedJsonStore::open(std::optional<QString> text)
{
    // The context is authenticated, so changing this text would make the addresses already sealed
    // read as absent.
    co_return co_await openSealed(std::move(text), QStringLiteral("oskel_peer_addresses_v1"));
}

QCoro::Task<bool> IntegrityProtectedJsonStore::canMigrateLegacy(QString text, QString context)
{
    checkContext(context);
    if (co_await isMarkedProtected(context))
        co_return false;
    Json value;
    try {
        value = JsonCodec::decode(text);
    } catch (...) {
        co_return false;
    }
    // Arrays pass whatever they hold. An object passes only without the members that a protected
    // form carries, so {"version":1} may migrate while a damaged {"sealed":5} may not.
    if (value.is_array())
        co_return true;
    if (value.is_object())
        co_return !value.contains("payload") && !value.contains("mac") && !value.contains("sealed");
    co_return false;
}

QCoro::Task<void> IntegrityProtectedJsonStore::markProtected(QString context)
{
    checkContext(context);
    const QString key = markerKey(context);
    // Every read of a sealed record marks it: a marker already stored is not
    // written again (that rewrote the whole secure store per read).
    if (co_await m_secure.read(key) == QStringLiteral("1"))
        co_return;
    co_await m_secure.write(key, QStringLiteral("1"));
    // Without the marker, the version 1 form would still be accepted for this context, so a write
    // that did not last is an error.
    if (co_await m_secure.read(key) != QStringLiteral("1"))
        throw StateError(QStringLiteral("Metadata protection marker was not persisted."));
}

QCoro::Task<bool> IntegrityProtectedJsonStore::isMarkedProtected(QString context)
{
    checkContext(context);
    // Presence alone counts: an entry with a value other than "1" still protects the context, and
    // markProtected rewrites it to "1".
    co_return co_await m_secure.containsKey(markerKey(context));
}

QCoro::Task<void> IntegrityProtectedJsonStore::writePreference(Preferences &store, QString key, Json map,
                                                               std::optional<QString> expectedOriginal)
{
    const QString sealed = co_await seal(std::move(map), key);
    // The trial open runs before the store is touched, so a failure here leaves the old value in
    // place.
    if (!co_await openSealed(sealed, key))
        throw StateError(QStringLiteral("Metadata encryption readback failed."));

    co_await store.reload();
    // A stored value that is not text cannot be read as a record either.
    const bool present = store.containsKey(key);
    const std::optional<QString> current = store.getString(key);
    const bool unreadableType = present && !current;
    // An expected value that has since been removed also counts as changed, because an empty
    // optional differs from any text.
    if (expectedOriginal && (unreadableType || current != expectedOriginal))
        throw StateError(QStringLiteral("Metadata changed during migration."));
    if (unreadableType)
        throw StateError(QStringLiteral("Refusing to replace unreadable protected metadata."));
    // A blank value holds nothing to lose and is replaced freely. Anything else must open under
    // this key or be the plain value the caller named.
    if (current && !current->trimmed().isEmpty() && !co_await openSealed(*current, key)) {
        if (!expectedOriginal || !co_await canMigrateLegacy(*current, key))
            throw StateError(QStringLiteral("Refusing to replace unreadable protected metadata."));
    }

    if (!co_await store.setString(key, sealed))
        throw StateError(QStringLiteral("Protected metadata could not be saved."));
    co_await store.reload();
    if (store.getString(key) != sealed)
        throw StateError(QStringLiteral("Protected metadata write was not verified."));
    // Marking comes last: if the store failed after an earlier marking, canMigrateLegacy would
    // refuse the plain value still stored there.
    co_await markProtected(key);
}
