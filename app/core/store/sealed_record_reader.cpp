#include "core/store/sealed_record_reader.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/security/cipher_authentication_error.h"
#include "core/security/integrity_protected_json_store.h"
#include "core/security/local_data_protection.h"
#include "core/security/local_security_material.h"

#include <QRegularExpression>

namespace {

using Result = SealedRecordReader::Result;

// {"version":1,"payload":{...},"mac":"<64 hex digits>"}: the envelope of
// earlier versions.
bool isOldEnvelope(const Json &value)
{
    static const QRegularExpression mac(QStringLiteral("^[a-fA-F0-9]{64}$"));
    if (!value.is_object() || value.size() != 3 || !value.contains("version") || !value.contains("payload")
        || !value.contains("mac")) {
        return false;
    }
    const Json &version = value["version"];
    return version.is_number_integer() && version.get<qint64>() == 1 && value["payload"].is_object()
        && value["mac"].is_string() && mac.match(JsonCodec::toQString(value["mac"])).hasMatch();
}

Result damaged()
{
    return Result{Result::Damaged, Json()};
}

QCoro::Task<Result> openCurrent(LocalDataProtection &protection, Json value, QString context)
{
    QByteArray envelope;
    try {
        envelope = Bytes::fromBase64(JsonCodec::toQString(value["sealed"]));
    } catch (const FormatError &) {
        co_return damaged();
    }
    QByteArray plain;
    try {
        plain = co_await protection.open(QStringLiteral("integrity"), context, envelope);
    } catch (const CipherAuthenticationError &) {
        co_return damaged();
    } catch (const FormatError &) {
        // Not an envelope at all, or one that names no valid key.
        co_return damaged();
    }
    // A missing key or a secure store that does not answer has failed above.
    const SecretBuffer opened(std::move(plain));
    try {
        Json record = JsonCodec::decode(opened.bytes());
        if (record.is_object())
            co_return Result{Result::Opened, std::move(record)};
    } catch (const FormatError &) {
    }
    co_return damaged();
}

QCoro::Task<Result> openOld(IntegrityProtectedJsonStore &records, LocalSecurityMaterial &material, QString text,
                            QString context)
{
    if (std::optional<Json> record = co_await records.openSealed(text, context))
        co_return Result{Result::Opened, std::move(*record)};
    // Asked again, so that a secure store that does not answer fails here
    // instead of passing for damage.
    if (co_await records.isMarkedProtected(context))
        co_return damaged();
    if (!co_await material.readExistingIntegritySecret())
        throw StateError(QStringLiteral("Protected local key is unavailable."));
    co_return damaged();
}

} // namespace

SealedRecordReader::SealedRecordReader(LocalDataProtection &protection, IntegrityProtectedJsonStore &records,
                                       LocalSecurityMaterial &material)
    : m_protection(protection), m_records(records), m_material(material)
{
}

QCoro::Task<SealedRecordReader::Result> SealedRecordReader::open(QString text, QString context)
{
    Json value;
    try {
        value = JsonCodec::decode(text.trimmed());
    } catch (const FormatError &) {
        co_return Result{};
    }
    if (IntegrityProtectedJsonStore::isCurrentEnvelope(value))
        co_return co_await openCurrent(m_protection, std::move(value), std::move(context));
    if (isOldEnvelope(value))
        co_return co_await openOld(m_records, m_material, std::move(text), std::move(context));
    co_return Result{};
}
