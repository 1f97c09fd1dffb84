#include "core/store/sealed_record_reader.h"

#include "core/bytes.h"
#include "core/errors.h"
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
    // Not an envelope, one that fails authentication, or one sealed under a
    // key this device does not hold: damaged. A key or a secure store that
    // does not answer, or a key that is lost, fails here.
    std::optional<QByteArray> plain = co_await protection.openStored(QStringLiteral("integrity"), context, envelope);
    if (!plain)
        co_return damaged();
    const SecretBuffer opened(std::move(*plain));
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
    // The old key is never written any more: when it is absent or malformed
    // the record can never be verified, as when its mac is wrong.
    co_await material.readUsableIntegritySecret();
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
