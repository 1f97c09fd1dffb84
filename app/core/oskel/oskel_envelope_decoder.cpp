#include "core/oskel/oskel_envelope_decoder.h"

#include "core/oskel/oskel_bridge.h"
#include "core/oskel/oskel_envelope_trust.h"
#include "core/relay/relay_client.h"
#include "state/chat_store.h"

#include <algorithm>

namespace {

// The envelope's server time as a local time; a time beyond what a
// timestamp holds is clamped, never wrapped.
Timestamp serverTime(qint64 millis)
{
    constexpr qint64 kLimit = 8640000000000000; // 275,760 years either side of the epoch
    return Timestamp::fromMillis(std::clamp(millis, -kLimit, kLimit));
}

bool isGroupChat(const ChatThreadPtr &chat)
{
    return chat && chat->contactId().value_or(QString()).trimmed().isEmpty();
}

} // namespace

QCoro::Task<RelayDecodeResult> OskelEnvelopeDecoder::decrypt(OskelInboundEnvelope envelope, OskelAddress localAddress) const
{
    // The collaborators outlive the decoder, which is a value and may go
    // away while this runs.
    OskelBridge &bridge = *m_bridge;
    OskelEnvelopeTrust &trust = *m_trust;
    ChatStore &chats = *m_chats;

    const QString sourceUserId = envelope.source.userId.trimmed();
    const QString localUserId = localAddress.userId.trimmed();
    const qsizetype ciphertextChars = envelope.ciphertext.ciphertextB64.size();
    if (sourceUserId.isEmpty() || localUserId.isEmpty() || envelope.source.deviceId <= 0 || localAddress.deviceId <= 0
        || ciphertextChars < 1 || ciphertextChars > kMaxCiphertextChars)
        co_return refusal();

    // The trust records are asked with the source's trimmed user id.
    const OskelAddress source{sourceUserId, envelope.source.deviceId};
    const bool deviceApproved = co_await trust.getVerifiedDevice(sourceUserId, source.deviceId);
    if (!co_await trust.pin(localAddress, source, true))
        co_return refusal();

    const QList<qint64> values = co_await bridge.decrypt(localAddress, envelope);
    if (values.size() > kMaxPlaintextBytes)
        co_return refusal();
    QByteArray bytes(values.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < values.size(); ++i)
        bytes[i] = char(values.at(i) & 0xff);

    RelayDecodeResult result =
        RelayClient::decodePayloadBytes(bytes, serverTime(envelope.serverTimestampMs), envelope.envelopeId);
    if (!result.message)
        co_return result;
    const RelayMessage &message = *result.message;

    if (message.senderId.trimmed() != sourceUserId)
        co_return refusal();

    const bool fromOwnUser = sourceUserId == localUserId;
    const QString addressee = message.directPeerId.value_or(QString()).trimmed();
    if (!fromOwnUser && !addressee.isEmpty() && addressee != localUserId)
        co_return refusal();

    // Trusted only through a direct grant: a direct message from a peer to
    // this user, never into a group chat, never from an own device.
    if (!deviceApproved) {
        if (fromOwnUser || addressee != localUserId)
            co_return refusal();
        if (isGroupChat(chats.getChat(message.chatId)))
            co_return refusal();
    }

    if (!co_await trust.allowsIncoming(message.chatId.trimmed(), addressee, localAddress, source))
        co_return refusal();
    co_return result;
}
