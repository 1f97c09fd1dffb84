#include "core/oskel/oskel_envelope_decoder.h"

#include "core/oskel/oskel_bridge.h"
#include "core/oskel/oskel_bridge_error.h"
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
    const OskelEnvelopeDecoder decoder = *this;
    Checked checked = co_await decoder.check(std::move(envelope), std::move(localAddress));
    co_return co_await decoder.decryptChecked(std::move(checked));
}

QCoro::Task<OskelEnvelopeDecoder::Checked> OskelEnvelopeDecoder::check(OskelInboundEnvelope envelope,
                                                                       OskelAddress localAddress) const
{
    OskelEnvelopeTrust &trust = *m_trust;
    Checked checked;
    const QString sourceUserId = envelope.source.userId.trimmed();
    const QString localUserId = localAddress.userId.trimmed();
    const qsizetype ciphertextChars = envelope.ciphertext.ciphertextB64.size();
    // The trust records are asked with the source's trimmed user id.
    checked.source = OskelAddress{sourceUserId, envelope.source.deviceId};
    checked.envelope = std::move(envelope);
    checked.localAddress = std::move(localAddress);
    if (sourceUserId.isEmpty() || localUserId.isEmpty() || checked.source.deviceId <= 0
        || checked.localAddress.deviceId <= 0 || ciphertextChars < 1 || ciphertextChars > kMaxCiphertextChars)
        co_return checked;

    checked.deviceApproved = co_await trust.getVerifiedDevice(sourceUserId, checked.source.deviceId);
    checked.refused = !co_await trust.pin(checked.localAddress, checked.source, true);
    co_return checked;
}

QCoro::Task<RelayDecodeResult> OskelEnvelopeDecoder::decryptChecked(Checked checked) const
{
    OskelBridge &bridge = *m_bridge;
    OskelEnvelopeTrust &trust = *m_trust;
    ChatStore &chats = *m_chats;
    if (checked.refused)
        co_return refusal();
    const OskelInboundEnvelope &envelope = checked.envelope;
    const OskelAddress &localAddress = checked.localAddress;
    const OskelAddress &source = checked.source;
    const QString &sourceUserId = source.userId;
    const QString localUserId = localAddress.userId.trimmed();

    // Sent before the first wait: decrypts started one after another reach
    // the engine in that order.
    QCoro::Task<QList<qint64>> decrypting = bridge.decrypt(localAddress, envelope);
    QList<qint64> values;
    try {
        values = co_await std::move(decrypting);
    } catch (const OskelBridgeError &error) {
        if (error.bridgeCode() == QLatin1String("oskel_untrusted_identity"))
            trust.dropPin(localAddress, source);
        throw;
    }
    if (values.size() > kMaxPlaintextBytes)
        co_return refusal();
    QByteArray bytes(values.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < values.size(); ++i)
        bytes[i] = char(values.at(i) & 0xff);

    RelayDecodeResult result =
        RelayClient::decodePayloadBytes(bytes, serverTime(envelope.serverTimestampMs), envelope.envelopeId);
    if (!result.message)
        co_return result;
    // The decoder gives the message's ids trimmed.
    const RelayMessage &message = *result.message;

    if (message.senderId != sourceUserId)
        co_return refusal();

    const bool fromOwnUser = sourceUserId == localUserId;
    const QString addressee = message.directPeerId.value_or(QString());
    if (!fromOwnUser && !addressee.isEmpty() && addressee != localUserId)
        co_return refusal();

    // Trusted only through a direct grant: a direct message from a peer to
    // this user, never into a group chat, never from an own device.
    if (!checked.deviceApproved) {
        if (fromOwnUser || addressee != localUserId)
            co_return refusal();
        if (isGroupChat(chats.getChat(NormalizedId(message.chatId))))
            co_return refusal();
    }

    if (!co_await trust.allowsIncoming(message.chatId, addressee, localAddress, source))
        co_return refusal();
    co_return result;
}
