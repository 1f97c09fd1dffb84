#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

// The one JSON codec of persisted and wire data: member order is kept,
// integers stay apart from reals, output is compact and escapes only '"',
// '\' and control characters (non-ASCII is written as raw UTF-8), and UTF-8
// is validated strictly both ways.
using Json = nlohmann::ordered_json;

namespace JsonCodec {

// Arrays and objects nested deeper than this are refused, so that no hostile
// text can build a value that exhausts the stack when it is copied, compared
// or encoded.
inline constexpr int kMaxDepth = 512;

// Parses one JSON text; malformed input (including invalid UTF-8, an empty
// text and nesting deeper than kMaxDepth) throws FormatError. Parsing takes
// time linear in the text's size, however many members an object has. When
// a key repeats within an object, the member stays where the key first
// appeared and takes the last value given for it.
Json decode(const QByteArray &utf8);
Json decode(const QString &text);

// Compact encoding; a string holding invalid UTF-8 throws FormatError.
QByteArray encode(const Json &value);
QString encodeToString(const Json &value);

inline Json str(const QString &text) { return Json(text.toStdString()); }
inline QString toQString(const Json &value) { return QString::fromStdString(value.get<std::string>()); }

// Convenience for reading members: absent when the member is missing or is
// not a string.
std::optional<QString> optString(const Json &object, const char *key);

} // namespace JsonCodec
