#include "core/strict_utf8.h"

#include "core/bytes.h"

#include <QStringDecoder>

namespace StrictUtf8 {

std::optional<QString> decode(QByteArrayView bytes)
{
    // Stateless: a sequence cut off at the end is an error, not a remainder
    // kept for the next chunk.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        Bytes::wipe(text);
        return std::nullopt;
    }
    return text;
}

} // namespace StrictUtf8
