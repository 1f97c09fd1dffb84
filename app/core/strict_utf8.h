#pragma once

#include <QByteArrayView>
#include <QString>
#include <optional>

// The one strict UTF-8 decoder: relay payloads, relay answers, opened
// sealed values and devtool input all read their bytes through it.
namespace StrictUtf8 {

// The text of `bytes` when all of them are well-formed UTF-8: no invalid or
// stray byte, no overlong form, no encoded surrogate, nothing beyond
// U+10FFFF and no sequence cut off at the end. A leading byte order mark is
// part of the text (U+FEFF), not dropped. None otherwise; what was decoded
// before the fault is wiped, as the bytes may be a secret's.
std::optional<QString> decode(QByteArrayView bytes);

} // namespace StrictUtf8
