/*
 * Reads and writes the protected local data from the command line: single texts in the secure
 * storage, raw bytes sealed into an envelope and opened again, and JSON records kept sealed in the
 * preferences. Each command checks its arguments and any stdin input before it opens the storage,
 * so a usage or parse error changes nothing. Binary data travels as base64 in the JSON answers,
 * while seal takes its plaintext as raw bytes.
 */
#include "devtool.h"
#include "devtool_storage.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_platform_storage.h"
#include "core/security/integrity_protected_json_store.h"
#include "core/security/local_data_protection.h"
#include "core/security/secure_storage_service.h"
#include "main/app_context.h"

namespace {

// Compares for the exact count, so surplus arguments are refused as well. An empty text counts as
// an argument.
void requireArgs(const QStringList &args, qsizetype count, const char *usage)
{
    if (args.size() != count)
        Devtool::throwUsage(QString::fromLatin1(usage));
}

// secure-get KEY: the stored text, or null.
const Devtool::Registration secureGet(
    "secure-get", "secure-get KEY", [](QStringList args) -> QCoro::Task<Json> {
        requireArgs(args, 1, "secure-get KEY");
        co_await Devtool::openStorage();
        const auto value = co_await Devtool::context().secureStorageService().read(args.at(0));
        Json out = Json::object();
        // A missing key gives null, which keeps it apart from a key stored with an empty text.
        out["value"] = value ? JsonCodec::str(*value) : Json(nullptr);
        co_return out;
    });

// secure-set KEY VALUE: stores one text.
const Devtool::Registration secureSet(
    "secure-set", "secure-set KEY VALUE", [](QStringList args) -> QCoro::Task<Json> {
        requireArgs(args, 2, "secure-set KEY VALUE");
        co_await Devtool::openStorage();
        co_await Devtool::context().secureStorageService().write(args.at(0), args.at(1));
        co_return Json::object();
    });

// secure-keys: every stored key, sorted.
const Devtool::Registration secureKeys(
    "secure-keys", "secure-keys", [](QStringList args) -> QCoro::Task<Json> {
        requireArgs(args, 0, "secure-keys");
        co_await Devtool::openStorage();
        QStringList keys = (co_await Devtool::context().secureStorageService().readAll()).keys();
        // Sorting gives the same output order for the same set of keys, whatever order the storage
        // returns.
        keys.sort();
        Json list = Json::array();
        for (const QString &key : std::as_const(keys))
            list.push_back(JsonCodec::str(key));
        Json out = Json::object();
        out["keys"] = list;
        co_return out;
    });

// seal PURPOSE CONTEXT (stdin: the plaintext bytes): the local envelope.
const Devtool::Registration seal(
    "seal", "seal PURPOSE CONTEXT  (stdin: raw bytes)", [](QStringList args) -> QCoro::Task<Json> {
        requireArgs(args, 2, "seal PURPOSE CONTEXT  (stdin: raw bytes)");
        // The bytes are sealed exactly as read: a trailing newline from the shell becomes part of
        // the plaintext.
        const QByteArray plaintext = Devtool::readStdin();
        co_await Devtool::openStorage();
        const QByteArray envelope = co_await Devtool::context().localDataProtection().seal(args.at(0), args.at(1), plaintext);
        Json out = Json::object();
        out["envelopeB64"] = JsonCodec::str(Bytes::toBase64(envelope));
        co_return out;
    });

// open PURPOSE CONTEXT ENVELOPE_B64: the plaintext of a local envelope.
const Devtool::Registration open(
    "open", "open PURPOSE CONTEXT ENVELOPE_B64", [](QStringList args) -> QCoro::Task<Json> {
        requireArgs(args, 3, "open PURPOSE CONTEXT ENVELOPE_B64");
        const QByteArray envelope = Bytes::fromBase64(args.at(2));
        co_await Devtool::openStorage();
        const QByteArray plaintext = co_await Devtool::context().localDataProtection().open(args.at(0), args.at(1), envelope);
        Json out = Json::object();
        // The plaintext may be any bytes, which a JSON string cannot hold directly, hence base64.
        out["plaintextB64"] = JsonCodec::str(Bytes::toBase64(plaintext));
        co_return out;
    });

// sealed-write CONTEXT PREFKEY (stdin: a JSON object): the object sealed
// under CONTEXT and stored, verified, as the preference PREFKEY.
const Devtool::Registration sealedWrite(
    "sealed-write", "sealed-write CONTEXT PREFKEY  (stdin: JSON object)", [](QStringList args) -> QCoro::Task<Json> {
        requireArgs(args, 2, "sealed-write CONTEXT PREFKEY  (stdin: JSON object)");
        const Json map = JsonCodec::decode(Devtool::readStdin());
        if (!map.is_object())
            throw FormatError(QStringLiteral("The record must be a JSON object."));
        // writePreference takes only the preference key and no separate context. A differing
        // CONTEXT would therefore have no effect, so it is refused rather than dropped.
        if (args.at(0) != args.at(1))
            throw ArgumentError(QStringLiteral("A sealed preference is sealed under its own key: CONTEXT and PREFKEY must be equal."));
        co_await Devtool::openStorage();
        co_await Devtool::context().integrityProtectedJsonStore().writePreference(Devtool::context().preferences(), args.at(1), map);
        co_return Json::object();
    });

// sealed-read CONTEXT PREFKEY: the record stored as PREFKEY opened under
// CONTEXT, or null when it does not open.
const Devtool::Registration sealedRead(
    "sealed-read", "sealed-read CONTEXT PREFKEY", [](QStringList args) -> QCoro::Task<Json> {
        requireArgs(args, 2, "sealed-read CONTEXT PREFKEY");
        co_await Devtool::openStorage();
        Preferences &prefs = Devtool::context().preferences();
        // Reloaded before the read, so that the sealed text comes from a fresh load of the
        // preferences.
        co_await prefs.reload();
        IntegrityProtectedJsonStore &records = Devtool::context().integrityProtectedJsonStore();
        // Here the two arguments may differ, unlike in sealed-write: PREFKEY selects the stored
        // text and CONTEXT is what it is opened under. This lets a caller check that a record does
        // not open under another context.
        const auto map = co_await records.openSealed(prefs.getString(args.at(1)), args.at(0));
        Json out = Json::object();
        out["value"] = map ? *map : Json(nullptr);
        co_return out;
    });

} // namespace
