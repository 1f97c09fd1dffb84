#include "devtool_fn_registry.h"

#include "core/errors.h"
#include "core/messages/message_preview.h"
#include "core/ui/chat_readability.h"
#include "core/ui/emoji_only_text.h"
#include "models/chat_message.h"

#include <QColor>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>

// The conversation's pure rules: emoji-only text, readable colours and
// message previews.
namespace {

const Json *member(const Json &args, const char *key)
{
    const auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

// "#RRGGBB" (opaque) or "#AARRGGBB", either letter case; nothing else.
QColor requireColour(const Json &args, const char *key)
{
    static const QRegularExpression form(QStringLiteral("^#(?:[0-9A-Fa-f]{6}|[0-9A-Fa-f]{8})$"));
    const Json *value = member(args, key);
    const QString text = value && value->is_string() ? JsonCodec::toQString(*value) : QString();
    if (!form.match(text).hasMatch())
        throw ArgumentError(QStringLiteral("\"%1\" must be a colour \"#RRGGBB\" or \"#AARRGGBB\"").arg(QLatin1String(key)));
    const quint32 number = text.mid(1).toUInt(nullptr, 16);
    return text.size() == 7 ? QColor::fromRgb(QRgb(0xFF000000u | number)) : QColor::fromRgba(QRgb(number));
}

Json colourOut(const QColor &colour)
{
    return JsonCodec::str(colour.name(QColor::HexArgb).toUpper());
}

double requireNumber(const Json &args, const char *key)
{
    const Json *value = member(args, key);
    if (!value || !value->is_number() || !std::isfinite(value->get<double>()))
        throw ArgumentError(QStringLiteral("\"%1\" must be a number").arg(QLatin1String(key)));
    return value->get<double>();
}

int requireInteger(const Json &args, const char *key)
{
    const Json *value = member(args, key);
    if (!value || !value->is_number_integer())
        throw ArgumentError(QStringLiteral("\"%1\" must be an integer").arg(QLatin1String(key)));
    const qint64 number = value->get<qint64>();
    // Any count past three is as good as a large one.
    return int(std::clamp<qint64>(number, -1, 1000));
}

// {"text"} -> the number of emoji clusters, 0 unless the text is emoji only.
const DevtoolFn::Registration clusterCount("emojiOnlyClusterCount", [](const Json &args) -> Json {
    return EmojiOnlyText::clusterCount(DevtoolFn::requireText(args, "text"));
});

// {"count", "textScale"} -> the emoji-only font size, or null for the normal size.
const DevtoolFn::Registration fontSize("emojiOnlyFontSizeForCount", [](const Json &args) -> Json {
    const int count = requireInteger(args, "count");
    const std::optional<qreal> size = EmojiOnlyText::fontSizeForCount(count, requireNumber(args, "textScale"));
    return size ? Json(double(*size)) : Json(nullptr);
});

// {"a", "b"} -> the contrast ratio of two colours.
const DevtoolFn::Registration contrast("readabilityContrast", [](const Json &args) -> Json {
    return ChatReadability::contrast(requireColour(args, "a"), requireColour(args, "b"));
});

// {"colour", "base"} -> the colour over the base made opaque.
const DevtoolFn::Registration surface("readabilitySurface", [](const Json &args) -> Json {
    return colourOut(ChatReadability::surface(requireColour(args, "colour"), requireColour(args, "base")));
});

// {"surface", "colour"} -> the colour to draw text of that colour in on the surface.
const DevtoolFn::Registration foreground("readabilityForeground", [](const Json &args) -> Json {
    return colourOut(ChatReadability::foreground(requireColour(args, "surface"), requireColour(args, "colour")));
});

// {"message": chat message JSON} -> the message's short preview text.
const DevtoolFn::Registration previewText("messagePreviewText", [](const Json &args) -> Json {
    const Json *message = member(args, "message");
    if (!message || !message->is_object())
        throw ArgumentError(QStringLiteral("\"message\" must be a chat message object"));
    return JsonCodec::str(MessagePreview::text(ChatMessage::fromJson(*message)));
});

// {"text"} -> the text on one line, shortened to 48 UTF-16 units and "...".
const DevtoolFn::Registration snipText("snip", [](const Json &args) -> Json {
    return JsonCodec::str(MessagePreview::snip(DevtoolFn::requireText(args, "text")));
});

} // namespace
