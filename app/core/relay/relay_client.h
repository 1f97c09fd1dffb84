#pragma once

#include "core/json/json_codec.h"
#include "core/relay/relay_message.h"

#include <QByteArray>
#include <optional>

// The clear relay payload: its JSON map, the padding to fixed sizes and the
// strict decoder. Stateless; the padding draws from the secure random
// source. Decoding never throws: a refused payload is a result without a
// message.
class RelayClient
{
public:
    // Decrypted payloads longer than this are refused unread.
    static constexpr qsizetype kMaxPayloadBytes = 1048576;

    // The UTF-8 JSON text of the payload map, padded with a trailing "_pad"
    // member to 256, 512 or 1024 bytes, or the next multiple of 512. A given
    // non-empty `directRecipient` becomes "directPeerId" and "peerId"; a
    // given empty one removes both; none keeps the message's own peer.
    static QByteArray encodePaddedClearPayloadBytes(const RelayMessage &message,
                                                    const std::optional<QString> &directRecipient = std::nullopt);

    // The unpadded payload map (what the outbox keeps in its queue).
    static Json payloadMapForMessage(const RelayMessage &message);

    // A stored payload map back into a message, checked by the rules of a
    // received one; none for anything refused.
    static std::optional<RelayMessage> relayMessageFromPayloadMap(const Json &value);

    // Decrypted payload bytes: strict UTF-8 of 1 to kMaxPayloadBytes bytes.
    // The result is marked encrypted, except the shared refused result.
    static RelayDecodeResult decodePayloadBytes(const QByteArray &bytes, const Timestamp &fallbackTime,
                                                const QString &fallbackMessageId);

    // One payload's JSON text. The fallbacks stand in for a missing time and
    // message id; `encrypted` is copied into the result.
    static RelayDecodeResult decodeClearPayloadString(const QString &text, const Timestamp &fallbackTime,
                                                      const QString &fallbackMessageId, bool encrypted = false);
};
