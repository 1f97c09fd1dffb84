#include "core/json/json_codec.h"

#include "core/errors.h"

namespace JsonCodec {

Json decode(const QByteArray &utf8)
{
    try {
        return Json::parse(utf8.constBegin(), utf8.constEnd());
    } catch (const nlohmann::json::exception &e) {
        throw FormatError(QString::fromUtf8(e.what()));
    }
}

Json decode(const QString &text)
{
    return decode(text.toUtf8());
}

QByteArray encode(const Json &value)
{
    try {
        const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        return QByteArray(text.data(), qsizetype(text.size()));
    } catch (const nlohmann::json::exception &e) {
        throw FormatError(QString::fromUtf8(e.what()));
    }
}

QString encodeToString(const Json &value)
{
    return QString::fromUtf8(encode(value));
}

std::optional<QString> optString(const Json &object, const char *key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

} // namespace JsonCodec
