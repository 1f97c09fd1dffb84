#include "core/store/sealed_record_reader.h"

#include "core/async/off_loop.h"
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

// A record this large is parsed on the thread pool: the event loop is not
// held for it.
constexpr qsizetype kOffLoopSize = 256 * 1024;

std::optional<Json> parseObject(const QByteArray &bytes)
{
    try {
        Json record = JsonCodec::decode(bytes);
        if (record.is_object())
            return record;
    } catch (const FormatError &) {
    }
    return std::nullopt;
}

QCoro::Task<Result> openCurrent(LocalDataProtection &protection, QByteArray envelope, QString context)
{
    // Not an envelope, one that fails authentication, or one sealed under a
    // key this device does not hold: damaged. A key or a secure store that
    // does not answer, or a key that is lost, fails here.
    std::optional<QByteArray> plain = co_await protection.openStored(QStringLiteral("integrity"), context, envelope);
    if (!plain)
        co_return damaged();
    auto opened = std::make_shared<const SecretBuffer>(std::move(*plain));
    std::optional<Json> record = opened->size() > kOffLoopSize
        ? co_await Async::offLoop([opened]() { return parseObject(opened->bytes()); })
        : parseObject(opened->bytes());
    if (!record)
        co_return damaged();
    co_return Result{Result::Opened, std::move(*record), true};
}

// What the stored text is: a current envelope (with its sealed bytes, or
// none when they are not base64), an old one, or neither.
struct Outer
{
    enum Kind { Current, Old, Neither } kind = Neither;
    std::optional<QByteArray> sealed;
};

Outer readOuter(const QString &text)
{
    Json value;
    try {
        value = JsonCodec::decode(text.trimmed());
    } catch (const FormatError &) {
        return Outer{};
    }
    if (IntegrityProtectedJsonStore::isCurrentEnvelope(value)) {
        Outer outer{Outer::Current, std::nullopt};
        try {
            outer.sealed = Bytes::fromBase64(JsonCodec::toQString(value["sealed"]));
        } catch (const FormatError &) {
        }
        return outer;
    }
    return Outer{isOldEnvelope(value) ? Outer::Old : Outer::Neither, std::nullopt};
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
    Outer outer = text.size() > kOffLoopSize ? co_await Async::offLoop([text]() { return readOuter(text); })
                                             : readOuter(text);
    switch (outer.kind) {
    case Outer::Current:
        if (!outer.sealed)
            co_return damaged();
        co_return co_await openCurrent(m_protection, std::move(*outer.sealed), std::move(context));
    case Outer::Old:
        co_return co_await openOld(m_records, m_material, std::move(text), std::move(context));
    case Outer::Neither:
        break;
    }
    co_return Result{};
}
