#include "core/oskel/oskel_store.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/json/json_codec.h"
#include "core/preferences/preferences.h"
#include "features/identity/identity_store.h"

QCoro::Task<qint64> OskelStore::ensureLocalDeviceId()
{
    // No identity loaded counts as none.
    QString userId;
    try {
        userId = m_identity.publicId().trimmed();
    } catch (const StateError &) {
        userId.clear();
    }
    if (userId.isEmpty())
        throw StateError(QStringLiteral("A Oskel identity is required before device enrollment."));
    if (!m_preferences.isLoaded())
        co_await m_preferences.reload();
    const QString key = QString::fromLatin1(kDeviceIdsKey);
    Json ids = Json::object();
    if (const std::optional<QString> stored = m_preferences.getString(key)) {
        try {
            ids = JsonCodec::decode(*stored);
        } catch (const FormatError &) {
            ids = Json::object();
        }
        if (!ids.is_object())
            ids = Json::object();
    }
    const std::string member = userId.toStdString();
    const auto it = ids.find(member);
    if (it != ids.end() && it->is_number_integer() && it->get<std::int64_t>() > 0)
        co_return it->get<std::int64_t>();
    const qint64 deviceId = qint64(Bytes::randomUniform(quint32(kMaxDeviceId))) + 1;
    ids[member] = deviceId;
    if (!co_await m_preferences.setString(key, JsonCodec::encodeToString(ids)))
        throw StateError(QStringLiteral("Protected device registration write was not verified."));
    co_return deviceId;
}
